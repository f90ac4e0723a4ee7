// Automatic screen translation of a game's text chat in the real application,
// on its own virtual display, against the cloud stand-in process: a chat box
// drawn with ImageMagick in an X window of its own, the player's area on it,
// the run started, each new chat line arriving translated in the overlay once,
// pause, resume and stop, and the screenshot shortcut reading the area once;
// with session statistics allowed, a run's summary is queued without a word
// of the chat and reaches the stand-in's OCR-session endpoint; the overlay never
// stands over the chat region it reads, and the main page's Overlay card says
// whether it shows.
//
// The OCR models are in the player's data folder where the resource manager
// installs them; nothing reaches the engine by a test-only way. Every step
// leaves a screenshot "screen-ocr-<step>.png" in the build tree.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/ocr_sample_routes.h"
#include "devcloud/ocr_session_intake.h"
#include "devcloud/upload_routes.h"
#include "devcloud/translate_routes.h"
#include "tests/client/app/app_session.h"
#include "tests/client/app/chat_area.h"
#include "tests/client/app/chat_window.h"
#include "tests/client/app/desktop_windows.h"
#include "tests/support/ocr_models/ocr_models.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::testing {
namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The chat as it stands when the player starts, and the line that comes next.
const std::vector<std::string> kFirstRows = {"[12:01] Mira: meet me at the north gate",
                                             "[12:02] Toma: ready when you are"};
constexpr const char* kNextRow = "[12:03] Mira: bring the old map";
constexpr const char* kLastRow = "[12:04] Toma: on my way now";
// Where the chat box stands on the 1280 x 1024 display: near the bottom right corner.
constexpr int kChatX = 460;
constexpr int kChatY = 704;

// The overlay's lines as its page draws them.
constexpr const char* kOverlayLines = R"(return [...document.querySelectorAll('.ov-line')].map(l => ({
    primary: l.querySelector('.ov-primary')?.textContent ?? null,
    secondary: l.querySelector('.ov-secondary')?.textContent ?? null})))";

class ScreenOcrApp : public AppSession {
 protected:
  void SetUp() override {
    make_folder("kavrel-screen-ocr-");
    ASSERT_FALSE(HasFatalFailure());
    start_sound_server();
    ASSERT_FALSE(HasFatalFailure());
    if (cloud_in_process_)
      start_local_cloud();
    else
      spawn_cloud();
    ASSERT_FALSE(HasFatalFailure());
    // The OCR models where the resource manager installs them: the role folder of the text reader.
    const stdfs::path models = dir() / "data" / "kavrel" / "content" / "screen" / "text";
    stdfs::create_directories(models);
    stdfs::copy(kavrel::test::ocr_model_dir(), models, stdfs::copy_options::recursive);
    stdfs::create_directories(dir() / "chat");
    auto chat = full_screen_game_ ? ChatWindow::open_game(dir() / "chat", chat_x_, chat_y_, chat_rows_, 1280, 1024)
                                  : ChatWindow::open(dir() / "chat", chat_x_, chat_y_, chat_rows_);
    ASSERT_TRUE(chat) << chat.error();
    chat_.emplace(std::move(*chat));
    if (full_screen_game_) {
      auto front = chat_->bring_to_front();
      ASSERT_TRUE(front) << front.error();
    }
  }
  void TearDown() override {
    AppSession::TearDown();
    chat_.reset();
  }

  // Starts the application against the stand-in, past onboarding, and signs the test account in.
  pid_t start_signed_in(const std::string& name, std::vector<std::string> env = {}) {
    const pid_t pid = launch_app(name, std::move(env));
    wait_for_page(name);
    // The first synthetic key after the application opened the display tells it its keymap
    // changed, and the shortcuts are grabbed again: a key nothing holds goes first.
    EXPECT_EQ(std::system("xdotool key Shift_L"), 0);
    past_onboarding(/*signed_in=*/true);
    EXPECT_TRUE(wait_for_log("WebSocket auto-connected after sign-in", 60s)) << apps_->log_text();
    return pid;
  }

  // The overlay window's picture, and the whole display's (the chat box and the overlay on it).
  void shots(const std::string& step) {
    const stdfs::path out = stdfs::path(KAVREL_BINARY_DIR);
    if (auto png = control_->screenshot("overlay"))
      std::ofstream(out / ("screen-ocr-" + step + "-overlay.png"), std::ios::binary) << *png;
    const std::string screen = (out / ("screen-ocr-" + step + "-screen.png")).string();
    EXPECT_EQ(std::system(("import -window root '" + screen + "'").c_str()), 0);
  }

  // The chat area on the display, as the run reads it.
  json chat_area() const {
    return json{{"x", chat_x_}, {"y", chat_y_}, {"width", ChatWindow::kWidth}, {"height", ChatWindow::kHeight}};
  }
  json chat_config() const {
    return json{{"monitorIndex", 0}, {"region", chat_area()}, {"intervalMs", 500}, {"targetLanguage", "ja"},
                {"translate", true}, {"mode", "chat"},         {"output", "app"}};
  }

  // Waits for `count` translated batches; they then.
  json translated(std::size_t count, std::chrono::milliseconds bound = 120s) {
    EXPECT_TRUE(until("const t = (() => {" + std::string(kTranslated) + "})(); return t.length >= " +
                          std::to_string(count),
                      bound))
        << eval(std::string(kTranslated)).dump() << "\n"
        << eval("return window.__ocrUpdates.slice(-3)").dump() << "\n"
        << apps_->log_text();
    return eval(kTranslated);
  }

  // The player drags over the chat box in the open area selector and confirms it (chat_area.h).
  // With `shot`, the display with the dragged rectangle is kept as "screen-ocr-<shot>.png".
  json drag_over_chat_and_confirm(const std::string& shot = "") {
    return drag_over_area_and_confirm(*control_, *apps_, chat_area(),
                                      shot.empty() ? stdfs::path() : stdfs::path(KAVREL_BINARY_DIR) / ("screen-ocr-" + shot + ".png"));
  }

