#pragma once
// What the session layer reads of the hotword manager: the user's vocabulary,
// the dictionary terms of a language and the terms of a game. The manager is
// installed in a slot under an asynchronous lock, so a reader sees one manager
// for the whole of its read; an empty slot means no dictionaries are loaded.

#include <memory>
#include <string_view>
#include <vector>

#include "core/runtime/async_mutex.h"
#include "engine/hotword/entry.h"

namespace kavrel::hotword {

class HotwordManager {
 public:
  virtual ~HotwordManager() = default;
  // The user's vocabulary (possibly empty; unreadable vocabulary is logged by the manager and reads as empty).
  virtual std::vector<HotwordEntry> user_vocabulary() const = 0;
  // The dictionary terms of one language.
  virtual std::vector<LanguageTerm> language_terms(std::string_view language) const = 0;
  // The game's terms for one language.
  virtual std::vector<HotwordEntry> game_terms(std::string_view game_id, std::string_view language) const = 0;
};

using HotwordManagerSlot = runtime::AsyncMutex<std::shared_ptr<HotwordManager>>;

}  // namespace kavrel::hotword
