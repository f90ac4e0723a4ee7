#pragma once
// A scripted global-shortcut facility for tests: it grabs nothing, records
// every call, refuses what the test says, and presses shortcuts on request
// (calling the handler on the caller's thread).

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell/hotkeys/shortcut.h"

namespace kavrel::platform::hotkeys {

class FakeGlobalShortcuts final : public GlobalShortcuts {
 public:
  std::expected<void, std::string> register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override;
  std::expected<void, std::string> unregister(const Shortcut& shortcut) override;
  std::expected<void, std::string> unregister_all(const std::vector<Shortcut>& shortcuts) override;
  std::vector<Shortcut> registered() const override;

  // Registering the shortcut with this canonical text ("Alt+T") fails with `error`.
  void refuse_register(std::string text, std::string error);
  // Unregistering it (alone or in a set) fails with `error`; it stays registered.
  void refuse_unregister(std::string text, std::string error);

  // Calls the handler of the registered shortcut with this canonical text; false when none is.
  bool press(const std::string& text);
  bool release(const std::string& text);

  // "register Alt+T", "unregister Alt+T", "unregister_all Alt+T,Alt+M" (canonical texts).
  std::vector<std::string> calls() const;
  // Canonical texts of the registered shortcuts, in order.
  std::vector<std::string> registered_texts() const;

 private:
  bool trigger(const std::string& text, KeyState state);

  mutable std::mutex m_;
  std::vector<std::pair<Shortcut, ShortcutHandler>> held_;
  std::map<std::string, std::string> refuse_register_;
  std::map<std::string, std::string> refuse_unregister_;
  std::vector<std::string> calls_;
};

}  // namespace kavrel::platform::hotkeys
