# The Windows-only code, cross-compiled with mingw-w64 and run under Wine as one ctest test.
add_test(NAME WindowsCodeUnderWine
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-tests ${CMAKE_BINARY_DIR}/wine)
set_tests_properties(WindowsCodeUnderWine PROPERTIES TIMEOUT 900)
