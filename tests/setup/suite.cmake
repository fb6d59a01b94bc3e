# The set-up script's steps against stand-ins for apt-get, npm and sudo: no
# network, no root, nothing installed.
foreach(_case IN ITEMS
    lists_read_once_past_expiry newer_lists_error_shown download_error_shown
    system_update_error_shown system_install_error_shown npm_error_shown
    terminated_run_cleans_up)
  add_test(NAME setup.bootstrap.${_case}
    COMMAND bash "${CMAKE_CURRENT_LIST_DIR}/bootstrap_test.sh" "${PROJECT_SOURCE_DIR}/tools/bootstrap.sh" ${_case})
  set_tests_properties(setup.bootstrap.${_case} PROPERTIES LABELS setup TIMEOUT 60)
endforeach()
