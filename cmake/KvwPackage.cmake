# The builds and packages users make, and their tests.
#
# Packages (cpack in the build folder): on Linux three Debian packages, the
# runtime library with its SONAME (libkvwflat0), what a caller builds with
# (libkvwflat-dev: the public header, the libkvwflat.so link, the CMake
# package and kvwflat.pc) and the tool (kvw); the Windows build makes one zip
# with kvwflat.dll, its import library, the header, the CMake package and
# kvw.exe.
set(CPACK_PACKAGE_NAME kvwflat)
set(CPACK_PACKAGE_VENDOR "kvwflat")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "Data layer of a tax-preparation application: family files, client database, flat C interface")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "kvwflat maintainers <kvwflat@localhost>")
set(CPACK_COMPONENTS_ALL runtime development tool)
# Debug information stays in the build tree.
set(CPACK_STRIP_FILES ON)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_PACKAGE_FILE_NAME kvwflat-${PROJECT_VERSION}-win32)
else()
  set(CPACK_GENERATOR DEB)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkvwflat${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkvwflat-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_DEPENDS
      "libkvwflat${PROJECT_VERSION_MAJOR} (= ${PROJECT_VERSION})")
  set(CPACK_DEBIAN_TOOL_PACKAGE_NAME kvw)
  set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
endif()
set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "the kvwflat shared library")
set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "the kvwflat header, CMake package and pkg-config file for building callers")
set(CPACK_COMPONENT_TOOL_DESCRIPTION "kvw, the support tool for a data root")
include(CPack)

# The development package's content is unpacked into a scratch prefix with
# the runtime's, and the C caller is built against it through find_package
# and (on Linux) pkg-config, and run; the tool's package holds a kvw that runs.
if(KVW_TESTS AND NOT KVW_SANITIZE)
  add_test(NAME packages
           COMMAND ${CMAKE_COMMAND} -DBUILD_DIR=${CMAKE_BINARY_DIR}
                   -DWORK=${CMAKE_BINARY_DIR}/package_test
                   -DSOURCE=${PROJECT_SOURCE_DIR}/testing/c_program
                   -DC_COMPILER=${CMAKE_C_COMPILER}
                   -DTOOLCHAIN=${CMAKE_TOOLCHAIN_FILE}
                   -DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}
                   -DFIXTURE=$<TARGET_FILE:kvw_flat_fixture>
                   -DWIN32_TARGET=${WIN32}
                   -P ${PROJECT_SOURCE_DIR}/cmake/package_test.cmake)
  set_tests_properties(packages PROPERTIES TIMEOUT 600)
endif()

# The plain build (cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake
# --build build) keeps warnings as warnings, and is clean at -O3 too (see
# cmake/KvwTargets.cmake for GCC 12's false warnings there). A test configures
# that build as a user would, checks that no compile of it treats warnings as
# errors while this build (a preset) does, and compiles the sources that drew
# those false warnings with the plain build's commands and -Werror.
if(KVW_TESTS AND NOT CMAKE_CROSSCOMPILING AND NOT KVW_SANITIZE)
  add_test(NAME plain_build
           COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}
                   -DWORK=${CMAKE_BINARY_DIR}/plain_build_check
                   -DPRESET_WERROR=${KVW_WERROR}
                   -P ${PROJECT_SOURCE_DIR}/cmake/plain_build_check.cmake)
  set_tests_properties(plain_build PROPERTIES TIMEOUT 300)
endif()
