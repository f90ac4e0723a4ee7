// The tray's menu, its rendering of the page's state, the pushes before and
// after the build, the clicks, the quit request and the start-up retry, on the
// scripted tray and a stand-in main thread.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/engine_client/engine_ops.h"
#include "client/tray/controller.h"
#include "client/tray/handlers.h"
#include "client/tray/setup.h"
#include "core/json/op_error.h"
#include "core/runtime/runtime.h"
#include "platform/shell/tray/fake_tray.h"
#include "tests/client/shell/fake_app.h"
#include "tests/client/tray/main_loop.h"
#include "tests/support/common/captured_log.h"

namespace tray = kavrel::client::tray;
namespace ptray = kavrel::platform::shell::tray;
using kavrel::client::engine_client::OpResult;
using kavrel::client::testing::FakeApp;
using tray::testing::MainLoop;

namespace {

// Answers each operation with its scripted reply (an engine error when none is).
class ScriptedEngine : public kavrel::client::engine_client::EngineOps {
 public:
  // Keyed by operation name. The quit test fills it before the handler starts, because the call
  // reads it without a lock from the runtime's side.
  std::map<std::string, OpResult> replies;
  boost::asio::awaitable<OpResult> call(std::string op, kavrel::json::Value) override {
    // An operation without a reply counts as a failed engine call, not as a false or empty answer,
    // so a forgotten reply shows up as the engine-error path.
    OpResult out = std::unexpected(kavrel::ops::OpError::engine("not scripted"));
    if (auto it = replies.find(op); it != replies.end()) out = it->second;
    // Nothing is awaited before this, so the call completes as soon as the caller awaits it.
    co_return out;
  }
};

// An application whose windows refuse every event.
class DeafApp : public FakeApp {
 public:
  // Overrides the base method without calling it, so a refused event is not recorded in the
  // application's event list either.
  std::expected<void, std::string> emit_all(std::string_view, std::string_view) override {
    return std::unexpected("no webview");
  }
};

// An application that says when the main window has been focused (the last
// step of bringing it forward).
class FocusSignallingApp : public FakeApp {
 public:
  // Atomic because the quit request runs on the runtime while the test thread polls this flag.
  std::atomic<bool> focused{false};
  std::expected<void, std::string> focus_window(std::string_view label) override {
    // The base records the call first and the flag is set after it. A test that sees the flag can
    // therefore read the list of calls with the focus already in it.
    auto out = FakeApp::focus_window(label);
    focused = true;
    return out;
  }
};

// One event as the windows or the broker received it. The payload is JSON text: "null" when there
// is nothing to send, and a quoted string such as "\"ko\"" for a language code.
struct Emitted {
  std::string name;
  std::string payload;
  bool operator==(const Emitted&) const = default;
};

// Holds everything the services point to. The service callbacks capture the fixture itself, so a
// tray built from them must not be used after the test has ended.
class TrayTest : public ::testing::Test {
 protected:
  TrayTest() {
    facility = std::make_shared<ptray::FakeTray>();
    app = std::make_unique<FakeApp>();
  }

  // Makes a fresh set of services from the fixture's current members. The engine and the runtime
  // are left unset; the quit test adds them, and without them a quit exits directly.
  tray::TrayServices services() {
    tray::TrayServices s;
    s.facility = facility;
    // A plain pointer to what the fixture owns. A test that replaces the application must call
    // this method again, or its services still point to the destroyed one.
    s.app = app.get();
    s.post_to_main = [this](std::function<void()> job) { main.post(std::move(job)); };
    s.on_main_thread = [this] { return main.on_main(); };
    s.exit_app = [this](int code) { exits.push_back(code); };
    // The views are copied into strings because they need not outlive the call, and the list is
    // locked because events can come from the runtime's thread.
    s.broker = [this](std::string_view name, std::string_view payload) {
      std::lock_guard g(broker_lock);
      brokered.push_back({std::string(name), std::string(payload)});
    };
    // Read at each call, so a test can change the flag without making new services.
    s.steam_distribution = [this] { return steam.load(); };
    s.overlay_visible = [this] { return overlay_visible.load(); };
    return s;
  }

  std::shared_ptr<tray::Tray> built(tray::TrayServices s) {
    auto t = std::make_shared<tray::Tray>(std::move(s));
    auto ok = main.run([&] { return t->setup(); });
    EXPECT_TRUE(ok.has_value()) << (ok ? "" : ok.error());
    return t;
  }
  std::shared_ptr<tray::Tray> built() { return built(services()); }

