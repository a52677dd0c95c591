# The Windows-only code, cross-compiled with mingw-w64 and run under Wine as one ctest test.
add_test(NAME WindowsCodeUnderWine
  COMMAND ${CMAKE_SOURCE_DIR}/scripts/wine-tests ${CMAKE_BINARY_DIR}/wine)
set_tests_properties(WindowsCodeUnderWine PROPERTIES TIMEOUT 900)
# Every source under src/ with a Windows branch is built or at least compiled there.
add_test(NAME windows_branches_built
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/tests/wine_sources_test.py ${CMAKE_SOURCE_DIR})
