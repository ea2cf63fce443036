# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts in place, in three components:
#
#   runtime  libvesk.so.<major> and its versioned file, vesk-watch and its manual page, and
#            share/doc/vesk (README, LICENSE)
#   devel    the public header, the libvesk.so link, a CMake package (find_package(vesk) gives
#            the imported target vesk::vesk) and a pkg-config file
#   host     what only a host without the platform's libraries needs: the stand-ins of the
#            message framework and of the property functions, in the private folder
#            <libdir>/vesk, and the simulator vesk-sim with its manual page
#
# A plain install takes all three. A device-like or distribution install, where the platform
# provides the real libraries, takes runtime and devel alone (cmake --install BUILD
# --component runtime, then --component devel). libvesk.so finds the stand-ins through its
# RUNPATH ($ORIGIN/vesk), so they stay out of the public library folder.
#
# The package describes only libvesk.so: a consumer sees its header and links it, nothing
# else, so the package is written here rather than exported from the build's targets (which
# would drag the stand-ins' build-tree properties along).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS zarn_cci zarn_encdec zarn_common_so vesk_properties
  LIBRARY DESTINATION ${VESK_PRIVATE_LIBDIR} COMPONENT host)
# Only libvesk.so is for linking; the stand-ins are for loading.
install(TARGETS vesk LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime
  NAMELINK_COMPONENT devel)
set_target_properties(vesk PROPERTIES INSTALL_RPATH "$ORIGIN/vesk;${ANDROID_LOG_DIR}")
install(FILES ${PROJECT_SOURCE_DIR}/include/vesk.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  COMPONENT devel)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE
  DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT runtime)

set(vesk_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vesk)
set(VESK_SONAME libvesk.so.${PROJECT_VERSION_MAJOR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vesk-config.cmake.in
  ${PROJECT_BINARY_DIR}/vesk-config.cmake INSTALL_DESTINATION ${vesk_cmake_dir}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR VESK_PRIVATE_LIBDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vesk-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vesk-config.cmake
  ${PROJECT_BINARY_DIR}/vesk-config-version.cmake DESTINATION ${vesk_cmake_dir}
  COMPONENT devel)

# The pkg-config file finds the prefix from its own folder, however deep the library folder
# is (lib, or lib/<multiarch> when the prefix is /usr).
file(RELATIVE_PATH VESK_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VESK_PC_TO_PREFIX "${VESK_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vesk.pc.in ${PROJECT_BINARY_DIR}/vesk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vesk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT devel)
