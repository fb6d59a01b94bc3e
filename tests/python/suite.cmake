# The Python binding, run by Debian's python3 against the built library and
# the demo models. Python cannot load a sanitizer build's library.
if(OVTUNE_BUILD_DEMO_MODELS)
  add_test(NAME python.binding
    COMMAND "${OVTUNE_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/test_ovtune.py"
            --lib "$<TARGET_FILE:ovtune>" --models "${OVTUNE_DEMO_MODELS}")
  set_tests_properties(python.binding PROPERTIES LABELS "python;nosan" TIMEOUT 600)
endif()
