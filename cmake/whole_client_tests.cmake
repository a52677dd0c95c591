# Whole-client kill tests: the real program (zilvo-vpn-webdriver) connected in proxy mode through
# the fake core, killed at the worst moment, each in a private session of its own. A few rounds
# here; scripts/reliability runs many. Each test skips (77) where Xvfb, WebKitWebDriver or a
# private network namespace is missing.
if(ZILVO_TESTS AND ZILVO_WEBDRIVER_BUILD)
  function(zilvo_whole_client_kill_test victim rounds)
    add_test(NAME whole_client_kill_${victim}
      COMMAND "${CMAKE_SOURCE_DIR}/tests/app/whole_client_kill_test.sh"
        "$<TARGET_FILE:zilvo-vpn-webdriver>" "$<TARGET_FILE:zilvo-test-service>"
        "${CMAKE_BINARY_DIR}/tests/support/fake_core/resources/bin/xray" ${victim} ${rounds})
    set_tests_properties(whole_client_kill_${victim} PROPERTIES
      TIMEOUT 600 SKIP_RETURN_CODE 77 PROCESSORS 2)
  endfunction()
  # Deferred like the window test, once every target exists.
  cmake_language(DEFER CALL zilvo_whole_client_kill_test client 2)
  cmake_language(DEFER CALL zilvo_whole_client_kill_test supervisor 1)
  cmake_language(DEFER CALL zilvo_whole_client_kill_test core 1)
  # A disconnect while the supervisor hangs, with the product's own stop limits.
  function(zilvo_whole_client_stop_test)
    add_test(NAME whole_client_stop_hung_supervisor
      COMMAND "${CMAKE_SOURCE_DIR}/tests/app/whole_client_stop_test.sh"
        "$<TARGET_FILE:zilvo-vpn-webdriver>" "$<TARGET_FILE:zilvo-test-service>"
        "${CMAKE_BINARY_DIR}/tests/support/fake_core/resources/bin/xray")
    set_tests_properties(whole_client_stop_hung_supervisor PROPERTIES
      TIMEOUT 600 SKIP_RETURN_CODE 77 PROCESSORS 2)
  endfunction()
  cmake_language(DEFER CALL zilvo_whole_client_stop_test)
endif()

# The whole client with one shape of unusable file at every name it reads, one start per shape.
if(ZILVO_TESTS AND ZILVO_WEBDRIVER_BUILD)
  function(zilvo_unusable_files_tests)
    foreach(shape directory fifo link unreadable oversized short)
      add_test(NAME whole_client_unusable_${shape}
        COMMAND "${CMAKE_SOURCE_DIR}/tests/app/unusable_files_test.sh"
          "$<TARGET_FILE:zilvo-vpn-webdriver>" "$<TARGET_FILE:zilvo-test-service>" ${shape})
      set_tests_properties(whole_client_unusable_${shape} PROPERTIES
        TIMEOUT 600 SKIP_RETURN_CODE 77 PROCESSORS 2)
    endforeach()
  endfunction()
  cmake_language(DEFER CALL zilvo_unusable_files_tests)
endif()
