# Scale-out as documented: docs/batch.md's Slurm array run on a cluster of
# one node started on loopback (skipped where its daemons cannot start).
# It tests the deployment, not the code's memory: not in sanitizer builds.
if(OVTUNE_BUILD_TOOL AND OVTUNE_BUILD_DEMO_MODELS)
  set(_cluster_dir "${CMAKE_CURRENT_LIST_DIR}")
  add_test(NAME cluster.slurm_array
    COMMAND "${OVTUNE_PYTHON}" "${_cluster_dir}/slurm_test.py" --tool "$<TARGET_FILE:ovtune_cli>"
            --demo "${OVTUNE_DEMO_MODELS}" --docs "${PROJECT_SOURCE_DIR}/docs/batch.md")
  set_tests_properties(cluster.slurm_array PROPERTIES LABELS "cluster;nosan" TIMEOUT 400
    SKIP_RETURN_CODE 77 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1
    REQUIRED_FILES "${OVTUNE_DEMO_MODELS}/tokenizer.json")
endif()
