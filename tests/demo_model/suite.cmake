# The trained demo model that ships in models/demo-trained: its files are the
# ones its SHA256SUMS names, it meets the model contract as `ovtune check`
# reads it, and the real tool makes short clips from it that stay in range and
# follow the prompt; and it is the tool's default model directory.
set(_demo_model_dir "${CMAKE_CURRENT_LIST_DIR}")
set(_demo_model_cmd "${OVTUNE_PYTHON}" "${_demo_model_dir}/trained_model_test.py"
  --models "${OVTUNE_TRAINED_MODELS}" --work "${CMAKE_CURRENT_BINARY_DIR}/demo-model")
if(TARGET ovtune_cli)
  list(APPEND _demo_model_cmd --cli "$<TARGET_FILE:ovtune_cli>")
endif()
foreach(_case IN ITEMS files_match_their_sums made_by_names_command_and_seed
                       passes_the_check is_the_tools_default clips_follow_the_prompt)
  add_test(NAME demo_model.${_case} COMMAND ${_demo_model_cmd} TrainedModel.test_${_case})
  set_tests_properties(demo_model.${_case} PROPERTIES LABELS demo_model TIMEOUT 300
    ENVIRONMENT PYTHONDONTWRITEBYTECODE=1 SKIP_REGULAR_EXPRESSION "skipped '")
endforeach()
