# The installed tree: `cmake --install` into a scratch prefix, then programs
# built against it through find_package and pkg-config, the header as strict
# C99, and the installed Python package. They configure and build projects of
# their own, which a sanitizer build cannot link against.
set(_install_work "${CMAKE_BINARY_DIR}/tests/install-work")
set(_install_cmd "${OVTUNE_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/install_test.py"
  --build-dir "${CMAKE_BINARY_DIR}" --source-dir "${CMAKE_SOURCE_DIR}" --work "${_install_work}"
  --cmake "${CMAKE_COMMAND}" --generator "${CMAKE_GENERATOR}" --make-program "${CMAKE_MAKE_PROGRAM}"
  --cc "${CMAKE_C_COMPILER}" --python "${OVTUNE_PYTHON}")

add_test(NAME install.tree COMMAND ${_install_cmd} --setup)
set_tests_properties(install.tree PROPERTIES
  LABELS "install;nosan" FIXTURES_SETUP ovtune_installed TIMEOUT 300)

foreach(_check IN ITEMS
    layout_and_soname_links library_finds_the_runtime_through_its_runpath tool_runs_from_the_tree
    find_package_consumer find_package_accepts_the_same_major_version pkg_config_consumer
    header_is_strict_c99 installed_python_package_finds_the_installed_library
    no_file_searches_the_current_directory)
  add_test(NAME install.${_check} COMMAND ${_install_cmd} InstalledTree.test_${_check})
  set_tests_properties(install.${_check} PROPERTIES
    LABELS "install;nosan" FIXTURES_REQUIRED ovtune_installed TIMEOUT 300
    SKIP_REGULAR_EXPRESSION "skipped '")
endforeach()

# The build tree's own programs and libraries, in every build, sanitized or not.
add_test(NAME install.build_tree_no_file_searches_the_current_directory
  COMMAND ${_install_cmd} BuildTree.test_no_file_searches_the_current_directory)
set_tests_properties(install.build_tree_no_file_searches_the_current_directory PROPERTIES
  LABELS install TIMEOUT 300)