  // Gives a copy of the item's present state. A missing id is recorded as a failure and yields a
  // default item, so the test goes on instead of dereferencing null.
  ptray::ItemSpec item(std::string_view id) {
    auto found = facility->find(id);
    EXPECT_TRUE(found) << id;
    return found ? found->state() : ptray::ItemSpec{};
  }
  // Walks the list of offered languages, so the result is in menu order and each of them must have
  // an item. An empty result means that no language is checked.
  std::vector<std::string> checked_languages() {
    std::vector<std::string> out;
    for (auto code : tray::kPartnerLanguages)
      if (item("lang.partner." + std::string(code)).checked) out.emplace_back(code);
    return out;
  }
  std::vector<Emitted> app_events() {
    std::vector<Emitted> out;
    // The application's own mutex is taken because a quit request adds events from another thread.
    std::lock_guard g(app->mutex);
    for (const auto& e : app->events) out.push_back({e.name, e.payload});
    return out;
  }

  MainLoop main;
  std::shared_ptr<ptray::FakeTray> facility;
  std::unique_ptr<FakeApp> app;
  std::vector<int> exits;
  // Guards the list below it while callbacks append to it.
  std::mutex broker_lock;
  std::vector<Emitted> brokered;
  std::atomic<bool> steam{false};
  std::atomic<bool> overlay_visible{false};
};

// Turns JSON into a payload in which only the keys present are set. "{}" sets nothing, while an
// empty "lastError" sets an empty text, and the two render differently: "Kavrel" against "Kavrel -
// Error: ".
tray::TraySyncPayload parse_state(const char* json) {
  auto j = nlohmann::json::parse(json);
  tray::TraySyncPayload p;
  auto b = [&](const char* k, std::optional<bool>& f) {
    // The presence check has to come first: indexing a JSON object with an absent key would insert
    // a null, and reading that as a boolean throws.
    if (j.contains(k)) f = j[k].get<bool>();
  };
  auto s = [&](const char* k, std::optional<std::string>& f) {
    if (j.contains(k)) f = j[k].get<std::string>();
  };
  b("isRunning", p.is_running);
  b("pipelineReady", p.pipeline_ready);
  s("lastError", p.last_error);
  b("micMuted", p.mic_muted);
  b("desktopMuted", p.desktop_muted);
  s("partnerLanguage", p.partner_language);
  s("myLanguage", p.my_language);
  b("overlayVisible", p.overlay_visible);
  b("overlayPositionLocked", p.overlay_position_locked);
  b("networkOnline", p.network_online);
  b("forceOffline", p.force_offline);
  s("statusPrimary", p.status_primary);
  s("statusSecondary", p.status_secondary);
  s("tooltip", p.tooltip);
  return p;
}

}  // namespace

TEST_F(TrayTest, BuildsTheMenuInOrderWithItsFirstState) {
  for (bool is_steam : {false, true}) {
    SCOPED_TRACE(is_steam ? "steam" : "standalone");
    steam = is_steam;
    // Replaced before the build, because the services copy this pointer when they are made. Each
    // round then looks at its own menu only.
    facility = std::make_shared<ptray::FakeTray>();
    auto t = built();
    auto status = facility->status();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->spec().id, "kavrel-main");
    EXPECT_FALSE(status->spec().menu_on_left_click);
    EXPECT_EQ(status->tooltip(), "Kavrel");

    using K = ptray::ItemKind;
    struct Entry {
      K kind;
      std::string id;
      std::string text;
      bool enabled;
      std::optional<ptray::Accelerator> accel;
    };
    const ptray::Accelerator ctrl_comma{.ctrl = true, .key = "comma"};
    const ptray::Accelerator ctrl_q{.ctrl = true, .key = "q"};
    // Separators and submenus have no id, so position is what identifies them. Indexes 6, 7 and 9
    // are the submenus opened below, and inserting an entry above them shifts those numbers.
    const std::vector<Entry> menu{
        {K::Normal, "header.primary", "Kavrel", false, {}},
        {K::Normal, "header.secondary", "", false, {}},
        {K::Separator, "", "", true, {}},
        {K::Normal, "transport.start", "Start Translation", false, {}},
        {K::Normal, "transport.stop", "Stop Translation", false, {}},
        {K::Separator, "", "", true, {}},
        {K::Submenu, "", "Audio Source", true, {}},
        {K::Submenu, "", "Their Language", true, {}},
        {K::Separator, "", "", true, {}},
        {K::Submenu, "", "Overlay", true, {}},
        {K::Separator, "", "", true, {}},
        {K::Normal, "window.open", "Open Kavrel", true, {}},
        {K::Normal, "window.settings", "Settings...", true, ctrl_comma},
        {K::Separator, "", "", true, {}},
        {K::Normal, "window.check_updates", is_steam ? "Updates are managed by Steam" : "Check for Updates...",
         !is_steam, {}},
        {K::Normal, "window.about", "About Kavrel", true, {}},
        {K::Separator, "", "", true, {}},
        {K::Normal, "window.quit", "Quit", true, ctrl_q},
    };
    // Fatal, because the loop reads one entry of the real menu for each expected row and would run
    // past the end of a shorter one.
    ASSERT_EQ(status->spec().menu.size(), menu.size());
    for (std::size_t i = 0; i < menu.size(); ++i) {
      auto got = facility->entry(i)->state();
      SCOPED_TRACE(i);
      EXPECT_EQ(got.kind, menu[i].kind);
      EXPECT_EQ(got.id, menu[i].id);
      EXPECT_EQ(got.text, menu[i].text);
      EXPECT_EQ(got.enabled, menu[i].enabled);
      EXPECT_EQ(got.accelerator, menu[i].accel);
    }

    // Flattens a submenu into rows of id, text, enabled and checked, so that a whole submenu can
    // be compared at once, order included.
    auto children = [&](std::size_t i) {
      std::vector<std::tuple<std::string, std::string, bool, bool>> out;
      for (const auto& c : facility->entry(i)->state().children) {
        auto s = std::static_pointer_cast<ptray::FakeItem>(c)->state();
        out.emplace_back(s.id, s.text, s.enabled, s.checked);
      }
      return out;
    };
    using Row = std::tuple<std::string, std::string, bool, bool>;
    // The check mark means that the source is heard, the reverse of the muted flags in the state.
    // Both are checked at first because nothing is muted.
    EXPECT_EQ(children(6), (std::vector<Row>{{"audio.mic", "Microphone", true, true},
                                             {"audio.desktop", "Desktop Audio", true, true}}));
    EXPECT_EQ(children(7), (std::vector<Row>{{"lang.partner.en", "English", true, true},
                                             {"lang.partner.zh", "Chinese", true, false},
                                             {"lang.partner.ja", "Japanese", true, false},
                                             {"lang.partner.ko", "Korean", true, false},
                                             {"lang.partner.ru", "Russian", true, false},
                                             {"lang.partner.vi", "Vietnamese", true, false},
                                             {"lang.partner.es", "Spanish", true, false},
                                             {"lang.partner.fr", "French", true, false},
                                             {"lang.partner.de", "German", true, false},
                                             {"lang.partner.pt", "Portuguese", true, false}}));
    // Resetting the position is disabled while the overlay is hidden, whereas locking is available
    // from the start.
    EXPECT_EQ(children(9), (std::vector<Row>{{"overlay.show", "Show Overlay", true, false},
                                             {"overlay.reset", "Reset Position", false, false},
                                             {"overlay.lock", "Lock Position", true, false}}));
    // The lock item has no shortcut until one is pushed, unlike the settings and quit items, whose
    // shortcuts are fixed in the menu.
    EXPECT_EQ(item("overlay.lock").accelerator, std::nullopt);
    EXPECT_EQ(item("overlay.show").kind, K::Check);
    EXPECT_EQ(item("overlay.reset").kind, K::Normal);
  }
}

