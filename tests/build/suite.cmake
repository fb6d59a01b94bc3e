# The build tree itself: a rerun of the configure step rebuilds nothing.
if(CMAKE_GENERATOR STREQUAL "Ninja")
  add_test(NAME build.reconfigure_rebuilds_nothing
    COMMAND "${CMAKE_COMMAND}" "-DSOURCE_DIR=${CMAKE_SOURCE_DIR}" "-DBUILD_DIR=${CMAKE_BINARY_DIR}"
            "-DNINJA=${CMAKE_MAKE_PROGRAM}" -P "${CMAKE_CURRENT_LIST_DIR}/reconfigure_check.cmake")
  set_tests_properties(build.reconfigure_rebuilds_nothing PROPERTIES
    LABELS build SKIP_REGULAR_EXPRESSION "not checked: ")
endif()
