# What `cmake --install` puts in place: libvesk.so with its SOVERSION links, the public header,
# a CMake package (find_package(vesk) gives the imported target vesk::vesk) and a pkg-config
# file. The stand-ins of the platform's libraries go along, since libvesk.so needs them to
# load; a device build (Android.bp) links the platform's own instead.
#
# The package describes only libvesk.so: a consumer sees its header and links it, nothing
# else, so the package is written here rather than exported from the build's targets (which
# would drag the stand-ins' build-tree properties along).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

install(TARGETS vesk zarn_cci zarn_encdec zarn_common_so vesk_properties
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
# Only libvesk.so is for linking; the stand-ins are for loading.
install(TARGETS vesk LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_ONLY)
install(FILES ${PROJECT_SOURCE_DIR}/include/vesk.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

set(vesk_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vesk)
set(VESK_SONAME libvesk.so.${PROJECT_VERSION_MAJOR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vesk-config.cmake.in
  ${PROJECT_BINARY_DIR}/vesk-config.cmake INSTALL_DESTINATION ${vesk_cmake_dir}
  PATH_VARS CMAKE_INSTALL_LIBDIR CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/vesk-config-version.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/vesk-config.cmake
  ${PROJECT_BINARY_DIR}/vesk-config-version.cmake DESTINATION ${vesk_cmake_dir})

# The pkg-config file finds the prefix from its own folder, however deep the library folder
# is (lib, or lib/<multiarch> when the prefix is /usr).
file(RELATIVE_PATH VESK_PC_TO_PREFIX ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" VESK_PC_TO_PREFIX "${VESK_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vesk.pc.in ${PROJECT_BINARY_DIR}/vesk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/vesk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
