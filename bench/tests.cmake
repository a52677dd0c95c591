# Every bench once and briefly, as a test, so that none stops working unnoticed. Only that they
# run is checked: a sanitizer build's figures mean nothing.
foreach(name ${ZILVO_BENCH_PROGRAMS})
  add_test(NAME bench_${name} COMMAND ${name} --benchmark_min_time=0.01)
  # A benchmark that gives up (SkipWithError) still ends with 0.
  set_tests_properties(bench_${name} PROPERTIES ENVIRONMENT "ZILVO_BENCH_ITERATIONS=1;ZILVO_BENCH_SMOKE=1" TIMEOUT 300
    FAIL_REGULAR_EXPRESSION "ERROR OCCURRED")
endforeach()

# The window benches in a private session each; skipped (77) without Xvfb, WebKitWebDriver or a
# private network namespace.
function(zilvo_window_bench_test mode)
  add_test(NAME bench_window_${mode}
    COMMAND ${CMAKE_SOURCE_DIR}/bench/window_bench.sh ${CMAKE_BINARY_DIR} ${mode})
  set_tests_properties(bench_window_${mode} PROPERTIES
    ENVIRONMENT "${ARGN}" TIMEOUT 600 SKIP_RETURN_CODE 77 PROCESSORS 2)
endfunction()
if(TARGET window_probe AND TARGET zilvo-vpn-webdriver AND TARGET zilvo-test-service)
  zilvo_window_bench_test(startup ZILVO_WINDOW_RUNS=1 ZILVO_WINDOW_SETTLE=0.5)
  zilvo_window_bench_test(screens ZILVO_SCREEN_SECONDS=0.5 ZILVO_SCREEN_MOTION=full)
  zilvo_window_bench_test(idle ZILVO_IDLE_SECONDS=2 ZILVO_IDLE_SETTLE=0.5)
  zilvo_window_bench_test(kill ZILVO_KILL_ROUNDS=1 ZILVO_KILL_LOAD=1)
endif()
