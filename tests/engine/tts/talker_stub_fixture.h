#pragma once
// The talker's stand-in libraries (qwen_talker_stub.c) opened from their
// runtime folder, their scripts reset to a talker that speaks 480 samples at
// 24 kHz after two prompt batches and three frames, and a loaded talker.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "engine/tts/qwen/qwen_talker.h"
#include "qwen_talker_stub.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::tts::cosy {
namespace {

namespace fs = std::filesystem;
using inference::llama::RuntimeTrust;
using Kind = LlamaError::Kind;
using Script = struct ::talker_stub;  // the stub's script (the function of that name returns it)

inline std::string g_events;
void record_event(const char* event) {
  g_events += event;
  g_events += ';';
}

// RTLD_NOLOAD finds a library only if it is already in the process, so the runtime has to be open
// before this is called; otherwise the result is null. The script belongs to the library, and the
// pointer is valid as long as that stays loaded.
Script* script_of(const fs::path& folder, const char* library) {
  void* handle = ::dlopen((folder / library).c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  auto fn = reinterpret_cast<Script* (*)()>(::dlsym(handle, "talker_stub"));
  ::dlclose(handle);  // the runtime keeps it open
  return fn != nullptr ? fn() : nullptr;
}

// Every handle made was released.
void expect_all_released(const std::string& events) {
  for (const char* what : {"model", "context", "mtmd", "gen", "sampler", "bitmap"}) {
    const std::string made = std::string{what} + ";";
    const std::string freed = "~" + made;
    std::size_t makes = 0, frees = 0;
    for (std::size_t at = events.find(made); at != std::string::npos; at = events.find(made, at + 1)) {
      // The text "model;" also occurs inside "~model;", so a make counts only at the start or
      // right after a separator: "model;~model;" gives one make and one release.
      if (at == 0 || events[at - 1] == ';') ++makes;
    }
    for (std::size_t at = events.find(freed); at != std::string::npos; at = events.find(freed, at + 1)) ++frees;
    EXPECT_EQ(makes, frees) << what << " in " << events;
  }
}

class QwenTalkerTest : public ::testing::Test {
 protected:
  void SetUp() override { open_folder(KAVREL_TALKER_STUB); }

  void open_folder(const char* folder) {
    auto runtime = TalkerRuntime::open(folder, RuntimeTrust{{folder}, {}});
    ASSERT_TRUE(runtime.has_value()) << runtime.error().text();
    runtime_ = std::make_unique<TalkerRuntime>(std::move(*runtime));
    llama_ = script_of(folder, "libllama.so");
    mtmd_ = script_of(folder, "libmtmd.so");
    ASSERT_NE(llama_, nullptr);
    ASSERT_NE(mtmd_, nullptr);
    *llama_ = Script{};
    *mtmd_ = Script{};
    llama_->log = mtmd_->log = &record_event;
    mtmd_->info_type = inference::llama::mtmd_gen::kGenAudioTypeQwen3Tts;
    mtmd_->info_rate = 24000;
    mtmd_->prompt_batches = 2;
    mtmd_->done_at = 3;
    mtmd_->output_bytes = 4 * 480;
    g_events.clear();
    for (const char* name : {"talker.gguf", "codec.mmproj", "null.gguf", "null.mmproj", "speaker.wav"}) {
      std::ofstream{dir_.path() / name} << "x";
    }
  }

  void TearDown() override {
    talker_.reset();
    if (llama_ != nullptr) llama_->log = nullptr;
    // The scripts are still null when opening the folder failed, and the tear-down runs even then.
    if (mtmd_ != nullptr) {
      mtmd_->log = nullptr;
      mtmd_->on_step = nullptr;
    }
  }

  LlamaResult<QwenTalker> load(const std::string& model = "talker.gguf", const std::string& mmproj = "codec.mmproj",
                               bool codec_gpu = false) {
    return QwenTalker::load(*runtime_, dir_.path() / model, dir_.path() / mmproj, 4096, 12, codec_gpu, sampling_);
  }

  QwenTalker& loaded() {
    auto made = load();
    EXPECT_TRUE(made.has_value()) << made.error().text();
    talker_ = std::make_unique<QwenTalker>(std::move(*made));
    return *talker_;
  }

  TalkerText text(std::string_view words = "good game", std::uint32_t max_frames = 10) {
    return TalkerText{words, "en", sampling_, max_frames, std::nullopt};
  }

  testing::TempDir dir_ = std::move(testing::TempDir::create("kavrel-talker-").value());
  // Declared before the talker, so it is destroyed after it; the talker is loaded from this
  // runtime.
  std::unique_ptr<TalkerRuntime> runtime_;
  std::unique_ptr<QwenTalker> talker_;
  Script* llama_ = nullptr;
  Script* mtmd_ = nullptr;
  VoiceSampling sampling_{7, 0.8F, 0.7F, 42};
};

}  // namespace
}  // namespace kavrel::tts::cosy