  // The stand-in as a process of its own, or (when a test reads what reached it) in this process.
  bool cloud_in_process_ = false;
  // The chat box alone in a window, or inside a full-screen game's window in front.
  bool full_screen_game_ = false;
  std::vector<std::string> chat_rows_ = kFirstRows;
  // Where the chat box stands on the display.
  int chat_x_ = kChatX;
  int chat_y_ = kChatY;
  std::optional<ChatWindow> chat_;
};

TEST_F(ScreenOcrApp, EachNewChatLineArrivesTranslatedInTheOverlayOnce) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  // The player's set-up from before: into Japanese.
  save_chat_setup(dir() / "data" / "kavrel", chat_config());
  pid_t app = start_signed_in("screen-ocr");
  ASSERT_FALSE(HasFatalFailure());
  // The overlay keeps its lines for two minutes (the longest its settings offer), so a slow machine
  // sees every line of the run still there when it looks.
  eval("document.querySelector('.nav-item[data-page=settings]').click(); return true");
  ASSERT_TRUE(until("return !!document.querySelector('.kv-nav-item[data-panel=overlay]')"));
  eval("document.querySelector('.kv-nav-item[data-panel=overlay]').click(); return true");
  ASSERT_TRUE(until("return !!document.querySelector('#kv-overlay-duration input, input#kv-overlay-duration')"));
  eval(R"(
      const d = document.querySelector('#kv-overlay-duration input, input#kv-overlay-duration');
      d.value = '120';
      d.dispatchEvent(new Event('input', {bubbles: true}));
      d.dispatchEvent(new Event('change', {bubbles: true}));
      document.querySelector('.nav-item[data-page=translate]').click();
      return true)");
  EXPECT_TRUE(until("const c = await window.__KAVREL_IPC__.invoke('overlay_config_get', {}); "
                    "return JSON.stringify(c).includes('\"messageDurationSecs\":120')"))
      << invoke("overlay_config_get", json::object()).dump();
  // The main window stands aside, off the chat box (the application never reads its own windows).
  const json moved = invoke("plugin:window|set_position", json{{"label", "main"}, {"x", -300}, {"y", 0}});
  ASSERT_TRUE(moved.contains("ok")) << moved.dump();
  ASSERT_TRUE(eval_as<bool>(kRecordScreenTranslation));

  // Every query of screen translation has its answer in this build (with no selector open and no
  // run, some refuse, for that reason).
  for (const char* command : {"auto_ocr_monitors", "auto_ocr_screen_previews", "auto_ocr_snapshot",
                              "auto_ocr_foreground_game", "auto_ocr_chat_config", "ocr_preload", "auto_ocr_area_text",
                              "auto_ocr_region_background", "auto_ocr_show_region", "auto_ocr_cancel_region"}) {
    const json answer = invoke(command, json::object());
    EXPECT_THAT(answer.dump(), Not(HasSubstr("not available"))) << command;
    EXPECT_THAT(answer.dump(), Not(HasSubstr("not found"))) << command;
  }

  // 1. The player selects the chat box in the region selector.
  const json opened = invoke("auto_ocr_select_region", json{{"monitorIndex", 0}, {"keepRunningArea", false}});
  ASSERT_TRUE(opened.contains("ok") && opened["ok"].is_string()) << opened.dump() << apps_->log_text();
  const json chosen = drag_over_chat_and_confirm("0-selector");
  ASSERT_FALSE(HasFatalFailure());
  SCOPED_TRACE(chosen.dump());
  ASSERT_EQ(chosen.value("purpose", ""), "region");
  ASSERT_EQ(chosen.value("monitorIndex", -1), 0);
  const json region = chosen["region"];
  // The dragged rectangle, to a pixel.
  for (const auto& [key, want] : std::vector<std::pair<const char*, int>>{
           {"x", chat_x_}, {"y", chat_y_}, {"width", ChatWindow::kWidth}, {"height", ChatWindow::kHeight}})
    EXPECT_NEAR(region.value(key, -100), want, 2) << key;
  shots("0-selected");

  // 2. "Translate this area" starts the run on that area, with the saved set-up.
  const json run = run_reading(*control_, *apps_, region);
  ASSERT_FALSE(run.is_null());
  EXPECT_EQ(run["config"]["targetLanguage"], "ja") << run.dump();

  // 3. The two lines on the screen arrive, each translated by the stand-in.
  json seen = translated(2);
  ASSERT_EQ(seen.size(), 2U) << seen.dump();
  const std::vector<std::string> said = {"meet me at the north gate", "ready when you are", "bring the old map",
                                         "on my way now"};
  const auto expect_said = [&](const json& got) {
    ASSERT_LE(got.size(), said.size()) << got.dump();
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(got[i].dump());
      EXPECT_THAT(got[i]["ocr"].get<std::string>(), HasSubstr(said[i]));
      EXPECT_EQ(got[i]["target"], "ja");
      EXPECT_EQ(got[i]["translated"], devcloud::translate_routes::stand_in_translation(got[i]["ocr"], "ja"));
    }
  };
  expect_said(seen);
  // The overlay shows them, each once, newest last.
  ASSERT_TRUE(until("return await window.__KAVREL_IPC__.invoke('get_overlay_visible', {}) === true", 30s))
      << apps_->log_text();
  const auto overlay_shows = [&](const json& expected) {
    json wanted = json::array();
    for (const auto& t : expected) wanted.push_back(t["translated"]);
    const std::string script = "const p = [...document.querySelectorAll('.ov-line .ov-primary')].map(e => e.textContent); "
                               "return JSON.stringify(p) === " + json(wanted.dump()).dump();
    EXPECT_TRUE(until(script, 30s, "overlay")) << eval(kOverlayLines, "overlay").dump() << "\nwanted " << wanted.dump();
  };
  overlay_shows(seen);
  shots("1-two-lines");

  // 4. A new line in the chat: only it arrives.
  ASSERT_TRUE(chat_->show({kFirstRows[0], kFirstRows[1], kNextRow}));
  seen = translated(3);
  ASSERT_EQ(seen.size(), 3U) << seen.dump();
  expect_said(seen);
  overlay_shows(seen);
  shots("2-new-line");

  // 5. Pause: a new selection while the run reads ends the run and keeps it for after ("selecting").
  const std::size_t updates_before = eval_as<std::size_t>("return window.__ocrUpdates.length");
  const json reselect = invoke("auto_ocr_select_region", json{{"monitorIndex", 0}, {"keepRunningArea", false}});
  ASSERT_TRUE(reselect.contains("ok")) << reselect.dump() << apps_->log_text();
  EXPECT_TRUE(until("return window.__ocrUpdates.slice(" + std::to_string(updates_before) +
                    ").some(u => u.phase === 'selecting' && !u.running)"))
      << eval("return window.__ocrUpdates.slice(-3)").dump();
  const json paused = invoke("auto_ocr_snapshot", json::object());
  EXPECT_EQ(paused["ok"].value("running", true), false) << paused.dump();
  EXPECT_EQ(paused["ok"].value("phase", ""), "selecting") << paused.dump();
  // A line written while the run is paused is not lost: it is read once the run resumes.
  ASSERT_TRUE(chat_->show({kFirstRows[0], kFirstRows[1], kNextRow, kLastRow}));

  // 6. Resume: the same area confirmed again; the run goes on with its settings.
  const json again = drag_over_chat_and_confirm();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(again.value("purpose", ""), "region") << again.dump();
  EXPECT_TRUE(until("const s = await window.__KAVREL_IPC__.invoke('auto_ocr_snapshot', {}); "
                    "return s.running === true && s.phase !== 'selecting'",
                    60s))
      << invoke("auto_ocr_snapshot", json::object()).dump() << apps_->log_text();
  const json resumed = invoke("auto_ocr_snapshot", json::object())["ok"];
  EXPECT_EQ(resumed["config"]["mode"], "chat") << resumed.dump();
  EXPECT_EQ(resumed["config"]["targetLanguage"], "ja") << resumed.dump();
  EXPECT_EQ(resumed["config"]["output"], "app") << resumed.dump();
  seen = translated(4);
  expect_said(seen);
  EXPECT_EQ(seen.size(), 4U) << "a line already shown came again after the resume: " << seen.dump();
  shots("3-resumed");

  // 7. Stop: the run ends and says so.
  const json stopped = invoke("auto_ocr_stop", json::object());
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  EXPECT_TRUE(until("return window.__ocrStopped.length >= 1", 30s)) << eval("return window.__ocrStopped").dump();
  const json after = invoke("auto_ocr_snapshot", json::object());
  EXPECT_EQ(after["ok"].value("running", true), false) << after.dump();
  const std::size_t batches_at_stop = eval(kTranslated).size();

  // 8. The screenshot shortcut: the player presses it, selects the chat box on the frozen screen,
  //    and its text is read once and translated into the conversation.
  ASSERT_EQ(std::system("xdotool key alt+x"), 0);
  const json snapshot_area = drag_over_chat_and_confirm();
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(snapshot_area.value("purpose", ""), "snapshot") << snapshot_area.dump();
  const std::string screen_entry = R"(
      const e = [...document.querySelectorAll('.history-entry.from-ocr')].find(e => {
          const o = e.querySelector('.original')?.textContent ?? '';
          return o.includes('north gate') && o.includes('on my way now'); });
      return e ? {original: e.querySelector('.original').textContent,
                  translated: e.querySelector('.translated:not(.placeholder)')?.textContent ?? null,
                  own: document.getElementById('own-language')?.value ?? null} : null)";
  EXPECT_TRUE(until("const e = (() => {" + screen_entry + "})(); return !!e && !!e.translated", 60s))
      << eval("return document.querySelector('.history')?.innerText ?? document.body.innerText").dump()
      << apps_->log_text();
  const json entry = eval(screen_entry);
  SCOPED_TRACE(entry.dump());
  if (entry.is_object()) {
    // The whole area, its rows joined, translated into the player's own language.
    const std::string original = entry["original"];
    for (const auto& words : said) EXPECT_THAT(original, HasSubstr(words));
    ASSERT_TRUE(entry["own"].is_string());
    EXPECT_EQ(entry["translated"], devcloud::translate_routes::stand_in_translation(original, entry["own"]));
  }
  if (auto png = control_->screenshot("main"))
    std::ofstream(stdfs::path(KAVREL_BINARY_DIR) / "screen-ocr-4-shortcut-main.png", std::ios::binary) << *png;
  // The stopped run read nothing meanwhile.
  EXPECT_EQ(eval(kTranslated).size(), batches_at_stop);

  quit(app);
  const std::string log = apps_->log_text();
  EXPECT_THAT(log, HasSubstr("[EXIT] exit:sdk_shutdown done in"));
  EXPECT_THAT(log, Not(HasSubstr("[SDK] Shutdown failed")));
  EXPECT_THAT(log, Not(HasSubstr("the screen OCR service is not available")));
  EXPECT_THAT(log, Not(HasSubstr("automatic screen OCR service is not available")));
}

