#pragma once
// The user vocabulary's entries: identities of user hotwords and the per-section
// copy of a dictionary entry that is merged.

#include <optional>
#include <string>
#include <string_view>

#include "core/contract/hotword_records.h"
#include "engine/hotword/entry.h"

namespace kavrel::hotword {

struct UserIdentity {
  std::string id;
  std::string created_at;
  std::string updated_at;
};

// A new random id, created and updated now (RFC 3339, UTC).
UserIdentity new_user_identity();

// The dictionary entry of a user hotword: score 4.5, "*" -> the phrase when it stays
// untranslated, the trimmed translation under its lower-cased language, and the
// hotword's identity in the context as "user:" + {"created_at","id","updated_at"}.
HotwordEntry entry_of_user_hotword(const ops::records::UserHotword& hotword);
// Whether the entry is one of the player's own (its context holds a user identity).
bool from_user_vocabulary(const HotwordEntry& entry);
// The user hotword of an entry of the user vocabulary; an entry without a readable
// identity gets a fresh one (keeping the id of the older "user:ID[:...]" form).
ops::records::UserHotword user_hotword_of(const HotwordEntry& entry);

// A copy of the entry as it is merged: a section language given to an entry that
// lists none, Chinese codes of any script or region folded to "zh" (repeats dropped,
// first occurrence kept), and, when the entry is Chinese, its phrase, variants and
// display form in Simplified script (variants that become repeats dropped).
HotwordEntry normalize_entry(const HotwordEntry& entry, std::optional<std::string_view> section_language);

}  // namespace kavrel::hotword
