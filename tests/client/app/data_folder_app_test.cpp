// The player deletes Kavrel's data folder while a session runs, in the real application on its own
// virtual display, against the stand-in serving the catalogue that `make run` serves: the session
// goes on hearing and says so (no "No speech model" while its models are in memory), the settings
// it holds are written back within seconds and every model it had installed comes back on the
// disk by itself, a vocabulary word is kept, and the next start translates, all without a
// restart. Killed after that, the next run starts past onboarding, still signed in, with every
// model installed, the overlay's look and the OBS bridge's address as they were, and tells of a
// damaged settings file by its name. Screenshots "data-folder-*.png" are left in the build tree.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/client/app/folder_loss.h"
#include "tests/client/app/player_session.h"
#include "tests/support/common/build_doors.h"
#include "tests/support/pulse/tape.h"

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
    // The sign-in is kept in the desktop's keychain, as a player's is.
    use_keyring_ = true;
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

  // The state the engine's states file on the disk gives `id` ("" when the file or the id is not there).
  std::string state_on_disk(const std::string& id) const {
    const stdfs::path file = dir() / "data" / "kavrel" / "store" / "resource_states.json";
    std::error_code ec;
    if (!stdfs::exists(file, ec)) return "";
    const json states = json::parse(slurp(file), nullptr, false);
    if (!states.is_object() || !states.contains("states") || !states["states"].contains(id)) return "";
    return states["states"][id].value("state", "");
  }
  std::string pill() { return eval_as<std::string>("return document.querySelector('.status-pill')?.textContent ?? ''"); }
  std::string readiness() { return eval_as<std::string>("return document.querySelector('.readiness')?.textContent ?? ''"); }
  // Every text the status pill and the readiness line show from now on, kept by the page itself.
  void keep_statuses() {
    eval(R"(window.__statuses = [];
        const seen = () => { for (const el of document.querySelectorAll('.status-pill, .readiness')) {
          if (!window.__statuses.includes(el.textContent)) window.__statuses.push(el.textContent); } };
        seen();
        new MutationObserver(seen).observe(document.body, {childList: true, subtree: true, characterData: true});
        return true)");
  }
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    for (const auto& text : eval("return window.__statuses")) out.push_back(text.is_string() ? text.get<std::string>() : text.dump());
    std::ranges::sort(out);
    return out;
  }

  int translated_ = 0;
};

