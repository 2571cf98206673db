# Installation of the shipped library: libkvwflat.so with its SONAME (or
# kvwflat.dll with its import library), the public header, an exported CMake
# package (find_package(kvwflat CONFIG), target kvwflat::kvwflat, version
# file) and kvwflat.pc. Callers see the public header only.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

if(NOT WIN32)
  # libkvwflat.so.0.1, its SONAME libkvwflat.so.0, and libkvwflat.so to link with.
  set_target_properties(kvwflat PROPERTIES
    VERSION ${PROJECT_VERSION}
    SOVERSION ${PROJECT_VERSION_MAJOR})
endif()
target_include_directories(kvwflat INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

# Components, for the packages (cmake/KvwPackage.cmake): the runtime library,
# and what a caller builds with.
install(TARGETS kvwflat EXPORT kvwflatTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT development
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT development
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
install(FILES ${PROJECT_SOURCE_DIR}/include/kvwflat/kvwflat.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/kvwflat COMPONENT development)

set(kvw_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/kvwflat)
install(EXPORT kvwflatTargets NAMESPACE kvwflat:: DESTINATION ${kvw_package_dir}
  COMPONENT development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kvwflatConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/kvwflatConfig.cmake INSTALL_DESTINATION ${kvw_package_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/kvwflatConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kvwflatConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/kvwflatConfigVersion.cmake DESTINATION ${kvw_package_dir}
  COMPONENT development)

# The prefix is found from where the file lies, so the package can be moved.
file(RELATIVE_PATH KVW_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
configure_file(${PROJECT_SOURCE_DIR}/cmake/kvwflat.pc.in ${CMAKE_CURRENT_BINARY_DIR}/kvwflat.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/kvwflat.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
  COMPONENT development)
