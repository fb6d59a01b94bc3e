# The Python binding, run by Debian's python3 against the built library and
# the demo models. Python cannot load a sanitizer build's library.
if(OVTUNE_BUILD_DEMO_MODELS)
  add_test(NAME python.binding
    COMMAND "${OVTUNE_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/test_ovtune.py")
  set_tests_properties(python.binding PROPERTIES
    LABELS "python;nosan"
    TIMEOUT 300
    ENVIRONMENT "PYTHONPATH=${CMAKE_SOURCE_DIR}/python;OVTUNE_LIBRARY=$<TARGET_FILE:ovtune>;OVTUNE_TEST_MODELS=${OVTUNE_DEMO_MODELS};PYTHONDONTWRITEBYTECODE=1")
endif()