TEST(TrayTexts, HeaderAndTooltipFollowTheState) {
  struct Case {
    const char* payload;
    const char* primary;
    const char* secondary;
    const char* tooltip;
  };
  // The rows also fix the precedence. Being offline outranks translating, and an error outranks
  // ready. The language pair appears only while running. A primary line given alone is shown, but
  // a secondary line given alone gives way to the computed "EN -> ZH". Codes are lowered when
  // merged, so "RU" reads "ru" in the header, while the tooltip raises it again.
  const Case cases[] = {
      {"{}", "Kavrel", "", "Kavrel"},
      {R"({"pipelineReady": true})", "Kavrel - Ready", "", "Kavrel - Idle"},
      {R"({"networkOnline": false, "isRunning": true})", "Kavrel - Offline", "EN -> ZH", "Kavrel - Offline"},
      {R"({"forceOffline": true})", "Kavrel - Offline (forced)", "", "Kavrel - Offline"},
      {R"({"lastError": "", "pipelineReady": true})", "Kavrel - Error: ", "", "Kavrel - Error: "},
      {R"({"isRunning": true, "micMuted": true, "desktopMuted": true})", "Kavrel - Translating", "EN -> ZH - Muted",
       "Kavrel - Translating EN -> ZH"},
      {R"({"isRunning": true, "micMuted": true})", "Kavrel - Translating", "EN -> ZH - Mic muted",
       "Kavrel - Translating EN -> ZH"},
      {R"({"isRunning": true, "desktopMuted": true, "partnerLanguage": "RU", "myLanguage": "ja"})",
       "Kavrel - Translating", "ru -> JA - Desktop muted", "Kavrel - Translating RU -> JA"},
      // One given header line: the other is computed; both given: both used.
      {R"({"isRunning": true, "statusSecondary": "given"})", "Kavrel - Translating", "EN -> ZH",
       "Kavrel - Translating EN -> ZH"},
      {R"({"isRunning": true, "statusPrimary": "given"})", "given", "EN -> ZH", "Kavrel - Translating EN -> ZH"},
      {R"({"statusPrimary": "one", "statusSecondary": "two", "tooltip": "tip", "forceOffline": true})", "one", "two",
       "tip"},
  };
  for (const auto& c : cases) {
    // A new view for each row, so that it starts from the defaults (English to Chinese, nothing
    // running) and inherits nothing from the row before.
    tray::TrayViewState view;
    tray::merge(view, parse_state(c.payload));
    EXPECT_EQ(tray::rendered_texts(view), (tray::RenderedTexts{c.primary, c.secondary, c.tooltip})) << c.payload;
  }
  // A known language is raised with its whole tag, and an unknown code comes back unchanged.
  EXPECT_EQ(tray::short_label("zh-Hant"), "ZH-HANT");
  EXPECT_EQ(tray::short_label("xx"), "xx");
}

