# Registers a GoogleTest binary with CTest as one test per suite
# ("Suite" runs `binary --gtest_filter=Suite.*`), listed after every build.
#
# One process per suite in place of one per test case: each start of a test
# binary that links the desktop libraries costs about half a second of CPU in
# the dynamic loader, and there are several hundred cases. Suites of
# different binaries still run in parallel under `ctest -j`.
#
#   velkor_add_test_suites(<target> [COSTS <file>] [PROPERTIES <name> <value>...])
#
# Run as a script (-P) it does the listing: BIN, OUT and PROPS (a list of
# property names and values) in, a CTest file that adds the tests out. With
# COSTS (a file of "<suite> <seconds>" lines), a suite named there gets that
# COST, so that `ctest -j` starts the long suites first even in a fresh build
# directory, which has no timings of an earlier run yet (once it has them,
# CTest uses those instead).

if(CMAKE_SCRIPT_MODE_FILE)
  execute_process(COMMAND ${BIN} --gtest_list_tests
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE rc TIMEOUT 120)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${BIN} --gtest_list_tests failed (${rc}):\n${listing}\n${errors}")
  endif()
  if(COSTS AND EXISTS "${COSTS}")
    file(STRINGS "${COSTS}" cost_lines REGEX "^[^#]")
    foreach(line IN LISTS cost_lines)
      if(line MATCHES "^([^ ]+) +([0-9.]+)$")
        set("cost_of_${CMAKE_MATCH_1}" "${CMAKE_MATCH_2}")
      endif()
    endforeach()
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(content "")
  foreach(line IN LISTS lines)
    # Suite lines start in the first column and end with "." (typed suites
    # add "  # TypeParam = ..."); case lines are indented.
    if(NOT line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      continue()
    endif()
    set(suite "${CMAKE_MATCH_1}")
    if(suite MATCHES "^DISABLED_" OR suite MATCHES "/DISABLED_")
      continue()
    endif()
    string(APPEND content
      "add_test([==[${suite}]==] [==[${BIN}]==] [==[--gtest_filter=${suite}.*]==])\n")
    set(props ${PROPS})
    if(DEFINED "cost_of_${suite}")
      list(APPEND props COST "${cost_of_${suite}}")
    endif()
    if(props)
      string(APPEND content "set_tests_properties([==[${suite}]==] PROPERTIES")
      foreach(p IN LISTS props)
        string(APPEND content " [==[${p}]==]")
      endforeach()
      string(APPEND content ")\n")
    endif()
  endforeach()
  file(WRITE "${OUT}" "${content}")
  return()
endif()

set(VELKOR_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(velkor_add_test_suites target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "COSTS" "PROPERTIES")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  set(include_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites_include.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D BIN=$<TARGET_FILE:${target}> -D OUT=${out}
            "-DPROPS=${arg_PROPERTIES}" "-DCOSTS=${arg_COSTS}" -P ${VELKOR_GTEST_SUITES_SCRIPT}
    BYPRODUCTS ${out}
    VERBATIM)
  file(WRITE ${include_file}
"if(EXISTS [==[${out}]==])
  include([==[${out}]==])
else()
  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
