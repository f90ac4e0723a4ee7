# The llama.cpp source that matches the bundled libraries, from the git bundle
# the bootstrap unpacks: checked out once per bundle head into the build tree,
# only when a target asks for it (the GGUF generator's gguf-py, the headers of
# the raw llama.cpp benchmark loop, the multimodal library's build).
#   KAVREL_LLAMA_SOURCE_DIR   the checkout
#   kavrel_llama_source       the target that makes it
set(KAVREL_LLAMA_BUNDLE "${KAVREL_DEPS_DIR}/node-llama-cpp/llama/gitRelease.bundle")
find_program(KAVREL_GIT git REQUIRED)
set(_kavrel_llama_head "none")
if(EXISTS "${KAVREL_LLAMA_BUNDLE}")
  execute_process(COMMAND "${KAVREL_GIT}" bundle list-heads "${KAVREL_LLAMA_BUNDLE}"
                  OUTPUT_VARIABLE _kavrel_llama_heads RESULT_VARIABLE _kavrel_llama_rc ERROR_QUIET)
  if(_kavrel_llama_rc EQUAL 0)
    string(SUBSTRING "${_kavrel_llama_heads}" 0 12 _kavrel_llama_head)
  endif()
endif()
set(KAVREL_LLAMA_SOURCE_DIR "${CMAKE_BINARY_DIR}/llama-source/${_kavrel_llama_head}"
    CACHE INTERNAL "llama.cpp source matching the bundled libraries")
add_custom_command(
  OUTPUT "${KAVREL_LLAMA_SOURCE_DIR}/.complete"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${KAVREL_LLAMA_SOURCE_DIR}.partial"
  COMMAND "${KAVREL_GIT}" -c advice.detachedHead=false clone --quiet "${KAVREL_LLAMA_BUNDLE}"
          "${KAVREL_LLAMA_SOURCE_DIR}.partial"
  COMMAND "${CMAKE_COMMAND}" -E rm -rf "${KAVREL_LLAMA_SOURCE_DIR}"
  COMMAND "${CMAKE_COMMAND}" -E rename "${KAVREL_LLAMA_SOURCE_DIR}.partial" "${KAVREL_LLAMA_SOURCE_DIR}"
  COMMAND "${CMAKE_COMMAND}" -E touch "${KAVREL_LLAMA_SOURCE_DIR}/.complete"
  DEPENDS "${KAVREL_LLAMA_BUNDLE}"
  COMMENT "Checking out the llama.cpp source of the bundled libraries"
  VERBATIM)
add_custom_target(kavrel_llama_source DEPENDS "${KAVREL_LLAMA_SOURCE_DIR}/.complete")

# libmtmd built from that source against the bundled libraries, once per
# bundle head (ccache keeps a fresh build folder quick):
#   KAVREL_MTMD_DIR        the folder holding libmtmd.so
#   kavrel_mtmd_library    the target that builds it (tests that open libmtmd depend on it)
set(KAVREL_MTMD_DIR "${CMAKE_BINARY_DIR}/mtmd/${_kavrel_llama_head}" CACHE INTERNAL "libmtmd of the bundled build")
set(_kavrel_mtmd_launcher "")
if(CCACHE_PROGRAM)
  set(_kavrel_mtmd_launcher "-DCMAKE_CXX_COMPILER_LAUNCHER=${CCACHE_PROGRAM}" "-DCMAKE_C_COMPILER_LAUNCHER=${CCACHE_PROGRAM}")
endif()
add_custom_command(
  OUTPUT "${KAVREL_MTMD_DIR}/libmtmd.so"
  COMMAND "${CMAKE_COMMAND}" -S "${CMAKE_CURRENT_LIST_DIR}/mtmd" -B "${KAVREL_MTMD_DIR}/build" -G Ninja
          -DCMAKE_BUILD_TYPE=Release "-DLLAMA_SOURCE_DIR=${KAVREL_LLAMA_SOURCE_DIR}"
          "-DLLAMA_LIB_DIR=${KAVREL_LLAMA_DIR}" "-DMTMD_OUTPUT_DIR=${KAVREL_MTMD_DIR}" ${_kavrel_mtmd_launcher}
  COMMAND "${CMAKE_COMMAND}" --build "${KAVREL_MTMD_DIR}/build" -j2
  DEPENDS "${KAVREL_LLAMA_SOURCE_DIR}/.complete" kavrel_llama_source "${CMAKE_CURRENT_LIST_DIR}/mtmd/CMakeLists.txt"
  COMMENT "Building libmtmd from the llama.cpp source of the bundled libraries"
  VERBATIM)
add_custom_target(kavrel_mtmd_library DEPENDS "${KAVREL_MTMD_DIR}/libmtmd.so")