TEST_F(TrayTest, AStateChangesOnlyWhatItGives) {
  auto t = built();
  t->push_state(parse_state(R"({"isRunning": true, "pipelineReady": true, "micMuted": true, "overlayVisible": true,
                                "overlayPositionLocked": true, "lastError": "boom", "tooltip": "tip"})"));
  // The pipeline is ready, yet starting is disabled: a running translation takes precedence.
  EXPECT_FALSE(item("transport.start").enabled);
  EXPECT_TRUE(item("transport.stop").enabled);
  EXPECT_FALSE(item("audio.mic").checked);
  EXPECT_TRUE(item("audio.desktop").checked);
  EXPECT_TRUE(item("overlay.show").checked);
  EXPECT_TRUE(item("overlay.reset").enabled);
  EXPECT_TRUE(item("overlay.lock").checked);
  // The error outranks the running state in the header, although the transport items still follow
  // the running state.
  EXPECT_EQ(item("header.primary").text, "Kavrel - Error: boom");
  EXPECT_EQ(facility->status()->tooltip(), "tip");

  // Only the partner language: one item checked, everything else as it was.
  t->push_state(parse_state(R"({"partnerLanguage": "JA"})"));
  // The code arrives in capitals and is lowered before it is compared with the item ids, which end
  // in lower-case codes.
  EXPECT_EQ(checked_languages(), std::vector<std::string>{"ja"});
  EXPECT_EQ(t->controller()->view_state().partner_language, "ja");
  EXPECT_FALSE(item("audio.mic").checked);
  EXPECT_TRUE(item("transport.stop").enabled);
  EXPECT_EQ(item("header.primary").text, "Kavrel - Error: boom");
  // The secondary line is computed anew from the merged view: the new partner language, plus the
  // mute state kept from the first push.
  EXPECT_EQ(item("header.secondary").text, "JA -> ZH - Mic muted");
  EXPECT_FALSE(item("header.secondary").enabled);
  EXPECT_EQ(facility->status()->tooltip(), "tip");

  // A code outside the list leaves all ten unchecked.
  t->push_state(parse_state(R"({"partnerLanguage": "it", "isRunning": false})"));
  EXPECT_TRUE(checked_languages().empty());
  // This push says nothing about the pipeline. Starting is enabled because the ready flag from the
  // first push is still in the view.
  EXPECT_TRUE(item("transport.start").enabled);
  EXPECT_FALSE(item("transport.stop").enabled);
}

TEST_F(TrayTest, PushesBeforeTheBuildAreShownOnceItExists) {
  auto t = std::make_shared<tray::Tray>(services());
  tray::TrayLabels labels;
  labels.start = "Starten";
  // Only German gets a new text. The code "xx" has no menu item and is passed over, and languages
  // not in the map keep their built-in names.
  labels.partner_languages = std::map<std::string, std::string>{{"de", "Deutsch"}, {"xx", "ignored"}};
  labels.check_updates = "Aktualisieren";
  t->push_labels(labels);
  t->push_state(parse_state(R"({"micMuted": true, "partnerLanguage": "fr"})"));
  t->push_state(parse_state(R"({"desktopMuted": true})"));  // replaces the first as a whole
  t->push_lock_accelerator("Alt+L");
  // Without a controller there is no menu to change, so the pushes above can only be kept for the
  // build.
  EXPECT_FALSE(t->controller());
  EXPECT_EQ(facility->status(), nullptr);

  ASSERT_TRUE(main.run([&] { return t->setup(); }).has_value());
  EXPECT_EQ(item("transport.start").text, "Starten");
  EXPECT_EQ(item("lang.partner.de").text, "Deutsch");
  EXPECT_EQ(item("lang.partner.fr").text, "French");
  EXPECT_EQ(item("window.check_updates").text, "Aktualisieren");
  // The kept state is the last one only. The microphone's mute came with the first push and is
  // lost, so the item is checked and only the desktop item is not.
  EXPECT_TRUE(item("audio.mic").checked);
  EXPECT_FALSE(item("audio.desktop").checked);
  // The French choice was in the replaced push too, so the default language is still the checked
  // one.
  EXPECT_EQ(checked_languages(), std::vector<std::string>{"en"});
  EXPECT_EQ(item("overlay.lock").accelerator, (ptray::Accelerator{.alt = true, .key = "l"}));

  // After the build a push from another thread changes the menu on the main
  // thread, and has done so when it returns.
  std::thread([&] { t->push_state(parse_state(R"({"isRunning": true})")); }).join();
  EXPECT_TRUE(item("transport.stop").enabled);
  for (const auto& id : {"transport.stop", "header.primary", "audio.mic"})
    for (auto thread : facility->find(id)->change_threads()) EXPECT_EQ(thread, main.id()) << id;

  // A second build keeps the first controller.
  auto first = t->controller();
  ASSERT_TRUE(main.run([&] { return t->setup(); }).has_value());
  EXPECT_EQ(t->controller(), first);
}

