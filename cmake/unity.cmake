# Unity builds: a target's sources compiled a few at a time in one unit, so the headers and
# templates they share are parsed and instantiated once per batch rather than once per file.
# This is most of the build's cost (the test program above all) and what a loaded CI machine
# feels first.
#
# A file stays on its own when its file-local names are also another file's in the same
# namespace, when it holds types with members of file-local types (GCC's subobject-linkage
# check applies to every file but the unit's first), or when its headers read `json` as the
# project's namespace where an earlier file made it the library's type. A file that breaks the
# build of a unit belongs in this list. A program takes a unit whole from the archive, so a
# library built this way holds every source its files call into (the fuzz library included).
set(ZILVO_UNITY_ALONE
  src/update/update_service.cpp
  src/engine/xray_process.cpp
  src/support/http.cpp
  src/support/process.cpp
  tests/commands/repair_test.cpp
  tests/engine/vpn_engine_core_test.cpp
  tests/platform/linux/proxy_backup_storage_test.cpp
  tests/platform/single_instance_test.cpp
  tests/platform/windows/system_proxy_test.cpp)

function(zilvo_unity_build target)
  set_target_properties(${target} PROPERTIES
    UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  get_target_property(sources ${target} SOURCES)
  foreach(source IN LISTS sources)
    cmake_path(ABSOLUTE_PATH source BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    cmake_path(RELATIVE_PATH source BASE_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE relative)
    # Generated sources (the embedded page) change with every page build: kept apart too.
    if(relative IN_LIST ZILVO_UNITY_ALONE OR NOT relative MATCHES "^(src|tests|fuzz)/")
      set_source_files_properties(${source} TARGET_DIRECTORY ${target}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()
