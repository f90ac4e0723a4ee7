#pragma once
// A player in the real application, on its own virtual display, against the
// cloud stand-in and a private PulseAudio daemon (a game output, a headset whose
// sink comes out of its microphone), with the desktop's tray host, a browser for
// sign-in links and, when asked, a keyring: the application started and driven
// through its control socket, onboarding walked through the page's own buttons,
// translation started, the history read as the page shows it, screenshots kept in
// the build tree. The checks look for elements and texts, never for pixels.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto/sha256.h"
#include "core/fs/read_file.h"
#include "devcloud/account_routes.h"
#include "devcloud/download_routes.h"
#include "devcloud/resource_catalogue.h"
#include "devcloud/resource_routes.h"
#include "devcloud/training_routes.h"
#include "devcloud/translate_routes.h"
#include "devcloud/upload_routes.h"
#include "tests/client/app/app_session.h"
#include "tests/client/app/test_browser.h"
#include "tests/client/app/line_child.h"
#include "tests/client/app/page.h"
#include "tests/engine/resources/zip_helpers.h"
#include "tests/platform/shell/control_client.h"
#include "tests/runtimes/runtime_support.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/models/test_models.h"
#include "tests/support/pulse/pulse_daemon.h"
#include "tests/support/road/road_support.h"

namespace kavrel::testing {

// The summaries waiting in a telemetry queue folder.
inline std::vector<stdfs::path> queued_json(const stdfs::path& dir) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(dir, ec))
    if (e.path().extension() == ".json") out.push_back(e.path());
  return out;
}

inline constexpr const char* kGameLine = "The enemy team is pushing the middle lane right now.";
inline constexpr const char* kMicLine = "I will defend the base until you come back.";
// The player's headset: speech played into its sink comes out of its microphone. (The
// application's own virtual cable is refused as a microphone, by design.)
inline constexpr const char* kHeadsetSink = "headset";
// The note of a line whose translation its translator did not stand behind: the line shows what
// was heard (a misheard sentence comes out so).
inline constexpr const char* kNotSureNote = "Not sure what was meant: shown as heard, not translated";
inline constexpr const char* kHeadsetMic = "Headset-Microphone";
// The recognizer of the make-run catalogue: its resource id and its archive.
inline constexpr const char* kRecognizerId = "asr/whisper-tiny";
inline constexpr const char* kRecognizerFile = "whisper-tiny.zip";

// The label of the first menu entry of a tray layout.
inline std::string first_label(const json& node) {
  for (const auto& child : node.value("children", json::array())) {
    const std::string label = child["props"].value("label", "");
    if (!label.empty()) return label;
  }
  return {};
}

// The overlay's and the OBS view's lines as their pages draw them.
inline constexpr const char* kOverlayLines = R"(return [...document.querySelectorAll('.ov-line')].map(l => ({
    primary: l.querySelector('.ov-primary')?.textContent ?? null,
    secondary: l.querySelector('.ov-secondary')?.textContent ?? null})))";

class PlayerSession : public AppSession {
 protected:
  PlayerSession() { shot_prefix_ = "first-session-"; }

  void SetUp() override {
    if (use_keyring_) {
      start_keyring();
      ASSERT_FALSE(HasFatalFailure());
    }
    make_folder("kavrel-first-session-");
    ASSERT_FALSE(HasFatalFailure());
    if (preinstalled_models_) install_road_models(dir() / "data");
    for (const auto& [name, text] : {std::pair{"game", kGameLine}, std::pair{"mic", kMicLine}}) {
      stdfs::create_directories(dir() / "speech" / name);
      auto wav = test::write_speech_wav(text, dir() / "speech" / name);
      ASSERT_TRUE(wav) << wav.error();
      (std::string_view(name) == "game" ? game_wav_ : mic_wav_) = *wav;
    }
    start_sound_server();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(pulse_->load_module("module-null-sink", {"sink_name=headset", "sink_properties=device.description=Headset"}));
    ASSERT_TRUE(pulse_->load_module("module-remap-source", {"master=headset.monitor", "source_name=headset_mic",
                                                            "source_properties=device.description=Headset-Microphone"}));
    start_cloud();
    ASSERT_FALSE(HasFatalFailure());
    if (IsSkipped()) return;  // a fixture whose stand-in needs what this machine lacks
    ASSERT_FALSE(cloud_url().empty());
    write_browser();
    // The desktop's tray: a status-notifier host on the session bus the application joins.
    tray_host_ = std::make_unique<LineChild>(
        std::vector<std::string>{"/usr/bin/python3", std::string(KAVREL_SOURCE_DIR) + "/tests/client/tray/tray_host.py"});
    ASSERT_TRUE(tray_host_->started());
    // A python program joining the session bus: on a loaded machine its start can take many seconds.
    ASSERT_FALSE(tray_host_->next("ready", 60s).is_null()) << "the tray host did not start";
  }
  void TearDown() override {
    if (HasFailure() && pulse_) std::printf("--- sound server\n%s\n", pulse_->log().c_str());
    obs_view_.reset();
    AppSession::TearDown();
    tray_host_.reset();
  }

  // The cloud stand-in the application talks to: the stand-in's own program here.
  virtual void start_cloud() { spawn_cloud(); }

