# The shared library's dynamic interface: exactly the seven ovtune_
# functions, the SONAME libovtune.so.1, a reference to the runtime's
# OrtGetApiBase that any release satisfies, and a RUNPATH under which
# libonnxruntime.so.1 is found without any environment variable.
#   cmake -DLIB=<libovtune.so> -P check_exports.cmake
set(expected ovtune_cancel ovtune_generate ovtune_last_error ovtune_load ovtune_progress
    ovtune_unload ovtune_version)

# run(<var> <command>...): the command's output, or a fatal error naming it.
function(run var)
  execute_process(COMMAND ${ARGN} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "${cmd} failed (${rc})")
  endif()
  set(${var} "${out}" PARENT_SCOPE)
endfunction()

run(nm_out nm -D --defined-only "${LIB}")
string(REPLACE "\n" ";" lines "${nm_out}")
set(exported "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-fA-F]* *([A-Za-z]) ([^ ]+)$")
    set(type "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    list(APPEND exported "${name}")
    if(name MATCHES "^ovtune_" AND NOT type STREQUAL "T")
      message(FATAL_ERROR "${name} is exported as '${type}', not as a function")
    endif()
  endif()
endforeach()
list(SORT exported)
if(NOT exported STREQUAL expected)
  message(FATAL_ERROR "exported symbols:\n  ${exported}\nexpected exactly:\n  ${expected}")
endif()

# Each release defines its own version node (VERS_1.27.0, ...): a reference
# bound to one of them, or a version the library needs of libonnxruntime.so.1,
# would refuse every other release at load time.
run(syms readelf --dyn-syms -W "${LIB}")
if(NOT syms MATCHES " UND OrtGetApiBase(@[^\n]*)?\n")
  message(FATAL_ERROR "no undefined OrtGetApiBase among the dynamic symbols of ${LIB}:\n${syms}")
endif()
if(CMAKE_MATCH_1)
  message(FATAL_ERROR "the reference to OrtGetApiBase is bound to a version, "
                      "OrtGetApiBase${CMAKE_MATCH_1}: only that runtime release would load")
endif()
run(vers readelf -V -W "${LIB}")
if(vers MATCHES "File: libonnxruntime\\.so\\.1[^\n]*\n[^\n]*Name: ([^ ]+)")
  message(FATAL_ERROR "${LIB} needs version ${CMAKE_MATCH_1} of libonnxruntime.so.1")
endif()

run(dyn readelf -d "${LIB}")
if(NOT dyn MATCHES "\\(SONAME\\)[^\n]*\\[libovtune\\.so\\.1\\]")
  message(FATAL_ERROR "SONAME is not libovtune.so.1:\n${dyn}")
endif()
if(NOT dyn MATCHES "\\(RUNPATH\\)[^\n]*\\[([^]]*)\\]")
  message(FATAL_ERROR "no RUNPATH:\n${dyn}")
endif()
string(REPLACE ":" ";" runpath "${CMAKE_MATCH_1}")
get_filename_component(origin "${LIB}" DIRECTORY)
set(found "")
foreach(dir IN LISTS runpath)
  string(REPLACE "$ORIGIN" "${origin}" dir "${dir}")
  if(EXISTS "${dir}/libonnxruntime.so.1")
    set(found "${dir}/libonnxruntime.so.1")
    break()
  endif()
endforeach()
if(NOT found)
  message(FATAL_ERROR "no directory of RUNPATH ${runpath} holds libonnxruntime.so.1")
endif()

# The dynamic loader agrees, with an empty environment.
execute_process(COMMAND env -i ldd "${LIB}" OUTPUT_VARIABLE ldd_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT ldd_out MATCHES "libonnxruntime\\.so\\.1 => ([^ ]+) ")
  message(FATAL_ERROR "ldd does not resolve libonnxruntime.so.1:\n${ldd_out}")
endif()
file(REAL_PATH "${CMAKE_MATCH_1}" resolved)
file(REAL_PATH "${found}" expected_path)
if(NOT resolved STREQUAL expected_path)
  message(FATAL_ERROR "libonnxruntime.so.1 resolves to ${resolved}, not ${expected_path}")
endif()
