# The CMake package, the pkg-config file and the Debian packages.
include(CMakePackageConfigHelpers)

set(tavrin_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/tavrin-ssp)
install(EXPORT tavrin-ssp-targets NAMESPACE tavrin::
  DESTINATION ${tavrin_cmake_dir} COMPONENT development)
configure_package_config_file(cmake/tavrin-sspConfig.cmake.in
  ${PROJECT_BINARY_DIR}/tavrin-sspConfig.cmake
  INSTALL_DESTINATION ${tavrin_cmake_dir})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/tavrin-sspConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES
  ${PROJECT_BINARY_DIR}/tavrin-sspConfig.cmake
  ${PROJECT_BINARY_DIR}/tavrin-sspConfigVersion.cmake
  DESTINATION ${tavrin_cmake_dir} COMPONENT development)

# Found relative to the .pc file itself, so the install can move.
file(RELATIVE_PATH pc_prefix_from_pcfiledir
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" pc_prefix_from_pcfiledir "${pc_prefix_from_pcfiledir}")
configure_file(cmake/tavrin-ssp.pc.in ${PROJECT_BINARY_DIR}/tavrin-ssp.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tavrin-ssp.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT development)

if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(arm|ARM)")
  set(tavrin_deb_arch armhf)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(tavrin_deb_arch amd64)
else()
  set(tavrin_deb_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_PACKAGE_NAME tavrin-ssp)
set(CPACK_PACKAGE_VENDOR tavrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_CONTACT "tavrin developers <tavrin@localhost>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime development)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${tavrin_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libtavrin-ssp${PROJECT_VERSION_MAJOR})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS "libc6 (>= 2.30)")
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtavrin-ssp-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "libtavrin-ssp${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION}), libc6 (>= 2.32)")
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
  "stack-smashing failure handler of the tavrin C runtime (shared library)")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
  "stack-smashing failure handler of the tavrin C runtime (header, archive, CMake and pkg-config files, probe)")
include(CPack)
