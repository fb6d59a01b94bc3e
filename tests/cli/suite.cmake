# The ovtune tool, run as a program: arguments and exit statuses, records,
# several clips, Ctrl-C and the other signals, the bar on a pseudo-terminal,
# formats, file names and existing files, the analysis against sox and
# ffmpeg, check and verify; the examples of the README, docs/ and the man
# page run as written; and the tool's progress arithmetic and analysis on
# their own.
if(OVTUNE_BUILD_TOOL)
  set(_cli_dir "${CMAKE_CURRENT_LIST_DIR}")
  set(_cli_fixtures "${CMAKE_CURRENT_BINARY_DIR}/cli-fixtures")

  add_executable(cli_tests
    "${_cli_dir}/args_test.cpp" "${_cli_dir}/generate_test.cpp"
    "${_cli_dir}/check_test.cpp" "${_cli_dir}/verify_test.cpp"
    "${_cli_dir}/progress_test.cpp" "${_cli_dir}/output_test.cpp" "${_cli_dir}/analysis_test.cpp"
    "${_cli_dir}/prompt_test.cpp" "${_cli_dir}/interrupt_test.cpp" "${_cli_dir}/docs_test.cpp"
    "${_cli_dir}/batch_test.cpp" "${_cli_dir}/batch_cli_test.cpp" "${_cli_dir}/library_test.cpp")
  target_link_libraries(cli_tests PRIVATE ovtune_cli_lib yyjson::yyjson GTest::gtest_main)
  # The library's private headers, which the tool's copies are held to.
  target_include_directories(cli_tests PRIVATE "${PROJECT_SOURCE_DIR}/src")
  set_target_properties(cli_tests PROPERTIES BUILD_RPATH "${ORT_LIB_DIR}")
  add_dependencies(cli_tests ovtune_cli)
  target_compile_definitions(cli_tests PRIVATE OVTUNE_CLI="$<TARGET_FILE:ovtune_cli>"
    OVTUNE_MAN_PAGE="${PROJECT_SOURCE_DIR}/cli/ovtune.1"
    OVTUNE_COMPLETION="${PROJECT_SOURCE_DIR}/cli/ovtune.bash")

  # A libovtune.so.1 of any version, in a directory of its own for LD_LIBRARY_PATH.
  add_library(ovtune_standin SHARED "${_cli_dir}/standin_libovtune.c")
  target_include_directories(ovtune_standin PRIVATE "${PROJECT_SOURCE_DIR}/include")
  set_target_properties(ovtune_standin PROPERTIES OUTPUT_NAME ovtune SOVERSION 1
    LIBRARY_OUTPUT_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}/standin")
  add_dependencies(cli_tests ovtune_standin)
  target_compile_definitions(cli_tests PRIVATE OVTUNE_STANDIN_DIR="${CMAKE_CURRENT_BINARY_DIR}/standin")

  set(_cli_demo_files "")
  if(OVTUNE_BUILD_DEMO_MODELS)
    # Broken copies of the demo directory for check, and a slow one for Ctrl-C and the bar.
    add_custom_command(
      OUTPUT "${_cli_fixtures}/stamp"
      COMMAND "${OVTUNE_PYTHON}" "${_cli_dir}/make_fixtures.py"
              --demo "${OVTUNE_DEMO_MODELS}" --out "${_cli_fixtures}"
      DEPENDS "${_cli_dir}/make_fixtures.py" "${PROJECT_SOURCE_DIR}/tools/ovtune_contract.py" "${OVTUNE_DEMO_MODELS}/tokenizer.json"
      COMMENT "Deriving the model directories of the tool's tests"
      VERBATIM)
    add_custom_target(cli_fixtures ALL DEPENDS "${_cli_fixtures}/stamp")
    add_dependencies(cli_fixtures ovtune_demo_models)
    add_dependencies(cli_tests cli_fixtures)
    target_compile_definitions(cli_tests PRIVATE
      OVTUNE_TEST_DEMO="${OVTUNE_DEMO_MODELS}" OVTUNE_TEST_FIXTURES="${_cli_fixtures}")
    set(_cli_demo_files "${OVTUNE_DEMO_MODELS}/tokenizer.json;${_cli_fixtures}/stamp")
  endif()

  # name, gtest filter, labels...
  function(_ovtune_cli_test name filter)
    add_test(NAME cli.${name} COMMAND cli_tests "--gtest_filter=${filter}")
    set_tests_properties(cli.${name} PROPERTIES
      LABELS "cli;${ARGN}" TIMEOUT 300
      ENVIRONMENT_MODIFICATION "TSAN_OPTIONS=string_append: suppressions=${_cli_dir}/tsan.supp")
    if(_cli_demo_files)
      set_tests_properties(cli.${name} PROPERTIES REQUIRED_FILES "${_cli_demo_files}")
    endif()
  endfunction()

  add_test(NAME cli.progress COMMAND cli_tests "--gtest_filter=Progress.*:Progress/*")
  set_tests_properties(cli.progress PROPERTIES LABELS cli)
  # The true peak is measured in threads.
  add_test(NAME cli.analysis_fn COMMAND cli_tests "--gtest_filter=AnalysisFn.*")
  set_tests_properties(cli.analysis_fn PROPERTIES LABELS "cli;threads")
  _ovtune_cli_test(docs "Docs.*")
  add_test(NAME cli.batch_input COMMAND cli_tests "--gtest_filter=Batch.*:Batch/*")
  set_tests_properties(cli.batch_input PROPERTIES LABELS cli)
  _ovtune_cli_test(args "Args.*:Cli/ArgsTable.*:Cli/NumbersTable.*:Cli/DispatchTable.*:Cli/StdoutFullTable.*")
  _ovtune_cli_test(library "Cli/LibraryVersion.*:Cli/MissingModelFile.*")
  if(OVTUNE_BUILD_DEMO_MODELS)
    _ovtune_cli_test(json "Json.*")
    _ovtune_cli_test(working_dir "WorkingDir.*")
    _ovtune_cli_test(count "Count.*" threads)
    _ovtune_cli_test(cancel "Cli/Cancel.*" threads)
    # Not under ThreadSanitizer: its _exit finishes its own work first while the
    # library's threads run on, so "at once" does not hold there.
    _ovtune_cli_test(interrupt "CtrlC.*:Cli/LateCtrlC.*:Killed.*")
    _ovtune_cli_test(tty_interrupt "Cli/TtyCtrlC.*" nosan)
    _ovtune_cli_test(tty "Cli/Tty.*:Cli/TtyWidth.*" nosan)
    _ovtune_cli_test(check "Check.*:Cli/CheckBroken.*")
    _ovtune_cli_test(formats "Cli/Formats.*:Output.*:Cli/Names.*:Cli/Clobber.*")
    _ovtune_cli_test(analysis "Cli/Analysis.*")
    # A second signal ends the tool at once: not under ThreadSanitizer, as above.
    _ovtune_cli_test(signals "Cli/Signals.*:Cli/Race.*")
    _ovtune_cli_test(tokens "Tokens.*:Cli/LongPrompt.*")
    _ovtune_cli_test(verify "Verify.*:Cli/VerifyTable.*")
    _ovtune_cli_test(batch "BatchRun.*:Cli/BatchUsage.*:BatchShard.*:BatchResume.*:Cli/ResumeRefuses.*:BatchStream.*:Cli/BatchStreamed.*")
    # --jobs N: worker processes for a batch, the order, a killed worker, cancel.
    foreach(_case IN ITEMS jobs:Jobs jobs_workers:JobsSlow)
      string(REPLACE ":" ";" _parts "${_case}")
      list(GET _parts 0 _name)
      list(GET _parts 1 _selection)
      add_test(NAME cli.${_name}
        COMMAND "${OVTUNE_PYTHON}" "${_cli_dir}/jobs_test.py" --tool "$<TARGET_FILE:ovtune_cli>"
                --demo "${OVTUNE_DEMO_MODELS}" --slow "${_cli_fixtures}/slow" ${_selection})
      set_tests_properties(cli.${_name} PROPERTIES LABELS "cli;threads" TIMEOUT 600
        ENVIRONMENT PYTHONDONTWRITEBYTECODE=1
        ENVIRONMENT_MODIFICATION "TSAN_OPTIONS=string_append: suppressions=${_cli_dir}/tsan.supp"
        REQUIRED_FILES "${_cli_demo_files}")
    endforeach()
    # On a terminal, like tty; the estimate is compared with the clip's own time.
    _ovtune_cli_test(time_left "TimeLeft.*" nosan)
    set_tests_properties(cli.time_left PROPERTIES RUN_SERIAL TRUE)
    # The README's, docs/*.md's and the man page's examples, run as written.
    foreach(_source IN ITEMS readme docs man any_order)
      add_test(NAME cli.examples_${_source}
        COMMAND "${OVTUNE_PYTHON}" "${_cli_dir}/examples_test.py"
                --source-dir "${PROJECT_SOURCE_DIR}" --build-dir "${PROJECT_BINARY_DIR}"
                Examples.test_${_source})
      set_tests_properties(cli.examples_${_source} PROPERTIES
        LABELS "cli;nosan" TIMEOUT 600 REQUIRED_FILES "${_cli_demo_files}")
    endforeach()
  endif()
endif()
