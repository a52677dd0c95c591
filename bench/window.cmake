# The window benches' programs: the bare WebKitGTK probe and the program's start-up build, which
# prints when the page's first call is answered. scripts/bench runs bench/window_bench.sh on them.
pkg_check_modules(ZILVO_BENCH_GTK REQUIRED IMPORTED_TARGET gtk+-3.0 webkit2gtk-4.1)
add_executable(window_probe ${CMAKE_SOURCE_DIR}/bench/window_probe.cpp)
target_compile_options(window_probe PRIVATE ${ZILVO_WARNINGS})
target_link_libraries(window_probe PRIVATE PkgConfig::ZILVO_BENCH_GTK)

add_executable(zilvo-vpn-startup ${CMAKE_SOURCE_DIR}/src/main.cpp ${zilvo_shell_sources})
target_compile_definitions(zilvo-vpn-startup PRIVATE ZILVO_BENCH_STARTUP)
target_compile_options(zilvo-vpn-startup PRIVATE ${ZILVO_WARNINGS})
target_link_libraries(zilvo-vpn-startup PRIVATE zilvo_lib PkgConfig::ZILVO_GTK)
