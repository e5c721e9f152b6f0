# One static library per area, built from the area's *.cpp files, with its
# tests beside the code: *_test.cpp files make the area's unit test program and
# *_e2e_test.cpp files its end-to-end test program (tests against real peers).
# Files ending in _windows.cpp belong to the Windows build and are skipped here.
#
# DIR names a subfolder when one folder holds two libraries (src/core keeps the
# base helpers apart from the Core state object that stands on other areas).
function(vantore_area name)
  cmake_parse_arguments(AREA "" "DIR" "DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  if(AREA_DIR)
    set(dir ${CMAKE_CURRENT_SOURCE_DIR}/${AREA_DIR})
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${dir}/*.cpp)
  file(GLOB unit_tests CONFIGURE_DEPENDS ${dir}/*_test.cpp)
  file(GLOB e2e_tests CONFIGURE_DEPENDS ${dir}/*_e2e_test.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "_windows\\.cpp$")
  list(FILTER unit_tests EXCLUDE REGEX "_e2e_test\\.cpp$")

  if(sources)
    add_library(vantore_${name} STATIC ${sources})
    target_include_directories(vantore_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(vantore_${name} PUBLIC ${AREA_DEPS})
  else()
    # An area that is headers only so far.
    add_library(vantore_${name} INTERFACE)
    target_include_directories(vantore_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(vantore_${name} INTERFACE ${AREA_DEPS})
  endif()

  if(unit_tests)
    vantore_test_program(vantore_${name}_test unit vantore_${name} "${unit_tests}" "${AREA_TEST_DEPS}")
  endif()
  if(e2e_tests)
    # Tests against real peers (OBS, ffmpeg, nginx, the keyring) run as one
    # program each and never beside another end-to-end program: the peers are
    # heavy, and a test may share one peer with the next.
    add_executable(vantore_${name}_e2e_test ${e2e_tests})
    target_link_libraries(vantore_${name}_e2e_test PRIVATE vantore_${name} vantore_testing ${AREA_TEST_DEPS}
                          GTest::gtest GTest::gmock GTest::gtest_main)
    add_test(NAME vantore_${name}_e2e COMMAND vantore_${name}_e2e_test)
    set_tests_properties(vantore_${name}_e2e PROPERTIES LABELS e2e RUN_SERIAL TRUE TIMEOUT 1200)
  endif()
endfunction()

# One GoogleTest program whose tests CTest runs one by one under the given label.
function(vantore_test_program target label library sources deps)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${library} vantore_testing ${deps} GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${target} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
endfunction()
