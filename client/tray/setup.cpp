/*
 * Builds the tray icon and its menu, and brings pushes from other threads to the main thread. A
 * push is stored under the pending lock; if the controller exists it is also handed on, otherwise
 * setup() applies the stored value once the tray is built. When building fails, a detached thread
 * retries through the main thread until it works or the event loop is gone. A process-wide slot
 * holds the tray and a lock shortcut that arrived before it.
 */
#include "client/tray/setup.h"

#include <condition_variable>
#include <thread>
#include <utility>

#include "client/tray/handlers.h"
#include "core/lang/language_codes.h"
#include "core/log/log.h"

namespace kavrel::client::tray {

namespace {

using ptray::ItemKind;
using ptray::ItemSpec;

// The outcome of one job handed to the main thread: done, or dropped unrun
// (the loop is gone).
struct Handoff {
  std::mutex m;
  std::condition_variable cv;
  bool finished = false;
  bool ran = false;
  void finish(bool did_run) {
    std::lock_guard g(m);
    // The first result stands: after finish(true), the guard's later finish(false) has no effect.
    if (finished) return;
    finished = true;
    ran = did_run;
    cv.notify_all();
  }
};

// Finishes the hand-off as "dropped" when the job is destroyed without running.
struct HandoffGuard {
  std::shared_ptr<Handoff> handoff;
  explicit HandoffGuard(std::shared_ptr<Handoff> h) : handoff(std::move(h)) {}
  HandoffGuard(HandoffGuard&& o) noexcept : handoff(std::move(o.handoff)) {}
  // Copies are allowed so that the job holding the guard can itself be copied, as std::function
  // requires.
  HandoffGuard(const HandoffGuard& o) = default;
  ~HandoffGuard() {
    // Two owners are the waiting thread and this last guard, so no copy of the job is left to run.
    // With another copy alive the count is 3 and nothing is reported; if the waiter has given up
    // it is 1. A moved-from guard is null and is skipped.
    if (handoff && handoff.use_count() <= 2) handoff->finish(false);
  }
};

}  // namespace

std::chrono::milliseconds retry_delay(unsigned attempt) {
  // Attempts 1 to 20 wait 3 s each, about a minute in all; from attempt 21 on the wait is 30 s.
  return attempt <= 20 ? std::chrono::milliseconds(3000) : std::chrono::milliseconds(30000);
}

// Logs attempts 1, 2, 3, 20, 40, 60 and so on; once the wait is 30 s that is about one line in ten
// minutes.
bool retry_logged(unsigned attempt) { return attempt <= 3 || attempt % 20 == 0; }

Tray::Tray(TrayServices services) : services_(std::move(services)) {}

std::shared_ptr<TrayController> Tray::controller() const {
  std::lock_guard g(pending_lock_);
  return controller_;
}

std::expected<std::shared_ptr<TrayController>, std::string> Tray::build() {
  // setup() has checked that the facility is there; build() must not be called without one.
  auto& facility = *services_.facility;
  std::optional<std::string> failure;
  auto make = [&](ItemSpec spec) -> ptray::Item {
    // After the first failure nothing more is created and the handles stay null. That lets the
    // items be listed without a check at each; `failure` is tested once before the menu is used.
    if (failure) return nullptr;
    auto item = facility.create_item(std::move(spec));
    if (!item) {
      failure = item.error().message;
      return nullptr;
    }
    return *item;
  };
  auto spec_of = [](ItemKind kind, std::string id, std::string text) {
    ItemSpec spec;
    spec.kind = kind;
    spec.id = std::move(id);
    spec.text = std::move(text);
    return spec;
  };
  auto normal = [&](std::string id, std::string text, bool enabled, std::optional<std::string_view> accel = {}) {
    ItemSpec spec = spec_of(ItemKind::Normal, std::move(id), std::move(text));
    spec.enabled = enabled;
    if (accel) spec.accelerator = ptray::parse_accelerator(*accel);
    return make(std::move(spec));
  };
  auto check = [&](std::string id, std::string text, bool checked) {
    ItemSpec spec = spec_of(ItemKind::Check, std::move(id), std::move(text));
    spec.checked = checked;
    return make(std::move(spec));
  };
  auto separator = [&] { return make(spec_of(ItemKind::Separator, {}, {})); };
  auto submenu = [&](std::string text, std::vector<ptray::Item> children) {
    ItemSpec spec = spec_of(ItemKind::Submenu, {}, std::move(text));
    spec.children = std::move(children);
    return make(std::move(spec));
  };

  // Read once for the first text and the enabled mark; apply_labels() asks again whenever it sets
  // the text.
  const bool steam = services_.steam_distribution && services_.steam_distribution();
  TrayItems it;
  // 1. The items, in menu order; then the submenus, the separators and the menu.
  it.header_primary = normal("header.primary", "Kavrel", false);
  it.header_secondary = normal("header.secondary", "", false);
  it.start = normal("transport.start", "Start Translation", false);
  it.stop = normal("transport.stop", "Stop Translation", false);
  it.mic = check("audio.mic", "Microphone", true);
  it.desktop = check("audio.desktop", "Desktop Audio", true);
  for (std::string_view code : kPartnerLanguages)
    it.partner_languages.emplace_back(std::string(code),
                                      check("lang.partner." + std::string(code),
                                            std::string(lang::get_language_display_name(code)), code == "en"));
  it.overlay_show = check("overlay.show", "Show Overlay", false);
  it.overlay_reset = normal("overlay.reset", "Reset Position", false);
  it.overlay_lock = check("overlay.lock", "Lock Position", false);
  it.open = normal("window.open", "Open Kavrel", true);
  it.settings = normal("window.settings", "Settings...", true, "Ctrl+,");
  it.check_updates = normal("window.check_updates", steam ? "Updates are managed by Steam" : "Check for Updates...",
                            !steam);
  it.about = normal("window.about", "About Kavrel", true);
  it.quit = normal("window.quit", "Quit", true, "Ctrl+Q");
  it.audio_submenu = submenu("Audio Source", {it.mic, it.desktop});
  // The submenu gets the same handles the controller keeps, so ticking a language later changes
  // the item shown.
  std::vector<ptray::Item> languages;
  for (const auto& [code, item] : it.partner_languages) languages.push_back(item);
  it.language_submenu = submenu("Their Language", std::move(languages));
  it.overlay_submenu = submenu("Overlay", {it.overlay_show, it.overlay_reset, it.overlay_lock});
  std::vector<ptray::Item> menu{it.header_primary, it.header_secondary, separator(),  it.start,
                                it.stop,           separator(),         it.audio_submenu, it.language_submenu,
                                separator(),       it.overlay_submenu,  separator(),  it.open,
                                it.settings,       separator(),         it.check_updates, it.about,
                                separator(),       it.quit};
  if (failure) return std::unexpected(*failure);

  // 2. The status item, with the click handlers.
  ptray::StatusItemSpec spec;
  spec.id = "kavrel-main";
  spec.icon = services_.icon;
  spec.tooltip = "Kavrel";
  spec.menu = std::move(menu);
  // The left click is left to `on_icon`, which brings the main window forward.
  spec.menu_on_left_click = false;
  const TrayServices* s = &services_;
  // A weak reference, because the tray owns the controller, which owns the status item given these
  // handlers; a strong one would close a cycle. The tray must be owned by a shared_ptr, or the
  // clicks do nothing.
  std::weak_ptr<Tray> self = weak_from_this();
  spec.on_menu = [self, s](std::string_view id) {
    // Holding `tray` for the call also keeps `s` valid, as it points into that tray.
    if (auto tray = self.lock()) handlers::on_menu_event(*s, id);
  };
  spec.on_icon = [self, s](const ptray::IconEvent& event) {
    if (auto tray = self.lock()) handlers::on_tray_icon_event(*s, event);
  };
  auto status = facility.create_status_item(std::move(spec));
  if (!status) return std::unexpected(status.error().message);

  // 3. The controller, drawn once.
  auto controller = std::make_shared<TrayController>(std::move(*status), std::move(it), services_.steam_distribution);
  // Drawn before anyone else can see the controller, so the first menu shows the default state and
  // not the texts used to create it.
  controller->sync_initial();
  return controller;
}

std::expected<void, std::string> Tray::setup() {
  if (!services_.facility) return std::unexpected(std::string("no tray facility"));
  auto built = build();
  if (!built) return std::unexpected(std::move(built.error()));
  // 4. The stored values, then the controller, under the pending lock.
  std::lock_guard g(pending_lock_);
  if (pending_labels_) (*built)->apply_labels(*pending_labels_);
  if (pending_state_) (*built)->apply(*pending_state_);
  (*built)->set_overlay_lock_accelerator(pending_accelerator_);
  // A controller already in place is kept.
  if (!controller_) controller_ = std::move(*built);
  return {};
}

void Tray::on_main(std::unique_lock<std::mutex>& lock, std::function<void()> change) {
  if (!services_.post_to_main || (services_.on_main_thread && services_.on_main_thread())) {
    // On the main thread the change runs at once with the pending lock held, so it must not push
    // to this tray again. Posting and waiting here would block the very thread that has to run the
    // job.
    change();
    lock.unlock();
    return;
  }
  // Shared, not on the stack: after a timeout this function is gone while the job may still run
  // and report.
  auto handoff = std::make_shared<Handoff>();
  // Posted while the lock is still held, so jobs of two threads are queued in the order their
  // values were stored.
  services_.post_to_main([guard = HandoffGuard(handoff), change = std::move(change)]() mutable {
    change();
    guard.handoff->finish(true);
  });
  // The hand-off keeps the order of the pushes; the wait happens without the lock.
  lock.unlock();
  std::unique_lock w(handoff->m);
  // A timeout does not cancel the change, which stays queued. A dropped job also ends the wait,
  // without the warning.
  if (!handoff->cv.wait_for(w, kMainThreadWait, [&] { return handoff->finished; }))
    KLOG_WARN("[TRAY] the main thread did not update the menu within {} s", kMainThreadWait.count());
}

void Tray::push_state(TraySyncPayload state) {
  std::unique_lock lock(pending_lock_);
  // Each change of the header the page asks for is logged; with the menu's own line
  // this shows which step of the hand-off was late.
  if (state.status_primary && (!pending_state_ || pending_state_->status_primary != state.status_primary))
    KLOG_INFO("[TRAY-STATE] from the page: \"{}\"{}", *state.status_primary,
              controller_ ? "" : " (kept until the tray is built)");
  // Stored before the controller is looked for, so a push that comes too early is kept for
  // setup().
  pending_state_ = state;
  if (!controller_) return;
  // The job holds the controller itself, so it stays alive until the change has run, even if the
  // tray is released meanwhile.
  on_main(lock, [c = controller_, state = std::move(state)] { c->apply(state); });
}

void Tray::push_labels(TrayLabels labels) {
  std::unique_lock lock(pending_lock_);
  pending_labels_ = labels;
  if (!controller_) return;
  on_main(lock, [c = controller_, labels = std::move(labels)] { c->apply_labels(labels); });
}

void Tray::push_lock_accelerator(std::optional<std::string> text) {
  std::unique_lock lock(pending_lock_);
  // None is a value here too: setup() hands it on like a text.
  pending_accelerator_ = text;
  if (!controller_) return;
  on_main(lock, [c = controller_, text = std::move(text)] { c->set_overlay_lock_accelerator(text); });
}

void Tray::setup_or_retry() {
  auto first = setup();
  if (first) return;
  KLOG_WARN("[TRAY] tray icon unavailable, starting without it: {}", first.error());
  // The thread is detached and nobody joins it; its shared reference keeps the tray alive as long
  // as the retries last.
  std::thread([self = shared_from_this()] { self->retry_loop(); }).detach();
}

void Tray::retry_loop() {
  auto sleep = services_.sleep ? services_.sleep : [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  for (unsigned attempt = 1;; ++attempt) {
    sleep(retry_delay(attempt));
    // Retries need the main thread, because setup() creates and changes the menu; without a way to
    // reach it the loop ends.
    if (!services_.post_to_main) return;
    auto handoff = std::make_shared<Handoff>();
    // Shared with the job, which writes it on the main thread; it is read here only after the
    // hand-off has finished.
    auto outcome = std::make_shared<std::expected<void, std::string>>();
    services_.post_to_main([guard = HandoffGuard(handoff), outcome, self = shared_from_this()]() mutable {
      *outcome = self->setup();
      guard.handoff->finish(true);
    });
    {
      std::unique_lock w(handoff->m);
      // No time limit, unlike on_main(): a second setup must not be posted while this one is
      // pending. A dropped job ends the wait through its guard.
      handoff->cv.wait(w, [&] { return handoff->finished; });
      // Must come before the outcome is read: a default std::expected<void> holds success, so a
      // job that never ran would look like a created icon.
      if (!handoff->ran) return;  // the event loop is gone
    }
    if (*outcome) {
      KLOG_INFO("[TRAY] tray icon created on retry {}", attempt);
      return;
    }
    if (retry_logged(attempt)) KLOG_WARN("[TRAY] retry {} failed: {}", attempt, outcome->error());
  }
}

namespace {
struct ProcessTray {
  std::mutex m;
  std::shared_ptr<Tray> tray;
  // The outer optional tells whether anything was pushed early, the inner one is the pushed value,
  // so an early "no shortcut" is not mistaken for no push.
  std::optional<std::optional<std::string>> early_accelerator;
};
ProcessTray& process_slot() {
  static ProcessTray slot;
  return slot;
}
}  // namespace

void set_process_tray(std::shared_ptr<Tray> tray) {
  auto& slot = process_slot();
  std::optional<std::optional<std::string>> early;
  {
    std::lock_guard g(slot.m);
    slot.tray = tray;
    // The tray is published and the early value taken under one lock, so a concurrent push either
    // is found here or sees the tray.
    early.swap(slot.early_accelerator);
  }
  // Done after the slot is unlocked, since this push may wait for the main thread and would block
  // others who need the slot.
  if (tray && early) tray->push_lock_accelerator(std::move(*early));
}

std::shared_ptr<Tray> process_tray() {
  auto& slot = process_slot();
  std::lock_guard g(slot.m);
  return slot.tray;
}

void push_lock_accelerator(std::optional<std::string> text) {
  auto& slot = process_slot();
  std::shared_ptr<Tray> tray;
  {
    std::lock_guard g(slot.m);
    tray = slot.tray;
    if (!tray) {
      // Only the latest early value is kept; it replaces one stored before.
      slot.early_accelerator = std::move(text);
      return;
    }
  }
  tray->push_lock_accelerator(std::move(text));
}

}  // namespace kavrel::client::tray
