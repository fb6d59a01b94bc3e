# Scale-out as documented: docs/batch.md's Slurm array run on a cluster of
# one node started on loopback (skipped where its daemons cannot start);
# deploy/kubernetes/'s manifests parsed, their containers' commands run here
# with each volume a directory (the service's in a network namespace of its
# own; skipped where none can be made); and the Containerfile's steps run in
# a mount namespace (skipped without one). The Slurm and image tests check
# the deployment, not the code's memory: not in sanitizer builds.
add_test(NAME cluster.image_install
  COMMAND "${OVTUNE_PYTHON}" "${CMAKE_CURRENT_LIST_DIR}/image_test.py" --source-dir "${PROJECT_SOURCE_DIR}")
set_tests_properties(cluster.image_install PROPERTIES LABELS "cluster;nosan" TIMEOUT 900
  SKIP_RETURN_CODE 77 ENVIRONMENT PYTHONDONTWRITEBYTECODE=1)

if(OVTUNE_BUILD_TOOL AND OVTUNE_BUILD_DEMO_MODELS)
  set(_cluster_dir "${CMAKE_CURRENT_LIST_DIR}")
  set(_cluster_args --tool "$<TARGET_FILE:ovtune_cli>" --demo "${OVTUNE_DEMO_MODELS}")
  set(_cluster_props ENVIRONMENT PYTHONDONTWRITEBYTECODE=1
      REQUIRED_FILES "${OVTUNE_DEMO_MODELS}/tokenizer.json")

  add_test(NAME cluster.slurm_array
    COMMAND "${OVTUNE_PYTHON}" "${_cluster_dir}/slurm_test.py" ${_cluster_args}
            --docs "${PROJECT_SOURCE_DIR}/docs/batch.md")
  set_tests_properties(cluster.slurm_array PROPERTIES LABELS "cluster;nosan" TIMEOUT 400
    SKIP_RETURN_CODE 77 ${_cluster_props})

  foreach(_case IN ITEMS volumes:test_volumes_are_the_claims_mounted
                         job:test_indexed_job_indices_make_the_unsharded_run
                         service:test_service_serves_and_answers_its_probes)
    string(REPLACE ":" ";" _parts "${_case}")
    list(GET _parts 0 _name)
    list(GET _parts 1 _method)
    add_test(NAME cluster.kubernetes_${_name}
      COMMAND "${OVTUNE_PYTHON}" "${_cluster_dir}/kubernetes_test.py" ${_cluster_args}
              --manifests "${PROJECT_SOURCE_DIR}/deploy/kubernetes" Manifests.${_method})
    set_tests_properties(cluster.kubernetes_${_name} PROPERTIES LABELS cluster TIMEOUT 300
      SKIP_REGULAR_EXPRESSION "skipped '" ${_cluster_props})
  endforeach()
endif()
