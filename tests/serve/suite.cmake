# 'ovtune serve' run as a program on a free loopback port: the API, its
# errors, the queue, restarts, tokens, the curl examples of docs/server.md,
# 20 clients at once, and what keeps other sites, a second service and slow
# clients out. Labelled threads, the service's own threads run
# under ThreadSanitizer in its build.
if(OVTUNE_BUILD_TOOL AND OVTUNE_BUILD_DEMO_MODELS)
  set(_serve_dir "${CMAKE_CURRENT_LIST_DIR}")
  set(_serve_args --tool "$<TARGET_FILE:ovtune_cli>" --demo "${OVTUNE_DEMO_MODELS}"
      --slow "${CMAKE_CURRENT_BINARY_DIR}/cli-fixtures/slow" --web "${PROJECT_SOURCE_DIR}/web"
      --docs "${PROJECT_SOURCE_DIR}/docs/server.md"
      --node-modules "${PROJECT_SOURCE_DIR}/build-deps/node_modules")
  # name, script, unittest selection
  foreach(_case IN ITEMS api:api_test:Api queue:api_test:Queue durable:api_test:Durable
                         token:api_test:Token startup:api_test:Startup streams:api_test:Streams
                         docs:api_test:Docs load:load_test:Load retention:api_test:Retention
                         compat:api_test:Compat
                         cross_site:guard_test:CrossSite cors:guard_test:Cors
                         one_service:guard_test:OneService clients:guard_test:Clients
                         workers:workers_test:Workers workers_crash:workers_test:WorkerCrash)
    string(REPLACE ":" ";" _parts "${_case}")
    list(GET _parts 0 _name)
    list(GET _parts 1 _script)
    list(GET _parts 2 _selection)
    add_test(NAME serve.${_name}
      COMMAND "${OVTUNE_PYTHON}" "${_serve_dir}/${_script}.py" ${_serve_args} ${_selection})
    set(_labels "serve;threads")
    if(_script STREQUAL "workers_test")
      list(APPEND _labels "serve.workers")
    endif()
    set_tests_properties(serve.${_name} PROPERTIES LABELS "${_labels}" TIMEOUT 900
      ENVIRONMENT PYTHONDONTWRITEBYTECODE=1
      ENVIRONMENT_MODIFICATION "TSAN_OPTIONS=string_append: suppressions=${PROJECT_SOURCE_DIR}/tests/cli/tsan.supp"
      REQUIRED_FILES "${OVTUNE_DEMO_MODELS}/tokenizer.json;${CMAKE_CURRENT_BINARY_DIR}/cli-fixtures/stamp")
  endforeach()
endif()

# The rule of --workers auto and the CPU shares, on their own.
if(OVTUNE_BUILD_TOOL)
  add_executable(serve_workers_sizing "${CMAKE_CURRENT_LIST_DIR}/workers_sizing_test.cpp")
  target_link_libraries(serve_workers_sizing PRIVATE ovtune_cli_lib GTest::gtest_main)
  set_target_properties(serve_workers_sizing PROPERTIES BUILD_RPATH "${ORT_LIB_DIR}")
  add_test(NAME serve.workers_sizing COMMAND serve_workers_sizing)
  set_tests_properties(serve.workers_sizing PROPERTIES LABELS "serve;serve.workers")
endif()
