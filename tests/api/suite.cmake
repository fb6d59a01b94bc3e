# The exported interface: its edge cases from one thread, its threading
# (label threads, for ThreadSanitizer), and the shared library's symbols.
include("${CMAKE_CURRENT_LIST_DIR}/../fake_ort/fake_ort.cmake")
set(_api_dir "${CMAKE_CURRENT_LIST_DIR}")

fake_ort_test(api_tests "${_api_dir}/api_test.cpp")
target_link_libraries(api_tests PRIVATE GTest::gtest_main)
ovtune_discover_tests(api_tests api)

fake_ort_test(api_threads_tests "${_api_dir}/api_threads_test.cpp")
target_link_libraries(api_threads_tests PRIVATE GTest::gtest_main)
ovtune_discover_tests(api_threads_tests api LABELS threads PROPERTIES TIMEOUT 300)

add_test(NAME api.exports
  COMMAND "${CMAKE_COMMAND}" "-DLIB=$<TARGET_FILE:ovtune>" -P "${_api_dir}/check_exports.cmake")
set_tests_properties(api.exports PROPERTIES LABELS api)