TEST_F(TrayTest, LabelsFollowTheDistributionAndTheLockShortcutComesAndGoes) {
  steam = true;
  auto t = built();
  tray::TrayLabels only_check;
  only_check.check_updates = "Check now";
  t->push_labels(only_check);
  // Under Steam the update item takes its text from the Steam label alone, so a new text for the
  // ordinary check changes nothing.
  EXPECT_EQ(item("window.check_updates").text, "Updates are managed by Steam");
  tray::TrayLabels steam_text;
  steam_text.updates_managed_by_steam = "Steam updates this";
  steam_text.quit = "Beenden";
  t->push_labels(steam_text);
  EXPECT_EQ(item("window.check_updates").text, "Steam updates this");
  EXPECT_EQ(item("window.quit").text, "Beenden");

  t->push_lock_accelerator("Ctrl+Shift+BracketLeft");
  EXPECT_EQ(item("overlay.lock").accelerator,
            (ptray::Accelerator{.ctrl = true, .shift = true, .key = "bracketleft"}));
  // No value removes the shortcut.
  t->push_lock_accelerator(std::nullopt);
  EXPECT_EQ(item("overlay.lock").accelerator, std::nullopt);
  // A text whose key is not recognised gives the item no shortcut; the good modifier in front of
  // it does not help.
  t->push_lock_accelerator("Alt+NotAKey");
  EXPECT_EQ(item("overlay.lock").accelerator, std::nullopt);
}

TEST_F(TrayTest, TheProcessTrayTakesTheLockKeyBeforeAndAfterItIsInstalled) {
  // The process-wide functions keep the last key when no tray is installed and hand it over on
  // installation. The tray here is already built by then, so the key reaches its menu through the
  // installation, not through the build.
  tray::push_lock_accelerator("Alt+K");  // no tray yet: kept
  auto t = built();
  tray::set_process_tray(t);
  EXPECT_EQ(tray::process_tray(), t);
  EXPECT_EQ(item("overlay.lock").accelerator, (ptray::Accelerator{.alt = true, .key = "k"}));
  tray::push_lock_accelerator(std::nullopt);
  EXPECT_EQ(item("overlay.lock").accelerator, std::nullopt);
  // The installed tray is global and would otherwise outlive this fixture, along with callbacks
  // that point into it.
  tray::set_process_tray(nullptr);
}

TEST_F(TrayTest, AFailedChangeDoesNotStopTheRest) {
  auto t = built();
  // Any change to this one item now fails, so it stays disabled even though the ready pipeline
  // would enable it. The microphone item and the tooltip must still be updated.
  facility->find("transport.start")->fail_changes(true);
  t->push_state(parse_state(R"({"pipelineReady": true, "micMuted": true})"));
  EXPECT_FALSE(item("transport.start").enabled);
  EXPECT_FALSE(item("audio.mic").checked);
  EXPECT_EQ(facility->status()->tooltip(), "Kavrel - Idle");
}

TEST_F(TrayTest, AFailedBuildInstallsNothing) {
  auto t = std::make_shared<tray::Tray>(services());
  facility->fail_items_from(5);
  auto items = main.run([&] { return t->setup(); });
  ASSERT_FALSE(items.has_value());
  EXPECT_EQ(items.error(), "scripted item failure");
  // The menu items are made before the status item, so a failure among them ends the build before
  // the icon is tried.
  EXPECT_EQ(facility->status_attempts(), 0);

  // Zero turns the item failures off, which lets the next build get as far as the status item.
  // That one then fails once, and the third build succeeds.
  facility->fail_items_from(0);
  facility->fail_status_items(1, "no tray host");
  auto status = main.run([&] { return t->setup(); });
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "no tray host");
  EXPECT_FALSE(t->controller());
  EXPECT_FALSE(t->shown());
  t->push_state(parse_state(R"({"isRunning": true})"));  // only kept
  EXPECT_TRUE(main.run([&] { return t->setup(); }).has_value());
  EXPECT_TRUE(t->shown());
  // The state pushed between the failed and the good build was kept and applied, so a failed build
  // does not use up or drop what is waiting.
  EXPECT_TRUE(item("transport.stop").enabled);
}

