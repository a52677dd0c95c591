# The window benches' programs: the bare WebKitGTK probe (given the client's web process settings
# from the shell's own code when asked), the program's start-up build, which prints when the page's
# first call is answered, and the library that makes any build print the same (first_answer.cpp).
# scripts/bench runs bench/window_bench.sh on them.
pkg_check_modules(ZILVO_BENCH_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
add_executable(window_probe ${CMAKE_SOURCE_DIR}/bench/window_probe.cpp
  ${CMAKE_SOURCE_DIR}/src/shell/web_processes.cpp)
target_compile_options(window_probe PRIVATE ${ZILVO_WARNINGS})
target_include_directories(window_probe PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(window_probe PRIVATE PkgConfig::ZILVO_BENCH_GTK)

add_executable(zilvo-vpn-startup ${CMAKE_SOURCE_DIR}/src/main.cpp ${zilvo_shell_sources})
target_compile_definitions(zilvo-vpn-startup PRIVATE ZILVO_BENCH_STARTUP)
target_compile_options(zilvo-vpn-startup PRIVATE ${ZILVO_WARNINGS})
target_link_libraries(zilvo-vpn-startup PRIVATE zilvo_lib PkgConfig::ZILVO_GTK)
add_dependencies(zilvo-vpn-startup zilvo-vpn-supervisor)

# Preloaded ahead of a sanitizer's runtime, it goes without one itself.
add_library(first_answer MODULE ${CMAKE_SOURCE_DIR}/bench/first_answer.cpp)
target_compile_options(first_answer PRIVATE ${ZILVO_WARNINGS} -fno-sanitize=all)
target_link_options(first_answer PRIVATE -fno-sanitize=all)
target_link_libraries(first_answer PRIVATE ${CMAKE_DL_LIBS})
set_target_properties(first_answer PROPERTIES PREFIX "")
