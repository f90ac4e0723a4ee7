// The player deletes Kavrel's data folder while a session runs, in the real application on its own
// virtual display, against the stand-in serving the catalogue that `make run` serves: the models
// panel shows what is gone as not installed, a download from it lands, a vocabulary word is kept,
// the not-ready card names the catalogue's model and why it is missing, and the next start
// fetches what it needs and translates, all without a restart. What the application held of its
// settings is written back by the time it quits: the next run starts past onboarding, with the
// overlay's look and the OBS bridge's address as they were, and tells of a damaged settings file by
// its name. Screenshots "data-folder-*.png" are left in the build tree.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/client/app/player_session.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::testing {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kVadId = "vad";
constexpr const char* kOcrId = "runtime/paddleocr-v6-small";

class DataFolder : public PlayerSession {
 protected:
  DataFolder() {
    preinstalled_models_ = false;
    shot_prefix_ = "data-folder-";
  }
  void start_cloud() override { serve_make_run_catalogue(); }

  // Plays the game's sentence until the game lane has heard it to its end and one more of it comes
  // out translated (a model still arriving is taken up at the pipeline's next try); whether it did.
  page::Waited hear_the_game_again(int attempts) {
    const std::string count = "return [...document.querySelectorAll('.history-entry.from-desktop')].filter("
                              "e => e.dataset.status !== 'streaming' && e.dataset.status !== 'pending' && "
                              "!!e.querySelector('.translated:not(.placeholder)')).length";
    page::Waited heard = hear_until(kGameSink, game_wav_, count + " > " + std::to_string(translated_), attempts);
    if (!heard) return heard;
    const json now = eval(count);
    if (!now.is_number_integer()) return {false, "the history's translated lines: " + now.dump()};
    translated_ = now.get<int>();
    return heard;
  }
  // Starts translation from the main page, expects it ready and the game's sentence translated.
  void start_and_hear(const std::string& step) {
    start_translation({"pipeline-init-status"});
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(hear_the_game_again(6)) << history().dump() << "\n" << apps_->log_text();
    shot(step + "translated");
  }
  void stop_translation() {
    click(".start-btn.is-running");
    ASSERT_TRUE(until("return window.__events.some(e => e.name === 'translation-stopped') && "
                      "!document.querySelector('.start-btn').classList.contains('is-running') && "
                      "!document.querySelector('.start-btn').disabled"))
        << apps_->log_text();
  }
  void open_models_panel() {
    click(".nav-item[data-page=settings]");
    click(".kv-nav-item[data-panel=models]");
  }
  // On the open models panel, the model `id` ends installed: asked for through its row's own
  // button unless it is on its way already.
  void fetch_from_panel(const std::string& id) {
    const std::string sel = json("[data-resource=\"" + id + "\"]").dump();
    ASSERT_TRUE(until("const r = document.querySelector(" + sel + "); if (!r) return false; "
                      "if (r.dataset.state === 'ready') return true; "
                      "const b = r.querySelector('[data-action=download], [data-action=retry]'); "
                      "if (b && !b.disabled) b.click(); return false",
                      120s))
        << id << ": " << row(id).dump() << "\n" << apps_->log_text();
  }
  // Waits until the models panel's row of `id` is in `state`; its state and text.
  json row_when(const std::string& id, const std::string& state, std::chrono::milliseconds bound = 60s) {
    EXPECT_TRUE(until("return document.querySelector(" + json("[data-resource=\"" + id + "\"]").dump() +
                          ")?.dataset.state === " + json(state).dump(),
                      bound))
        << id << ": " << row(id).dump() << "\n" << apps_->log_text();
    return row(id);
  }

  int translated_ = 0;
};

