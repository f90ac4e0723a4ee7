#pragma once
// The rules of the session's language, mode and record operations that need
// no engine: which languages the user may pick, how lists are folded, the
// validation of a multi-language set, the multi-language status, the
// translation-previews answer and the record settings. The operations
// themselves are SessionController members (session_ops.cpp).

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract/session_records.h"
#include "engine/session/settings_store.h"

namespace kavrel::session::ops_rules {

// The most recognition languages a multi-language set may hold.
inline constexpr std::size_t kMaxRecognitionLanguages = 3;

// The user's (native) languages, in the order the refusal lists them.
std::span<const std::string_view> native_languages() noexcept;
// The languages desktop audio can be recognised in, in the order the refusal lists them.
std::span<const std::string_view> desktop_languages() noexcept;
// The code, normalised, is in the list.
bool is_supported_native(std::string_view code);
bool is_supported_desktop(std::string_view code);
// `["a", "b", ...]`: each code in double quotes, separated by ", ".
std::string quoted_list(std::span<const std::string_view> codes);

// Chinese of either script becomes "zh", other codes stay as given; repeats are dropped and the
// order of first appearance kept.
std::vector<std::string> fold_enabled_languages(const std::vector<std::string>& codes);

// The entries of a multi-language set, or the refusal text. `supported` tells whether the local
// decoder recognises a base language.
std::expected<std::vector<std::string>, std::string> recognition_entries(
    const std::vector<std::string>& codes, bool enabled, const std::function<bool(std::string_view)>& supported);

// The multi-language status of the settings. `legacy_forced`: the session tier was forced to legacy.
ops::records::MultiLanguageInfo multi_language_status(const Settings& settings, bool legacy_forced);

// Whether translation previews are shown: the stored preference (0 unset, 1 off, 2 on) when set,
// else on unless the engine signs in with an API key.
bool previews_effective(std::uint8_t preference, bool api_key_sign_in) noexcept;
// "None", "Some(false)" or "Some(true)".
std::string_view preference_text(std::uint8_t preference) noexcept;

// The utterance-record settings (records level, utterance audio, audio limit) are kept as the
// reply record holds them.
using RecordSettings = ops::records::RecordsReply;
// The stored record settings with the given members replaced, or the refusal text.
std::expected<RecordSettings, std::string> merge_records(const RecordSettings& stored,
                                                         const ops::records::RecordsArgs& args);
// "[RECORDS] records=Off, utterance_audio=Mic, max 15000 ms".
std::string records_log_line(const RecordSettings& settings);

// "stable", "gaming", "meeting" or "legacy" (numbers above 3 read as "legacy").
std::string_view integration_mode_name(std::uint8_t mode) noexcept;

}  // namespace kavrel::session::ops_rules
