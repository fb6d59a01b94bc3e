# Installation: the headers, the library with its SONAME links, the `ovtune`
# tool, a CMake package (ovtune::ovtune), a pkg-config file, the Python
# package, the demo models, the licence and notices, and optionally the ONNX
# Runtime library in a directory of libovtune's own. In a project that
# includes ovtune, its install step installs the library, headers, package
# files and notices with its own; the tool, the Python package and the demo
# models only when asked for.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# A runtime that the set-up script dropped into the source tree would be gone
# once the tree is: bundle it by default. A runtime the user brought along
# stays where it is.
string(FIND "${OVTUNE_ORT_LIBRARY}" "${PROJECT_SOURCE_DIR}/deps/" _ovtune_ort_in_deps)
if(_ovtune_ort_in_deps EQUAL 0)
  set(_ovtune_bundle_default ON)
else()
  set(_ovtune_bundle_default OFF)
endif()
option(OVTUNE_INSTALL_RUNTIME
  "Install libonnxruntime.so.1 into <libdir>/ovtune (default ON when it came from deps/)"
  ${_ovtune_bundle_default})
option(OVTUNE_INSTALL_PYTHON "Install the Python package" ${PROJECT_IS_TOP_LEVEL})

set(OVTUNE_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake/ovtune" CACHE STRING
    "Where the CMake package files go, relative to the prefix")
set(OVTUNE_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig" CACHE STRING
    "Where ovtune.pc goes, relative to the prefix")
# The bundled runtime's own directory: in <libdir> itself it would shadow any
# other program's libonnxruntime.so.1 once ldconfig runs.
set(_ovtune_runtime_subdir ovtune)
set(OVTUNE_INSTALL_RUNTIMEDIR "${CMAKE_INSTALL_LIBDIR}/${_ovtune_runtime_subdir}")
# The trained demo model is the default; the untrained one goes beside it.
set(OVTUNE_INSTALL_MODELSDIR "${CMAKE_INSTALL_DATADIR}/ovtune/models/demo")
set(OVTUNE_INSTALL_UNTRAINED_MODELSDIR "${CMAKE_INSTALL_DATADIR}/ovtune/models/demo-untrained")
if(OVTUNE_BUILD_DEMO_MODELS)
  set(_ovtune_models_installed TRUE)
else()
  set(_ovtune_models_installed FALSE)
endif()

# Relative path from one install directory to another, both relative to the
# prefix; relative so that `cmake --install --prefix` can move the tree.
function(_ovtune_relpath out from to)
  if(IS_ABSOLUTE "${to}")
    set(${out} "${to}" PARENT_SCOPE)
    return()
  endif()
  file(RELATIVE_PATH rel "/ovtune-prefix/${from}" "/ovtune-prefix/${to}")
  string(REGEX REPLACE "/+$" "" rel "${rel}")
  if(rel STREQUAL "")
    set(rel ".")
  endif()
  set(${out} "${rel}" PARENT_SCOPE)
endfunction()

# --- Run paths ---------------------------------------------------------------
# CMake ends the build-tree run path of every installed target with an empty
# entry (room for its install-time rewrite), and an empty entry sends the
# loader to the current directory. The installed targets get their run paths
# here instead: the build tree's as a link option, the install's written over
# it in place once the file is installed.

# The directories of the given libraries (imported targets or files) that the
# loader does not search anyway.
function(_ovtune_link_dirs out)
  set(dirs "")
  foreach(lib IN LISTS ARGN)
    if(TARGET ${lib})
      get_target_property(lib ${lib} LOCATION)
    endif()
    get_filename_component(dir "${lib}" DIRECTORY)
    if(dir AND NOT dir IN_LIST CMAKE_CXX_IMPLICIT_LINK_DIRECTORIES AND
       NOT dir IN_LIST CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES)
      list(APPEND dirs "${dir}")
    endif()
  endforeach()
  set(${out} "${dirs}" PARENT_SCOPE)
