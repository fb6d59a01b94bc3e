# The page of `ovtune serve` in Debian's chromium, headless, driven through
# chromedriver against the real service: the demo models for finished clips,
# the tool tests' slow models (tests/cli) for progress and Cancel. Screenshots
# of the finished page are left in page-artifacts/ of the build tree.
if(OVTUNE_BUILD_TOOL AND OVTUNE_BUILD_DEMO_MODELS)
  set(_page_artifacts "${CMAKE_CURRENT_BINARY_DIR}/page-artifacts")
  set(_page_cmd "${OVTUNE_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/page_test.py"
    --tool "$<TARGET_FILE:ovtune_cli>" --models "${OVTUNE_DEMO_MODELS}"
    --slow "${_cli_fixtures}/slow" --artifacts "${_page_artifacts}")
  foreach(_page_test generate format keyboard progress_and_cancel narrow listing polling limits failed token
                     cross_origin delete service_gone wide_window)
    add_test(NAME page.${_page_test} COMMAND ${_page_cmd} PageTest.test_${_page_test})
    set_tests_properties(page.${_page_test} PROPERTIES
      LABELS page TIMEOUT 300
      REQUIRED_FILES "${OVTUNE_DEMO_MODELS}/tokenizer.json;${_cli_fixtures}/stamp")
  endforeach()
endif()
