cmake_minimum_required(VERSION 3.25)
# Run with `cmake -P`: the layer rules catch each kind of broken graph and
# pass a sound one.
include(${CMAKE_CURRENT_LIST_DIR}/layers.cmake)

set(failures 0)
macro(expect_problems case names expected)
  vantore_layer_violations("${names}" got)
  if(NOT "${got}" STREQUAL "${expected}")
    message(SEND_ERROR "${case}: expected [${expected}], got [${got}]")
  endif()
endmacro()

set(VANTORE_DEPS_vantore_core "")
set(VANTORE_DEPS_vantore_obs vantore_core)
set(VANTORE_DEPS_vantore_app_state vantore_obs vantore_core)
set(VANTORE_DEPS_vantore_commands vantore_app_state)
set(VANTORE_DEPS_vantore_app vantore_commands vantore_app_state)
set(VANTORE_DEPS_vantore_testing "")
set(graph vantore_core vantore_obs vantore_app_state vantore_commands vantore_app vantore_testing)
expect_problems("sound graph" "${graph}" "")

set(VANTORE_DEPS_vantore_obs vantore_core vantore_app_state)
expect_problems("area links the root" "${graph}"
                "vantore_obs is part of a link cycle;the area library vantore_obs links vantore_app_state;vantore_app_state is part of a link cycle")
set(VANTORE_DEPS_vantore_obs vantore_core)

set(VANTORE_DEPS_vantore_store "")
set(VANTORE_DEPS_vantore_core vantore_store)
expect_problems("core links an area" "${graph};vantore_store" "vantore_core links vantore_store; it must link no area")
set(VANTORE_DEPS_vantore_core "")

set(VANTORE_DEPS_vantore_commands vantore_app_state vantore_app)
expect_problems("commands link the root" "${graph}"
                "vantore_commands is part of a link cycle;vantore_commands links the program's root vantore_app;vantore_app is part of a link cycle")
set(VANTORE_DEPS_vantore_commands vantore_app_state)

set(VANTORE_DEPS_vantore_a vantore_b)
set(VANTORE_DEPS_vantore_b vantore_a)
expect_problems("two areas in a cycle" "vantore_a;vantore_b"
                "vantore_a is part of a link cycle;vantore_b is part of a link cycle")
