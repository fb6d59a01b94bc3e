# The build tree itself: a rerun of the configure step rebuilds nothing, and
# every test has a name of its suite.
if(CMAKE_GENERATOR STREQUAL "Ninja")
  add_test(NAME build.reconfigure_rebuilds_nothing
    COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${PROJECT_SOURCE_DIR}" "-DBUILD_DIR=${PROJECT_BINARY_DIR}"
            "-DNINJA=${CMAKE_MAKE_PROGRAM}" -P "${CMAKE_CURRENT_LIST_DIR}/reconfigure_check.cmake")
  set_tests_properties(build.reconfigure_rebuilds_nothing PROPERTIES
    LABELS build SKIP_REGULAR_EXPRESSION "not checked: " RESOURCE_LOCK ovtune_test_files)
endif()

# The names and labels of every test registered in this tree, read from the
# files that configuring writes: not while the test above configures again.
add_test(NAME build.test_names
  COMMAND "${OVTUNE_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/test_names.py"
          --ctest "${CMAKE_CTEST_COMMAND}" --build-dir "${PROJECT_BINARY_DIR}")
set_tests_properties(build.test_names PROPERTIES
  LABELS build TIMEOUT 60 RESOURCE_LOCK ovtune_test_files)
