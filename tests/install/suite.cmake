# The installed tree: `cmake --install` into a scratch prefix, then programs
# built against it through find_package and pkg-config, the header as strict
# C99, and the installed Python package; and the library built, installed and
# used inside another project, through add_subdirectory and FetchContent. The
# consumer host makes a clip from the demo models, which must be the build
# tree's byte for byte. They configure and build projects of their own, which
# a sanitizer build cannot link against.
set(_install_work "${PROJECT_BINARY_DIR}/tests/install-work")
set(_install_cmd "${OVTUNE_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/install_test.py"
  --build-dir "${PROJECT_BINARY_DIR}" --source-dir "${PROJECT_SOURCE_DIR}" --work "${_install_work}"
  --cmake "${CMAKE_COMMAND}" --generator "${CMAKE_GENERATOR}" --make-program "${CMAKE_MAKE_PROGRAM}"
  --cc "${CMAKE_C_COMPILER}" --cxx "${CMAKE_CXX_COMPILER}" --python "${OVTUNE_PYTHON}"
  --ort-root "${ONNXRUNTIME_ROOT}" --lib "$<TARGET_FILE:ovtune>" --models "${OVTUNE_DEMO_MODELS}")

add_test(NAME install.tree COMMAND ${_install_cmd} --setup)
set_tests_properties(install.tree PROPERTIES
  LABELS "install;nosan" FIXTURES_SETUP ovtune_installed TIMEOUT 300)

set(_install_checks
  layout_and_soname_links library_finds_the_runtime_through_its_runpath tool_runs_from_the_tree
  tool_documentation_is_installed
  find_package_accepts_the_same_major_version header_is_strict_c99
  installed_python_package_finds_the_installed_library no_file_searches_the_current_directory)
if(OVTUNE_BUILD_DEMO_MODELS)
  list(APPEND _install_checks find_package_consumer pkg_config_consumer demo_models_trained_by_default)
endif()
list(APPEND _install_checks licence_and_notices header_is_warning_free_cxx17)
foreach(_check IN LISTS _install_checks)
  add_test(NAME install.${_check} COMMAND ${_install_cmd} InstalledTree.test_${_check})
  set_tests_properties(install.${_check} PROPERTIES
    LABELS "install;nosan" FIXTURES_REQUIRED ovtune_installed TIMEOUT 300
    SKIP_REGULAR_EXPRESSION "skipped '")
endforeach()

if(OVTUNE_BUILD_DEMO_MODELS)
  foreach(_via IN ITEMS add_subdirectory fetchcontent)
    add_test(NAME install.${_via}_consumer COMMAND ${_install_cmd} Subproject.test_${_via}_consumer)
    set_tests_properties(install.${_via}_consumer PROPERTIES
      LABELS "install;nosan" TIMEOUT 300 REQUIRED_FILES "${OVTUNE_DEMO_MODELS}/tokenizer.json")
  endforeach()
endif()

# The README's examples and install commands, as written. The installs into
# /usr/local run in a mount namespace of their own (skipped without root).
if(OVTUNE_BUILD_DEMO_MODELS AND OVTUNE_BUILD_TOOL)
  foreach(_check IN ITEMS installing_into_usr_local package_files_after_installing_into_usr_local
                          installing_into_another_prefix
                          python_package_through_pip cpp_example affinity_example
                          service_command)
    add_test(NAME install.readme_${_check} COMMAND ${_install_cmd} Readme.test_${_check})
    set_tests_properties(install.readme_${_check} PROPERTIES
      LABELS "install;nosan" FIXTURES_REQUIRED ovtune_installed TIMEOUT 300
      SKIP_REGULAR_EXPRESSION "skipped '")
  endforeach()
endif()

# The build tree's own programs and libraries, in every build, sanitized or not.
add_test(NAME install.build_tree_no_file_searches_the_current_directory
  COMMAND ${_install_cmd} BuildTree.test_no_file_searches_the_current_directory)
set_tests_properties(install.build_tree_no_file_searches_the_current_directory PROPERTIES
  LABELS install TIMEOUT 300)
