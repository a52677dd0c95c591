# The installer file and launcher of the self-update, with a stand-in installer that the tests
# write out and start. Included by cmake/wine/CMakeLists.txt.
# installer_file.cpp and installer_launcher.cpp are the Linux forms, empty on Windows.
target_sources(zilvo_windows_tests PRIVATE
  ${ZILVO_ROOT}/src/update/installer_file.cpp
  ${ZILVO_ROOT}/src/update/installer_file_win32.cpp
  ${ZILVO_ROOT}/src/update/installer_launcher.cpp
  ${ZILVO_ROOT}/src/update/installer_launcher_win32.cpp)

add_executable(zilvo_standin_installer ${CMAKE_CURRENT_LIST_DIR}/standin_installer.cpp)
target_compile_definitions(zilvo_standin_installer PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN)
target_compile_options(zilvo_standin_installer PRIVATE -Wall -Wextra -Wpedantic -Werror)
target_link_options(zilvo_standin_installer PRIVATE -static -municode)
# The tests find it beside themselves.
add_dependencies(zilvo_windows_tests zilvo_standin_installer)