TEST_F(TrayTest, MenuClicksBecomeEventsOrWindowActions) {
  struct Case {
    std::string id;
    bool overlay_visible;
    std::vector<Emitted> events;
    std::vector<std::string> window_calls;
  };
  // The order matters: the window is shown, then restored, then focused.
  const std::vector<std::string> front{"show:main", "unminimize:main", "focus:main"};
  // The language code is whatever follows the prefix in the id, with no check against the offered
  // list: an empty code is sent as "\"\"", and a quote inside it is escaped as JSON. A visible
  // overlay has its position saved before it is hidden, so that event has to come first. Headers
  // and unknown ids do nothing.
  const std::vector<Case> cases{
      {"transport.start", false, {{"tray-start-translation", "null"}}, {}},
      {"transport.stop", false, {{"tray-stop-translation", "null"}}, {}},
      {"audio.mic", false, {{"tray-toggle-mic-mute", "null"}}, {}},
      {"audio.desktop", false, {{"tray-toggle-desktop-mute", "null"}}, {}},
      {"lang.partner.ko", false, {{"tray-set-partner-language", "\"ko\""}}, {}},
      {"lang.partner.", false, {{"tray-set-partner-language", "\"\""}}, {}},
      {"lang.partner.a\"b", false, {{"tray-set-partner-language", "\"a\\\"b\""}}, {}},
      {"overlay.show", true, {{"tray-save-overlay-position", "null"}, {"tray-hide-overlay", "null"}}, {}},
      {"overlay.show", false, {{"tray-show-overlay", "null"}}, {}},
      {"overlay.reset", false, {{"tray-reset-overlay", "null"}}, {}},
      {"overlay.lock", false, {{"hotkey-toggle-lock", "null"}}, {}},
      {"window.open", false, {}, front},
      {"window.settings", false, {{"tray-open-settings", "null"}}, front},
      {"window.check_updates", false, {{"tray-check-for-updates", "null"}}, front},
      {"window.about", false, {{"tray-show-about", "null"}}, front},
      {"header.primary", false, {}, {}},
      {"header.secondary", false, {}, {}},
      {"something.else", false, {}, {}},
  };
  auto t = built();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A fresh application empties the recorded events and calls. It has to exist before the
    // services are made, as they take its address.
    app = std::make_unique<FakeApp>();
    auto s = services();
    brokered.clear();
    overlay_visible = c.overlay_visible;
    tray::handlers::on_menu_event(s, c.id);
    // The windows and the broker get the same events in the same order.
    EXPECT_EQ(app_events(), c.events);
    EXPECT_EQ(brokered, c.events);
    EXPECT_EQ(app->calls, c.window_calls);
  }

  // Through the built menu: the click reaches the tray's handler.
  app = std::make_unique<FakeApp>();
  auto through = built();
  // The click is made on the main thread, as the tray's own menu would deliver it.
  main.run([&] {
    facility->click("audio.mic");
    return 0;
  });
  EXPECT_EQ(app_events(), (std::vector<Emitted>{{"tray-toggle-mic-mute", "null"}}));

  // Without the application state the overlay item does nothing.
  auto bare = services();
  // The handler needs this answer to choose between showing and hiding, and sends neither event
  // when it cannot ask.
  bare.overlay_visible = nullptr;
  brokered.clear();
  tray::handlers::on_menu_event(bare, "overlay.show");
  EXPECT_TRUE(brokered.empty());
}

TEST_F(TrayTest, AnEventTheWindowsRefuseIsLoggedAndStillReachesTheBroker) {
  kavrel::testing::CapturedLog log(kavrel::log::Level::warn);
  app = std::make_unique<DeafApp>();
  tray::handlers::on_menu_event(services(), "transport.start");
  EXPECT_TRUE(log.contains("Failed to emit 'tray-start-translation': no webview"));
  // The two deliveries are independent: a refusal by the windows is only logged and does not end
  // the handler.
  EXPECT_EQ(brokered, (std::vector<Emitted>{{"tray-start-translation", "null"}}));
}

TEST_F(TrayTest, OnlyAReleasedLeftClickOnTheIconShowsTheMainWindow) {
  using E = ptray::IconEvent;
  struct Case {
    E event;
    bool shows;
  };
  // The last value of an event tells whether the button was released. The press and the release of
  // one click arrive as separate events, so reacting to the release alone brings the window
  // forward once. A double click does not count as a further one.
  const Case cases[] = {
      {{E::Kind::Click, ptray::MouseButton::Left, true}, true},
      {{E::Kind::Click, ptray::MouseButton::Left, false}, false},
      {{E::Kind::Click, ptray::MouseButton::Right, true}, false},
      {{E::Kind::DoubleClick, ptray::MouseButton::Left, true}, false},
      {{E::Kind::Enter, ptray::MouseButton::Left, true}, false},
      {{E::Kind::Move, ptray::MouseButton::Left, true}, false},
      {{E::Kind::Leave, ptray::MouseButton::Left, true}, false},
  };
  for (const auto& c : cases) {
    app = std::make_unique<FakeApp>();
    tray::handlers::on_tray_icon_event(services(), c.event);
    EXPECT_EQ(!app->calls.empty(), c.shows) << static_cast<int>(c.event.kind);
    // Clicking the icon acts on the window directly and tells the page nothing.
    EXPECT_TRUE(app_events().empty());
  }
}

