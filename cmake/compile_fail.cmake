# cmake -DCXX=<compiler> -DFLAGS=<flags> -DSRC=<file> -DROOT=<include dir>
#       -DDEFINE=<macro or empty> -P compile_fail.cmake
#
# Compiles SRC with warnings as errors. With DEFINE empty the compile must
# succeed (the control); with DEFINE set it must fail, and for the reason
# checked: the compiler names the nodiscard attribute.
separate_arguments(flag_list UNIX_COMMAND "${FLAGS}")
set(args ${flag_list} -std=c++23 -fsyntax-only -Wall -Wextra -Werror -I${ROOT})
if(DEFINE)
  list(APPEND args -D${DEFINE})
endif()
execute_process(COMMAND ${CXX} ${args} ${SRC} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT DEFINE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "the control compile failed:\n${err}")
  endif()
  message(STATUS "control compiled")
  return()
endif()
if(rc EQUAL 0)
  message(FATAL_ERROR "${DEFINE}: an ignored result compiled")
endif()
if(NOT err MATCHES "nodiscard")
  message(FATAL_ERROR "${DEFINE}: failed for another reason:\n${err}")
endif()
message(STATUS "${DEFINE}: refused as expected")
