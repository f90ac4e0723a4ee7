// chat-ocr.json on disk: reading it never touches it, and saving never
// replaces a file that does not read without keeping it first.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "client/records/chat_ocr_settings.h"
#include "tests/support/common/temp_dir.h"

namespace json = kavrel::json;
using namespace kavrel::client;

namespace {

std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_all(const std::filesystem::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// The "<name>.corrupt-..." files beside `file`.
std::vector<std::filesystem::path> kept_aside(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> out;
  for (const auto& e : std::filesystem::directory_iterator(file.parent_path())) {
    if (e.path().filename().string().starts_with(file.filename().string() + ".corrupt-")) out.push_back(e.path());
  }
  return out;
}

SavedChatOcr sample() {
  SavedChatOcr s;
  s.config.monitor_index = 1;
  s.config.interval_ms = 1500;
  s.config.target_language = "en";
  s.config.translate = true;
  s.monitor = OcrMonitor{1, "HDMI-1", {1920, 0, 2560, 1440}, 1.5};
  return s;
}

class SavedChatOcrFile : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = kavrel::testing::TempDir::create("kavrel-chat-ocr-");
    ASSERT_TRUE(dir.has_value()) << dir.error();
    dir_ = std::make_unique<kavrel::testing::TempDir>(std::move(*dir));
    file_ = dir_->path() / "chat-ocr.json";
  }
  std::unique_ptr<kavrel::testing::TempDir> dir_;
  std::filesystem::path file_;
};

TEST_F(SavedChatOcrFile, LoadsNothingTheSettingsOrTheError) {
  auto none = load_saved_chat_ocr(file_);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(none->has_value());

  ASSERT_TRUE(save_saved_chat_ocr(file_, sample()));
  auto some = load_saved_chat_ocr(file_);
  ASSERT_TRUE(some && some->has_value());
  EXPECT_EQ(**some, sample());

  const std::string cut = read_all(file_).substr(0, 40);  // a write cut short
  write_all(file_, cut);
  auto broken = load_saved_chat_ocr(file_);
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().starts_with("Saved chat OCR settings: ")) << broken.error();
  EXPECT_EQ(read_all(file_), cut);  // reading leaves it as it is
  EXPECT_TRUE(kept_aside(file_).empty());
}

TEST_F(SavedChatOcrFile, SavingKeepsAnUnreadableFileAside) {
  // Contents a save must not destroy unread: cut short, another shape, a
  // wrong type, a repeated key.
  const std::string contents[] = {
      R"({"config":{"monitorIndex":0,"intervalMs":15)",
      R"(["not", "settings"])",
      R"({"config":{"monitorIndex":"0","intervalMs":1,"targetLanguage":"en","translate":true},"monitor":{}})",
      R"({"config":{},"config":{},"monitor":{}})",
  };
  for (const auto& old : contents) {
    SCOPED_TRACE(old);
    for (const auto& p : kept_aside(file_)) std::filesystem::remove(p);
    write_all(file_, old);
    auto saved = save_saved_chat_ocr(file_, sample());
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(**load_saved_chat_ocr(file_), sample());
    const auto aside = kept_aside(file_);
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_all(aside[0]), old);
  }
}

TEST_F(SavedChatOcrFile, SavingOverReadableSettingsReplacesThem) {
  ASSERT_TRUE(save_saved_chat_ocr(file_, sample()));
  SavedChatOcr changed = sample();
  changed.config.mode = ChatOcrMode::Chat;
  changed.config.region = ScreenRect{10, 20, 300, 40};
  ASSERT_TRUE(save_saved_chat_ocr(file_, changed));
  EXPECT_EQ(**load_saved_chat_ocr(file_), changed);
  EXPECT_TRUE(kept_aside(file_).empty());
  // Written in the file's key order, every key present.
  EXPECT_EQ(read_all(file_),
            R"({"config":{"monitorIndex":1,"region":{"x":10,"y":20,"width":300,"height":40},"intervalMs":1500,)"
            R"("targetLanguage":"en","translate":true,"candidateLanguages":[],"minConfidence":0.85,"mode":"chat",)"
            R"("output":"popup","captureBackend":"x11","translateNativeText":true,"display":null},)"
            R"("monitor":{"index":1,"name":"HDMI-1","bounds":{"x":1920,"y":0,"width":2560,"height":1440},)"
            R"("scaleFactor":1.5}})");
}

TEST_F(SavedChatOcrFile, WhatCannotBeKeptAsideIsNotReplaced) {
  std::filesystem::create_directory(file_);  // present, but not a file
  std::ofstream(file_ / "inside") << "x";
  auto saved = save_saved_chat_ocr(file_, sample());
  ASSERT_FALSE(saved);
  EXPECT_NE(saved.error().find("chat-ocr.json"), std::string::npos) << saved.error();
  EXPECT_TRUE(std::filesystem::is_directory(file_));
  EXPECT_EQ(read_all(file_ / "inside"), "x");
}

}  // namespace
