# The library graph's rules, checked every time the build is configured:
#   - vantore_core links no other library of the program;
#   - an area's library never links the composition root (vantore_app,
#     vantore_app_state) nor the command surface (vantore_commands);
#   - vantore_commands never links vantore_app;
#   - no cycle among the program's libraries.
# A broken rule stops the configure step, and with it `make build`.

# The root and the command surface, which may stand on every area.
set(VANTORE_TOP_LIBRARIES vantore_app vantore_app_state vantore_commands)
# Test helpers, linked only by test programs.
set(VANTORE_TEST_LIBRARIES vantore_testing vantore_peers)

# Finds what breaks the rules in a graph given as `names` plus, for each name
# N, the variable VANTORE_DEPS_<N> listing the program's libraries N links.
# Sets `out` in the caller to one sentence per broken rule.
function(vantore_layer_violations names out)
  set(problems "")
  foreach(name IN LISTS names)
    # Everything `name` reaches, walking the links; a path back to `name` is a cycle.
    set(seen "")
    set(todo ${VANTORE_DEPS_${name}})
    while(todo)
      list(POP_FRONT todo dep)
      if(dep IN_LIST seen)
        continue()
      endif()
      list(APPEND seen ${dep})
      list(APPEND todo ${VANTORE_DEPS_${dep}})
    endwhile()

    if(name IN_LIST seen)
      list(APPEND problems "${name} is part of a link cycle")
    endif()
    if(name STREQUAL "vantore_core" AND VANTORE_DEPS_${name})
      list(APPEND problems "vantore_core links ${VANTORE_DEPS_${name}}; it must link no area")
    endif()
    if(name STREQUAL "vantore_commands" AND "vantore_app" IN_LIST seen)
      list(APPEND problems "vantore_commands links the program's root vantore_app")
    endif()
    if(NOT name IN_LIST VANTORE_TOP_LIBRARIES AND NOT name IN_LIST VANTORE_TEST_LIBRARIES)
      foreach(top IN LISTS VANTORE_TOP_LIBRARIES)
        if(top IN_LIST seen)
          list(APPEND problems "the area library ${name} links ${top}")
        endif()
      endforeach()
    endif()
  endforeach()
  set(${out} "${problems}" PARENT_SCOPE)
endfunction()

function(vantore_collect_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    vantore_collect_targets(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} "${targets}" PARENT_SCOPE)
endfunction()

# Reads the real graph from the configured targets and stops on a broken rule.
function(vantore_check_layers)
  vantore_collect_targets(${PROJECT_SOURCE_DIR} all)
  set(names "")
  foreach(t IN LISTS all)
    get_target_property(type ${t} TYPE)
    if(t MATCHES "^vantore_" AND type MATCHES "LIBRARY$")
      list(APPEND names ${t})
    endif()
  endforeach()
  foreach(t IN LISTS names)
    get_target_property(type ${t} TYPE)
    if(type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
    else()
      get_target_property(links ${t} LINK_LIBRARIES)
    endif()
    set(deps "")
    foreach(l IN LISTS links)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" l "${l}")
      if(l IN_LIST names)
        list(APPEND deps ${l})
      endif()
    endforeach()
    set(VANTORE_DEPS_${t} ${deps})
  endforeach()
  vantore_layer_violations("${names}" problems)
  if(problems)
    list(JOIN problems "\n  " text)
    message(FATAL_ERROR "The library graph breaks its rules (see cmake/layers.cmake):\n  ${text}")
  endif()
endfunction()
