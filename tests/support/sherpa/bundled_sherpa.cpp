/*
 * Both library paths hang off the compile-time KAVREL_SHERPA_DIR, and bundled_sherpa does not
 * itself call use_bundled_onnxruntime.
 */
#include "tests/support/sherpa/bundled_sherpa.h"

#include <cstdlib>

namespace kavrel::test {

void use_bundled_onnxruntime(bool overwrite) {
  const std::string runtime = std::string{KAVREL_SHERPA_DIR} + "/libonnxruntime.so";
  ::setenv("ORT_DYLIB_PATH", runtime.c_str(), overwrite ? 1 : 0);
}

std::string bundled_sherpa_path() { return std::string{KAVREL_SHERPA_DIR} + "/libsherpa-onnx-c-api.so"; }

const std::expected<inference::SherpaRuntime, inference::LoadError>& bundled_sherpa() {
  // The static keeps the first call's outcome, so a failed load is returned again, not retried.
  static const auto runtime = inference::load_sherpa(bundled_sherpa_path());
  return runtime;
}

}  // namespace kavrel::test
