# The runtime binding: on the stand-in runtime (failures, releases, options,
# tensors; version negotiation in fresh processes) and on the real runtime
# with tiny graphs.
include("${CMAKE_CURRENT_LIST_DIR}/../fake_ort/fake_ort.cmake")
set(_runtime_dir "${CMAKE_CURRENT_LIST_DIR}")

fake_ort_test(runtime_tests "${_runtime_dir}/runtime_test.cpp")
target_link_libraries(runtime_tests PRIVATE GTest::gtest_main)
target_include_directories(runtime_tests PRIVATE "${PROJECT_SOURCE_DIR}/tests/cpus")
ovtune_discover_tests(runtime_tests runtime)

fake_ort_test(runtime_negotiation_tests "${_runtime_dir}/negotiation_test.cpp")
target_link_libraries(runtime_negotiation_tests PRIVATE GTest::gtest_main)
ovtune_discover_tests(runtime_negotiation_tests runtime)

set(_tiny_models "${CMAKE_CURRENT_BINARY_DIR}/tiny_models")
add_custom_command(
  OUTPUT "${_tiny_models}/good/onnx_transformer.onnx"
  COMMAND "${OVTUNE_PYTHON}" "${_runtime_dir}/make_tiny_models.py" --out "${_tiny_models}"
  DEPENDS "${_runtime_dir}/make_tiny_models.py" "${PROJECT_SOURCE_DIR}/tools/ovtune_contract.py"
  COMMENT "Writing tiny ONNX graphs for the real-runtime tests"
  VERBATIM)
add_custom_target(tiny_models DEPENDS "${_tiny_models}/good/onnx_transformer.onnx")

add_executable(runtime_real_tests "${_runtime_dir}/real_runtime_test.cpp")
target_link_libraries(runtime_real_tests PRIVATE ovtune GTest::gtest_main)
target_include_directories(runtime_real_tests PRIVATE "${PROJECT_SOURCE_DIR}/tests/fake_ort"
  "${PROJECT_SOURCE_DIR}/tests/cpus" "${PROJECT_SOURCE_DIR}/src")
target_compile_definitions(runtime_real_tests PRIVATE
  TINY_MODELS="${_tiny_models}" ORT_LIB_DIR="${ORT_LIB_DIR}")
add_dependencies(runtime_real_tests tiny_models)
ovtune_discover_tests(runtime_real_tests runtime LABELS real)

# The built tool on the real runtime: what a run leaves behind, and the same
# clip on a second release swapped in for the one it was built with.
if(OVTUNE_BUILD_TOOL AND OVTUNE_BUILD_DEMO_MODELS)
  # The second release comes from tools/bootstrap.sh, beside a runtime it
  # installed. With a runtime of your own, name another release's directory,
  # or leave it empty to leave that test out.
  string(FIND "${OVTUNE_ORT_LIBRARY}" "${PROJECT_SOURCE_DIR}/deps/" _ort_from_deps)
  if(_ort_from_deps EQUAL 0)
    set(_other_runtime_default "${PROJECT_SOURCE_DIR}/deps/onnxruntime-other/lib")
  else()
    set(_other_runtime_default "")
  endif()
  set(OVTUNE_TEST_OTHER_RUNTIME "${_other_runtime_default}" CACHE PATH
      "Directory of another ONNX Runtime release's libonnxruntime.so.1, for the tests (empty: none)")
  if(OVTUNE_TEST_OTHER_RUNTIME AND NOT EXISTS "${OVTUNE_TEST_OTHER_RUNTIME}/libonnxruntime.so.1")
    message(FATAL_ERROR "OVTUNE_TEST_OTHER_RUNTIME=${OVTUNE_TEST_OTHER_RUNTIME} holds no "
                        "libonnxruntime.so.1: run tools/bootstrap.sh, name another release's "
                        "directory, or set it empty to leave runtime.same_clip_on_another_release out")
  endif()

  set(_tool_run_cmd "${OVTUNE_PYTHON}" "${_runtime_dir}/tool_run_test.py"
    --tool "$<TARGET_FILE:ovtune_cli>" --models "${OVTUNE_DEMO_MODELS}"
    --work "${CMAKE_CURRENT_BINARY_DIR}/tool-run-work")
  # An empty argument would vanish from the command line and take the next option as its value.
  if(OVTUNE_TEST_OTHER_RUNTIME)
    list(APPEND _tool_run_cmd --other-runtime "${OVTUNE_TEST_OTHER_RUNTIME}")
  endif()
  # Traced, a sanitizer's own helper processes and files would count against the run.
  add_test(NAME runtime.leaves_nothing_behind COMMAND ${_tool_run_cmd} ToolRun.test_leaves_nothing_behind)
  set_tests_properties(runtime.leaves_nothing_behind PROPERTIES
    LABELS "runtime;real;nosan" TIMEOUT 300 REQUIRED_FILES "${OVTUNE_DEMO_MODELS}/tokenizer.json")
  if(OVTUNE_TEST_OTHER_RUNTIME)
    add_test(NAME runtime.same_clip_on_another_release
      COMMAND ${_tool_run_cmd} ToolRun.test_same_clip_on_another_release)
    set_tests_properties(runtime.same_clip_on_another_release PROPERTIES
      LABELS "runtime;real" TIMEOUT 300 REQUIRED_FILES "${OVTUNE_DEMO_MODELS}/tokenizer.json")
  else()
    message(STATUS "OVTUNE_TEST_OTHER_RUNTIME is empty: runtime.same_clip_on_another_release is not run")
  endif()
endif()
