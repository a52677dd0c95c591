# The page's tests: Vitest unit tests in jsdom, and browser tests that build the page and drive
# Debian's Chromium through playwright-core. Both need `npm ci` in web/ (scripts/bootstrap), which
# the build itself already requires.
add_test(NAME web_unit COMMAND npm --prefix ${CMAKE_SOURCE_DIR}/web run --silent test:unit)
set_tests_properties(web_unit PROPERTIES TIMEOUT 300 ENVIRONMENT "CI=true;NO_COLOR=1")

# Builds the page, serves it with the production policy and drives Chromium against a fake bridge.
add_test(NAME web_browser COMMAND npm --prefix ${CMAKE_SOURCE_DIR}/web run --silent test:browser)
set_tests_properties(web_browser PROPERTIES TIMEOUT 600 PROCESSORS 2 ENVIRONMENT "CI=true;NO_COLOR=1")

# Neither a tree without the page's packages nor a page output without its document may build.
add_test(NAME web_page_required
  COMMAND ${CMAKE_SOURCE_DIR}/tests/app/page_required_test.sh ${CMAKE_SOURCE_DIR})
set_tests_properties(web_page_required PROPERTIES TIMEOUT 120)
