# libFuzzer targets (clang only). Each target is registered twice:
#   fuzz.<name>        the bounded run, label fuzz, only under `ctest -C fuzz`,
#                      for OVTUNE_FUZZ_SECONDS (default 30);
#   fuzz.<name>.seeds  a replay of the committed seeds, run with the other tests
#                      (labels fuzz and corpus).
# To add a fuzzer: write tests/fuzz/fuzz_<name>.cpp, commit seeds under
# tests/fuzz/corpus/<name>/ and call ovtune_add_fuzzer(<name> [SEED_FILE file]
# [CLI_SOURCE file] options...). A SEED_FILE, one the build makes, is read as
# one more seed by both runs. CLI_SOURCE, a file of cli/, is built into the
# fuzzer with coverage; the rest of the tool comes from its library.
option(OVTUNE_FUZZ "Build the libFuzzer targets (needs clang)" OFF)

if(OVTUNE_FUZZ)
  set(_fuzz_dir "${CMAKE_CURRENT_LIST_DIR}")

  # The library's sources again, with coverage for the fuzzer to follow.
  add_library(ovtune_fuzz_lib STATIC ${OVTUNE_LIB_SOURCES})
  target_compile_options(ovtune_fuzz_lib PUBLIC -fsanitize=fuzzer-no-link)
  target_include_directories(ovtune_fuzz_lib PUBLIC
    "${PROJECT_SOURCE_DIR}/include" "${PROJECT_SOURCE_DIR}/src")
  target_link_libraries(ovtune_fuzz_lib PUBLIC ovtune_onnxruntime yyjson::yyjson Threads::Threads m)

  function(ovtune_add_fuzzer name)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "SEED_FILE;CLI_SOURCE" "")
    set(target "fuzz_${name}")
    set(seeds "${_fuzz_dir}/corpus/${name}")
    set(work "${CMAKE_CURRENT_BINARY_DIR}/fuzz-${name}")
    set(options ${arg_UNPARSED_ARGUMENTS})
    if(arg_SEED_FILE)
      list(APPEND options "-seed_inputs=${arg_SEED_FILE}")
    endif()
    add_executable(${target} "${_fuzz_dir}/fuzz_${name}.cpp")
    if(name STREQUAL "small_weights")
      target_link_libraries(${target} PRIVATE ovtune_fuzz_lib_fake)
    elseif(arg_CLI_SOURCE)
      target_sources(${target} PRIVATE "${PROJECT_SOURCE_DIR}/cli/${arg_CLI_SOURCE}")
      target_compile_options(${target} PRIVATE -fsanitize=fuzzer-no-link)
      target_link_libraries(${target} PRIVATE ovtune_cli_lib)
      set_target_properties(${target} PROPERTIES BUILD_RPATH "${ORT_LIB_DIR}")
    else()
      target_link_libraries(${target} PRIVATE ovtune_fuzz_lib)
    endif()
    target_link_options(${target} PRIVATE -fsanitize=fuzzer)
    add_test(NAME fuzz.${name}
      COMMAND sh "${_fuzz_dir}/run_fuzzer.sh" "$<TARGET_FILE:${target}>" "${seeds}" "${work}" ${options}
      CONFIGURATIONS fuzz)
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz TIMEOUT 3600)
    add_test(NAME fuzz.${name}.seeds COMMAND ${target} -runs=0 ${options} "${seeds}")
    set_tests_properties(fuzz.${name}.seeds PROPERTIES LABELS "fuzz;corpus")
    if(arg_SEED_FILE)
      set_tests_properties(fuzz.${name} fuzz.${name}.seeds PROPERTIES REQUIRED_FILES "${arg_SEED_FILE}")
    endif()
  endfunction()

  # The small-weights reader is reached through ovtune_load, on the stand-in
  # runtime, so the library's sources are built once more against it.
  include("${PROJECT_SOURCE_DIR}/tests/fake_ort/fake_ort.cmake")
  add_library(ovtune_fuzz_lib_fake STATIC ${OVTUNE_LIB_SOURCES})
  target_compile_options(ovtune_fuzz_lib_fake PUBLIC -fsanitize=fuzzer-no-link)
  target_include_directories(ovtune_fuzz_lib_fake PUBLIC
    "${PROJECT_SOURCE_DIR}/include" "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/tests/fake_ort"
    $<TARGET_PROPERTY:ovtune_onnxruntime,INTERFACE_INCLUDE_DIRECTORIES>)
  target_link_libraries(ovtune_fuzz_lib_fake PUBLIC fake_ort yyjson::yyjson Threads::Threads m)

  ovtune_add_fuzzer(unigram_encode -max_len=10000)
  # The tool's -f names; its other code comes from the tool's library, without coverage.
  if(OVTUNE_BUILD_TOOL)
    ovtune_add_fuzzer(file_name CLI_SOURCE common/output.cpp -max_len=4096)
    # The -i input and --shard.
    ovtune_add_fuzzer(batch_input CLI_SOURCE tool/batch.cpp -max_len=8192 "-dict=${_fuzz_dir}/json.dict")
  endif()
  ovtune_add_fuzzer(unigram_vocab -max_len=65536 "-dict=${_fuzz_dir}/json.dict")
  # The committed seeds are the short failures; only a file as long as a
  # valid one (5,255,708 bytes) can load, so the demo file seeds the runs,
  # with room for a few bytes past its end.
  if(OVTUNE_BUILD_DEMO_MODELS)
    ovtune_add_fuzzer(small_weights SEED_FILE "${OVTUNE_DEMO_MODELS}/ovtune_small.bin" -max_len=5256000)
    add_dependencies(fuzz_small_weights ovtune_demo_models)
    set_tests_properties(fuzz.small_weights.seeds PROPERTIES ENVIRONMENT OVTUNE_FUZZ_MUST_LOAD=1)
  else()
    ovtune_add_fuzzer(small_weights -max_len=4096)
  endif()
  # A file size limit (and SIGXFSZ ignored) cuts the write of a 64 KiB input
  # short, as a full TMPDIR would: the harness says so instead of aborting.
  add_test(NAME fuzz.small_weights.short_write
    COMMAND sh "${_fuzz_dir}/short_write.sh" "$<TARGET_FILE:fuzz_small_weights>")
  set_tests_properties(fuzz.small_weights.short_write PROPERTIES LABELS "fuzz;corpus"
    PASS_REGULAR_EXPRESSION "File too large after [0-9]+ of 65536 bytes \\(the harness's own write, not a finding\\)\nstatus 2"
    FAIL_REGULAR_EXPRESSION "deadly signal|ERROR: libFuzzer")
endif()