// The player's first area, chosen from the Screen translation panel: "Translate this area" starts
// reading it at once, the run saves it as the set-up, and the panel tells that set-up in words
// (where the area is, on which screen, how often it is read, into which language), never the
// stored document or another platform's capture name.
TEST_F(ScreenOcrApp, TranslateThisAreaReadsTheChosenAreaAndThePanelTellsItInWords) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  pid_t app = start_signed_in("screen-area");
  ASSERT_FALSE(HasFatalFailure());
  const json moved = invoke("plugin:window|set_position", json{{"label", "main"}, {"x", -300}, {"y", 0}});
  ASSERT_TRUE(moved.contains("ok")) << moved.dump();
  ASSERT_TRUE(eval_as<bool>(kRecordScreenTranslation));
  eval("document.querySelector('.nav-item[data-page=settings]').click(); return true");
  ASSERT_TRUE(until("return !!document.querySelector('.kv-nav-item[data-panel=screen]')"));
  eval("document.querySelector('.kv-nav-item[data-panel=screen]').click(); return true");
  constexpr const char* kSetUp = "return document.querySelector('[data-field=chat-setup]')?.textContent ?? ''";
  ASSERT_TRUE(until("return /No chat region saved yet/.test((() => {" + std::string(kSetUp) + "})())"))
      << eval(kSetUp).dump();

  // The panel's "Select chat region", then the chat box dragged and "Translate this area" clicked.
  eval(R"(
      [...document.querySelectorAll('.kv-settings-content .kv-actions button')]
          .find(b => b.textContent === 'Select chat region').click();
      return true)");
  const json chosen = drag_over_chat_and_confirm();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(chosen.value("purpose", ""), "region") << chosen.dump();

  // It is read: the panel says so, and the chat's lines arrive translated.
  EXPECT_TRUE(until("return document.querySelector('.kv-settings-content .kv-inline')?.textContent === 'Running'", 60s))
      << eval("return document.querySelector('.kv-settings-content')?.innerText").dump() << apps_->log_text();
  const json seen = translated(2);
  ASSERT_EQ(seen.size(), 2U) << seen.dump();
  EXPECT_THAT(seen[0]["ocr"].get<std::string>(), HasSubstr("meet me at the north gate"));
  const json own_language =
      eval("return JSON.parse(localStorage.getItem('kavrel-config') || '{}')?.state?.languages?.native ?? null");
  ASSERT_TRUE(own_language.is_string()) << own_language.dump();
  const std::string own = own_language;
  EXPECT_EQ(seen[0]["target"], own) << "translated into the player's own language";

  // The set-up the run saved, in words.
  constexpr const char* kWords = R"(
      return Object.fromEntries([...document.querySelectorAll('.kv-settings-content dd[data-setup]')]
          .map(e => [e.dataset.setup, e.textContent])))";
  EXPECT_TRUE(until("return Object.keys((() => {" + std::string(kWords) + "})()).length === 4", 60s))
      << eval(kSetUp).dump();
  const json words = eval(kWords);
  SCOPED_TRACE(words.dump());
  const json region = chosen["region"];
  EXPECT_EQ(words.value("area", ""), std::to_string(region["width"].get<int>()) + " × " +
                                         std::to_string(region["height"].get<int>()) + " pixels, " +
                                         std::to_string(region["x"].get<int>()) + " from the left and " +
                                         std::to_string(region["y"].get<int>()) + " from the top of the screen");
  EXPECT_EQ(words.value("screen", ""), "Screen 1 (1280 × 1024)");
  EXPECT_EQ(words.value("interval", ""), "Every second");
  EXPECT_THAT(words.value("language", ""), ::testing::StartsWith("Into "));
  const std::string shown = eval_as<std::string>(kSetUp);
  for (const char* raw : {"{", "captureBackend", "host-display", "gdi", "dxgi"}) EXPECT_THAT(shown, Not(HasSubstr(raw)));
  if (auto png = control_->screenshot("main"))
    std::ofstream(stdfs::path(KAVREL_BINARY_DIR) / "screen-ocr-area-panel.png", std::ios::binary) << *png;

  // Saved as this platform captures it.
  const json saved = invoke("auto_ocr_chat_config", json::object());
  ASSERT_TRUE(saved.contains("ok") && saved["ok"].is_object()) << saved.dump();
  EXPECT_EQ(saved["ok"]["config"]["captureBackend"], "x11");
  EXPECT_EQ(saved["ok"]["config"]["region"], region);
  EXPECT_THAT(apps_->log_text(), HasSubstr("backend=x11"));

  const json stopped = invoke("auto_ocr_stop", json::object());
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  quit(app);
}

