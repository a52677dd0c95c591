# The page's tests: Vitest unit tests in jsdom, and browser tests that build the page and drive
# Debian's Chromium through playwright-core. Both need `npm ci` in web/ (scripts/bootstrap);
# a work tree without it skips them, CI never does.
if(NOT EXISTS ${CMAKE_SOURCE_DIR}/web/node_modules AND NOT DEFINED ENV{CI})
  message(STATUS "web page tests skipped: web/node_modules is missing (run scripts/bootstrap)")
  return()
endif()

add_test(NAME web_unit COMMAND npm --prefix ${CMAKE_SOURCE_DIR}/web run --silent test:unit)
set_tests_properties(web_unit PROPERTIES TIMEOUT 300 ENVIRONMENT "CI=true;NO_COLOR=1")

# Builds the page, serves it with the production policy and drives Chromium against a fake bridge.
add_test(NAME web_browser COMMAND npm --prefix ${CMAKE_SOURCE_DIR}/web run --silent test:browser)
set_tests_properties(web_browser PROPERTIES TIMEOUT 600 PROCESSORS 2 ENVIRONMENT "CI=true;NO_COLOR=1")
