#pragma once
// A player whose game shows its text chat on the screen: the text reader's models where the
// resource manager installs them, a chat box on the display near its bottom right corner, the
// player's saved set-up for it, and the application started with the box chosen and read.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/client/app/chat_area.h"
#include "tests/client/app/chat_window.h"
#include "tests/client/app/player_session.h"
#include "tests/support/ocr_models/ocr_models.h"

namespace kavrel::testing {

class ChatReadingSession : public PlayerSession {
 protected:
  static constexpr int kChatX = 460;
  static constexpr int kChatY = 704;

  // The chat box showing `line`, the application started as `name` with the chat's lines
  // translated into `target`, onboarding walked, the main window moved off the box, the box
  // chosen by dragging over it and its first reading done; then the Translate page is shown.
  // Answers the application's pid (fatal failures end the test early; check HasFatalFailure()).
  pid_t start_reading_chat(const std::string& name, const std::string& line, const std::string& target) {
    const stdfs::path kavrel_data = dir() / "data" / "kavrel";
    const stdfs::path models = kavrel_data / "content" / "screen" / "text";
    stdfs::create_directories(models);
    stdfs::copy(kavrel::test::ocr_model_dir(), models, stdfs::copy_options::recursive);
    stdfs::create_directories(dir() / "chat");
    auto opened_chat = ChatWindow::open(dir() / "chat", kChatX, kChatY, {line});
    if (!opened_chat) {
      ADD_FAILURE() << opened_chat.error();
      return -1;
    }
    chat_.emplace(std::move(*opened_chat));
    const nlohmann::json area = {
        {"x", kChatX}, {"y", kChatY}, {"width", ChatWindow::kWidth}, {"height", ChatWindow::kHeight}};
    save_chat_setup(kavrel_data, nlohmann::json{{"monitorIndex", 0}, {"region", area}, {"intervalMs", 500},
                                                {"targetLanguage", target}, {"translate", true},
                                                {"mode", "chat"}, {"output", "app"}});
    const pid_t app = start_app(name);
    if (HasFatalFailure()) return app;
    std::string mic_id;
    std::string desktop_id;
    walk_onboarding("3-", mic_id, desktop_id);
    if (HasFatalFailure()) return app;
    const nlohmann::json moved =
        invoke("plugin:window|set_position", nlohmann::json{{"label", "main"}, {"x", -300}, {"y", 0}});
    EXPECT_TRUE(moved.contains("ok")) << moved.dump();
    EXPECT_TRUE(eval_as<bool>(kRecordScreenTranslation));
    const nlohmann::json opened =
        invoke("auto_ocr_select_region", nlohmann::json{{"monitorIndex", 0}, {"keepRunningArea", false}});
    EXPECT_TRUE(opened.contains("ok")) << opened.dump() << apps_->log_text();
    const nlohmann::json chosen = drag_over_area_and_confirm(*control_, *apps_, area, stdfs::path());
    if (HasFatalFailure()) return app;
    EXPECT_EQ(chosen.value("purpose", ""), "region") << chosen.dump();
    EXPECT_FALSE(run_reading(*control_, *apps_, chosen["region"]).is_null());
    click(".nav-item[data-page=translate]");
    return app;
  }

  std::optional<ChatWindow> chat_;
};

}  // namespace kavrel::testing
