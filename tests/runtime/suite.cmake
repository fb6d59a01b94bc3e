# The runtime binding: on the stand-in runtime (failures, releases, options,
# tensors; version negotiation in fresh processes) and on the real runtime
# with tiny graphs.
include("${CMAKE_CURRENT_LIST_DIR}/../fake_ort/fake_ort.cmake")
set(_runtime_dir "${CMAKE_CURRENT_LIST_DIR}")

fake_ort_test(runtime_tests "${_runtime_dir}/runtime_test.cpp")
target_link_libraries(runtime_tests PRIVATE GTest::gtest_main)
target_include_directories(runtime_tests PRIVATE "${CMAKE_SOURCE_DIR}/tests/cpus")
gtest_discover_tests(runtime_tests TEST_PREFIX "runtime." DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS runtime)

fake_ort_test(runtime_negotiation_tests "${_runtime_dir}/negotiation_test.cpp")
target_link_libraries(runtime_negotiation_tests PRIVATE GTest::gtest_main)
gtest_discover_tests(runtime_negotiation_tests TEST_PREFIX "runtime." DISCOVERY_TIMEOUT 60
  PROPERTIES LABELS runtime)

set(_tiny_models "${CMAKE_CURRENT_BINARY_DIR}/tiny_models")
add_custom_command(
  OUTPUT "${_tiny_models}/good/onnx_transformer.onnx"
  COMMAND "${OVTUNE_PYTHON}" "${_runtime_dir}/make_tiny_models.py" --out "${_tiny_models}"
  DEPENDS "${_runtime_dir}/make_tiny_models.py"
  COMMENT "Writing tiny ONNX graphs for the real-runtime tests"
  VERBATIM)
add_custom_target(tiny_models DEPENDS "${_tiny_models}/good/onnx_transformer.onnx")

add_executable(runtime_real_tests "${_runtime_dir}/real_runtime_test.cpp")
target_link_libraries(runtime_real_tests PRIVATE ovtune GTest::gtest_main)
target_include_directories(runtime_real_tests PRIVATE "${CMAKE_SOURCE_DIR}/tests/fake_ort"
  "${CMAKE_SOURCE_DIR}/tests/cpus")
target_compile_definitions(runtime_real_tests PRIVATE
  TINY_MODELS="${_tiny_models}" ORT_LIB_DIR="${ORT_LIB_DIR}")
add_dependencies(runtime_real_tests tiny_models)
gtest_discover_tests(runtime_real_tests TEST_PREFIX "runtime." DISCOVERY_TIMEOUT 60)
ovtune_label_discovered(runtime_real_tests runtime real)
