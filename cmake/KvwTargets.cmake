# Compiler settings shared by every target of the project.

set(KVW_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow=local -Wnon-virtual-dtor -Wcast-align
    -Wformat=2 -Wimplicit-fallthrough)
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  set(KVW_WARNING_FLAGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wformat=2
      -Wimplicit-fallthrough)
endif()

# GCC 12 at -O3 (the Release build) inlines std::string's operator+ and
# std::vector's insert far enough to raise -Wrestrict, -Warray-bounds and
# -Wstringop-overflow/-overread on paths no call can take (GCC bugs 105329,
# 105651, 107852, fixed in GCC 13). They stay on in every other build, the
# presets' among them, so they still catch real faults there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND KVW_WARNING_FLAGS $<$<CONFIG:Release>:-Wno-restrict>
       $<$<CONFIG:Release>:-Wno-array-bounds> $<$<CONFIG:Release>:-Wno-stringop-overflow>
       $<$<CONFIG:Release>:-Wno-stringop-overread>)
endif()

# Our own targets are built with warnings as errors; third-party code is not.
function(kvw_warnings target)
  target_compile_options(${target} PRIVATE ${KVW_WARNING_FLAGS})
  if(KVW_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

if(KVW_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KVW_FUZZ)
  # Coverage instrumentation for the library; the fuzz executables add the driver.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

if(MINGW)
  # Self-contained binaries: no libstdc++/libgcc/winpthread DLLs to find under Wine.
  add_link_options(-static -static-libgcc -static-libstdc++)
  # Windows' own spelling of the C library; keep the ISO names visible.
  add_compile_definitions(_WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX __USE_MINGW_ANSI_STDIO=1)
endif()
