# Run by ctest: configures the plain Release build in a scratch folder, with
# the default generator and no preset, reads its compile commands, and compiles
# a few sources with them and -Werror: those in which GCC 12 at -O3 raised false
# warnings (string concatenation, vector insertion), which must stay quiet.
# The whole build is not made here: the presets build every source, at -O2,
# with warnings as errors.
file(REMOVE_RECURSE ${WORK})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${WORK} -DCMAKE_BUILD_TYPE=Release
                RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the plain build does not configure:\n${out}")
endif()
file(STRINGS ${WORK}/CMakeCache.txt werror REGEX "^KVW_WERROR:")
if(NOT werror STREQUAL "KVW_WERROR:BOOL=OFF")
  message(FATAL_ERROR "the plain build treats warnings as errors: ${werror}")
endif()
file(READ ${WORK}/compile_commands.json commands)
if(commands MATCHES "-Werror")
  message(FATAL_ERROR "a compile of the plain build has -Werror")
endif()
if(NOT commands MATCHES "-O3")
  message(FATAL_ERROR "the plain build is not the optimised Release build")
endif()
if(NOT PRESET_WERROR)
  message(FATAL_ERROR "the presets' build must treat warnings as errors")
endif()

set(samples src/family/kv_file_dir.cpp src/summary/sum_rec_test.cpp
            src/printq/print_rec_mgr_test.cpp)
set(compiled 0)
string(JSON count LENGTH "${commands}")
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  string(JSON file GET "${commands}" ${i} file)
  foreach(sample IN LISTS samples)
    if(file STREQUAL "${SOURCE}/${sample}")
      string(JSON directory GET "${commands}" ${i} directory)
      string(JSON command GET "${commands}" ${i} command)
      separate_arguments(argv UNIX_COMMAND "${command}")
      # The object goes to the scratch folder, not where the build would put it.
      list(FIND argv -o at)
      if(at GREATER_EQUAL 0)
        math(EXPR obj "${at} + 1")
        list(REMOVE_AT argv ${obj} ${at})
      endif()
      execute_process(COMMAND ${argv} -Werror -o ${WORK}/sample.o WORKING_DIRECTORY ${directory}
                      RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE out)
      if(NOT result EQUAL 0)
        message(FATAL_ERROR "${sample} is not clean in the plain build:\n${out}")
      endif()
      math(EXPR compiled "${compiled} + 1")
    endif()
  endforeach()
endforeach()
list(LENGTH samples want)
if(NOT compiled EQUAL want)
  message(FATAL_ERROR "only ${compiled} of the ${want} sample sources are in the plain build")
endif()
file(REMOVE_RECURSE ${WORK})