// German game chat: its umlauts and its ß are read as written, and the lines go to the service
// translated into English as read.
class ScreenOcrGermanApp : public ScreenOcrApp {
 protected:
  void SetUp() override {
    chat_rows_ = {"Jürgen: Der Scharfschütze ist oben", "Käthe: Alle zurück zur Basis, schnell",
                  "Götz: Größere Tränke gibt es beim Händler"};
    ScreenOcrApp::SetUp();
  }
};

TEST_F(ScreenOcrGermanApp, GermanChatIsReadWithItsAccentsAndTranslated) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  json setup = chat_config();
  setup["targetLanguage"] = "en";
  save_chat_setup(dir() / "data" / "kavrel", setup);
  pid_t app = start_signed_in("screen-german");
  ASSERT_FALSE(HasFatalFailure());
  const json moved = invoke("plugin:window|set_position", json{{"label", "main"}, {"x", -300}, {"y", 0}});
  ASSERT_TRUE(moved.contains("ok")) << moved.dump();
  ASSERT_TRUE(eval_as<bool>(kRecordScreenTranslation));

  const json opened = invoke("auto_ocr_select_region", json{{"monitorIndex", 0}, {"keepRunningArea", false}});
  ASSERT_TRUE(opened.contains("ok")) << opened.dump() << apps_->log_text();
  const json chosen = drag_over_chat_and_confirm();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(chosen.value("purpose", ""), "region") << chosen.dump();
  ASSERT_FALSE(run_reading(*control_, *apps_, chosen["region"]).is_null());

  const json seen = translated(3);
  ASSERT_EQ(seen.size(), 3U) << seen.dump();
  const std::vector<std::string> said = {"Der Scharfschütze ist oben", "Alle zurück zur Basis, schnell",
                                         "Größere Tränke gibt es beim Händler"};
  for (std::size_t i = 0; i < said.size(); ++i) {
    SCOPED_TRACE(seen[i].dump());
    EXPECT_THAT(seen[i]["ocr"].get<std::string>(), HasSubstr(said[i]));
    EXPECT_EQ(seen[i]["target"], "en");
    EXPECT_EQ(seen[i]["translated"], devcloud::translate_routes::stand_in_translation(seen[i]["ocr"], "en"));
  }
  ASSERT_TRUE(until("return await window.__KAVREL_IPC__.invoke('get_overlay_visible', {}) === true", 30s))
      << apps_->log_text();
  shots("german");

  const json stopped = invoke("auto_ocr_stop", json::object());
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  quit(app);
}

