# The builds and packages users make, and their tests.
#
# The plain build (cmake -S . -B build -DCMAKE_BUILD_TYPE=Release && cmake
# --build build) keeps warnings as warnings: GCC 12 raises false -Wrestrict and
# -Warray-bounds at -O3 in code the presets build cleanly at -O2. A test
# configures that build as a user would and checks that no compile of it treats
# warnings as errors, while this build (a preset) does.
if(KVW_TESTS AND NOT CMAKE_CROSSCOMPILING AND NOT KVW_SANITIZE)
  add_test(NAME plain_build
           COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR}
                   -DWORK=${CMAKE_BINARY_DIR}/plain_build_check
                   -DPRESET_WERROR=${KVW_WERROR}
                   -P ${PROJECT_SOURCE_DIR}/cmake/plain_build_check.cmake)
  set_tests_properties(plain_build PROPERTIES TIMEOUT 300)
endif()