TEST_F(TrayTest, QuitAsksThePageOnlyWhileASessionOrRecordingRuns) {
  kavrel::runtime::RuntimeOptions options;
  options.name = "tray-test";
  options.worker_threads = 1;
  auto runtime = std::move(kavrel::runtime::Runtime::create(options).value());
  using kavrel::json::Value;
  const OpResult failed = std::unexpected(kavrel::ops::OpError::engine("engine gone"));
  struct Case {
    const char* name;
    OpResult session;
    OpResult recording;
    bool asks;
  };
  // Doubt about the session leads to asking: only a reply of exactly false counts as no session,
  // so "yes" and a failed call both ask. Doubt about the recording leads to quitting: only an
  // object whose "recording" is true counts, so a failed call or a bare string does not hold up
  // the exit.
  const std::vector<Case> cases{
      {"idle", Value(false), Value{{"recording", false}, {"session_id", "s"}}, false},
      {"idle, recording call failed", Value(false), failed, false},
      {"idle, odd recording reply", Value(false), Value("recording"), false},
      {"session", Value(true), Value{{"recording", false}}, true},
      {"non-boolean session reply", Value("yes"), Value{{"recording", false}}, true},
      {"session call failed", failed, Value{{"recording", false}}, true},
      {"recording", Value(false), Value{{"recording", true}, {"session_id", "s"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto signalling = std::make_unique<FocusSignallingApp>();
    // Kept because the fixture's pointer has the base type. It stays valid until the next round
    // replaces the application.
    auto* focus = signalling.get();
    app = std::move(signalling);
    exits.clear();
    auto engine = std::make_shared<ScriptedEngine>();
    engine->replies["session.is_active"] = c.session;
    engine->replies["dev.recording"] = c.recording;
    std::atomic<bool> exited{false};
    auto s = services();
    // Both the engine and the runtime are needed for the question to be put; the base services
    // have neither.
    s.engine = engine;
    s.runtime = runtime.get();
    s.exit_app = [&](int code) {
      // The code is stored before the flag is set, so the test can read the list once it has seen
      // the flag.
      exits.push_back(code);
      exited = true;
    };
    s.broker = [&](std::string_view name, std::string_view) {
      std::lock_guard g(broker_lock);
      brokered.push_back({std::string(name), "null"});
    };
    // The click hands the request to the runtime and returns at once.
    tray::handlers::on_menu_event(s, "window.quit");
    // The request ends with the exit or with the main window brought forward.
    for (int i = 0; i < 1000 && !exited && !focus->focused; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The wait gives up after 1000 rounds of 5 ms, about five seconds. Going on with neither
    // ending reached would compare results while the request may still be running.
    ASSERT_TRUE(exited || focus->focused);
    if (c.asks) {
      EXPECT_TRUE(exits.empty());
      // Focusing is the last step, so the event has already been recorded by the time the wait
      // ends.
      EXPECT_EQ(app_events(), (std::vector<Emitted>{{"tray-quit-requested", "null"}}));
      EXPECT_EQ(app->calls, (std::vector<std::string>{"show:main", "unminimize:main", "focus:main"}));
    } else {
      EXPECT_EQ(exits, std::vector<int>{0});
      EXPECT_TRUE(app_events().empty());
      EXPECT_TRUE(app->calls.empty());
    }
    brokered.clear();
  }

  // Without the application state: an exit at once.
  exits.clear();
  tray::handlers::on_menu_event(services(), "window.quit");
  EXPECT_EQ(exits, std::vector<int>{0});
}

TEST(TrayRetry, WaitsAndLogsByAttempt) {
  struct Case {
    unsigned attempt;
    int delay_ms;
    bool logged;
  };
  // Attempts up to 20 wait 3 seconds and later ones 30. The first three are logged and after that
  // each twentieth, so 4 and 19 are silent while 20, 40 and 60 are written.
  const Case cases[] = {{1, 3000, true},   {3, 3000, true},   {4, 3000, false},  {19, 3000, false},
                        {20, 3000, true},  {21, 30000, false}, {40, 30000, true}, {41, 30000, false},
                        {60, 30000, true}, {100, 30000, true}};
  for (const auto& c : cases) {
    EXPECT_EQ(tray::retry_delay(c.attempt).count(), c.delay_ms) << c.attempt;
    EXPECT_EQ(tray::retry_logged(c.attempt), c.logged) << c.attempt;
  }
}

TEST_F(TrayTest, AFailedFirstBuildIsRetriedInTheBackgroundUntilItWorks) {
  kavrel::testing::CapturedLog log(kavrel::log::Level::info);
  std::mutex sleeps_lock;
  std::vector<long> sleeps;
  auto s = services();
  // Records the wait and returns at once, so the retries run without real delays. The lock is
  // needed because the retry thread appends while the test reads.
  s.sleep = [&](std::chrono::milliseconds d) {
    std::lock_guard g(sleeps_lock);
    sleeps.push_back(static_cast<long>(d.count()));
  };
  facility->fail_status_items(7, "no tray host yet");  // the first build and retries 1 to 6
  auto t = std::make_shared<tray::Tray>(std::move(s));
  main.run([&] {
    t->setup_or_retry();  // returns at once
    return 0;
  });
  // This may land before or after the successful build. Either way the state must show in the end,
  // from what was kept or by a direct change.
  t->push_state(parse_state(R"({"isRunning": true})"));
  for (int i = 0; i < 1000 && !t->controller(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(t->controller());
  // One first build and seven retries, the last of which succeeds.
  EXPECT_EQ(facility->status_attempts(), 8);
  // The retry thread only waits; each attempt itself is handed to the main thread.
  for (auto thread : facility->attempt_threads()) EXPECT_EQ(thread, main.id());
  {
    std::lock_guard g(sleeps_lock);
    // A wait comes before each retry, the first included, which makes seven waits for seven
    // retries, all within the 3-second range.
    EXPECT_EQ(sleeps, std::vector<long>(7, 3000));
  }
  // The retry thread logs its success after the hand-off to the main thread
  // returns, so the line may come a moment after the controller.
  std::vector<std::string> tray_lines;
  for (int i = 0; i < 1000; ++i) {
    tray_lines.clear();
    for (const auto& line : log.snapshot())
      if (line.find("[TRAY]") != std::string::npos) tray_lines.push_back(line);
    if (tray_lines.size() >= 5u) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One line for the first failure, three for retries 1 to 3 and one for the success. Retries 4 to
  // 6 fail without a line.
  ASSERT_EQ(tray_lines.size(), 5u);
  EXPECT_NE(tray_lines[0].find("[TRAY] tray icon unavailable, starting without it: no tray host yet"),
            std::string::npos);
  for (int i = 1; i <= 3; ++i)
    EXPECT_NE(tray_lines[i].find("[TRAY] retry " + std::to_string(i) + " failed: no tray host yet"),
              std::string::npos);
  EXPECT_NE(tray_lines[4].find("[TRAY] tray icon created on retry 7"), std::string::npos);
  // What was pushed meanwhile shows.
  EXPECT_TRUE(item("transport.stop").enabled);
}

TEST_F(TrayTest, TheRetryThreadEndsWithTheEventLoop) {
  std::atomic<int> slept{0};
  auto s = services();
  s.sleep = [&](std::chrono::milliseconds) {
    // Called on the retry thread during its third wait. The attempt that follows finds no running
    // loop, and that has to end the thread rather than lead to a fourth wait.
    if (++slept == 3) main.stop();  // the loop ends while the thread waits
  };
  // Far more failures than the test can reach, so the thread cannot end by succeeding.
  facility->fail_status_items(1000, "none");
  auto t = std::make_shared<tray::Tray>(std::move(s));
  main.run([&] {
    t->setup_or_retry();
    return 0;
  });
  for (int i = 0; i < 500 && slept < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // Gives a thread that is still going time to wait once more, which the count below would show.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(slept, 3);
  // The first build plus the retries after the first two waits make three. The one after the third
  // wait must not reach the tray.
  EXPECT_LE(facility->status_attempts(), 3);
  EXPECT_FALSE(t->controller());
}

TEST(TrayAccelerator, ReadsTheShortcutTexts) {
  using A = ptray::Accelerator;
  struct Case {
    const char* text;
    std::optional<A> want;
  };
  // Modifiers are read without regard to case and in any order, and a key may stand alone. Exactly
  // one key must come last: "Ctrl" and "Ctrl+" have none, and "Ctrl+A+B" has two. Key names are
  // translated, so "Digit7" becomes "7" and "Numpad3" becomes "KP_3". Numbers are checked as well:
  // "F0", "F25" and "Digit10" are refused. One bad part rejects the whole text.
  const Case cases[] = {
      {"Ctrl+,", A{.ctrl = true, .key = "comma"}},
      {"Ctrl+Q", A{.ctrl = true, .key = "q"}},
      {"Alt+L", A{.alt = true, .key = "l"}},
      {"alt+shift+F12", A{.shift = true, .alt = true, .key = "F12"}},
      {"Super+Digit7", A{.super = true, .key = "7"}},
      {"CmdOrCtrl+PageDown", A{.ctrl = true, .key = "Page_Down"}},
      {"Alt+Equal", A{.alt = true, .key = "equal"}},
      {"Alt+Numpad3", A{.alt = true, .key = "KP_3"}},
      {"F5", A{.key = "F5"}},
      {"ScrollLock", A{.key = "Scroll_Lock"}},
      {"", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"Ctrl", std::nullopt},
      {"Ctrl+A+B", std::nullopt},
      {"Hyper+A", std::nullopt},
      {"Alt+F25", std::nullopt},
      {"Alt+F0", std::nullopt},
      {"Alt+Digit10", std::nullopt},
      {"Ctrl++", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ptray::parse_accelerator(c.text), c.want) << c.text;
}