TEST_F(DataFolder, RemovedWhileASessionRunsEverySettingAndModelComesBackAtOnceAndOutlivesAKill) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  // The speech model the main page's first look fetches by itself is held half-way for a while.
  hold_the_recognizer_half_way(15s);
  pid_t app = start_app("data-folder");
  ASSERT_FALSE(HasFatalFailure());
  std::string mic_id;
  std::string desktop_id;
  walk_onboarding("1-", mic_id, desktop_id);
  ASSERT_FALSE(HasFatalFailure());

  // 1. Past onboarding the speech model comes by itself: the page says it downloads, with no card
  //    that it is not installed. The start waits for it (the voice-activity and screen-text models
  //    come by themselves, or from the models panel).
  EXPECT_TRUE(until("return /Downloading the speech model/.test(document.querySelector('.readiness')?.textContent ?? '')", 30s))
      << readiness() << "\n" << apps_->log_text();
  EXPECT_EQ(eval("return !!document.querySelector('.models-missing')"), json(false))
      << eval("return document.querySelector('.models-missing')?.innerText").dump();
  shot("1-model-downloading");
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

  // 2. The data folder goes while the session runs. The recognizer's download that follows is held
  //    half-way for a while, so that the page is seen while the model is on its way again.
  click(".nav-item[data-page=translate]");
  ASSERT_TRUE(stdfs::is_directory(data / "store"));
  hold_the_recognizer_half_way(20s);
  keep_statuses();
  const auto lost_at = std::chrono::steady_clock::now();
  ASSERT_EQ(delete_while_written_into(data), "");

  // The settings it holds are written back within seconds, with nothing written meanwhile.
  const auto settings_back = [&] {
    for (const auto& name : settings_files)
      if (!stdfs::exists(data / name)) return false;
    return true;
  };
  EXPECT_TRUE(wait_until(settings_back, 30s)) << apps_->log_text();
  const auto settings_after = std::chrono::steady_clock::now() - lost_at;
  // The engine tells the page that the speech model is gone from the disk and on its way again; the
  // session's status stays true, its lanes hearing through the model in memory.
  EXPECT_TRUE(until("const r = await window.__KAVREL_IPC__.invoke('get_session_readiness', {}); "
                    "return r.missing.some(m => m.downloading === true)",
                    30s))
      << invoke("get_session_readiness", json::object()).dump() << "\n" << apps_->log_text();
  EXPECT_EQ(pill(), "Translating");
  EXPECT_EQ(readiness(), "Ready");
  EXPECT_EQ(eval("return !!document.querySelector('.models-missing')"), json(false));
  shot("2-model-coming-back");
  EXPECT_TRUE(hear_the_game_again(4)) << history().dump() << "\n" << apps_->log_text();
  EXPECT_EQ(pill(), "Translating");
  // Not for a moment did the status say otherwise (an answer given while the engine's pipeline was
  // held could not say which recognizers were loaded).
  EXPECT_EQ(statuses(), (std::vector<std::string>{"Ready", "Translating"})) << apps_->log_text();

  // 3. Every model the engine had installed is back on the disk by itself: no start and no look at
  //    the models panel asks for it (the voice-activity model, which every session needs, among them).
  const auto models_back = [&] {
    for (const std::string id : {kRecognizerId, kVadId, kOcrId})
      if (state_on_disk(id) != "ready") return false;
    return true;
  };
  // (The wait only bounds a run that never brings them back: three downloads, the recognizer's held
  // 20 s, take minutes on a loaded machine; the line printed below says how long they took.)
  EXPECT_TRUE(wait_until(models_back, 600s)) << slurp(data / "store" / "resource_states.json") << "\n" << apps_->log_text();
  const auto models_after = std::chrono::steady_clock::now() - lost_at;
  std::printf("after the data folder went: settings back in %.1f s, models in %.1f s (the recognizer held 20 s)\n",
              std::chrono::duration<double>(settings_after).count(), std::chrono::duration<double>(models_after).count());
  for (const std::string id : {kRecognizerId, kVadId, kOcrId}) {
    SCOPED_TRACE(id);
    const json path = invoke("rm_get_resource_path", json{{"resourceId", id}});
    ASSERT_TRUE(path.contains("ok") && path["ok"].is_string()) << "rm_get_resource_path: " << path.dump();
    EXPECT_TRUE(stdfs::exists(path["ok"].get<std::string>())) << path.dump();
  }
  EXPECT_EQ(pill(), "Translating");
  EXPECT_EQ(readiness(), "Ready");
  open_models_panel();
  for (const std::string id : {kRecognizerId, kVadId, kOcrId}) row_when(id, "ready");
  shot("3-models-back");
  const json toasts = eval("return [...document.querySelectorAll('.toast')].map(t => t.innerText).join(' | ')");
  ASSERT_TRUE(toasts.is_string()) << toasts.dump();
  EXPECT_THAT(toasts.get<std::string>(), ::testing::Not(::testing::HasSubstr("could not use its data folder")));
  EXPECT_THAT(open_to_others(data), ::testing::IsEmpty()) << "made again while the application runs";

  // 4. A vocabulary word added now is kept, in its folder made again.
  const json added = invoke("hotword_add_user", json{{"phrase", "Kestrel"}, {"keepUntranslated", true}});
  EXPECT_TRUE(added.contains("ok")) << added.dump() << apps_->log_text();
  EXPECT_TRUE(stdfs::exists(data / "hotwords" / "user_custom.yaml"));

  // 5. Stopped, the page has nothing missing to tell; the next start translates with what is there.
  click(".nav-item[data-page=translate]");
  stop_translation();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(eval("return !!document.querySelector('.models-missing')"), json(false));
  start_and_hear("5-");
  ASSERT_FALSE(HasFatalFailure());

  // 6. Killed now, nothing is lost: the settings it held are in the folder, private to the player.
  const std::size_t fetched_before = requests_to("GET", "/downloads/").size();
  ASSERT_EQ(::kill(app, SIGKILL), 0);
  ASSERT_TRUE(wait_exit(app, 30s).has_value());
  apps_->forget(app);
  control_.reset();
  for (const auto& name : settings_files) EXPECT_TRUE(stdfs::exists(data / name)) << name << "\n" << apps_->log_text();
  EXPECT_THAT(open_to_others(data), ::testing::IsEmpty());
  EXPECT_EQ(json::parse(slurp(data / "streaming.json")).value("token", ""), streaming.value("token", ""));
  // The engine's copy of the voice output settings is damaged before the next run.
  std::ofstream(data / "voice_out_prefs.json", std::ios::binary | std::ios::trunc) << "{\"enabled\": tr";

  // 7. The next run starts past onboarding, still signed in, with every model installed (none is
  //    fetched again), the overlay's look and the bridge's address of the last one, and names the
  //    damaged file, not where it lies.
  app = start_app("data-folder-again");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(until("return !!document.querySelector('.main-app .start-btn') || !!document.querySelector('.kv-onboarding')", 60s))
      << apps_->log_text();
  EXPECT_EQ(eval("return !!document.querySelector('.kv-onboarding')"), json(false)) << "onboarding again";
  EXPECT_TRUE(until("return !!(await window.__KAVREL_IPC__.invoke('cloud_auth_status', {}))", 30s))
      << "signed out\n" << apps_->log_text();
  const json config_again = invoke_ok("overlay_config_get", json::object());
  ASSERT_TRUE(config_again.is_object()) << "overlay_config_get: " << config_again.dump();
  EXPECT_EQ(config_again.value(json::json_pointer("/appearance/fontSize"), 0), 31) << config_again.dump();
  open_models_panel();
  for (const std::string id : {kRecognizerId, kVadId, kOcrId}) row_when(id, "ready");
  shot("7-models-installed-after-the-kill");
  std::vector<std::string> fetched;
  const auto after = requests_to("GET", "/downloads/");
  for (std::size_t i = fetched_before; i < after.size(); ++i) fetched.push_back(after[i].path);
  EXPECT_THAT(fetched, ::testing::IsEmpty()) << apps_->log_text();
  click(".nav-item[data-page=translate]");
  // The bridge the last run left on is on again, at its address.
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
  shot("7-next-run");
  quit(app);
}

