// llama.cpp's libraries as unpacked by scripts/bootstrap: every entry point the
// engine will bind by name is exported, and the CPU backend plugins load.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "engine/inference/shared_library.h"

namespace kavrel::asr {
namespace {

const std::string kLlamaDir = KAVREL_LLAMA_DIR;

// The libraries in load order (each one's dependencies come first; their
// RUNPATH $ORIGIN finds them next to each other anyway).
enum Lib { ggml_base, ggml, llama, lib_count };
// Indexed by Lib, so the names must stay in the order of the enumerators.
const char* const kLibraryFiles[lib_count] = {"libggml-base.so", "libggml.v0.9.0.so", "libllama.v0.9.0.so"};

class LlamaLibraries : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one set of loaded libraries through the static
  // array.
  static void SetUpTestSuite() {
    for (int i = 0; i < lib_count; ++i) {
      auto lib = inference::SharedLibrary::open(kLlamaDir + "/" + kLibraryFiles[i]);
      ASSERT_TRUE(lib.has_value()) << lib.error().message;
      // Without this, destroying the SharedLibrary could unload code that the registry still
      // points to.
      lib->keep_loaded();  // ggml keeps the backend registry in static state
      libraries_[i] = std::make_unique<inference::SharedLibrary>(std::move(*lib));
    }
  }

  template <class FnPtr>
  static FnPtr bind(Lib lib, const char* name) {
    // A missing symbol is recorded as a failure and gives a null pointer. ASSERT cannot be used
    // here because it returns no value, so the caller must check for failures before it calls what
    // it got.
    auto fn = libraries_[lib]->function<FnPtr>(name);
    EXPECT_TRUE(fn.has_value()) << fn.error().message;
    return fn.value_or(nullptr);
  }

  static inline std::unique_ptr<inference::SharedLibrary> libraries_[lib_count];
};

// Looks the names up without calling them, each in the library that has to export it.
TEST_F(LlamaLibraries, ExportEveryEntryPointTheEngineBinds) {
  struct Case {
    Lib lib;
    const char* symbol;
  };
  const Case cases[] = {
      {llama, "llama_backend_init"},
      {llama, "llama_backend_free"},
      {llama, "llama_model_default_params"},
      {llama, "llama_context_default_params"},
      {llama, "llama_model_load_from_file"},
      {llama, "llama_model_free"},
      {llama, "llama_init_from_model"},
      {llama, "llama_free"},
      {llama, "llama_tokenize"},
      {llama, "llama_decode"},
      {llama, "llama_batch_init"},
      {llama, "llama_batch_free"},
      {llama, "llama_get_logits_ith"},
      {llama, "llama_model_get_vocab"},
      {llama, "llama_vocab_n_tokens"},
      {llama, "llama_sampler_chain_init"},
      {ggml, "ggml_backend_load_all_from_path"},
      {ggml, "ggml_backend_reg_count"},
      {ggml, "ggml_backend_reg_get"},
      {ggml, "ggml_backend_dev_count"},
      {ggml, "ggml_backend_dev_get"},
      {ggml_base, "ggml_backend_reg_name"},
      {ggml_base, "ggml_backend_dev_name"},
  };
  // Gathers the errors instead of stopping at the first, so that one run names every missing
  // symbol.
  std::vector<std::string> missing;
  for (const auto& c : cases) {
    if (auto address = libraries_[c.lib]->symbol(c.symbol); !address) {
      missing.push_back(address.error().message);
    }
  }
  EXPECT_TRUE(missing.empty()) << ::testing::PrintToString(missing);
}

TEST_F(LlamaLibraries, CpuBackendRegistersFromThePluginFolder) {
  using LoadAllFromPathFn = void (*)(const char* dir);
  using CountFn = std::size_t (*)();
  using GetFn = void* (*)(std::size_t index);
  using NameFn = const char* (*)(void* handle);
  using VoidFn = void (*)();

  // No ggml header is included, so the signatures are spelled out above, with void* for ggml's
  // opaque handles. They must agree with the C functions, since a lookup by name checks no types.
  const auto load_all = bind<LoadAllFromPathFn>(ggml, "ggml_backend_load_all_from_path");
  const auto reg_count = bind<CountFn>(ggml, "ggml_backend_reg_count");
  const auto reg_get = bind<GetFn>(ggml, "ggml_backend_reg_get");
  const auto reg_name = bind<NameFn>(ggml_base, "ggml_backend_reg_name");
  const auto dev_count = bind<CountFn>(ggml, "ggml_backend_dev_count");
  const auto dev_get = bind<GetFn>(ggml, "ggml_backend_dev_get");
  const auto dev_name = bind<NameFn>(ggml_base, "ggml_backend_dev_name");
  const auto backend_init = bind<VoidFn>(llama, "llama_backend_init");
  const auto backend_free = bind<VoidFn>(llama, "llama_backend_free");
  // Stops here if a lookup failed, before a null pointer is called.
  ASSERT_FALSE(::testing::Test::HasFailure());

  // Taken for the log below only: backends may be registered before the plugins load, and the test
  // does not expect a certain number.
  const std::size_t before = reg_count();
  load_all(kLlamaDir.c_str());
  const std::size_t after = reg_count();
  std::cout << "backends registered: " << before << " before loading, " << after << " after\n";

  std::vector<std::string> registries;
  // Starts at 0 rather than at `before`, so a CPU backend counts whichever way it was registered.
  for (std::size_t i = 0; i < after; ++i) {
    registries.emplace_back(reg_name(reg_get(i)));
  }
  EXPECT_NE(std::find(registries.begin(), registries.end(), "CPU"), registries.end())
      << ::testing::PrintToString(registries);
  // A registered backend alone is not enough; it must also offer a device to compute on.
  ASSERT_GE(dev_count(), 1U);
  for (std::size_t i = 0; i < dev_count(); ++i) {
    std::cout << "device " << i << ": " << dev_name(dev_get(i)) << "\n";
  }

  // llama.cpp's own start-up and shutdown run with the plugins in place.
  backend_init();
  backend_free();
}

}  // namespace
}  // namespace kavrel::asr
