// The OBS browser source after its settings file was damaged, in the real application against the
// stand-in: the main page tells the streamer where the old file went, the OBS section says that the
// address and token are new and offers the new address to copy, and the on/off choice that the old
// file still states is kept (a streamer signed in finds the bridge running again).
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/client/app/app_session.h"

namespace kavrel::testing {
namespace {

class StreamingApp : public AppSession {
 protected:
  StreamingApp() { shot_prefix_ = "streaming-app-"; }

  void SetUp() override {
    make_folder("kavrel-streaming-app-");
    ASSERT_FALSE(HasFatalFailure());
    start_sound_server();
    ASSERT_FALSE(HasFatalFailure());
    spawn_cloud();
  }

  // The desktop's clipboard, as the streamer pastes it.
  static std::string clipboard() {
    std::string text = test::run_tool("python3 -c 'import tkinter; r = tkinter.Tk(); r.withdraw(); print(r.clipboard_get())' 2>&1");
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
  }
};

constexpr const char* kNoteShown = "const n = document.querySelector('#kv-obs-replaced'); return !!n && n.offsetParent !== null";

TEST_F(StreamingApp, ADamagedSettingsFileIsToldInTheObsSectionAndKeepsTheChoiceItStillStates) {
  const stdfs::path file = dir() / "data" / "kavrel" / "streaming.json";
  const struct {
    const char* name;
    std::string bytes;
    bool on;            // what the file still says
    const char* toast;  // words of the main page's notice
  } cases[] = {
      {"cut-after-choice", "{\n  \"enabled\": true,\n  \"token\": \"0123456789abcdef", true,
       "OBS browser source has a new address and access token. Copy the new address"},
      {"cut-before-choice", "{\n  \"enab", false,
       "OBS browser source has a new address and access token. It is off: turn it on again"},
  };
  // What the OBS section's note says of it, as the bridge is (the words a notice on the main page
  // says while it is so).
  const std::string happened =
      "Your streaming settings could not be read, so the OBS browser source has a new address and access token. ";
  const std::string note_on = happened + "Copy the new address into your browser source.";
  const std::string note_off =
      happened + "When you turn it on in Settings → Overlay, copy the new address into your browser source.";
  const std::string note_text = "return document.querySelector('#kv-obs-replaced .kv-obs-replaced-text').textContent";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.bytes;
    const pid_t app = launch_app(c.name);
    wait_for_page(c.name);

    // The main page says what happened and where the old file is.
    const std::string toast = "[...document.querySelectorAll('.toast')].find(t => t.textContent.includes(" +
                              json(c.toast).dump() + ") && t.textContent.includes(" +
                              json("The old file was kept as " + file.filename().string() + ".corrupt-").dump() + "))";
    EXPECT_TRUE(until("return !!" + toast)) << eval("return document.body.innerText").dump();
    // Kept on, it says what the OBS section's note says.
    if (c.on) {
      EXPECT_EQ(eval_as<std::string>("return " + toast + "?.querySelector('.toast-message')?.textContent ?? ''"), note_on);
    }

    // Signed in, the bridge is as the old file left it, with a new token.
    past_onboarding(true);
    const json status = invoke("streaming_status", json::object())["ok"];
    EXPECT_EQ(status.value("running", false), c.on) << status.dump();
    EXPECT_EQ(status.value("replaced", ""), c.on ? note_on : note_off) << status.dump();
    const json saved = json::parse(slurp(file));
    EXPECT_EQ(saved["enabled"], c.on);
    EXPECT_NE(saved["token"], "0123456789abcdef");
    EXPECT_EQ(saved["token"].get<std::string>().size(), 32u);

    // The OBS section says so; an address to copy once the bridge runs.
    eval("document.querySelector('.nav-item[data-page=settings]').click(); return true");
    click(".kv-nav-item[data-panel=\"overlay\"]");
    ASSERT_TRUE(until(kNoteShown)) << eval("return document.querySelector('[data-section=streaming]')?.innerText ?? null").dump();
    EXPECT_TRUE(until(note_text + " === " + json(c.on ? note_on : note_off).dump())) << eval(note_text).dump();
    if (!c.on) {
      EXPECT_TRUE(eval_as<bool>("return document.querySelector('#kv-obs-replaced-copy').disabled"));
      click("#kv-obs-enabled");
      EXPECT_TRUE(until(note_text + " === " + json(note_on).dump())) << eval(note_text).dump();
    }
    eval("document.querySelector('#kv-obs-replaced').scrollIntoView({block: 'center'}); return true");
    shot(std::string(c.name) + "-note");
    click("#kv-obs-replaced-copy");
    ASSERT_TRUE(until("return document.querySelector('#kv-obs-replaced-copy').textContent === 'Copied'"));
    const json running = invoke("streaming_status", json::object())["ok"];
    ASSERT_EQ(running.value("running", false), true) << running.dump();
    EXPECT_EQ(clipboard(), running["url"].get<std::string>());
    EXPECT_EQ(running["token"], json::parse(slurp(file))["token"]);
    // Its work done, the note goes.
    EXPECT_TRUE(until("const n = document.querySelector('#kv-obs-replaced'); return !!n && n.offsetParent === null"));
    quit(app);
    if (HasFatalFailure()) return;
  }
}

// The streamer's browser source holds the bridge's address: the streaming settings cut short keep
// its port (read back from what the file still says), the main page says the address changed and
// copies the new one from its notice, and signed out, the OBS switch says what the bridge does.
TEST_F(StreamingApp, ADamagedSettingsFileKeepsThePortAndTheMainPageCopiesTheNewAddress) {
  const stdfs::path file = dir() / "data" / "kavrel" / "streaming.json";
  const struct {
    const char* name;
    // The damaged file, from the good one's text, port and token.
    std::string (*damage)(const std::string& text, int port, const std::string& token);
  } cases[] = {
      {"cut-in-the-middle", [](const std::string& text, int, const std::string&) { return text.substr(0, text.size() / 2); }},
      {"older-order-without-its-end", [](const std::string&, int port, const std::string& token) {
         return "{\n  \"enabled\": true,\n  \"token\": \"" + token + "\",\n  \"port\": " + std::to_string(port) + "\n";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(dir() / "data");

    // The streamer's bridge, on, signed out.
    pid_t app = start_past_onboarding(std::string(c.name) + "-before");
    const json before = invoke_ok("streaming_start", json::object());
    ASSERT_EQ(before.value("running", false), true) << before.dump();
    const std::string good = slurp(file);
    const json saved = json::parse(good);
    const int port = saved["port"].get<int>();
    const std::string token = saved["token"].get<std::string>();
    quit(app);
    if (HasFatalFailure()) return;

    const std::string damaged = c.damage(good, port, token);
    ASSERT_FALSE(json::accept(damaged)) << damaged;
    std::ofstream(file, std::ios::binary | std::ios::trunc) << damaged;
    app = launch_app(c.name);
    wait_for_page(c.name);

    // The main page says it with the way to the new address.
    const std::string toast = "[...document.querySelectorAll('.toast')].find(t => t.textContent.includes("
                              "'address has a new access token') && t.textContent.includes(" +
                              json("The old file was kept as " + file.filename().string() + ".corrupt-").dump() + "))";
    ASSERT_TRUE(until("return !!" + toast + "?.querySelector('.toast-action')"))
        << eval("return document.body.innerText").dump() << apps_->log_text();
    EXPECT_EQ(eval_as<std::string>("return " + toast + ".querySelector('.toast-action').textContent"), "Copy the new address");
    EXPECT_TRUE(until("return !!document.querySelector('.translation-page .start-btn')"));
    shot(std::string(c.name) + "-main-page");
    // The bridge runs signed out, on its old port, with a new token.
    ASSERT_TRUE(until("const s = await window.__KAVREL_IPC__.invoke('streaming_status', {}); return s.running === true"))
        << apps_->log_text();
    const json after = invoke_ok("streaming_status", json::object());
    EXPECT_EQ(after["address"], "http://127.0.0.1:" + std::to_string(port)) << after.dump();
    EXPECT_NE(after["token"], token);
    EXPECT_EQ(json::parse(slurp(file))["port"], port);
    const std::string told = eval_as<std::string>("return " + toast + ".querySelector('.toast-message').textContent");
    EXPECT_EQ(told,
              "Your streaming settings could not be read, so the OBS browser source's address has a new access token. "
              "Copy the new address into your browser source.");
    eval(toast + ".querySelector('.toast-action').click(); return true");
    EXPECT_TRUE(until("return [...document.querySelectorAll('.toast')].some(t => t.textContent.includes('The new address is copied'))"))
        << eval("return document.body.innerText").dump();
    EXPECT_EQ(clipboard(), after["url"].get<std::string>());

    // Signed out, the OBS switch says what the bridge does: on, at its address.
    click(".nav-item[data-page=settings]");
    click(".kv-nav-item[data-panel=\"overlay\"]");
    EXPECT_TRUE(until("const i = document.querySelector('#kv-obs-enabled input, input#kv-obs-enabled'); return !!i && i.checked"))
        << eval("return document.querySelector('[data-section=streaming]')?.innerText ?? null").dump();
    EXPECT_EQ(eval_as<std::string>("return document.querySelector('#kv-obs-status').textContent"),
              "Running on http://127.0.0.1:" + std::to_string(port));
    // The section's note says it in the main page's words.
    EXPECT_EQ(eval_as<std::string>("return document.querySelector('#kv-obs-replaced .kv-obs-replaced-text').textContent"), told);
    eval("document.querySelector('[data-section=streaming]').scrollIntoView({block: 'start'}); return true");
    shot(std::string(c.name) + "-obs-section");
    quit(app);
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace kavrel::testing
