# Configuring an up-to-date Ninja build tree again leaves nothing to build:
# a configure step that rewrites a build input with the same content would
# relink what depends on it at every rerun.
#   cmake -DSOURCE_DIR=<src> -DBUILD_DIR=<build> -DNINJA=<ninja> -P reconfigure_check.cmake
execute_process(COMMAND "${NINJA}" -C "${BUILD_DIR}" -n
  OUTPUT_VARIABLE before ERROR_VARIABLE before_err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${NINJA} -n failed in ${BUILD_DIR}:\n${before}${before_err}")
endif()
if(NOT before MATCHES "no work to do")
  message("not checked: the build tree is not up to date, build it first")
  return()
endif()

execute_process(COMMAND "${CMAKE_COMMAND}" -S "${SOURCE_DIR}" -B "${BUILD_DIR}"
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring ${BUILD_DIR} again failed:\n${out}${err}")
endif()

execute_process(COMMAND "${NINJA}" -C "${BUILD_DIR}" -n -d explain
  OUTPUT_VARIABLE after ERROR_VARIABLE explain RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT after MATCHES "no work to do")
  message(FATAL_ERROR "after configuring again, ninja would rebuild:\n${explain}${after}")
endif()