// The chat box down the left of the display, where the overlay stands once it is shown beside the
// main window (moved to the right): the overlay moves off the chat region the player chooses under
// it, keeps off it as it goes along with the main window and when a run shows it, and every line of
// the chat is read. The main page's Overlay card says, each time, what the overlay does.
class ScreenOcrOverlayApp : public ScreenOcrApp {
 protected:
  void SetUp() override {
    chat_x_ = 20;
    chat_y_ = 704;
    ScreenOcrApp::SetUp();
  }
  std::array<int, 4> chat_box() const { return {chat_x_, chat_y_, ChatWindow::kWidth, ChatWindow::kHeight}; }
  static bool overlay_viewable() {
    return kavrel::test::run_tool("xwininfo -name 'Kavrel Overlay' 2>&1").find("IsViewable") != std::string::npos;
  }
  // The main page's Overlay card, on the Translate page.
  std::string card() {
    return eval_as<std::string>("return document.querySelector('.overlay-tile .tile-state')?.textContent ?? ''");
  }
  // The overlay is (or is not) on the screen, and the card says so.
  void card_tells(bool shown) {
    const std::string word = shown ? "Visible" : "Hidden";
    bool seen = false;
    for (int i = 0; i < 400 && !seen; ++i) {
      seen = overlay_viewable() == shown && card() == word;
      if (!seen) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(seen) << "the overlay " << (overlay_viewable() ? "shows" : "is hidden") << ", the card says \""
                      << card() << "\"\n" << apps_->log_text();
  }
  // The overlay's frame once `holds` it, each frame seen on the way kept off the chat box.
  template <class Holds>
  std::array<int, 4> overlay_when(Holds&& holds, const std::string& what) {
    std::array<int, 4> over{};
    for (int i = 0; i < 400; ++i) {
      over = geometry("Kavrel Overlay");
      if (overlay_viewable()) {
        EXPECT_TRUE(apart(over, chat_box())) << what << ": on the chat box at " << frame(over);
      }
      if (holds(over)) return over;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << what << ": the overlay stands at " << frame(over) << "\n" << apps_->log_text();
    return over;
  }
  static std::string frame(const std::array<int, 4>& f) {
    return std::to_string(f[0]) + "," + std::to_string(f[1]) + " " + std::to_string(f[2]) + "x" + std::to_string(f[3]);
  }
  // The main window put at (x, y); its frame once it stands there.
  std::array<int, 4> move_main(int x, int y) {
    const json moved = invoke("plugin:window|set_position", json{{"label", "main"}, {"x", x}, {"y", y}});
    EXPECT_TRUE(moved.contains("ok")) << moved.dump();
    std::array<int, 4> main_box{};
    for (int i = 0; i < 400; ++i) {
      main_box = geometry("Kavrel");
      if (main_box[0] == x && main_box[1] == y) break;
      std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(main_box[0], x);
    EXPECT_EQ(main_box[1], y);
    return main_box;
  }
  // The display and the overlay (shots), and the main window with its Overlay card.
  void pictures(const std::string& step) {
    shots(step);
    if (auto png = control_->screenshot("main"))
      std::ofstream(stdfs::path(KAVREL_BINARY_DIR) / ("screen-ocr-" + step + "-main.png"), std::ios::binary) << *png;
  }
  void translate_page() {
    eval("document.querySelector('.nav-item[data-page=translate]').click(); return true");
    ASSERT_TRUE(until("return !!document.querySelector('.overlay-tile .tile-state')"));
  }
};

TEST_F(ScreenOcrOverlayApp, TheOverlayNeverCoversTheChatRegionAndTheOverlayCardSaysWhatItDoes) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  pid_t app = start_signed_in("screen-overlay");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(eval_as<bool>(kRecordScreenTranslation));
  // The main window to the right of the chat box, leaving it all in sight.
  std::array<int, 4> main_box = move_main(900, 92);
  ASSERT_TRUE(apart(main_box, chat_box()));
  translate_page();
  ASSERT_FALSE(HasFatalFailure());
  card_tells(false);

  // 1. The player shows the overlay from its card: at its preset (bottom centre) it would cover the
  //    main window, so it stands beside it, over the chat box (no region chosen yet).
  eval("document.querySelector('.overlay-tile').click(); return true");
  card_tells(true);
  std::array<int, 4> over{};
  for (int i = 0; i < 400; ++i) {
    over = geometry("Kavrel Overlay");
    if (overlay_viewable() && apart(over, main_box) && !apart(over, chat_box())) break;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(apart(over, main_box) && !apart(over, chat_box()))
      << "the overlay beside the main window stands at " << frame(over) << "\n" << apps_->log_text();
  EXPECT_THAT(apps_->log_text(), HasSubstr("[OVERLAY] no compositor: bottom-center would cover the main window"));
  pictures("overlay-0-over-chat");

  // 2. Settings › Screen translation › "Select chat region": the chat box chosen under the overlay.
  //    Back once the selector is gone, the overlay stands off it, and the run reads every line.
  eval("document.querySelector('.nav-item[data-page=settings]').click(); return true");
  ASSERT_TRUE(until("return !!document.querySelector('.kv-nav-item[data-panel=screen]')"));
  eval("document.querySelector('.kv-nav-item[data-panel=screen]').click(); return true");
  ASSERT_TRUE(until("return [...document.querySelectorAll('.kv-settings-content .kv-actions button')]"
                    ".some(b => b.textContent === 'Select chat region')"));
  eval(R"(
      [...document.querySelectorAll('.kv-settings-content .kv-actions button')]
          .find(b => b.textContent === 'Select chat region').click();
      return true)");
  const json chosen = drag_over_chat_and_confirm("overlay-1-selector");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_EQ(chosen.value("purpose", ""), "region") << chosen.dump();
  over = overlay_when([&](const auto& o) { return overlay_viewable() && apart(o, chat_box()); }, "after the selection");
  EXPECT_TRUE(apart(over, main_box)) << frame(over);
  const json seen = translated(2);
  ASSERT_EQ(seen.size(), 2U) << seen.dump();
  EXPECT_THAT(seen[0]["ocr"].get<std::string>(), HasSubstr("meet me at the north gate"));
  EXPECT_THAT(seen[1]["ocr"].get<std::string>(), HasSubstr("ready when you are"));
  translate_page();
  ASSERT_FALSE(HasFatalFailure());
  card_tells(true);
  pictures("overlay-2-off-chat");

  // 3. The main window moves down: the overlay goes along with it, then, where going along would put
  //    it on the chat box, it takes a place off it, straight, never on it on the way.
  {
    const std::array<int, 4> was = over;
    main_box = move_main(900, 300);
    over = overlay_when([&](const auto& o) { return o[1] - main_box[1] == was[1] - 92; }, "following the main window");
    EXPECT_TRUE(apart(over, main_box)) << frame(over);
  }
  {
    const std::array<int, 4> was = over;
    main_box = move_main(900, 500);
    over = overlay_when([&](const auto& o) { return o != was; }, "following the main window onto the chat box");
    EXPECT_TRUE(apart(over, main_box)) << frame(over);
    EXPECT_TRUE(apart(over, chat_box())) << frame(over);
  }
  pictures("overlay-3-followed");

  // 4. Hidden from its card, then standing (hidden) over the chat box as a saved place would put it:
  //    the run that starts with the saved set-up shows it off the chat box, and the card says so.
  eval("document.querySelector('.overlay-tile').click(); return true");
  card_tells(false);
  const json stopped = invoke("auto_ocr_stop", json::object());
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  const json put = invoke("set_overlay_position", json{{"x", chat_x_ + 72}, {"y", chat_y_ + 60}});
  ASSERT_TRUE(put.contains("ok")) << put.dump();
  ASSERT_FALSE(overlay_viewable());
  const json started = invoke("auto_ocr_start", json{{"config", chat_config()}});
  ASSERT_TRUE(started.contains("ok")) << started.dump() << apps_->log_text();
  card_tells(true);
  over = overlay_when([&](const auto& o) { return overlay_viewable() && apart(o, chat_box()); }, "shown by the run");
  EXPECT_TRUE(apart(over, main_box)) << frame(over);
  // It reads the whole chat box again: both lines come to the overlay.
  EXPECT_TRUE(until("return document.querySelectorAll('.ov-line').length >= 2", 120s, "overlay"))
      << eval(kOverlayLines, "overlay").dump() << apps_->log_text();
  pictures("overlay-4-run-shows-it");

  const json ended = invoke("auto_ocr_stop", json::object());
  ASSERT_TRUE(ended.contains("ok")) << ended.dump();
  quit(app);

  // 5. The next session: the overlay's saved place lies on the chat box (as one left there before any
  //    region was chosen would), and the main window stands where it opens, over the middle of the
  //    display. Shown from the card, the overlay is first placed off the main window and off the
  //    region the saved set-up reads.
  const stdfs::path config_file = dir() / "data" / "kavrel" / "overlay_config.json";
  json config = json::parse(std::ifstream(config_file), nullptr, false);
  ASSERT_TRUE(config.is_object()) << config_file;
  config["lastCustomPosition"] = json{{"x", chat_x_ + 72}, {"y", chat_y_ + 60}, {"width", 800}, {"height", 240}};
  std::ofstream(config_file, std::ios::binary | std::ios::trunc) << config.dump(2);
  app = launch_app("screen-overlay-2");
  wait_for_page("screen-overlay-2");
  ASSERT_TRUE(until("return !!document.querySelector('.nav-item[data-page=translate]')", 60s));
  translate_page();
  ASSERT_FALSE(HasFatalFailure());
  main_box = geometry("Kavrel");
  card_tells(false);
  eval("document.querySelector('.overlay-tile').click(); return true");
  card_tells(true);
  over = overlay_when([&](const auto& o) { return overlay_viewable() && apart(o, chat_box()) && apart(o, main_box); },
                      "first placed in the next session");
  pictures("overlay-5-next-session");
  quit(app);
}

// The summary files of the OCR-session queue in the player's data folder.
std::vector<stdfs::path> queued_ocr_summaries(const stdfs::path& data) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  for (const auto& e : stdfs::directory_iterator(data / "kavrel" / "updater" / "ocr_sessions" / "pending", ec))
    if (e.path().extension() == ".json") out.push_back(e.path());
  return out;
}

class ScreenOcrTelemetryApp : public ScreenOcrApp {
 protected:
  void SetUp() override {
    cloud_in_process_ = true;
    ScreenOcrApp::SetUp();
    if (local_cloud_) intake_ = devcloud::ocr_session_intake::install(local_cloud_->server());
  }
  // Reads the chat box until both lines came translated, then stops the run.
  std::string read_chat_once() {
    const json started = invoke("auto_ocr_start", json{{"config", chat_config()}});
    EXPECT_TRUE(started.contains("ok")) << started.dump() << apps_->log_text();
    EXPECT_EQ(translated(2).size(), 2U);
    const json stopped = invoke("auto_ocr_stop", json::object());
    EXPECT_TRUE(stopped.contains("ok")) << stopped.dump();
    EXPECT_TRUE(until("return window.__ocrStopped.length >= 1", 30s));
    const std::string id = started.contains("ok") ? started["ok"].value("sessionId", "") : "";
    // The run's digest for the diagnostics is made once its end was handled (and its summary
    // queued or not). The diagnostics hand it out once, and the page's own feedback prompt asks
    // for them 2 s after a run ends: the page took it when the run stopped (listen()), before a
    // test slowed by a busy machine could come to ask.
    EXPECT_TRUE(until("if (window.__digest?.metrics?.ocr_session_id !== " + json(id).dump() + ") {"
                      "  const d = await window.__KAVREL_IPC__.invoke('get_session_diagnostics', {});"
                      "  window.__digest = d.ocr ?? window.__digest; }"
                      "return window.__digest?.metrics?.ocr_session_id === " + json(id).dump(),
                      60s))
        << eval("return window.__digest ?? null").dump();
    return id;
  }
  // The main window stands aside, off the chat box; the page hears the run's updates.
  void listen() {
    const json moved = invoke("plugin:window|set_position", json{{"label", "main"}, {"x", -300}, {"y", 0}});
    ASSERT_TRUE(moved.contains("ok")) << moved.dump();
    ASSERT_TRUE(eval(R"(
        window.__ocrUpdates = [];
        window.__ocrStopped = [];
        window.__KAVREL_IPC__.listen('auto-ocr-update', e => window.__ocrUpdates.push(e.payload));
        window.__KAVREL_IPC__.listen('auto-ocr-stopped', async e => {
          window.__ocrStopped.push(e.payload);
          // Asked again until this run's digest came: on a busy machine it is made after the first
          // ask's wait, and the page's own prompt takes it if it asks first.
          const bound = Date.now() + 30000;
          while (window.__digest?.metrics?.ocr_session_id !== e.payload.sessionId && Date.now() < bound) {
            const d = await window.__KAVREL_IPC__.invoke('get_session_diagnostics', {}).catch(() => null);
            window.__digest = d?.ocr ?? window.__digest;
            if (window.__digest?.metrics?.ocr_session_id !== e.payload.sessionId) await new Promise(r => setTimeout(r, 50));
          }
        });
        return true)").get<bool>());
  }
  std::shared_ptr<devcloud::ocr_session_intake::OcrSessionIntake> intake_;
};

TEST_F(ScreenOcrTelemetryApp, ARunsSummaryReachesTheStandInWithoutTheChatOnlyWhileStatisticsAreAllowed) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  // The uploader's waits between passes are cut to 2 s in this test build.
  pid_t app = start_signed_in("ocr-telemetry", {"KAVREL_TEST_SUMMARY_UPLOAD_WAIT_S=2"});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NO_FATAL_FAILURE(listen());
  // Session statistics are allowed (the default).
  const json prefs = invoke("privacy_get_preferences", json::object());
  ASSERT_TRUE(prefs.contains("ok")) << prefs.dump();
  EXPECT_EQ(prefs["ok"].value("sessionTelemetryEnabled", false), true) << prefs.dump();

  // 1. A run reads the chat; its summary is queued and sent, with counts and places only.
  const std::string session_id = read_chat_once();
  ASSERT_FALSE(session_id.empty());
  const auto sent_by = std::chrono::steady_clock::now() + 60s;
  while (intake_->accepted().empty() && std::chrono::steady_clock::now() < sent_by) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(devcloud::ocr_session_intake::accepted_ids(*intake_), std::vector<std::string>{session_id})
      << apps_->log_text();
  const auto received = intake_->log();
  ASSERT_EQ(received.size(), 1U);
  EXPECT_THAT(received[0].user_agent.value_or(""), ::testing::StartsWith("Kavrel-Sessions/"));
  EXPECT_THAT(received[0].authorization.value_or(""), ::testing::StartsWith("Bearer "));
  const std::string& body = received[0].body;
  const json summary = json::parse(body)["sessions"][0];
  EXPECT_EQ(summary["mode"], "chat");
  EXPECT_EQ(summary["output"], "app");
  EXPECT_EQ(summary["end_reason"], "stopped");
  EXPECT_GE(summary["stats"]["lines_kept"].get<int>(), 2) << body;
  EXPECT_GE(summary["stats"]["translations_requested"].get<int>(), 1) << body;
  EXPECT_GE(summary["region"]["width_px"].get<int>(), ChatWindow::kWidth) << body;
  EXPECT_EQ(summary["region"]["source"], "manual") << body;
  for (const char* word : {"Mira", "Toma", "north", "gate", "ready"}) EXPECT_THAT(body, Not(HasSubstr(word))) << word;
  // The uploader settles the file once the answer is in.
  const auto settled_by = std::chrono::steady_clock::now() + 30s;
  while (!queued_ocr_summaries(dir() / "data").empty() && std::chrono::steady_clock::now() < settled_by)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(queued_ocr_summaries(dir() / "data").empty()) << "the accepted summary left the queue";

  // 2. With session statistics switched off, a run writes and sends nothing.
  const json off = invoke("privacy_update_preferences", json{{"sessionTelemetryEnabled", false}});
  ASSERT_TRUE(off.contains("ok")) << off.dump();
  ASSERT_FALSE(read_chat_once().empty());
  EXPECT_TRUE(queued_ocr_summaries(dir() / "data").empty());
  EXPECT_EQ(intake_->log().size(), 1U) << "nothing more reached the stand-in";
  quit(app);
}

// The files of the screen-sample buffer in the player's data folder (its sealed images and records).
std::vector<stdfs::path> screen_sample_files(const stdfs::path& data) {
  std::vector<stdfs::path> out;
  std::error_code ec;
  for (const auto& e : stdfs::recursive_directory_iterator(data, ec)) {
    if (!e.is_regular_file() || e.path().parent_path().filename() != "ocr_samples") continue;
    const auto ext = e.path().extension();
    if (ext == ".img" || ext == ".meta") out.push_back(e.path());
  }
  return out;
}

std::string file_text(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Screen samples in the real application: a full-screen game with its chat box in a corner (the
// zone's name and the channel tabs above the messages, as games draw it), on a desktop
// whose keyring keeps the collection keys. Without the player's consent a run writes and sends no
// sample; with it a frame of the chat becomes a sealed sample in the data folder, sent to the
// stand-in once the run ends, and a connection cut while the image goes up is resumed.
class ScreenSamplesApp : public ScreenOcrTelemetryApp {
 protected:
  void SetUp() override {
    start_keyring();
    ASSERT_FALSE(HasFatalFailure());
    full_screen_game_ = true;
    chat_rows_ = {"Eastern Docks (Channel 3)", "General    Trade    Party", kFirstRows[0], kFirstRows[1]};
    ScreenOcrTelemetryApp::SetUp();
    if (!local_cloud_) return;
    uploads_ = devcloud::upload_routes::UploadService::install(local_cloud_->server());
    samples_ = devcloud::ocr_sample_routes::OcrSampleService::install(local_cloud_->server());
  }
  std::size_t requests_to(const std::string& prefix) {
    std::size_t n = 0;
    for (const auto& r : local_cloud_->server().requests()) n += r.path.starts_with(prefix);
    return n;
  }
  // A run that reads the chat afresh: the page forgets the runs before it.
  std::string read_chat() {
    EXPECT_TRUE(eval_as<bool>("window.__ocrUpdates = []; window.__ocrStopped = []; return true"));
    return read_chat_once();
  }
  std::size_t sample_requests() {
    return requests_to(devcloud::ocr_sample_routes::kOcrSamplesPath) + requests_to("/api/v1/uploads") +
           requests_to("/storage/");
  }

  std::shared_ptr<devcloud::upload_routes::UploadService> uploads_;
  std::shared_ptr<devcloud::ocr_sample_routes::OcrSampleService> samples_;
};

TEST_F(ScreenSamplesApp, AConsentedRunsChatFrameIsSealedAndSentResumedAfterACutAndNothingWithoutConsent) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  pid_t app = start_signed_in("screen-samples");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_NO_FATAL_FAILURE(listen());
  shots("samples-0-game");

  // 1. Without consent to data collection (the default), a run keeps and sends no sample.
  const json before = invoke("consent_get_preferences", json::object());
  ASSERT_TRUE(before.contains("ok")) << before.dump();
  EXPECT_EQ(before["ok"].value("screenSamplesAllowed", true), false) << before.dump();
  ASSERT_FALSE(read_chat().empty());
  EXPECT_TRUE(screen_sample_files(dir() / "data").empty());

  // 2. The player allows data collection with screen samples.
  const json allowed = invoke("consent_update_preferences",
                              json{{"allowDataCollection", true}, {"screenSamplesDisclosureVersion", "1"}});
  ASSERT_TRUE(allowed.contains("ok")) << allowed.dump() << apps_->log_text();
  ASSERT_EQ(allowed["ok"].value("screenSamplesAllowed", false), true) << allowed.dump();
  // The first image upload is cut off mid-answer after the storage kept the bytes.
  devcloud::Response cut;
  cut.body = "stored and then some";
  cut.cut_body_after = 3;
  uploads_->push(devcloud::upload_routes::Step::Storage, cut, devcloud::upload_routes::Effect::Apply);

  // 3. A run over the chat: one of its frames becomes a sealed region sample and the game window a
  //    sealed thumbnail (an image and its record each).
  ASSERT_FALSE(read_chat().empty());
  const auto stored_by = std::chrono::steady_clock::now() + 60s;
  while (screen_sample_files(dir() / "data").size() < 4 && std::chrono::steady_clock::now() < stored_by)
    std::this_thread::sleep_for(50ms);
  const auto files = screen_sample_files(dir() / "data");
  ASSERT_GE(files.size(), 4U) << apps_->log_text();
  for (const auto& f : files) {
    SCOPED_TRACE(f.string());
    EXPECT_EQ(stdfs::status(f).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);
    const std::string sealed = file_text(f);
    EXPECT_FALSE(sealed.starts_with("\x89PNG")) << "the image is sealed";
    EXPECT_FALSE(sealed.starts_with("\xFF\xD8")) << "the thumbnail is sealed";
    for (const char* word : {"Mira", "north gate", "sample_id", "heavy_filtering", "window_thumb"})
      EXPECT_THAT(sealed, Not(HasSubstr(word))) << word;
  }

  // 4. Once the run has ended the samples go up: each record once, each image completed (the one
  //    whose upload was cut, again after the cut), and they leave the buffer.
  const auto sent_by = std::chrono::steady_clock::now() + 150s;
  const auto done = [&] {
    const auto u = uploads_->uploads();
    return samples_->samples().size() >= 2 &&
           std::count_if(u.begin(), u.end(), [](const auto& x) { return x.completed; }) >= 2;
  };
  while (!done() && std::chrono::steady_clock::now() < sent_by) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(done()) << apps_->log_text();
  std::map<std::string, json> by_kind;
  std::string bodies;
  for (const auto& posted : samples_->samples()) {
    bodies += posted.body;
    const json body = json::parse(posted.body);
    for (const json& record : body["samples"])
      EXPECT_TRUE(by_kind.emplace(record["kind"].get<std::string>(), record).second)
          << "each record is posted once: " << posted.body;
  }
  ASSERT_EQ(by_kind.size(), 2U) << bodies;
  ASSERT_TRUE(by_kind.contains("region")) << bodies;
  ASSERT_TRUE(by_kind.contains("window_thumb")) << bodies;
  const json& region = by_kind["region"];
  // Half its lines were not chat (the zone's name, the tabs): the frame is worth a sample.
  EXPECT_EQ(region["trigger"], "heavy_filtering") << bodies;
  EXPECT_EQ(region["exe_name"].get<std::string>().empty(), false) << bodies;
  EXPECT_EQ(region["window_mode"], "borderless") << bodies;
  EXPECT_THAT(bodies, HasSubstr("meet me at the north gate"));
  const json& thumb = by_kind["window_thumb"];
  EXPECT_EQ(thumb["trigger"], "thumbnail") << bodies;
  EXPECT_EQ(thumb["window_mode"], "borderless") << bodies;
  const auto uploads = uploads_->uploads();
  std::vector<std::string> images;
  for (const auto& u : uploads)
    if (u.completed && u.stored) images.push_back(*u.stored);
  ASSERT_EQ(images.size(), 2U);
  const auto png = std::find_if(images.begin(), images.end(), [](const auto& i) { return i.starts_with("\x89PNG"); });
  const auto jpeg = std::find_if(images.begin(), images.end(), [](const auto& i) { return i.starts_with("\xFF\xD8"); });
  EXPECT_NE(png, images.end()) << "the chat region as a PNG";
  ASSERT_NE(jpeg, images.end()) << "the window thumbnail as a JPEG";
  // The thumbnail as the service receives it: the game scene with its chat box blacked out.
  std::ofstream(stdfs::path(KAVREL_BINARY_DIR) / "screen-ocr-samples-4-thumbnail.jpg", std::ios::binary) << *jpeg;
  EXPECT_EQ(requests_to("/storage/"), 3U) << "the cut image upload was resumed once";
  EXPECT_EQ(requests_to(devcloud::ocr_sample_routes::kOcrSamplesPath), samples_->samples().size());
  const auto left_by = std::chrono::steady_clock::now() + 30s;
  while (!screen_sample_files(dir() / "data").empty() && std::chrono::steady_clock::now() < left_by)
    std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(screen_sample_files(dir() / "data").empty()) << "the sent sample left the buffer";

  // 5. Consent withdrawn: a run again keeps nothing and nothing more is sent.
  const json withdrawn = invoke("consent_update_preferences", json{{"allowDataCollection", false}});
  ASSERT_TRUE(withdrawn.contains("ok")) << withdrawn.dump();
  const std::size_t sent = sample_requests();
  ASSERT_FALSE(read_chat().empty());
  EXPECT_TRUE(screen_sample_files(dir() / "data").empty());
  EXPECT_EQ(sample_requests(), sent);
  quit(app);
  EXPECT_EQ(sample_requests(), sent) << "nothing was sent at the exit either";
}

}  // namespace
}  // namespace kavrel::testing
