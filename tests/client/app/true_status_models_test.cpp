// The Models page through real downloads, in the real application on its own virtual display
// against the stand-in serving the make-run catalogue: a model's download first
// fails, then is tried again and goes through queued, downloading (held half-way), verifying and
// installed, as the engine tells them. The page records every row's box at each change of the list
// (as it draws it): no row moves by a pixel, and Verifying never shows "0%". Screenshots
// "true-status-models-*.png" are left in the build tree.
#include <chrono>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/client/app/player_session.h"

namespace kavrel::testing {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

class TrueStatus : public PlayerSession {
 protected:
  TrueStatus() {
    preinstalled_models_ = false;
    shot_prefix_ = "true-status-models-";
  }
  void start_cloud() override { serve_make_run_catalogue(); }

  std::string file_of(const std::string& id) const {
    for (const auto& entry : catalogue_.entries)
      if (entry.id == id) return entry.file;
    return {};
  }
};

// Records, at every change of the list, the state of `id`'s row, its text and every row's box.
constexpr const char* kRecordRows = R"(
    const id = %ID%;
    const slot = document.querySelector('.kv-resource-slot');
    const box = (el) => { const r = el.getBoundingClientRect(); return [r.top, r.left, r.width, r.height].map((v) => Math.round(v * 10) / 10).join(); };
    const look = () => {
      const rows = [...slot.querySelectorAll('[data-resource]')];
      const mine = rows.find((r) => r.dataset.resource === id);
      window.__steps.push({ state: mine?.dataset.state ?? '', text: mine?.innerText ?? '',
        usage: box(document.querySelector('.kv-usage-slot')), scroll: document.querySelector('.kv-settings-content')?.scrollTop ?? -1,
        moving: !!mine && [...mine.querySelectorAll('.kv-progress-fill')].some((f) => f.getAnimations().some((a) => a.playState === 'running')),
        boxes: Object.fromEntries(rows.map((r) => [r.dataset.resource, box(r)])) });
    };
    window.__steps = [];
    look();
    new MutationObserver(look).observe(slot, { childList: true, subtree: true, characterData: true });
    return true)";

TEST_F(TrueStatus, TheModelsPageHoldsStillThroughARealDownloadThatFailsAndIsTriedAgain) {
  const pid_t app = start_app("models-still");
  wait_for_page("models-still");
  past_onboarding(true);
  ASSERT_FALSE(HasFatalFailure());
  click(".nav-item[data-page=settings]");
  click(".kv-nav-item[data-panel=models]");
  // Once the downloads the application starts by itself are done (so that only this one changes
  // the list), a model the catalogue offers that is not downloaded.
  ASSERT_TRUE(until("const rows = [...document.querySelectorAll('[data-resource]')]; return rows.length > 0 && "
                    "!rows.some((r) => ['pending', 'downloading', 'verifying'].includes(r.dataset.state)) && "
                    "rows.some((r) => !!r.querySelector('[data-action=download]'))",
                    180s))
      << eval("return document.querySelector('.kv-resource-slot')?.innerText").dump() << apps_->log_text();
  const std::string id =
      eval_as<std::string>("return [...document.querySelectorAll('[data-resource]')].find((r) => !!r.querySelector('[data-action=download]')).dataset.resource");
  const std::string file = file_of(id);
  ASSERT_FALSE(file.empty()) << "the catalogue has no file of " << id;
  const std::string sel = std::string("[data-resource=\"") + id + "\"]";
  const std::string mine = json(sel).dump();
  eval("document.querySelector(" + mine + ").scrollIntoView({block: 'center'}); return true");
  std::string script = kRecordRows;
  script.replace(script.find("%ID%"), 4, json(id).dump());
  ASSERT_EQ(eval(script), json(true));

  // The first try: the download service does not have the file (an answer not tried again).
  devcloud::downloads::Step refused;
  refused.status = 404;
  served_.files->push(file, refused);
  click(sel + " [data-action=download]");
  ASSERT_TRUE(until("return document.querySelector(" + mine + ")?.dataset.state === 'error'", 120s)) << row(id).dump();
  shot("failed");

  // Tried again: held half-way for a moment, then to its end.
  devcloud::downloads::Step held;
  held.stall_after = catalogue_size(file) / 2;
  held.stall_for = 4s;
  served_.files->push(file, held);
  click(sel + " [data-action=retry]");
  ASSERT_TRUE(until("return document.querySelector(" + mine + ")?.dataset.state === 'ready'", 180s))
      << row(id).dump() << apps_->log_text();
  shot("installed");

  const json steps = eval("return window.__steps");
  ASSERT_TRUE(steps.is_array() && !steps.empty()) << steps.dump();
  std::set<std::string> seen;
  for (const auto& step : steps) {
    const std::string state = step.value("state", "");
    seen.insert(state);
    EXPECT_EQ(step["boxes"], steps[0]["boxes"]) << state << ": " << step.value("text", "") << " usage " << step["usage"] << " scroll " << step["scroll"];
    if (state == "verifying") {
      EXPECT_EQ(step.value("text", "").find("0%"), std::string::npos) << step.value("text", "");
      EXPECT_TRUE(step.value("moving", false)) << step.value("text", "");
    }
  }
  if (HasFailure())
    for (const auto& step : steps)
      std::printf("step %s usage %s scroll %s vad %s\n", step.value("state", "").c_str(), step["usage"].dump().c_str(),
                  step["scroll"].dump().c_str(), step["boxes"].value("vad", "").c_str());
  for (const char* state : {"pending", "error", "downloading", "ready"})
    EXPECT_TRUE(seen.contains(state)) << state << " was not seen: " << steps.dump();
  std::printf("the row of %s was seen %s\n", id.c_str(), json(std::vector<std::string>(seen.begin(), seen.end())).dump().c_str());
  quit(app);
}

}  // namespace
}  // namespace kavrel::testing
