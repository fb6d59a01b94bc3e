# The C++ wrapper, include/ovtune.hpp, on libovtune and the stand-in runtime.
include("${CMAKE_CURRENT_LIST_DIR}/../fake_ort/fake_ort.cmake")

fake_ort_test(cpp_tests "${CMAKE_CURRENT_LIST_DIR}/cpp_test.cpp")
target_link_libraries(cpp_tests PRIVATE GTest::gtest_main)
ovtune_discover_tests(cpp_tests cpp LABELS threads PROPERTIES TIMEOUT 300)
