# Golden test: the built library against the numpy reference on the demo
# models. It loads libovtune.so into Python, which a sanitizer build cannot do.
if(OVTUNE_BUILD_DEMO_MODELS)
  add_test(NAME pipeline.golden
    COMMAND "${OVTUNE_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/golden_test.py"
            --lib "$<TARGET_FILE:ovtune>" --models "${OVTUNE_DEMO_MODELS}")
  set_tests_properties(pipeline.golden PROPERTIES LABELS "pipeline;nosan" TIMEOUT 600)
endif()

# The reference's own tests need neither the library nor a build.
add_test(NAME pipeline.reference_selftest
  COMMAND "${OVTUNE_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/../reference/test_reference.py")
set_tests_properties(pipeline.reference_selftest PROPERTIES LABELS "pipeline;nosan" TIMEOUT 600)
