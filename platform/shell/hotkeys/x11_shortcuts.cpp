#include "platform/shell/hotkeys/x11_shortcuts.h"

#include <gdk/gdk.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <keybinder.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavrel::platform::hotkeys {

namespace {

using Outcome = std::expected<void, std::string>;

// One job handed to the main loop and the caller waiting for it. A caller that
// gives up before the job started marks it abandoned, and the job then does
// nothing: a late grab would otherwise outlive the error its caller reported.
struct Pending {
  std::mutex m;
  std::condition_variable cv;
  bool started = false;
  bool abandoned = false;
  bool done = false;
  std::function<Outcome()> job;
  Outcome result;
};

gboolean run_pending(gpointer data) {
  auto& pending = *static_cast<std::shared_ptr<Pending>*>(data);
  {
    std::lock_guard held(pending->m);
    if (pending->abandoned) return G_SOURCE_REMOVE;
    pending->started = true;
  }
  Outcome result = pending->job();
  {
    std::lock_guard held(pending->m);
    pending->result = std::move(result);
    pending->done = true;
  }
  pending->cv.notify_all();
  return G_SOURCE_REMOVE;
}

void drop_pending(gpointer data) { delete static_cast<std::shared_ptr<Pending>*>(data); }

bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()) != FALSE; }

// Runs `job` on the main loop's thread and waits for its outcome.
Outcome on_main(std::function<Outcome()> job, std::chrono::milliseconds wait) {
  if (on_main_thread()) return job();
  auto pending = std::make_shared<Pending>();
  pending->job = std::move(job);
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, &run_pending, new std::shared_ptr<Pending>(pending), &drop_pending);
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);

  std::unique_lock lock(pending->m);
  if (!pending->cv.wait_for(lock, wait, [&] { return pending->done; })) {
    if (!pending->started) {
      pending->abandoned = true;
      return std::unexpected("the desktop's main loop did not answer within " + std::to_string(wait.count()) +
                             " ms");
    }
    // Already running: its outcome is what happened.
    pending->cv.wait(lock, [&] { return pending->done; });
  }
  return pending->result;
}

struct Entry {
  Shortcut shortcut;
  std::string accelerator;
  ShortcutHandler handler;
};

void on_key(const char* /*keystring*/, void* data) {
  const auto* entry = static_cast<const Entry*>(data);
  if (entry->handler) entry->handler(entry->shortcut, KeyState::Pressed);
}

// keybinder keeps one process-wide table and one event filter on the root window.
Outcome ensure_keybinder() {
  static bool initialised = false;
  if (initialised) return {};
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::unexpected(std::string("no display is open"));
  if (!GDK_IS_X11_DISPLAY(display)) return std::unexpected(std::string("global shortcuts need an X11 session"));
  keybinder_init();
  // Match the key and the modifiers as pressed: translated ("cooked") matching
  // takes Shift as used up by the letter's capital and never fires Shift+letter.
  keybinder_set_use_cooked_accelerators(FALSE);
  initialised = true;
  return {};
}

class X11GlobalShortcuts final : public GlobalShortcuts, public std::enable_shared_from_this<X11GlobalShortcuts> {
 public:
  explicit X11GlobalShortcuts(std::chrono::milliseconds wait) : wait_(wait) {}

  ~X11GlobalShortcuts() override {
    // The grabs end with this object; keybinder must not call into freed entries.
    auto entries = std::make_shared<std::vector<std::unique_ptr<Entry>>>(std::move(entries_));
    if (entries->empty()) return;
    auto release = [entries]() -> Outcome {
      for (const auto& e : *entries) keybinder_unbind(e->accelerator.c_str(), &on_key);
      return {};
    };
    if (on_main_thread()) {
      release();
    } else {
      // Fire and forget: whoever drops the last reference does not wait.
      auto pending = std::make_shared<Pending>();
      pending->job = release;
      g_idle_add_full(G_PRIORITY_DEFAULT, &run_pending, new std::shared_ptr<Pending>(pending), &drop_pending);
    }
  }

  Outcome register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override {
    return on_main([self = shared_from_this(), shortcut, h = std::move(handler)]() mutable {
      return self->do_register(shortcut, std::move(h));
    }, wait_);
  }

  Outcome unregister(const Shortcut& shortcut) override {
    return on_main([self = shared_from_this(), shortcut] { return self->do_unregister(shortcut); }, wait_);
  }

  Outcome unregister_all(const std::vector<Shortcut>& shortcuts) override {
    return on_main([self = shared_from_this(), shortcuts]() -> Outcome {
      std::string errors;
      for (const auto& s : shortcuts) {
        if (auto r = self->do_unregister(s); !r) errors += (errors.empty() ? "" : "; ") + r.error();
      }
      if (!errors.empty()) return std::unexpected(std::move(errors));
      return {};
    }, wait_);
  }

  std::vector<Shortcut> registered() const override {
    std::lock_guard held(snapshot_lock_);
    return snapshot_;
  }

 private:
  // --- main thread ---
  Outcome do_register(const Shortcut& shortcut, ShortcutHandler handler) {
    if (auto ready = ensure_keybinder(); !ready) return ready;
    for (const auto& e : entries_)
      if (e->shortcut == shortcut) return std::unexpected(shortcut.text() + " is already registered");
    Display* xdisplay = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    const KeySym sym = XStringToKeysym(shortcut.keysym.c_str());
    if (sym == NoSymbol || XKeysymToKeycode(xdisplay, sym) == 0)
      return std::unexpected("the keyboard has no " + shortcut.key + " key");
    auto entry = std::make_unique<Entry>(Entry{shortcut, shortcut.accelerator(), std::move(handler)});
    if (!keybinder_bind(entry->accelerator.c_str(), &on_key, entry.get()))
      return std::unexpected(shortcut.text() + " is taken by another program (the X server refused the grab)");
    entries_.push_back(std::move(entry));
    refresh_snapshot();
    return {};
  }

  Outcome do_unregister(const Shortcut& shortcut) {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e->shortcut == shortcut; });
    if (it == entries_.end()) return std::unexpected(shortcut.text() + " is not registered");
    keybinder_unbind((*it)->accelerator.c_str(), &on_key);
    entries_.erase(it);
    refresh_snapshot();
    return {};
  }

  void refresh_snapshot() {
    std::vector<Shortcut> now;
    for (const auto& e : entries_) now.push_back(e->shortcut);
    std::lock_guard held(snapshot_lock_);
    snapshot_ = std::move(now);
  }

  std::chrono::milliseconds wait_;
  std::vector<std::unique_ptr<Entry>> entries_;  // main thread only
  mutable std::mutex snapshot_lock_;
  std::vector<Shortcut> snapshot_;
};

}  // namespace

std::shared_ptr<GlobalShortcuts> make_x11_global_shortcuts(std::chrono::milliseconds wait) {
  return std::make_shared<X11GlobalShortcuts>(wait);
}

}  // namespace kavrel::platform::hotkeys
