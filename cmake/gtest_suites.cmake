# Registers a GoogleTest program with ctest as one test per suite rather than one per case: every
# ctest entry starts the program anew, and the sanitizer build's start-up dominates short cases.
#
# zilvo_add_gtest_suites(<target> [TIMEOUT <seconds>]) lists the program's suites after each build
# (as gtest_discover_tests does with cases) and writes the ctest file that adds one entry per suite,
# run with --gtest_filter='<suite>.*'. A suite whose every test skipped exits with 77
# (tests/support/test_main.cpp), which ctest shows as skipped.

set(ZILVO_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(zilvo_add_gtest_suites target)
  cmake_parse_arguments(arg "" "TIMEOUT" "" ${ARGN})
  if(NOT arg_TIMEOUT)
    set(arg_TIMEOUT 300)
  endif()
  set(ctest_file ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -D ZILVO_LIST_PROGRAM=$<TARGET_FILE:${target}>
      -D ZILVO_LIST_OUTPUT=${ctest_file}
      -D ZILVO_LIST_TIMEOUT=${arg_TIMEOUT}
      -P ${ZILVO_GTEST_SUITES_SCRIPT}
    BYPRODUCTS ${ctest_file}
    VERBATIM)
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${ctest_file})
endfunction()

if(CMAKE_SCRIPT_MODE_FILE AND DEFINED ZILVO_LIST_PROGRAM)
  # Leak checks are off while listing: the listing is not a test run.
  set(ENV{ASAN_OPTIONS} "detect_leaks=0")
  execute_process(COMMAND ${ZILVO_LIST_PROGRAM} --gtest_list_tests
    OUTPUT_VARIABLE listing RESULT_VARIABLE result TIMEOUT 120)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "listing the tests of ${ZILVO_LIST_PROGRAM} failed: ${result}")
  endif()
  string(REPLACE "\n" ";" lines "${listing}")
  set(body "")
  foreach(line IN LISTS lines)
    # Suite lines start in the first column and end with "." (typed suites add "  # TypeParam").
    if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
      set(suite ${CMAKE_MATCH_1})
      if(suite MATCHES "^DISABLED_")
        continue()
      endif()
      string(APPEND body
        "add_test([=[${suite}]=] [==[${ZILVO_LIST_PROGRAM}]==] [=[--gtest_filter=${suite}.*]=])\n"
        "set_tests_properties([=[${suite}]=] PROPERTIES TIMEOUT ${ZILVO_LIST_TIMEOUT}"
        " SKIP_RETURN_CODE 77)\n")
    endif()
  endforeach()
  file(WRITE ${ZILVO_LIST_OUTPUT}.tmp "${body}")
  configure_file(${ZILVO_LIST_OUTPUT}.tmp ${ZILVO_LIST_OUTPUT} COPYONLY)
endif()
