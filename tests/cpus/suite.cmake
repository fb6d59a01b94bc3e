# The CPUs the process may use: quota texts and cgroup trees on fixtures, the
# affinity count, the pools' thread count; and clips that stay the same bytes
# whatever the pools' size, made by the tool under taskset.
set(_cpus_dir "${CMAKE_CURRENT_LIST_DIR}")

add_executable(cpus_tests "${_cpus_dir}/cpus_test.cpp")
target_include_directories(cpus_tests PRIVATE "${_cpus_dir}" "${PROJECT_SOURCE_DIR}/tests/fake_ort")
target_link_libraries(cpus_tests PRIVATE ovtune_internal GTest::gtest_main Threads::Threads)
ovtune_discover_tests(cpus_tests cpus)

if(OVTUNE_BUILD_DEMO_MODELS AND TARGET ovtune_cli)
  add_test(NAME cpus.clips_alike_at_any_pool_size
    COMMAND "${OVTUNE_PYTHON}" "${_cpus_dir}/pool_sizes_test.py"
            --cli "$<TARGET_FILE:ovtune_cli>" --models "${OVTUNE_DEMO_MODELS}"
            --work "${CMAKE_CURRENT_BINARY_DIR}/pool-sizes")
  set_tests_properties(cpus.clips_alike_at_any_pool_size PROPERTIES
    LABELS "cpus;real" TIMEOUT 300 REQUIRED_FILES "${OVTUNE_DEMO_MODELS}/tokenizer.json")
endif()