// The files the engine and the player write into the data folder come back after it went, as the
// application's own settings do: the player's vocabulary word, the microphone muted and (where the
// engine measured it) the recognizers' pace, each as it was.
class TrueRoad : public DataFolder {};

TEST_F(TrueRoad, AFolderLossBringsBackTheVocabularyTheMuteStateAndThePace) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const pid_t app = start_app("folder-loss-files");
  ASSERT_FALSE(HasFatalFailure());
  std::string mic_id;
  std::string desktop_id;
  walk_onboarding("1-", mic_id, desktop_id);
  ASSERT_FALSE(HasFatalFailure());
  const stdfs::path data = dir() / "data" / "kavrel";
  const json added = invoke("hotword_add_user", json{{"phrase", "Kestrel"}, {"keepUntranslated", true}});
  ASSERT_TRUE(added.contains("ok")) << added.dump() << apps_->log_text();
  const json muted = invoke("audio_mute_set", json{{"config", {{"micMuted", true}, {"desktopMuted", false}}}});
  ASSERT_TRUE(muted.contains("ok")) << muted.dump() << apps_->log_text();
  std::vector<std::string> files = {"hotwords/user_custom.yaml", "audio_mute.json"};
  ASSERT_TRUE(wait_until([&] { return stdfs::exists(data / files[0]) && stdfs::exists(data / files[1]); }, 30s));
  if (stdfs::exists(data / "whisper_pace.json")) files.emplace_back("whisper_pace.json");
  std::map<std::string, std::string> before;
  for (const auto& name : files) before[name] = slurp(data / name);
  // The application looks at its files every two seconds: two looks pass, so that it has seen
  // these before the folder goes (a player's folder goes long after its files were written).
  std::this_thread::sleep_for(5s);

  ASSERT_EQ(delete_while_written_into(data), "");
  const auto all_back = [&] {
    for (const auto& name : files)
      if (!stdfs::exists(data / name)) return false;
    return true;
  };
  EXPECT_TRUE(wait_until(all_back, 30s)) << apps_->log_text();
  for (const auto& name : files) EXPECT_EQ(slurp(data / name), before[name]) << name;
  EXPECT_THAT(open_to_others(data), ::testing::IsEmpty());
  const json mute = invoke_ok("audio_mute_get", json::object());
  EXPECT_EQ(mute.value("micMuted", false), true) << mute.dump();
  std::printf("[true-road] written back after the folder went: %s\n", json(files).dump().c_str());
  shot("true-road-folder-back");
  quit(app);
}

}  // namespace
}  // namespace kavrel::testing
