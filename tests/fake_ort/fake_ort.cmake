# The stand-in runtime, libonnxruntime.so.1 in a directory of its own. A test
# that links both `ovtune` and `fake_ort` loads the stand-in in place of the
# real runtime: the executable's own need of libonnxruntime.so.1 is met first,
# from the stand-in's directory in its run path, and libovtune's need of the
# same name is then already met. Include this file from any suite that uses it.
include_guard(GLOBAL)

add_library(fake_ort SHARED "${CMAKE_CURRENT_LIST_DIR}/fake_ort.cpp")
set_target_properties(fake_ort PROPERTIES
  OUTPUT_NAME onnxruntime
  SOVERSION 1
  LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/fake_ort")
target_include_directories(fake_ort
  PRIVATE $<TARGET_PROPERTY:ovtune_onnxruntime,INTERFACE_INCLUDE_DIRECTORIES>
  PUBLIC "${CMAKE_CURRENT_LIST_DIR}" "${PROJECT_SOURCE_DIR}/include" "${PROJECT_SOURCE_DIR}/src")
target_link_libraries(fake_ort PRIVATE Threads::Threads)

target_link_options(fake_ort PRIVATE "-Wl,--version-script=${CMAKE_CURRENT_LIST_DIR}/fake_ort.map")
set_target_properties(fake_ort PROPERTIES LINK_DEPENDS "${CMAKE_CURRENT_LIST_DIR}/fake_ort.map")
set(FAKE_ORT_DIR "${PROJECT_BINARY_DIR}/fake_ort")

# fake_ort_test(<target> <sources>...): a GoogleTest executable against
# libovtune and the stand-in, with the shared fixtures.
function(fake_ort_test target)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE ovtune fake_ort GTest::gtest Threads::Threads)
  target_include_directories(${target} PRIVATE
    "${CMAKE_CURRENT_FUNCTION_LIST_DIR}"
    $<TARGET_PROPERTY:ovtune_onnxruntime,INTERFACE_INCLUDE_DIRECTORIES>)
  target_compile_definitions(${target} PRIVATE FAKE_ORT_DIR="${FAKE_ORT_DIR}")
  # CMake's own run path would name the real runtime's directory too; this
  # one names only the stand-in's and libovtune's.
  set_target_properties(${target} PROPERTIES SKIP_BUILD_RPATH TRUE)
  target_link_options(${target} PRIVATE "-Wl,-rpath,${FAKE_ORT_DIR}:${OVTUNE_LIBRARY_DIR}")
endfunction()
