#pragma once
// Screen translation as a player drives it in the application's windows: what
// the main page hears of it, the translated batches it was shown, and the area
// selector's rectangle dragged over a chat box with the mouse (xdotool) and
// confirmed with the selector's own button.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/client/app/app_process.h"
#include "tests/client/app/page.h"
#include "tests/platform/shell/control_client.h"

namespace kavrel::testing {

// Has the main page keep every screen-translation update, stop and confirmed selection
// (window.__ocrUpdates, window.__ocrStopped, window.__selected).
inline constexpr const char* kRecordScreenTranslation = R"(
    window.__ocrUpdates = [];
    window.__ocrStopped = [];
    window.__selected = [];
    window.__KAVREL_IPC__.listen('auto-ocr-update', e => window.__ocrUpdates.push(e.payload));
    window.__KAVREL_IPC__.listen('auto-ocr-stopped', e => window.__ocrStopped.push(e.payload));
    window.__KAVREL_IPC__.listen('auto-ocr-region-selected', e => window.__selected.push(e.payload));
    return true)";

// The translated batches of every "auto-ocr-update" the main page heard, in the order they first
// appeared (by session and batch id).
inline constexpr const char* kTranslated = R"(
    const byId = new Map();
    for (const u of window.__ocrUpdates) for (const b of (u.batches ?? [])) {
      const key = u.sessionId + '/' + b.id;
      if (!byId.has(key)) byId.set(key, null);
      if (b?.result?.translationStatus === 'ok') byId.set(key, {id: b.id, session: u.sessionId,
          ocr: b.result.ocrText, translated: b.result.translatedText, target: b.result.targetLanguage});
    }
    return [...byId.values()].filter(b => b !== null);)";

// The area selector is up, its frozen picture drawn: the player drags `area` ({x, y, width,
// height} on the display) and confirms it with the selector's button. The confirmed selection's
// event (the page records them with kRecordScreenTranslation). With `shot`, the display with the
// dragged rectangle is kept there.
inline nlohmann::json drag_over_area_and_confirm(kavrel::test::ControlClient& control, const AppProcesses& apps,
                                                 const nlohmann::json& area, const std::filesystem::path& shot = {}) {
  using namespace std::chrono_literals;
  using nlohmann::json;
  EXPECT_TRUE(page::until(control, "return !!document.querySelector('.rg-frame:not(.is-loading)')", 60s, "ocr-region"))
      << apps.log_text();
  EXPECT_TRUE(page::until(
      control, "return await window.__KAVREL_IPC__.invoke('plugin:window|is_visible', {label: 'ocr-region'})", 30s));
  const std::size_t before = page::eval_as<std::size_t>(control, "return window.__selected.length");
  const int x = area["x"], y = area["y"], width = area["width"], height = area["height"];
  const std::string from = std::to_string(x) + " " + std::to_string(y);
  const std::string to = std::to_string(x + width) + " " + std::to_string(y + height);
  EXPECT_EQ(std::system(("xdotool mousemove " + from + " mousedown 1 mousemove 900 900 mousemove " + to + " mouseup 1")
                            .c_str()),
            0);
  EXPECT_TRUE(page::until(control,
                          "return !document.querySelector('.rg-selection').hidden && "
                          "!document.querySelector('.rg-actions .btn-primary').disabled",
                          20s, "ocr-region"));
  if (!shot.empty()) {
    std::this_thread::sleep_for(500ms);  // the webview paints the rectangle (a picture only, nothing checked)
    std::filesystem::create_directories(shot.parent_path());
    EXPECT_EQ(std::system(("import -window root '" + shot.string() + "'").c_str()), 0);
  }
  const json button = page::eval(control, R"(
      const r = document.querySelector('.rg-actions .btn-primary').getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)])",
                                 "ocr-region");
  EXPECT_TRUE(button.is_array() && button.size() == 2) << button.dump();
  if (!button.is_array() || button.size() != 2) return json();
  EXPECT_EQ(std::system(("xdotool mousemove " + std::to_string(button[0].get<int>()) + " " +
                         std::to_string(button[1].get<int>()) + " click 1")
                            .c_str()),
            0);
  EXPECT_TRUE(page::until(control, "return window.__selected.length > " + std::to_string(before), 30s))
      << apps.log_text();
  return page::eval(control, "return window.__selected.at(-1)");
}

// The screen-translation set-up the player saved before (chat-ocr.json in the data folder
// `kavrel_data`, as a run saves it): an area chosen while nothing is read is read at once with
// its settings ("Translate this area" starts the run itself).
inline void save_chat_setup(const std::filesystem::path& kavrel_data, const nlohmann::json& config) {
  using nlohmann::json;
  std::filesystem::create_directories(kavrel_data);
  const json monitor = {{"index", config.value("monitorIndex", 0)},
                        {"name", "host-display-0"},
                        {"bounds", {{"x", 0}, {"y", 0}, {"width", 1280}, {"height", 1024}}},
                        {"scaleFactor", 1.0}};
  std::ofstream(kavrel_data / "chat-ocr.json", std::ios::binary) << json{{"config", config}, {"monitor", monitor}}.dump();
}

// Waits until the run the page started on a confirmed selection reads `region`; the run's
// snapshot then (null when it did not start).
inline nlohmann::json run_reading(kavrel::test::ControlClient& control, const AppProcesses& apps,
                                  const nlohmann::json& region) {
  using namespace std::chrono_literals;
  const std::string snapshot = "await window.__KAVREL_IPC__.invoke('auto_ocr_snapshot', {})";
  std::string same = "s.running === true && !!s.config?.region";
  for (const char* key : {"x", "y", "width", "height"})
    same += std::string(" && s.config.region.") + key + " === " + region.value(key, nlohmann::json()).dump();
  const bool up = page::until(control, "const s = " + snapshot + "; return " + same, 60s);
  EXPECT_TRUE(up) << page::eval(control, "return " + snapshot).dump() << apps.log_text();
  return up ? page::eval(control, "return " + snapshot) : nlohmann::json();
}

}  // namespace kavrel::testing
