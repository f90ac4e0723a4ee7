# Third-party packages: Debian's, plus the model runtimes unpacked by scripts/bootstrap under .deps/.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(OpenSSL 3 REQUIRED)

set(KAVREL_DEPS_DIR "${PROJECT_SOURCE_DIR}/.deps" CACHE PATH "Unpacked model runtimes and models")
set(KAVREL_SHERPA_DIR "${KAVREL_DEPS_DIR}/sherpa-onnx-linux-x64")
set(KAVREL_LLAMA_DIR "${KAVREL_DEPS_DIR}/llama-linux-x64/bins/linux-x64")
set(KAVREL_ORT_INCLUDE_DIR "${KAVREL_DEPS_DIR}/onnxruntime/include")

add_library(kavrel_onnxruntime_headers INTERFACE)
target_include_directories(kavrel_onnxruntime_headers SYSTEM INTERFACE "${KAVREL_ORT_INCLUDE_DIR}")
target_compile_definitions(kavrel_onnxruntime_headers INTERFACE ORT_API_MANUAL_INIT)

if(KAVREL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
if(KAVREL_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
