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

# Each package's copyright file and changelog, and lintian's overrides, as
# Debian wants them: for the packages alone (scripts/package.sh turns them
# on), not for a plain cmake --install into a prefix.
option(TAVRIN_DEBIAN_FILES "Install the Debian packages' own files (copyright, changelog, lintian overrides)" OFF)
set(tavrin_runtime_package libtavrin-ssp${PROJECT_VERSION_MAJOR})
if(TAVRIN_DEBIAN_FILES)
  set(changelog ${PROJECT_BINARY_DIR}/changelog.gz)
  configure_file(cmake/changelog.in ${PROJECT_BINARY_DIR}/changelog @ONLY)
  add_custom_command(OUTPUT ${changelog}
    COMMAND gzip -9n -c ${PROJECT_BINARY_DIR}/changelog > ${changelog}
    DEPENDS ${PROJECT_BINARY_DIR}/changelog VERBATIM)
  add_custom_target(debian-changelog ALL DEPENDS ${changelog})
  foreach(pair "runtime;${tavrin_runtime_package}" "development;libtavrin-ssp-dev"
      "probe;tavrin-ssp-probe")
    list(GET pair 0 component)
    list(GET pair 1 package)
    install(FILES cmake/copyright ${changelog}
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endforeach()
  # What lintian says of the link scripts that we mean (the same text for
  # every architecture: the packages are Multi-Arch: same).
  install(FILES cmake/lintian-overrides-dev
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    RENAME libtavrin-ssp-dev COMPONENT development)
  install(FILES cmake/lintian-overrides-runtime
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
    RENAME ${tavrin_runtime_package} COMPONENT runtime)
  # What lintian says of the probe that we mean (32-bit builds, where file
  # offsets have two sizes).
  if(CMAKE_SIZEOF_VOID_P EQUAL 4)
    install(FILES cmake/lintian-overrides-probe
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides
      RENAME tavrin-ssp-probe COMPONENT probe)
  endif()
endif()

set(CPACK_PACKAGE_NAME tavrin-ssp)
set(CPACK_PACKAGE_VENDOR tavrin)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
# Each package's description starts with its own summary; CPack puts the
# project's summary before it unless that is CPack's default text.
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${CPACK_PACKAGE_NAME} built using CMake")
set(CPACK_PACKAGE_CONTACT "tavrin developers <tavrin-ssp@tavrin.example>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL runtime development probe)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${tavrin_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://tavrin.example/ssp")
# Dependencies as dpkg-shlibdeps finds them; the library's shlibs file so
# that programs built against it depend on it; stripped files, and their
# debugging symbols in -dbgsym packages
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# (CPack splits the symbols out of the files it finds unstripped, and
# strips them; it must not strip them first.)
set(CPACK_DEBIAN_DEBUGINFO_PACKAGE ON)
set(CPACK_OBJCOPY_EXECUTABLE ${CMAKE_OBJCOPY})
set(CPACK_READELF_EXECUTABLE ${CMAKE_READELF})
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME ${tavrin_runtime_package})
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libtavrin-ssp-dev)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
  "${tavrin_runtime_package} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_PROBE_PACKAGE_NAME tavrin-ssp-probe)
set(CPACK_DEBIAN_PROBE_PACKAGE_SECTION devel)
# The loggers it can start, and the emulator it can run ARM programs under.
set(CPACK_DEBIAN_PROBE_PACKAGE_SUGGESTS "rsyslog, systemd, qemu-user")
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "stack-smashing failure handler (shared library)
The stack-smashing failure handler of the tavrin C runtime: what a program
built with -fstack-protector calls when a function finds its stack guard
overwritten. It reports the damage on standard error and in the system log,
without trusting the damaged process, and ends it by SIGABRT.

This package holds the shared library, for programs linked against it or
given it with LD_PRELOAD.")
set(CPACK_DEBIAN_DEVELOPMENT_DESCRIPTION "stack-smashing failure handler (development files)
The stack-smashing failure handler of the tavrin C runtime: what a program
built with -fstack-protector calls when a function finds its stack guard
overwritten.

This package holds the header, the static archive, the link to the shared
library, and the CMake and pkg-config files.")
set(CPACK_DEBIAN_PROBE_DESCRIPTION "checks that a program gets the tavrin stack-smashing handler
Runs a program in a private mount namespace whose /dev holds its own system
logger and console, and shows what the program wrote to standard error, the
log and the console, and how it ended.")
include(CPack)
