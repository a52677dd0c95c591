# The Windows program's resources (zilvo-vpn.rc.in), compiled with the resource compiler of the
# Windows build. ZILVO_VERSION and its three parts must be set. Gives:
#   ZILVO_WINDOWS_RESOURCES       the compiled resource script, for the program's sources
#   zilvo_resource_module         a module that carries nothing but them, for the tests to read
set(ZILVO_RESOURCES_DIR ${CMAKE_CURRENT_LIST_DIR})
configure_file(${ZILVO_RESOURCES_DIR}/zilvo-vpn.rc.in ${CMAKE_BINARY_DIR}/zilvo-vpn.rc @ONLY)
set(ZILVO_WINDOWS_RESOURCES ${CMAKE_BINARY_DIR}/zilvo-vpn.rc)
set_source_files_properties(${ZILVO_WINDOWS_RESOURCES} PROPERTIES
  OBJECT_DEPENDS "${ZILVO_RESOURCES_DIR}/icon.ico;${ZILVO_RESOURCES_DIR}/zilvo-vpn.manifest")

# Its manifest asks for elevation, so the tests read it as data and never start it.
add_executable(zilvo_resource_module WIN32 ${ZILVO_RESOURCES_DIR}/resource_module.cpp
  ${ZILVO_WINDOWS_RESOURCES})
target_link_options(zilvo_resource_module PRIVATE -static)
