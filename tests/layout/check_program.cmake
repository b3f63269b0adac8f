# cmake -DPROGRAM=<file> -P check_program.cmake: the program finds the engine layer through exactly
# $ORIGIN/../lib, needs it, and exports its own `mallinfo` (defined, global, default visibility).
execute_process(COMMAND readelf --dynamic "${PROGRAM}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf --dynamic failed on ${PROGRAM}")
endif()
string(REGEX MATCHALL "\\((RUNPATH|RPATH)\\)[^\n]*" paths "${dynamic}")
if(NOT paths STREQUAL "(RUNPATH)            Library runpath: [$ORIGIN/../lib]")
  message(FATAL_ERROR "${PROGRAM}: run path is not exactly $ORIGIN/../lib: ${paths}")
endif()
if(NOT dynamic MATCHES "\\(NEEDED\\)[^\n]*\\[libmirn-engine\\.so\\]")
  message(FATAL_ERROR "${PROGRAM} does not need libmirn-engine.so")
endif()

execute_process(COMMAND readelf --dyn-syms --wide "${PROGRAM}" OUTPUT_VARIABLE symbols
                RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "readelf --dyn-syms failed on ${PROGRAM}")
endif()
if(NOT symbols MATCHES "FUNC +GLOBAL +DEFAULT +[0-9]+ mallinfo\n")
  message(FATAL_ERROR "${PROGRAM} does not export a mallinfo of its own")
endif()
message(STATUS "${PROGRAM}: run path $ORIGIN/../lib, needs the engine layer, exports mallinfo")
