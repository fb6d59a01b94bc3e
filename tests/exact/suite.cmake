# Everything the library computes between its model runs, bit for bit against
# the numpy reference: every input of every run on the stand-in runtime, and
# the whole clip on the real runtime with graphs of exact operations. Both take
# the vocabulary and small weights of the demo models.
include("${CMAKE_CURRENT_LIST_DIR}/../fake_ort/fake_ort.cmake")

fake_ort_test(record_runs "${CMAKE_CURRENT_LIST_DIR}/record_runs.cpp")

if(OVTUNE_BUILD_DEMO_MODELS AND TARGET ovtune_cli)
  set(_exact_cmd "${OVTUNE_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/exact_test.py"
    --record-runs "$<TARGET_FILE:record_runs>" --tool "$<TARGET_FILE:ovtune_cli>"
    --models "${OVTUNE_DEMO_MODELS}")
  # The cases of exact_test.py's table.
  foreach(_case IN ITEMS plain empty full)
    add_test(NAME exact.standin.${_case} COMMAND ${_exact_cmd} StandIn.test_${_case})
    set_tests_properties(exact.standin.${_case} PROPERTIES
      LABELS exact TIMEOUT 300 REQUIRED_FILES "${OVTUNE_DEMO_MODELS}/tokenizer.json"
      ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
    add_test(NAME exact.runtime.${_case} COMMAND ${_exact_cmd} RealRuntime.test_${_case})
    set_tests_properties(exact.runtime.${_case} PROPERTIES
      LABELS "exact;real" TIMEOUT 300 REQUIRED_FILES "${OVTUNE_DEMO_MODELS}/tokenizer.json"
      ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
  endforeach()
endif()