endfunction()

# _ovtune_runpath(<target> <install destination> BUILD <dirs>... INSTALL <dirs>...)
# Call it after the target's install(TARGETS). The directories are plain
# paths: the room the rewrite needs is measured here.
function(_ovtune_runpath target destination)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "BUILD;INSTALL")
  list(REMOVE_DUPLICATES arg_BUILD)
  string(REPLACE ";" ":" build "${arg_BUILD}")
  string(REPLACE ";" ":" install "${arg_INSTALL}")
  # The rewrite needs room, and a string the linker did not share with a
  # symbol name that ends it: slashes at the end, which the loader ignores.
  string(LENGTH "${install}" need)
  string(APPEND build "/")
  string(LENGTH "${build}" have)
  while(have LESS need)
    string(APPEND build "/")
    math(EXPR have "${have} + 1")
  endwhile()
  set_target_properties(${target} PROPERTIES SKIP_BUILD_RPATH TRUE INSTALL_RPATH "")
  target_link_options(${target} PRIVATE "-Wl,-rpath,${build}")
  if(IS_ABSOLUTE "${destination}")
    set(file "\$ENV{DESTDIR}${destination}/$<TARGET_FILE_NAME:${target}>")
  else()
    set(file "\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${destination}/$<TARGET_FILE_NAME:${target}>")
  endif()
  if(install STREQUAL "")
    install(CODE "file(RPATH_REMOVE FILE \"${file}\")" COMPONENT runtime)
  else()
    install(CODE "file(RPATH_CHANGE FILE \"${file}\" OLD_RPATH \"${build}\" NEW_RPATH \"${install}\")"
      COMPONENT runtime)
  endif()
endfunction()

# --- Where the installed library finds the runtime --------------------------
if(OVTUNE_INSTALL_RUNTIME)
  set(_ovtune_rpath "$ORIGIN/${_ovtune_runtime_subdir}")
elseif(ORT_LIB_DIR IN_LIST CMAKE_C_IMPLICIT_LINK_DIRECTORIES OR
       ORT_LIB_DIR IN_LIST CMAKE_PLATFORM_IMPLICIT_LINK_DIRECTORIES)
  set(_ovtune_rpath "")  # the loader's default search finds it
else()
  set(_ovtune_rpath "${ORT_LIB_DIR}")
endif()

