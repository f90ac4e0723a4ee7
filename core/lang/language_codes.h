#pragma once
// Language codes of the engine.
//
// Languages arrive as host codes ("en", "zh-TW"), three-letter codes, locale
// tags and English names as recognisers and users write them ("Cantonese",
// "Sichuan dialect", "English accent"). These helpers fold them into the
// engine's 35 short codes, tell Simplified from Traditional Chinese, compare
// codes and give English display names. None of them fails.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kavrel::lang {

enum class ZhScript { Simplified, Traditional };

// The engine's code for `input`, or `input` itself (not lower-cased, not
// trimmed) when nothing in the language table matches. A match is one of the
// fixed code texts with static storage; a miss is a view of the caller's text,
// so it lives exactly as long as that text.
[[nodiscard]] std::string_view normalize_language_code(std::string_view input);

// The script of a Chinese code ("zh", "zh-TW", "zh_Hant", ...); absent for
// every code whose first subtag is not "zh" (so "yue" and "cmn" have none).
[[nodiscard]] std::optional<ZhScript> script_of_code(std::string_view code);

// True when the codes are equal ignoring ASCII case, or when both are Chinese
// codes of any script. No folding is applied: "en" and "english" differ.
[[nodiscard]] bool same_language(std::string_view a, std::string_view b);

// Equal ignoring ASCII case: same length, byte by byte after ASCII
// lower-casing ("EN" and "en", not "en" and "en-US").
[[nodiscard]] bool codes_equal(std::string_view a, std::string_view b) noexcept;

// The primary subtag of a code: the text before the first "_" or "-" (the
// whole code without one), trimmed of white space; none when that is empty or
// "auto" in any ASCII case. The result is a view of `code`.
[[nodiscard]] std::optional<std::string_view> primary_subtag(std::string_view code);

// Whether two codes share a primary subtag, ignoring ASCII case; a code
// without one matches nothing.
[[nodiscard]] bool same_primary_subtag(std::string_view a, std::string_view b);

// English display name of the language `code` folds into; "Unknown" outside
// the table. The result has static storage.
[[nodiscard]] std::string_view get_language_display_name(std::string_view code);

// The English names of `codes` as a sentence's list: "German", "German and
// Japanese", "German, Japanese and Korean"; a code outside the table stands as
// written. Empty for no codes.
[[nodiscard]] std::string language_list_text(std::span<const std::string> codes);

}  // namespace kavrel::lang
