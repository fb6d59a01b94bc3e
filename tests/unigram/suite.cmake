# The Unigram tokenizer: encoder and vocabulary tables, a threading check,
# and conformance with sentencepiece.
set(_unigram_dir "${CMAKE_CURRENT_LIST_DIR}")

add_executable(unigram_tests
  "${_unigram_dir}/unigram_test.cpp"
  "${_unigram_dir}/vocab_test.cpp")
target_link_libraries(unigram_tests PRIVATE ovtune_internal GTest::gtest_main)
ovtune_discover_tests(unigram_tests unigram)

add_executable(unigram_threads_tests "${_unigram_dir}/threads_test.cpp")
target_link_libraries(unigram_threads_tests PRIVATE ovtune_internal GTest::gtest_main Threads::Threads)
add_test(NAME unigram.threads COMMAND unigram_threads_tests)
set_tests_properties(unigram.threads PROPERTIES LABELS "unigram;threads")

add_executable(unigram_encode_tool "${_unigram_dir}/encode_tool.cpp")
target_link_libraries(unigram_encode_tool PRIVATE ovtune_internal)
add_test(NAME unigram.conformance
  COMMAND "${OVTUNE_PYTHON}" "${_unigram_dir}/conformance.py"
          --tool "$<TARGET_FILE:unigram_encode_tool>"
          --work "${CMAKE_CURRENT_BINARY_DIR}/unigram-conformance")
set_tests_properties(unigram.conformance PROPERTIES LABELS "unigram;conformance" TIMEOUT 300)