  // The stand-in in this process, serving the make-run catalogue built into the test's folder and
  // signed with the secret half of this build's key pair (served_, catalogue_, ids_).
  void serve_make_run_catalogue(devcloud::testing::DevcloudOptions options = {}) {
    stdfs::path folder;
    make_run_catalogue(folder);
    ASSERT_FALSE(HasFatalFailure());
    auto catalogue = devcloud::catalogue::load(folder);
    ASSERT_TRUE(catalogue) << catalogue.error();
    auto secret = fs::read_file(stdfs::path(KAVREL_BINARY_DIR) / "signing" / "resource-signing.secret", 4096);
    ASSERT_TRUE(secret) << "this build has no signing key pair: " << secret.error().message();
    auto key = devcloud::resources::read_signing_key(*secret);
    ASSERT_TRUE(key) << key.error();
    start_local_cloud(std::move(options));
    ASSERT_FALSE(HasFatalFailure());
    served_ = devcloud::catalogue::serve(local_cloud_->server(), *catalogue, std::move(*key));
    catalogue_ = *catalogue;
    for (const auto& entry : catalogue->entries) ids_.push_back(entry.id);
  }
  // The make-run catalogue built into the test's folder (with the Whisper sizes of
  // catalogue_recognizers_): `folder`, where the stand-in serves it from.
  void make_run_catalogue(stdfs::path& folder) {
    const stdfs::path build = dir() / "catalogue-build";
    const std::string recognizers =
        catalogue_recognizers_.empty() ? std::string() : "--recognizers " + catalogue_recognizers_ + " ";
    const std::string make =
        std::string(KAVREL_SOURCE_DIR) + "/scripts/make-catalogue " + recognizers + build.string() + " 2>&1";
    ASSERT_EQ(std::system(make.c_str()), 0) << make;
    folder = build / "catalogue";
  }
  // Adds to the served catalogue the generated streaming Zipformer as the English recognizer the
  // service lists ("asr/zipformer-en"), for a test whose checks need its exact words (it hears a
  // game's hotword, which Whisper takes no notice of). The engine takes it before Whisper.
  void serve_generated_english_zipformer() {
    resources::testing::ZipFiles files;
    for (const auto& e : stdfs::directory_iterator(test::test_model_dir("zipformer2_words"))) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path(), std::ios::binary);
      files.emplace_back(e.path().filename().string(), std::string(std::istreambuf_iterator<char>(in), {}));
    }
    std::sort(files.begin(), files.end());
    const std::string zip = resources::testing::zip_bytes(files, 64u << 20);
    devcloud::catalogue::Entry entry;
    entry.id = "asr/zipformer-en";
    entry.category = "asr";
    entry.display_name = "English speech recognition (development stand-in)";
    entry.description = "A generated streaming recognizer: loud audio comes out as a fixed sequence of English words.";
    entry.version = "0.1.0-dev";
    entry.file = "zipformer-en-stand-in.zip";
    entry.size_bytes = zip.size();
    entry.sha256 = crypto::sha256_hex(zip);
    entry.bytes = std::make_shared<const std::string>(zip);
    served_.files->put(entry.file, zip);
    catalogue_.entries.push_back(entry);
    ids_.push_back(entry.id);
    catalogue_.version += 1;
    served_.manifest->publish(devcloud::catalogue::manifest_json(catalogue_, local_cloud_->base_url(), *served_.manifest));
  }
  // Lists base's files as the resource of the Whisper model `size`, held half-way for `stall`
  // (as a large download takes its time), and publishes the catalogue.
  void serve_base_as(const std::string& size, std::chrono::seconds stall = 0s) {
    const auto base =
        std::ranges::find(catalogue_.entries, std::string("asr/whisper-base"), &devcloud::catalogue::Entry::id);
    ASSERT_NE(base, catalogue_.entries.end());
    ASSERT_TRUE(devcloud::catalogue::source_of(*base));
    devcloud::catalogue::Entry entry = *base;
    entry.id = "asr/whisper-" + size;
    entry.display_name = "Speech recognition, every language (Whisper " + size + ")";
    entry.file = "whisper-" + size + ".zip";
    served_.files->put(entry.file, devcloud::catalogue::source_of(entry));
    if (stall > 0s) {
      devcloud::downloads::Step step;
      step.stall_after = entry.size_bytes / 2;
      step.stall_for = stall;
      served_.files->push(entry.file, step);
    }
    catalogue_.entries.push_back(entry);
    ids_.push_back(entry.id);
    publish();
  }
  void publish() {
    catalogue_.version += 1;
    served_.manifest->publish(devcloud::catalogue::manifest_json(catalogue_, local_cloud_->base_url(), *served_.manifest));
  }
  // The catalogue's recognizer: its download held back half-way for `held` from now on, so that
  // it is seen in the middle of it. Its size.
  std::uint64_t hold_the_recognizer_half_way(std::chrono::seconds held) {
    const std::uint64_t size = catalogue_size(kRecognizerFile);
    EXPECT_GT(size, 2U);
    devcloud::downloads::Step step;
    step.stall_after = size / 2;
    step.stall_for = held;
    served_.files->push(kRecognizerFile, step);
    return size;
  }
  // On the open models panel, the recognizer is fetched (unless the start-up sync queued it
  // already) and shows its progress: a percentage and a bar.
  void see_the_recognizer_downloading() {
    const std::string recognizer = json(std::string("[data-resource=\"") + kRecognizerId + "\"]").dump();
    ASSERT_TRUE(until("return !!document.querySelector(" + recognizer + ")"))
        << eval("return document.querySelector('.kv-settings-content')?.innerText").dump() << apps_->log_text();
    if (eval_as<bool>("return !!document.querySelector(" + recognizer + " + ' [data-action=download]')"))
      click(std::string("[data-resource=\"") + kRecognizerId + "\"] [data-action=download]");
    ASSERT_TRUE(until("const r = document.querySelector(" + recognizer + "); return !!r && r.dataset.state === "
                      "'downloading' && /[1-9][0-9]?%/.test(r.innerText) && !!r.querySelector('[role=progressbar]')"))
        << row(kRecognizerId).dump() << apps_->log_text();
  }
  // The size of the catalogue's file `file` (0 when it has none).
  std::uint64_t catalogue_size(const std::string& file) const {
    for (const auto& entry : catalogue_.entries)
      if (entry.file == file) return entry.size_bytes;
    return 0;
  }
  // The stand-in in this process, translating the live previews only 12 s late: a final shown with
  // its preview's translation makes no training sample (it is not the final's own translation),
  // so the final is translated itself however the recogniser's last partial falls on a loaded machine.
  void start_cloud_with_late_previews() {
    start_local_cloud();
    ASSERT_FALSE(HasFatalFailure());
    answer_previews_late();
  }
  void answer_previews_late() {
    devcloud::Handler translate;
    devcloud::translate_routes::add_routes([&](std::string, std::string path, devcloud::Handler handler) {
      if (path == devcloud::translate_routes::kTranslatePath) translate = std::move(handler);
    });
    local_cloud_->server().route("POST", devcloud::translate_routes::kTranslatePath,
                                 [translate](const devcloud::Request& r) {
                                   devcloud::Response answer = translate(r);
                                   const json body = json::parse(r.body, nullptr, false);
                                   if (body.is_object() && !body.value("is_final", true)) answer.delay = 12s;
                                   return answer;
                                 });
  }

  // The stand-in's requests to `path` by `method` (the stand-in in this process).
  std::vector<devcloud::Request> requests_to(const std::string& method, const std::string& path) {
    std::vector<devcloud::Request> out;
    for (auto& r : local_cloud_->server().requests())
      if (r.method == method && r.path.starts_with(path)) out.push_back(std::move(r));
    return out;
  }
  // Every file under the data folder's collection stores (training samples, clips, screen samples).
  std::vector<stdfs::path> collected_files() const {
    std::vector<stdfs::path> out;
    std::error_code ec;
    for (const auto& e : stdfs::recursive_directory_iterator(dir() / "data", ec)) {
      if (!e.is_regular_file()) continue;
      const std::string p = e.path().string();
      if (p.find("/training_samples/") != std::string::npos || p.find("/audio_buffer/") != std::string::npos ||
          p.find("/ocr_samples/") != std::string::npos)
        out.push_back(e.path());
    }
    return out;
  }

  // The models panel's row of `id`: its state word and its text.
  json row(const std::string& id) {
    return eval("const r = document.querySelector(" + json("[data-resource=\"" + id + "\"]").dump() +
                "); return r ? {state: r.dataset.state, text: r.innerText} : null");
  }
  // On the open models panel, every model of the catalogue ends installed: what is not queued
  // already is asked for through its row's own button.
  void install_every_model() { install_models(ids_); }
  // The same for the models `ids`, each within `within`.
  void install_models(const std::vector<std::string>& ids, std::chrono::seconds within = std::chrono::seconds(120)) {
    for (const auto& id : ids) {
      const std::string sel = json("[data-resource=\"" + id + "\"]").dump();
      ASSERT_TRUE(until("const r = document.querySelector(" + sel + "); if (!r) return false; "
                        "if (r.dataset.state === 'ready') return true; "
                        "const b = r.querySelector('[data-action=download], [data-action=retry]'); "
                        "if (b && !b.disabled) b.click(); return false",
                        within))
          << id << ": " << row(id).dump() << apps_->log_text();
    }
  }

  // The player's browser, as the desktop's URL handler (xdg-open): it asks the
  // page it is given, and a sign-in page's answer sends it to a kavrel:// link,
  // which it hands to the desktop's handler of that scheme, a second start of
  // the application. Every address it was given is kept in browser.log.
  void write_browser() {
    stdfs::create_directories(dir() / "bin");
    write_test_browser(dir() / "bin" / "xdg-open", dir() / "browser.log",
                       "    os.execv(os.readlink(\"/proc/%d/exe\" % os.getppid()), [\"kavrel-client\", location])");
  }

  // Starts the application against the stand-in and connects to its control socket.
  // `quick_statistics`: the session statistics' uploader retries every 2 s instead of its minutes.
  pid_t start_app(const std::string& name, bool quick_statistics = false) {
    const char* path = std::getenv("PATH");
    std::vector<std::string> env = {"PATH=" + (dir() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")};
    if (quick_statistics) env.push_back("KAVREL_TEST_SUMMARY_UPLOAD_WAIT_S=2");
    if (!played_computer_.empty()) env.push_back("KAVREL_TEST_COMPUTER=" + played_computer_);
    return launch_app(name, std::move(env));
  }

  // The onboarding card shows `step`.
  void expect_step(const std::string& step) {
    ASSERT_TRUE(until("return document.querySelector('.kv-ob-card')?.dataset.step === " + json(step).dump()))
        << "onboarding did not reach " << step << ": " << eval("return document.body.innerText").dump();
  }
  // Types an e-mail address and a password into the sign-in form's fields, as a user would.
  void type_sign_in(const std::string& email_sel, const std::string& password_sel, const std::string& email,
                    const std::string& password) {
    ASSERT_TRUE(until("return !!document.querySelector(" + json(email_sel).dump() + ")"));
    eval("const e = document.querySelector(" + json(email_sel).dump() + "); e.value = " + json(email).dump() +
         "; e.dispatchEvent(new Event('input', {bubbles: true})); document.querySelector(" + json(password_sel).dump() +
         ").value = " + json(password).dump() + "; return true");
  }

  // Onboarding from its first step to the main window, through the page's own buttons: the test
  // account, the terms, English heard and spoken, translated into Japanese, the headset and the
  // game's output. `prefix` names its screenshots; the chosen devices' ids come back.
  void walk_onboarding(const std::string& prefix, std::string& mic_id, std::string& desktop_id) {
    ASSERT_TRUE(until("return !!document.querySelector('.kv-onboarding')", 30s)) << apps_->log_text();
    expect_step("language");
    shot(prefix + "onboarding-language");
    click(".kv-ob-card[data-step=language] [data-action=next]");

    expect_step("signIn");
    if (!keyring_) {
      // This desktop's keychain cannot keep a sign-in (the session bus starts one that has no login
      // collection): the step says so before the attempt, and "keep me signed in" is off and cannot be chosen.
      EXPECT_TRUE(until("const k = document.getElementById('kv-ob-remember'); return !!k && !k.checked && k.disabled && "
                        "!!document.querySelector('[data-keychain=unusable]')"))
          << eval("const k = document.getElementById('kv-ob-remember'); return [k?.checked, k?.disabled, "
                  "document.querySelector('.kv-ob-card')?.innerText]").dump();
      EXPECT_THAT(eval_as<std::string>("return document.querySelector('[data-keychain=unusable]')?.innerText ?? ''"),
                  ::testing::HasSubstr("the keychain has no default collection"));
    }
    type_sign_in("input[name=email]", "input[name=password]", devcloud::account_routes::kDemoEmail,
                 devcloud::account_routes::kDemoPassword);
    shot(prefix + "onboarding-sign-in");
    click(".kv-ob-card[data-step=signIn] [data-action=next]");

    expect_step("legal");
    ASSERT_TRUE(until("return !!document.getElementById('kv-ob-agree')")) << eval("return document.body.innerText").dump();
    click("#kv-ob-agree");
    shot(prefix + "onboarding-legal");
    click(".kv-ob-card[data-step=legal] [data-action=next]");

    expect_step("dataConsent");
    if (share_samples_) {
      click(".kv-ob-card[data-step=dataConsent] input[name=kv-ob-data][value=yes]");
      shot(prefix + "onboarding-data");
    }
    click(".kv-ob-card[data-step=dataConsent] [data-action=next]");

    // Other players speak English and are translated into Japanese; the player speaks English.
    expect_step("languages");
    choose("#kv-ob-native", native_language_);
    choose("#kv-ob-mic", "en");
    choose("#kv-ob-partner", "en");
    shot(prefix + "onboarding-languages");
    click(".kv-ob-card[data-step=languages] [data-action=next]");

    // The game plays on the "game" output; the player speaks into the headset.
    expect_step("audio");
    ASSERT_TRUE(until("return document.querySelectorAll('#kv-ob-mic-device option').length > 1 && "
                      "document.querySelectorAll('#kv-ob-desktop-device option').length > 1"))
        << eval("return document.body.innerText").dump();
    mic_id = option_labelled("#kv-ob-mic-device", kHeadsetMic);
    ASSERT_FALSE(mic_id.empty()) << eval("return document.getElementById('kv-ob-mic-device').innerHTML").dump();
    ASSERT_FALSE(option_labelled("#kv-ob-desktop-device", std::string(kGameSinkName)).empty())
        << eval("return document.getElementById('kv-ob-desktop-device').innerHTML").dump();
    choose("#kv-ob-mic-device", mic_id);
    // The desktop audio is what the default output ("game") plays: the choice of another output is
    // shown disabled, with the reason, and the system default stays.
    EXPECT_TRUE(until("const s = document.getElementById('kv-ob-desktop-device'); return !!s && s.disabled && s.value === '' && "
                      "document.querySelector('.kv-ob-card').innerText.includes('another output cannot be chosen')"))
        << eval("return document.querySelector('.kv-ob-card').innerText").dump();
    desktop_id.clear();
    shot(prefix + "onboarding-audio");
    click(".kv-ob-card[data-step=audio] [data-action=next]");

    ASSERT_TRUE(until("return !!document.querySelector('.main-app .start-btn') && !document.querySelector('.kv-onboarding')"))
        << eval("return document.body.innerText").dump();
    shot(prefix + "main-window");
  }

  // Starts the OBS bridge and opens a browser source on it in headless Chromium (obs_view_),
  // greeted by the bridge.
  void open_obs_view() {
    const json streaming = invoke_ok("streaming_start", json::object());
    ASSERT_TRUE(streaming.is_object() && streaming.value("running", false) && streaming.contains("url") &&
                streaming["url"].is_string())
        << "the OBS bridge did not start: " << streaming.dump() << "\n" << apps_->log_text();
    const stdfs::path shots = stdfs::path(KAVREL_BINARY_DIR) / "ui-screenshots";
    stdfs::create_directories(shots);
    ::setenv("KAVREL_UI_DRIVER_DIR", KAVREL_UI_DRIVER_DIR, 1);
    obs_view_ = std::make_unique<LineChild>(std::vector<std::string>{
        KAVREL_NODE, std::string(KAVREL_SOURCE_DIR) + "/tests/client/app/obs_view.mjs", streaming["url"], shots.string()});
    ASSERT_TRUE(obs_view_->started());
    // (a browser starting on a busy machine may take long: the bound is for a hang)
    const json obs_ready = obs_view_->next("ready", 180s);
    ASSERT_FALSE(obs_ready.is_null()) << "the OBS view did not open";
    EXPECT_EQ(obs_ready["status"], 200);
    EXPECT_EQ(obs_ready["hello"], true);
  }
  // Where the overlay's or the OBS view's `lines` differ from the translations of the history's
  // `entries`, in their order (with the recognised text under each where the overlay's settings
  // show it); empty where they agree.
  static std::string lines_differ(const json& entries, const json& lines) {
    if (!lines.is_array() || lines.size() != entries.size())
      return std::to_string(entries.size()) + " entries, lines " + lines.dump();
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (lines[i]["primary"] != entries[i]["translated"])
        out += "line " + std::to_string(i) + " shows " + lines[i]["primary"].dump() + ", the history " +
               entries[i]["translated"].dump() + "\n";
      const std::string secondary = lines[i].value("secondary", "");
      if (!secondary.empty() && secondary != entries[i]["original"])
        out += "line " + std::to_string(i) + " was heard as " + json(secondary).dump() + ", the history " +
               entries[i]["original"].dump() + "\n";
    }
    return out;
  }
  // The lines `read` gives (the overlay's or the OBS view's) show the history's translations. An
  // improved translation replaces a first one in the history and in each view one after the other,
  // so the two are read again until they agree, for up to 30 s, before they are compared.
  template <class Read>
  void expect_lines_of_history(Read read, const char* where) {
    SCOPED_TRACE(where);
    json entries = history();
    json lines = read();
    for (auto end = std::chrono::steady_clock::now() + 30s;
         !lines_differ(entries, lines).empty() && std::chrono::steady_clock::now() < end;) {
      std::this_thread::sleep_for(200ms);
      entries = history();
      lines = read();
    }
    EXPECT_EQ(lines_differ(entries, lines), "") << "lines " << lines.dump() << "\nhistory " << entries.dump();
  }

  // The engine's recognition results and line closings as the page receives them, kept in
  // window.__heard from now on (for the page's life): each with its lane's stream, its kind
  // ("partial", "final" or "closed"), its utterance, where a final's speech began and ended by the
  // engine's reckoning (`start`, `end`, ms since the epoch) and when the page had it (`at`).
  void keep_what_is_heard() {
    eval(R"(if (!window.__heard) {
        window.__heard = [];
        window.__KAVREL_IPC__.listen('asr-result', e => {
          const p = e.payload ?? {}; const r = p.Final ?? p.Partial; if (!r) return;
          window.__heard.push({kind: p.Final ? 'final' : 'partial', stream: r.stream_id, id: r.utterance_id,
                               start: r.start_ms ?? null, end: r.end_ms ?? null, at: Date.now()}); });
        window.__KAVREL_IPC__.listen('finalize-current-messages', e =>
          window.__heard.push({kind: 'closed', stream: e.payload?.stream_id, at: Date.now()}));
      }
      return true)");
  }
  // How much shorter than the played voice the speech of its finals may be, by the engine's
  // reckoning, and still be taken for all of it: the reckoning starts where the lane's detector
  // found the speech, a little after its first sound. A line cut off at a pause lacks at least the
  // pause and the words after it.
  static constexpr std::int64_t kHeardSlackMs = 1000;
  // What `lane` ("desktop" or "microphone") has told the page of the speech played from `from_ms`
  // on (ms since the epoch), `voiced_ms` long from its first voice to its last, which had been
  // played by `voice_end_ms`: {heard, open, finals, covered_ms, seen}. `heard` once every utterance
  // it opened since is closed, by its final or a closing of its line, and those closings reach the
  // speech's end: the finals of utterances begun since the play began cover, from the first one's
  // start to the last one's end, the voice's length less kHeardSlackMs (their times are the
  // engine's audio; a busy machine delays them all alike), or a line was closed after it.
  static std::string heard_script(const std::string& lane, std::int64_t from_ms, std::int64_t voiced_ms,
                                  std::int64_t voice_end_ms) {
    return "(() => { const from = " + std::to_string(from_ms) + ", voiced = " + std::to_string(voiced_ms) +
           ", voiceEnd = " + std::to_string(voice_end_ms) + ", slack = " + std::to_string(kHeardSlackMs) +
           ", mic = " + (lane == "microphone" ? "true" : "false") + R"(;
        const seen = (window.__heard ?? []).filter(r => r.at >= from && (r.stream === 0) === mic);
        const open = new Set(); let first = null, last = null, closedAfter = false;
        for (const r of seen) {
          if (r.kind === 'partial') { open.add(r.stream + '/' + r.id); continue; }
          if (r.kind === 'closed') {
            for (const u of [...open]) if (u.startsWith(r.stream + '/')) open.delete(u);
            closedAfter = closedAfter || r.at >= voiceEnd;
            continue;
          }
          open.delete(r.stream + '/' + r.id);
          if (r.start === null || r.end === null || r.start < from) continue;
          first = Math.min(first ?? r.start, r.start);
          last = Math.max(last ?? r.end, r.end);
        }
        const covered = first === null ? null : last - first;
        return {heard: open.size === 0 && ((covered !== null && covered + slack >= voiced) || closedAfter),
                open: [...open], finals: seen.filter(r => r.kind === 'final').map(r => r.id), covered_ms: covered,
                voiced_ms: voiced, seen: seen.slice(-12)}; })())";
  }
  // Plays `wav` into `sink` for the lane that hears it (the headset's is the microphone's, any
  // other the desktop's) and returns once paplay has played it; from then on heard_to_its_end()
  // tells whether the lane has heard it to its end, as the engine tells the page (heard_script):
  // the file's voice is what lies between its first and its last sample above a hundredth of its
  // loudest. Empty when the file could not be read or played, with a test failure saying why.
  // `while_playing`, where given, runs on this thread once paplay has been started, while it plays.
  std::string play_for_hearing(std::string_view sink, const stdfs::path& wav,
                               const std::function<void()>& while_playing = {}) {
    last_heard_.clear();
    keep_what_is_heard();
    const std::string lane = sink == kHeadsetSink ? "microphone" : "desktop";
    auto read = test::read_wav(wav);
    EXPECT_TRUE(read && read->sample_rate > 0) << "cannot read " << wav << (read ? "" : ": " + read.error());
    if (!read || read->sample_rate <= 0) return {};
    const std::vector<float>& samples = read->samples;
    float peak = 0;
    for (float v : samples) peak = std::max(peak, std::abs(v));
    std::size_t first = 0, voiced = samples.size();
    while (voiced > 0 && std::abs(samples[voiced - 1]) < peak / 100) --voiced;
    while (first < voiced && std::abs(samples[first]) < peak / 100) ++first;
    const auto ms = [&](std::size_t n) { return static_cast<std::int64_t>(n * 1000 / read->sample_rate); };
    const auto now_ms = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
    const std::int64_t from = now_ms();
    std::expected<void, std::string> played;
    if (while_playing) {
      std::thread paplay([&] { played = pulse_->play(sink, wav); });
      while_playing();
      paplay.join();
    } else {
      played = pulse_->play(sink, wav);
    }
    EXPECT_TRUE(played) << "paplay of " << wav << " into " << sink << " failed: " << (played ? "" : played.error());
    if (!played) return {};
    last_voice_end_ms_ = now_ms() - ms(samples.size() - voiced);
    last_heard_ = heard_script(lane, from, ms(voiced - first), last_voice_end_ms_);
    last_heard_what_ = "the " + lane + " lane to hear " + wav.filename().string() + " to its end";
    return last_heard_;
  }
  // Whether the lane of the last play_for_hearing has heard it to its end.
  bool heard_to_its_end() { return !last_heard_.empty() && eval("return " + last_heard_ + ".heard") == json(true); }
  // A script's expression: whether it has, and the history shows a line of each utterance it
  // closed with a final (the line of a final can come after the final).
  std::string heard_and_shown_expr() const {
    return "((h) => { const ids = [...document.querySelectorAll('.history-entry')].map(e => e.dataset.id ?? ''); "
           "return h.heard && h.finals.every(f => ids.some(i => i === f || i.startsWith(f + '-seg-'))); })(" +
           (last_heard_.empty() ? std::string("{heard: false, finals: []}") : last_heard_) + ")";
  }
  bool heard_and_shown() { return eval("return " + heard_and_shown_expr()) == json(true); }
  // Waits up to `bound` until the lane of the last play_for_hearing has heard it to its end; a
  // timeout says what the lane told the page meanwhile.
  page::Waited until_heard(std::chrono::milliseconds bound = 120s) {
    if (last_heard_.empty()) return {false, "nothing was played to be heard"};
    page::Waited waited = until("return " + last_heard_ + ".heard", bound);
    if (!waited)
      waited.waited_for = last_heard_what_ + "; it told the page " + page::shortened(last_heard().dump(), 3000) +
                          "\n" + waited.waited_for;
    return waited;
  }
  // Plays `wav` into `sink` and waits up to `bound` until the lane that hears it has heard it to its end.
  page::Waited play_and_hear(std::string_view sink, const stdfs::path& wav, std::chrono::milliseconds bound = 120s) {
    if (play_for_hearing(sink, wav).empty()) return {false, "could not play " + wav.string()};
    return until_heard(bound);
  }
  // Plays `wav` into `sink` until the lane that hears it has heard it to its end and then `script`
  // holds in the main window (each within `bound`), up to `attempts` times: a sentence the lane
  // did not hear (a model still arriving is taken up at the pipeline's next try; a busy machine)
  // goes again. A failure says what the last attempt waited for.
  page::Waited hear_until(std::string_view sink, const stdfs::path& wav, const std::string& script, int attempts,
                          std::chrono::milliseconds bound = 20s) {
    page::Waited last{false, "no attempt"};
    for (int attempt = 0; attempt < attempts; ++attempt) {
      if (play_for_hearing(sink, wav).empty()) return {false, "could not play " + wav.string()};
      last = until_heard(bound);
      if (last) last = until("return " + heard_and_shown_expr() + " && (() => { " + script + " })()", bound);
      if (last) return last;
    }
    last.waited_for = std::to_string(attempts) + " plays of " + wav.filename().string() + ", the last one " +
                      last.waited_for;
    return last;
  }

  // What the lane of the last play_for_hearing told the page since that play began (heard_script's
  // answer: `finals`, the ids of the utterances it closed with a final, are those the history's
  // lines of them carry); null before any.
  json last_heard() { return last_heard_.empty() ? json() : eval("return " + last_heard_); }
  std::string last_heard_;
  std::string last_heard_what_;
  // When the voice of the last play_for_hearing had been played to its end (ms since the epoch).
  std::int64_t last_voice_end_ms_ = 0;

  // Plays the game's sentence and waits until the game's lane has heard it to its end and the
  // history shows it translated, then the same with the player's own sentence into the microphone.
  // `entries`: the history then, as the page shows it.
  void hear_the_game_then_the_player(json& entries, std::chrono::milliseconds bound = 60s) {
    for (const auto& [sink, wav, kind] : {std::tuple{std::string(kGameSink), game_wav_, "from-desktop"},
                                          std::tuple{std::string(kHeadsetSink), mic_wav_, "from-microphone"}}) {
      ASSERT_TRUE(play_and_hear(sink, wav, bound)) << kind << ": " << history().dump() << "\n" << apps_->log_text();
      ASSERT_TRUE(until("return " + heard_and_shown_expr() + " && [...document.querySelectorAll('.history-entry." + kind +
                            "')].some(e => e.dataset.status !== 'streaming' && e.dataset.status !== 'pending' && "
                            "!!e.querySelector('.translated:not(.placeholder)'))",
                        bound))
          << kind << ": " << history().dump() << "\n" << apps_->log_text();
    }
    entries = history();
  }

  // The history's `entries` are the game's sentence, then the player's own, each finished: the
  // game's translated by the stand-in (its answer, or the improved one replacing it) into the
  // player's Japanese; the player's own English, going to English players, shown once as it was
  // heard, asked of no translator. What each was heard as comes back.
  static std::vector<std::string> expect_game_then_player(const json& entries) {
    std::vector<std::string> heard;
    EXPECT_EQ(entries.size(), 2U) << entries.dump();
    for (std::size_t i = 0; i < entries.size() && i < 2; ++i) {
      const json& entry = entries[i];
      SCOPED_TRACE(entry.dump());
      EXPECT_EQ(entry["kind"], i == 0 ? "from-desktop" : "from-microphone");
      EXPECT_EQ(entry["status"], "complete");
      const std::string original = entry["original"].is_string() ? entry["original"].get<std::string>() : "";
      const std::string translated = entry["translated"].is_string() ? entry["translated"].get<std::string>() : "";
      if (i == 0) {
        EXPECT_FALSE(original.empty());
        EXPECT_THAT(translated, ::testing::StartsWith(devcloud::translate_routes::stand_in_translation(original, "ja")));
        heard.push_back(original);
      } else {
        // No line of the recognised text under it: the line is its own translation.
        EXPECT_TRUE(original.empty());
        const std::string shown = entry["shown"].is_string() ? entry["shown"].get<std::string>() : "";
        EXPECT_FALSE(shown.empty());
        EXPECT_EQ(translated, shown);
        EXPECT_THAT(translated, ::testing::Not(::testing::StartsWith("[en] ")));
        heard.push_back(shown);
      }
    }
    return heard;
  }

  // Onboarding done by its commands (its pages are walked in the first session's test): signed in
  // to the test account when `signed_in`, the player's own language `native`, the language spoken
  // `mic`, their language `desktop`; then the main window, once the launch's preload is over.
  void onboard_by_commands(const std::string& native, const std::string& mic, const std::string& desktop,
                           bool signed_in) {
    ASSERT_TRUE(until("return !!document.querySelector('.kv-onboarding')", 30s)) << apps_->log_text();
    const std::string login = signed_in ? "await ipc.invoke('cloud_login', {email: " +
                                              json(devcloud::account_routes::kDemoEmail).dump() + ", password: " +
                                              json(devcloud::account_routes::kDemoPassword).dump() + ", remember: false});"
                                        : "";
    const json done = eval("const ipc = window.__KAVREL_IPC__; " + login + " const langs = {native: " +
                           json(native).dump() + ", micLang: " + json(mic).dump() + ", desktopLang: " +
                           json(desktop).dump() + R"(};
      await ipc.invoke('set_languages', langs);
      const stored = JSON.parse(localStorage.getItem('kavrel-config') || 'null') || {state: {}, version: 29};
      stored.state.languages = {...(stored.state.languages || {}), native: langs.native, micLanguage: langs.micLang,
                                desktopLanguage: langs.desktopLang};
      localStorage.setItem('kavrel-config', JSON.stringify(stored));
      await ipc.invoke('mark_onboarding_completed', {});
      return true)");
    ASSERT_EQ(done, true);
    reload();
    ASSERT_TRUE(until("return !!document.querySelector('.main-app .start-btn')", 30s))
        << eval("return document.body.innerText").dump();
    for (auto end = std::chrono::steady_clock::now() + 90s;
         std::chrono::steady_clock::now() < end &&
         apps_->log_text().find("Background model initialization complete in ") == std::string::npos;
         std::this_thread::sleep_for(200ms)) {
    }
  }

  // The main window's page loaded again (once the answer to this call went out), and ready to call
  // the application.
  void reload() {
    ASSERT_EQ(eval("window.__reloading = true; setTimeout(() => location.reload(), 50); return true"), json(true));
    ASSERT_TRUE(until("return !window.__reloading && !!window.__KAVREL_IPC__", 30s)) << apps_->log_text();
  }

  // `text` spoken by espeak-ng's voice of `language`, 16 kHz mono, with a third of a second of
  // quiet before and after, as "<name>.wav".
  stdfs::path espeak_wav(const std::string& language, const std::string& text, const std::string& name) {
    const stdfs::path folder = dir() / "speech";
    stdfs::create_directories(folder);
    const stdfs::path raw = folder / (name + "-raw.wav"), wav = folder / (name + ".wav");
    const std::string speak = "espeak-ng -v " + language + " -s 150 -w " + json(raw.string()).dump() + " " +
                              json(text).dump() + " && sox " + json(raw.string()).dump() + " -r 16000 -c 1 -b 16 " +
                              json(wav.string()).dump() + " pad 0.33 0.33";
    EXPECT_EQ(std::system(speak.c_str()), 0) << speak;
    return wav;
  }

  // The history as the page shows it: kind, status, translated and original text of each entry.
  json history() {
    return eval(R"(return [...document.querySelectorAll('.history-entry')].map(e => ({
        kind: [...e.classList].find(c => c.startsWith('from-')),
        status: e.dataset.status,
        translated: e.querySelector('.translated:not(.placeholder)')?.textContent ?? null,
        shown: e.querySelector('.translated')?.textContent ?? null,
        original: e.querySelector('.original')?.textContent ?? null})))");
  }

  stdfs::path game_wav_;
  stdfs::path mic_wav_;
  // "Your language" on the onboarding's languages step.
  std::string native_language_ = "ja";
  // The tray's first label once `wanted` takes it, or the last one read after 30 s.
  template <class Wanted>
  std::string tray_header_when(Wanted wanted) {
    std::string header;
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
      const json layout = tray_host_->ask("layout", "layout", 5s);
      if (!layout.is_null()) header = first_label(layout["layout"]);
      if (wanted(header)) break;
    }
    return header;
  }
  // The id of the tray's menu entry labelled `label`, searched through the submenus.
  static std::optional<int> item_id(const json& node, const std::string& label) {
    for (const auto& child : node.value("children", json::array())) {
      if (child["props"].value("label", "") == label) return child["id"].get<int>();
      if (auto inner = item_id(child, label)) return inner;
    }
    return std::nullopt;
  }
  // The desktop with the tray's menu drawn open, as "<shot_prefix_><name>.png" in the build tree.
  void desktop_shot(const std::string& name) {
    ASSERT_FALSE(tray_host_->ask("show", "shown", 10s).is_null()) << "the tray host did not draw the menu";
    const stdfs::path file = stdfs::path(KAVREL_BINARY_DIR) / (shot_prefix_ + name + ".png");
    const std::string command = "import -window root '" + file.string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    EXPECT_FALSE(tray_host_->ask("hide", "hidden", 5s).is_null());
  }
  std::unique_ptr<LineChild> tray_host_;
  std::unique_ptr<LineChild> obs_view_;
  // What the stand-in in this process serves, when the test starts one (serve_make_run_catalogue).
  devcloud::catalogue::Served served_;
  devcloud::catalogue::Catalogue catalogue_;
  std::vector<std::string> ids_;
  // Whether the desktop has a keyring with an unlocked login collection (which keeps the sign-in
  // and the collection keys).
  bool use_keyring_ = false;
  // Whether the player shares samples in onboarding's data step.
  bool share_samples_ = false;
  // Whether the recognition and voice models are put in the data folder before the start.
  bool preinstalled_models_ = true;
  // The Whisper sizes the served catalogue lists (make-catalogue's --recognizers, "tiny,base");
  // empty: the script's own, the tests' tiny.
  std::string catalogue_recognizers_;
  // The computer the engine reads in place of this one where it chooses a Whisper model (a test
  // build's KAVREL_TEST_COMPUTER: "cores=8 memory_mb=16384 small=0.39", the fixed decodes its
  // processor measured); empty: this one.
  std::string played_computer_;
};

}  // namespace kavrel::testing
