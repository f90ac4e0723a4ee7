/*
 * Answers the shortcut calls from a list in memory, so a test can run without a desktop. Refusals
 * are looked up by canonical text in two maps, filled beforehand through refuse_register and
 * refuse_unregister, and they win over what the list says. press and release find an entry by its
 * text and run its handler. One mutex guards the list, both maps and the call log, and it is not
 * held while a handler runs.
 */
#include "platform/shell/hotkeys/fake_shortcuts.h"

#include <algorithm>
#include <utility>

namespace kavrel::platform::hotkeys {

std::expected<void, std::string> FakeGlobalShortcuts::register_shortcut(const Shortcut& shortcut,
                                                                        ShortcutHandler handler) {
  std::lock_guard held(m_);
  const std::string text = shortcut.text();
  // Logged before the checks, so a refused or duplicate registration still shows up in calls().
  calls_.push_back("register " + text);
  if (auto it = refuse_register_.find(text); it != refuse_register_.end()) return std::unexpected(it->second);
  for (const auto& [s, h] : held_)
    if (s == shortcut) return std::unexpected(text + " is already registered");
  held_.emplace_back(shortcut, std::move(handler));
  return {};
}

std::expected<void, std::string> FakeGlobalShortcuts::unregister(const Shortcut& shortcut) {
  std::lock_guard held(m_);
  const std::string text = shortcut.text();
  calls_.push_back("unregister " + text);
  if (auto it = refuse_unregister_.find(text); it != refuse_unregister_.end()) return std::unexpected(it->second);
  auto it = std::find_if(held_.begin(), held_.end(), [&](const auto& e) { return e.first == shortcut; });
  if (it == held_.end()) return std::unexpected(text + " is not registered");
  held_.erase(it);
  return {};
}

// Carries on after a failure: with Alt+T refused and Alt+M held, Alt+M is still released and the
// error holds only the text for Alt+T. A shortcut listed twice is released the first time and
// reported as not registered the second. The whole set makes one log line.
std::expected<void, std::string> FakeGlobalShortcuts::unregister_all(const std::vector<Shortcut>& shortcuts) {
  std::lock_guard held(m_);
  std::string line = "unregister_all ";
  std::string errors;
  for (std::size_t i = 0; i < shortcuts.size(); ++i) {
    const std::string text = shortcuts[i].text();
    line += (i ? "," : "") + text;
    if (auto r = refuse_unregister_.find(text); r != refuse_unregister_.end()) {
      errors += (errors.empty() ? "" : "; ") + r->second;
      continue;
    }
    auto it = std::find_if(held_.begin(), held_.end(), [&](const auto& e) { return e.first == shortcuts[i]; });
    if (it == held_.end()) {
      errors += (errors.empty() ? "" : "; ") + text + " is not registered";
      continue;
    }
    held_.erase(it);
  }
  calls_.push_back(std::move(line));
  if (!errors.empty()) return std::unexpected(std::move(errors));
  return {};
}

std::vector<Shortcut> FakeGlobalShortcuts::registered() const {
  std::lock_guard held(m_);
  std::vector<Shortcut> out;
  for (const auto& e : held_) out.push_back(e.first);
  return out;
}

void FakeGlobalShortcuts::refuse_register(std::string text, std::string error) {
  std::lock_guard held(m_);
  refuse_register_[std::move(text)] = std::move(error);
}

void FakeGlobalShortcuts::refuse_unregister(std::string text, std::string error) {
  std::lock_guard held(m_);
  refuse_unregister_[std::move(text)] = std::move(error);
}

bool FakeGlobalShortcuts::trigger(const std::string& text, KeyState state) {
  Shortcut shortcut;
  // Copied out so that the handler runs after the lock is gone. m_ is not recursive, so a handler
  // that calls back into this object would otherwise lock it a second time on the same thread.
  ShortcutHandler handler;
  {
    std::lock_guard held(m_);
    auto it = std::find_if(held_.begin(), held_.end(), [&](const auto& e) { return e.first.text() == text; });
    if (it == held_.end()) return false;
    shortcut = it->first;
    handler = it->second;
  }
  // An empty handler is skipped, since calling an empty std::function throws; the shortcut still
  // counts as found.
  if (handler) handler(shortcut, state);
  return true;
}

bool FakeGlobalShortcuts::press(const std::string& text) { return trigger(text, KeyState::Pressed); }
bool FakeGlobalShortcuts::release(const std::string& text) { return trigger(text, KeyState::Released); }

std::vector<std::string> FakeGlobalShortcuts::calls() const {
  std::lock_guard held(m_);
  return calls_;
}

std::vector<std::string> FakeGlobalShortcuts::registered_texts() const {
  std::lock_guard held(m_);
  std::vector<std::string> out;
  for (const auto& e : held_) out.push_back(e.first.text());
  return out;
}

}  // namespace kavrel::platform::hotkeys
