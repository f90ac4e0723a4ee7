#pragma once
// The fixed sets of language codes the engine checks against: the desktop
// (game audio) languages, the player's native languages, the extra
// recognition languages and the languages whose RNNLM is a rescoring model.
// The tables' order is kept: messages list them as they stand.

#include <array>
#include <string_view>

namespace kavrel::language {

inline constexpr std::array<std::string_view, 35> kDesktopLanguages = {
    "zh", "en", "ja", "ko", "vi", "yue", "es", "fr", "de", "ru", "pt", "it", "nl", "pl", "be", "uk", "hr", "hy",
    "ka", "ar", "fa", "id", "th", "tr", "hi", "ms", "sv", "da", "fi", "cs", "tl", "el", "hu", "mk", "ro"};

inline constexpr std::array<std::string_view, 55> kNativeLanguages = {
    "en", "zh", "zh-Hant", "ja", "ko", "vi", "th", "id", "ms", "tl", "km", "hi", "bn", "ur",
    "pa", "gu", "mr",      "ta", "te", "kn", "ml", "si", "ne", "es", "fr", "de", "it", "pt",
    "nl", "ru", "uk",      "pl", "tr", "ro", "hu", "cs", "el", "sv", "da", "fi", "no", "ar",
    "fa", "he", "sw",      "yo", "zu", "ht", "be", "hy", "ka", "uz", "hr", "yue", "mk"};

inline constexpr std::array<std::string_view, 15> kExtendedLanguages = {
    "yue", "id", "th", "tr", "hi", "ms", "sv", "da", "fi", "cs", "tl", "el", "hu", "mk", "ro"};

inline constexpr std::array<std::string_view, 16> kRescoreRnnlmLanguages = {
    "ja", "ru", "vi", "de", "es", "fr", "it", "pl", "nl", "be", "uk", "hr", "hy", "ka", "ar", "fa"};

// The normalised code is one of the desktop table's codes.
bool is_supported_desktop_language(std::string_view code);
// The normalised code is a native table code; failing that, the trimmed,
// lower-cased text equals a lower-cased table code ("ZH-HANT", " yue ").
bool is_supported_native_language(std::string_view code);
// Exactly one of the extended set's codes, in its own case.
bool in_extended_set(std::string_view code) noexcept;
// Exactly one of the two-letter rescoring-RNNLM codes.
bool uses_rescore_rnnlm(std::string_view code) noexcept;

}  // namespace kavrel::language