install(TARGETS ovtune EXPORT ovtuneTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime
          NAMELINK_COMPONENT development
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
_ovtune_link_dirs(_ovtune_lib_dirs yyjson::yyjson)
_ovtune_runpath(ovtune "${CMAKE_INSTALL_LIBDIR}"
  BUILD "${ORT_LIB_DIR}" ${_ovtune_lib_dirs} INSTALL ${_ovtune_rpath})
install(FILES "${PROJECT_SOURCE_DIR}/include/ovtune.h" "${PROJECT_SOURCE_DIR}/include/ovtune.hpp"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT development)

if(OVTUNE_INSTALL_RUNTIME)
  # Only the name the loader asks for (libonnxruntime.so.1) and the file it
  # leads to; no development link, so -lonnxruntime keeps meaning the system's.
  set(_ovtune_ort_so1 "${ORT_LIB_DIR}/libonnxruntime.so.1")
  if(NOT EXISTS "${_ovtune_ort_so1}")
    set(_ovtune_ort_so1 "${OVTUNE_ORT_LIBRARY}")
  endif()
  get_filename_component(_ovtune_ort_real "${_ovtune_ort_so1}" REALPATH)
  get_filename_component(_ovtune_ort_real_name "${_ovtune_ort_real}" NAME)
  install(FILES "${_ovtune_ort_real}" DESTINATION "${OVTUNE_INSTALL_RUNTIMEDIR}"
    PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT runtime)
  if(NOT _ovtune_ort_real_name STREQUAL "libonnxruntime.so.1")
    set(_ovtune_ort_link "${PROJECT_BINARY_DIR}/ovtune-install/libonnxruntime.so.1")
    file(MAKE_DIRECTORY "${PROJECT_BINARY_DIR}/ovtune-install")
    file(CREATE_LINK "${_ovtune_ort_real_name}" "${_ovtune_ort_link}" SYMBOLIC)
    install(FILES "${_ovtune_ort_link}" DESTINATION "${OVTUNE_INSTALL_RUNTIMEDIR}" COMPONENT runtime)
  endif()
endif()

# --- Licence and notices ----------------------------------------------------
install(FILES "${PROJECT_SOURCE_DIR}/LICENSE" "${PROJECT_SOURCE_DIR}/THIRD-PARTY-NOTICES"
  DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT runtime)
if(OVTUNE_INSTALL_RUNTIME)
  # The onnxruntime-node package ships no notices of its own (only "MIT" in
  # its package.json): Debian's record of the runtime's sources stands in. A
  # release archive's own files go with its library.
  install(FILES "${PROJECT_SOURCE_DIR}/docs/third-party/onnxruntime.copyright"
    DESTINATION "${CMAKE_INSTALL_DOCDIR}/onnxruntime" RENAME copyright COMPONENT runtime)
  foreach(_notice LICENSE ThirdPartyNotices.txt)
    if(EXISTS "${ONNXRUNTIME_ROOT}/${_notice}")
      install(FILES "${ONNXRUNTIME_ROOT}/${_notice}"
        DESTINATION "${CMAKE_INSTALL_DOCDIR}/onnxruntime" COMPONENT runtime)
    endif()
  endforeach()
endif()

# --- The command-line tool --------------------------------------------------
if(OVTUNE_BUILD_TOOL)
  _ovtune_relpath(_ovtune_bin_to_lib "${CMAKE_INSTALL_BINDIR}" "${CMAKE_INSTALL_LIBDIR}")
  if(IS_ABSOLUTE "${_ovtune_bin_to_lib}")
    set(_ovtune_cli_rpath "${_ovtune_bin_to_lib}")
  else()
    set(_ovtune_cli_rpath "$ORIGIN/${_ovtune_bin_to_lib}")
  endif()
  # The tool links the runtime itself too, so it needs the runtime's directory
  # as well.
  if(OVTUNE_INSTALL_RUNTIME)
    list(APPEND _ovtune_cli_rpath "${_ovtune_cli_rpath}/${_ovtune_runtime_subdir}")
  elseif(_ovtune_rpath)
    list(APPEND _ovtune_cli_rpath "${_ovtune_rpath}")
  endif()
  install(TARGETS ovtune_cli RUNTIME DESTINATION "${CMAKE_INSTALL_BINDIR}" COMPONENT runtime)
  # OpenSSL's targets belong to the tool's directory; its cache entry does not.
  _ovtune_link_dirs(_ovtune_cli_dirs yyjson::yyjson "${OPENSSL_CRYPTO_LIBRARY}")
  _ovtune_runpath(ovtune_cli "${CMAKE_INSTALL_BINDIR}"
    BUILD "${OVTUNE_LIBRARY_DIR}" "${ORT_LIB_DIR}" ${_ovtune_cli_dirs} INSTALL ${_ovtune_cli_rpath})
  install(FILES "${PROJECT_SOURCE_DIR}/cli/ovtune.1"
    DESTINATION "${CMAKE_INSTALL_MANDIR}/man1" COMPONENT runtime)
  install(FILES "${PROJECT_SOURCE_DIR}/cli/ovtune.bash"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/bash-completion/completions" RENAME ovtune
    COMPONENT runtime)
  # Where Debian's zsh and fish look for a package's completions.
  install(FILES "${PROJECT_SOURCE_DIR}/cli/ovtune.zsh"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions" RENAME _ovtune COMPONENT runtime)
  install(FILES "${PROJECT_SOURCE_DIR}/cli/ovtune.fish"
    DESTINATION "${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d" COMPONENT runtime)
  # The documents the tool's help and man page refer to.
  file(GLOB _ovtune_docs "${PROJECT_SOURCE_DIR}/docs/*.md")
  install(FILES ${_ovtune_docs} DESTINATION "${CMAKE_INSTALL_DOCDIR}" COMPONENT runtime)
endif()
# The tool falls back to the trained copy once the build tree is gone; the
# package files name it for hosts.
if(_ovtune_models_installed)
  install(DIRECTORY "${OVTUNE_TRAINED_MODELS}/" DESTINATION "${OVTUNE_INSTALL_MODELSDIR}" COMPONENT runtime)
  install(DIRECTORY "${OVTUNE_DEMO_MODELS}/" DESTINATION "${OVTUNE_INSTALL_UNTRAINED_MODELSDIR}"
    COMPONENT runtime)
endif()

# --- CMake package ----------------------------------------------------------
install(EXPORT ovtuneTargets NAMESPACE ovtune:: FILE ovtuneTargets.cmake
  DESTINATION "${OVTUNE_INSTALL_CMAKEDIR}" COMPONENT development)
configure_package_config_file(
  "${CMAKE_CURRENT_LIST_DIR}/ovtuneConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/ovtune-install/ovtuneConfig.cmake"
  INSTALL_DESTINATION "${OVTUNE_INSTALL_CMAKEDIR}"
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR CMAKE_INSTALL_LIBDIR OVTUNE_INSTALL_MODELSDIR)
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/ovtune-install/ovtuneConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES
  "${PROJECT_BINARY_DIR}/ovtune-install/ovtuneConfig.cmake"
  "${PROJECT_BINARY_DIR}/ovtune-install/ovtuneConfigVersion.cmake"
  DESTINATION "${OVTUNE_INSTALL_CMAKEDIR}" COMPONENT development)

# --- pkg-config -------------------------------------------------------------
_ovtune_relpath(_ovtune_pc_to_prefix "${OVTUNE_INSTALL_PKGCONFIGDIR}" ".")
if(IS_ABSOLUTE "${OVTUNE_INSTALL_PKGCONFIGDIR}")
  set(OVTUNE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  set(OVTUNE_PC_PREFIX "\${pcfiledir}/${_ovtune_pc_to_prefix}")
endif()
foreach(_dir LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${_dir}}")
    set(OVTUNE_PC_${_dir} "${CMAKE_INSTALL_${_dir}}")
  else()
    set(OVTUNE_PC_${_dir} "\${prefix}/${CMAKE_INSTALL_${_dir}}")
  endif()
endforeach()
if(_ovtune_models_installed AND IS_ABSOLUTE "${OVTUNE_INSTALL_MODELSDIR}")
  set(OVTUNE_PC_MODELSDIR "modelsdir=${OVTUNE_INSTALL_MODELSDIR}")
elseif(_ovtune_models_installed)
  set(OVTUNE_PC_MODELSDIR "modelsdir=\${prefix}/${OVTUNE_INSTALL_MODELSDIR}")
else()
  set(OVTUNE_PC_MODELSDIR "")
endif()
configure_file("${CMAKE_CURRENT_LIST_DIR}/ovtune.pc.in"
  "${PROJECT_BINARY_DIR}/ovtune-install/ovtune.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/ovtune-install/ovtune.pc"
  DESTINATION "${OVTUNE_INSTALL_PKGCONFIGDIR}" COMPONENT development)

# --- Python package ---------------------------------------------------------
if(OVTUNE_INSTALL_PYTHON)
  if(NOT DEFINED OVTUNE_INSTALL_PYTHONDIR)
    # The interpreter's own layout under a prefix: Debian's python3 looks in
    # <prefix>/lib/python3.X/dist-packages, others in .../site-packages.
    execute_process(
      COMMAND "${OVTUNE_PYTHON}" -c
        "import sys; v = '%d.%d' % sys.version_info[:2]; d = 'dist-packages' if any(p.endswith('dist-packages') for p in sys.path) else 'site-packages'; print('lib/python%s/%s' % (v, d))"
      OUTPUT_VARIABLE _ovtune_pydir OUTPUT_STRIP_TRAILING_WHITESPACE
      RESULT_VARIABLE _ovtune_pyrc)
    if(NOT _ovtune_pyrc EQUAL 0 OR _ovtune_pydir STREQUAL "")
      set(_ovtune_pydir "lib/python3/dist-packages")
    endif()
    set(OVTUNE_INSTALL_PYTHONDIR "${_ovtune_pydir}" CACHE STRING
        "Where the Python package goes, relative to the prefix")
  endif()
  # The installed package finds the installed library through this file.
  _ovtune_relpath(_ovtune_py_to_lib "${OVTUNE_INSTALL_PYTHONDIR}/ovtune" "${CMAKE_INSTALL_LIBDIR}")
  file(WRITE "${PROJECT_BINARY_DIR}/ovtune-install/_installed.py"
    "# Written by the install step: where the library lies, from this directory.\n"
    "LIBRARY = \"${_ovtune_py_to_lib}/libovtune.so.${PROJECT_VERSION_MAJOR}\"\n")
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/python/ovtune"
    DESTINATION "${OVTUNE_INSTALL_PYTHONDIR}" COMPONENT python
    FILES_MATCHING PATTERN "*.py" PATTERN "py.typed" PATTERN "__pycache__" EXCLUDE)
  install(FILES "${PROJECT_BINARY_DIR}/ovtune-install/_installed.py"
    DESTINATION "${OVTUNE_INSTALL_PYTHONDIR}/ovtune" COMPONENT python)
endif()

# --- What the install test needs to know about this layout ------------------
if(OVTUNE_BUILD_TOOL)
  set(_ovtune_has_tool true)
else()
  set(_ovtune_has_tool false)
endif()
if(OVTUNE_INSTALL_RUNTIME)
  set(_ovtune_bundled true)
else()
  set(_ovtune_bundled false)
endif()
if(OVTUNE_INSTALL_PYTHON)
  set(_ovtune_pydir_json "\"${OVTUNE_INSTALL_PYTHONDIR}\"")
else()
  set(_ovtune_pydir_json null)
endif()
if(_ovtune_models_installed)
  set(_ovtune_modelsdir_json "\"${OVTUNE_INSTALL_MODELSDIR}\"")
else()
  set(_ovtune_modelsdir_json null)
endif()
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/ovtune-install/layout.json" CONTENT [[
{
  "version": "@PROJECT_VERSION@",
  "libdir": "@CMAKE_INSTALL_LIBDIR@",
  "includedir": "@CMAKE_INSTALL_INCLUDEDIR@",
  "bindir": "@CMAKE_INSTALL_BINDIR@",
  "mandir": "@CMAKE_INSTALL_MANDIR@",
  "datadir": "@CMAKE_INSTALL_DATADIR@",
  "cmakedir": "@OVTUNE_INSTALL_CMAKEDIR@",
  "pkgconfigdir": "@OVTUNE_INSTALL_PKGCONFIGDIR@",
  "pythondir": @_ovtune_pydir_json@,
  "bundled_runtime": @_ovtune_bundled@,
  "runtimedir": "@OVTUNE_INSTALL_RUNTIMEDIR@",
  "modelsdir": @_ovtune_modelsdir_json@,
  "docdir": "@CMAKE_INSTALL_DOCDIR@",
  "runtime_dir": "@ORT_LIB_DIR@",
  "tool": @_ovtune_has_tool@
}
]] @ONLY)
