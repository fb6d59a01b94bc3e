# Loading, unloading and the file-level failures of a generation, against the
# real runtime and copies of the demo model directory; how the clip is put on
# disk, on the stand-in runtime.
if(OVTUNE_BUILD_DEMO_MODELS)
  foreach(name loader_test output_test)
    add_executable(${name} "${CMAKE_CURRENT_LIST_DIR}/${name}.cpp")
    target_link_libraries(${name} PRIVATE ovtune GTest::gtest_main)
    target_include_directories(${name} PRIVATE "${PROJECT_SOURCE_DIR}/tests/fake_ort" "${PROJECT_SOURCE_DIR}/src")
    target_compile_definitions(${name} PRIVATE OVTUNE_DEMO_MODELS="${OVTUNE_DEMO_MODELS}")
    add_dependencies(${name} ovtune_demo_models)
    ovtune_discover_tests(${name} loader)
  endforeach()
endif()

include("${CMAKE_CURRENT_LIST_DIR}/../fake_ort/fake_ort.cmake")
fake_ort_test(wav_file_test "${CMAKE_CURRENT_LIST_DIR}/wav_file_test.cpp")
target_link_libraries(wav_file_test PRIVATE GTest::gtest_main)
ovtune_discover_tests(wav_file_test loader)