TEST_F(DataFolder, RemovedWhileASessionRunsItComesBackWithADownloadAndAStartWithoutARestart) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  pid_t app = start_app("data-folder");
  ASSERT_FALSE(HasFatalFailure());
  std::string mic_id;
  std::string desktop_id;
  walk_onboarding("1-", mic_id, desktop_id);
  ASSERT_FALSE(HasFatalFailure());

  // 1. The start downloads its speech model (the voice-activity and screen-text models come by
  //    themselves, or from the models panel).
  start_and_hear("1-");
  ASSERT_FALSE(HasFatalFailure());
  open_models_panel();
  for (const std::string id : {kRecognizerId, kVadId, kOcrId}) fetch_from_panel(id);
  ASSERT_FALSE(HasFatalFailure());
  shot("1-models-installed");
  // What the downloads made in the data folder (the models' and the resources' folders among it)
  // is this user's alone, as the rest of the folder is.
  const stdfs::path data = dir() / "data" / "kavrel";
  for (const char* made : {"models", "resources"}) EXPECT_TRUE(stdfs::is_directory(data / made)) << made;
  EXPECT_THAT(open_to_others(data), ::testing::IsEmpty());
  // The player's settings of this run: a larger overlay text and the OBS bridge on.
  const json overlay_config = invoke_ok("overlay_config_get", json::object());
  ASSERT_TRUE(overlay_config.is_object()) << "overlay_config_get: " << overlay_config.dump();
  json larger = overlay_config;
  larger["appearance"]["fontSize"] = 31;
  ASSERT_TRUE(invoke("overlay_config_set", json{{"config", larger}}).contains("ok"));
  const json streaming = invoke_ok("streaming_start", json::object());
  ASSERT_TRUE(streaming.is_object() && streaming.value("running", false))
      << "the OBS bridge did not start: " << streaming.dump() << "\n" << apps_->log_text();
  std::vector<std::string> settings_files;
  for (const char* name : {"config.json", "updater/install.json", "overlay_config.json", "streaming.json",
                           "voice_output.json", "voice_out_prefs.json"}) {
    if (stdfs::exists(data / name)) settings_files.push_back(name);
  }
  for (const char* held : {"updater/install.json", "overlay_config.json", "streaming.json"})
    EXPECT_THAT(settings_files, ::testing::Contains(std::string(held)));

  // 2. The data folder goes while the session runs.
  click(".nav-item[data-page=translate]");
  ASSERT_TRUE(stdfs::is_directory(data / "store"));
  stdfs::remove_all(data);
  ASSERT_FALSE(stdfs::exists(data));

  // The session goes on hearing with the models it holds.
  EXPECT_TRUE(hear_the_game_again(4)) << history().dump() << "\n" << apps_->log_text();

  // 3. The models panel shows what is gone as not installed, each with its download button; the
  //    voice-activity model, which every session needs, is fetched again by itself.
  open_models_panel();
  for (const std::string id : {kRecognizerId, kOcrId}) {
    SCOPED_TRACE(id);
    const json shown = row_when(id, "available");
    ASSERT_TRUE(shown.is_object()) << "no row of " << id << " on the models panel: " << shown.dump();
    EXPECT_THAT(shown.value("text", ""), ::testing::Not(::testing::HasSubstr("Installed"))) << shown.dump();
    EXPECT_EQ(eval("return !!document.querySelector(" + json("[data-resource=\"" + id + "\"] [data-action=download]").dump() +
                   ")"),
              json(true))
        << shown.dump();
  }
  shot("3-models-gone");
  row_when(kVadId, "ready", 120s);
  const json vad_path = invoke("rm_get_resource_path", json{{"resourceId", kVadId}});
  ASSERT_TRUE(vad_path.contains("ok") && vad_path["ok"].is_string()) << "rm_get_resource_path: " << vad_path.dump();
  EXPECT_TRUE(stdfs::exists(vad_path["ok"].get<std::string>())) << vad_path.dump();

  // 4. A download from the panel lands, in the data folder made again.
  click(std::string("[data-resource=\"") + kOcrId + "\"] [data-action=download]");
  row_when(kOcrId, "ready", 120s);
  ASSERT_FALSE(HasFatalFailure());
  const json toasts = eval("return [...document.querySelectorAll('.toast')].map(t => t.innerText).join(' | ')");
  ASSERT_TRUE(toasts.is_string()) << toasts.dump();
  EXPECT_THAT(toasts.get<std::string>(), ::testing::Not(::testing::HasSubstr("could not use its data folder")));
  const json ocr_path = invoke("rm_get_resource_path", json{{"resourceId", kOcrId}});
  ASSERT_TRUE(ocr_path.contains("ok") && ocr_path["ok"].is_string()) << "rm_get_resource_path: " << ocr_path.dump();
  EXPECT_TRUE(stdfs::exists(ocr_path["ok"].get<std::string>())) << ocr_path.dump();
  EXPECT_TRUE(stdfs::exists(data / "store" / "resource_states.json"));
  shot("4-downloaded-again");
  EXPECT_THAT(open_to_others(data), ::testing::IsEmpty()) << "made again while the application runs";
  // A vocabulary word added now is kept, in its folder made again.
  const json added = invoke("hotword_add_user", json{{"phrase", "Kestrel"}, {"keepUntranslated", true}});
  EXPECT_TRUE(added.contains("ok")) << added.dump() << apps_->log_text();
  EXPECT_TRUE(stdfs::exists(data / "hotwords" / "user_custom.yaml"));

  // 5. Stopped, the page says which model is gone and why, naming the one the catalogue serves.
  click(".nav-item[data-page=translate]");
  stop_translation();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(until("return /removed from Kavrel's data folder/.test(document.querySelector('.models-missing')?.innerText ?? '')"))
      << eval("return document.querySelector('.main-app')?.innerText").dump() << "\nreadiness "
      << invoke("get_session_readiness", json::object()).dump() << "\nevents " << eval("return window.__events").dump() << "\n" << apps_->log_text();
  const json card_text = eval("return document.querySelector('.models-missing')?.innerText ?? null");
  ASSERT_TRUE(card_text.is_string()) << card_text.dump();
  const std::string card = card_text.get<std::string>();
  EXPECT_THAT(card, ::testing::HasSubstr("Whisper tiny"));
  EXPECT_THAT(card, ::testing::Not(::testing::HasSubstr("Zipformer")));
  // Each model once, whichever languages it serves.
  const json listed = eval("return [...document.querySelectorAll('.models-missing .start-failure-model')].map(e => e.textContent)");
  ASSERT_TRUE(listed.is_array()) << listed.dump();
  EXPECT_EQ(listed.size(), listed.get<std::set<std::string>>().size()) << listed.dump();
  shot("5-not-ready");

  // 6. The next start fetches its models again and translates.
  start_and_hear("6-");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(eval("return !!document.querySelector('.models-missing')"), json(false));
  open_models_panel();
  for (const std::string id : {kRecognizerId, kVadId, kOcrId}) row_when(id, "ready");
  shot("6-models-back");
  quit(app);
  ASSERT_FALSE(HasFatalFailure());

  // 7. Quit, the settings it held are back in the folder, private to the player.
  for (const auto& name : settings_files) EXPECT_TRUE(stdfs::exists(data / name)) << name << "\n" << apps_->log_text();
  EXPECT_THAT(open_to_others(data), ::testing::IsEmpty());
  EXPECT_EQ(json::parse(slurp(data / "streaming.json")).value("token", ""), streaming.value("token", ""));
  // The engine's copy of the voice output settings is damaged before the next run.
  std::ofstream(data / "voice_out_prefs.json", std::ios::binary | std::ios::trunc) << "{\"enabled\": tr";

  // 8. The next run starts past onboarding with the overlay's look and the bridge's address of the last
  //    one, and names the damaged file, not where it lies.
  app = start_app("data-folder-again");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(until("return !!document.querySelector('.main-app .start-btn') || !!document.querySelector('.kv-onboarding')", 60s))
      << apps_->log_text();
  EXPECT_EQ(eval("return !!document.querySelector('.kv-onboarding')"), json(false)) << "onboarding again";
  const json config_again = invoke_ok("overlay_config_get", json::object());
  ASSERT_TRUE(config_again.is_object()) << "overlay_config_get: " << config_again.dump();
  EXPECT_EQ(config_again.value(json::json_pointer("/appearance/fontSize"), 0), 31) << config_again.dump();
  // Signed in, the bridge the last run left on is on again, at its address.
  EXPECT_TRUE(page::sign_in_test_account(*control_).contains("ok"));
  EXPECT_TRUE(until("return (await window.__KAVREL_IPC__.invoke('streaming_status', {})).running === true"))
      << invoke("streaming_status", json::object()).dump() << apps_->log_text();
  const json again = invoke_ok("streaming_status", json::object());
  ASSERT_TRUE(again.is_object()) << "streaming_status: " << again.dump();
  EXPECT_EQ(again.value("token", ""), streaming.value("token", "")) << again.dump();
  EXPECT_EQ(again.value("url", ""), streaming.value("url", "")) << again.dump();
  const std::string toast = "[...document.querySelectorAll('.toast')].map(t => t.innerText).join(' | ')";
  EXPECT_TRUE(until("return /voice_out_prefs\\.json\\.corrupt-/.test(" + toast + ")")) << eval("return " + toast).dump();
  const json told_now = eval("return " + toast);
  ASSERT_TRUE(told_now.is_string()) << told_now.dump();
  const std::string told = told_now.get<std::string>();
  EXPECT_THAT(told, ::testing::HasSubstr("voice output settings"));
  EXPECT_THAT(told, ::testing::Not(::testing::HasSubstr(data.string())));
  shot("8-next-run");
  quit(app);
}

}  // namespace
}  // namespace kavrel::testing
