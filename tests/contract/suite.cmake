# The model contract is written once in C++ (src/ovtune_contract.h) and once
# in Python for the model-making scripts (tools/ovtune_contract.py): the two
# tables must agree.
add_executable(dump_contract "${CMAKE_CURRENT_LIST_DIR}/dump_contract.cpp")
target_include_directories(dump_contract PRIVATE "${PROJECT_SOURCE_DIR}/include" "${PROJECT_SOURCE_DIR}/src")
foreach(_case IN ITEMS sizes noise_levels models files_and_small_weights)
  add_test(NAME contract.${_case}
    COMMAND "${OVTUNE_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/contract_test.py"
            --dump "$<TARGET_FILE:dump_contract>" Contract.test_${_case})
  set_tests_properties(contract.${_case} PROPERTIES LABELS contract
    ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)
endforeach()
