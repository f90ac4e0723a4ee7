/*
 * Counts finals of the desktop stream and raises one verdict when echoes or native-language speech
 * become too frequent. check_desktop_final filters messages and passes a view to observe_final,
 * which drops repeated ids, updates the session totals and then the window counters, and asks
 * verdict_rule. The shared state is g_state behind g_lock. The window counts only after
 * set_context has stored a context that is not multi-language, and reset clears the whole state,
 * latch included.
 */
#include "engine/pipeline/language/lang_mismatch.h"

#include <array>
#include <deque>
#include <mutex>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "core/lang/language_codes.h"
#include "core/text/utf8.h"
#include "core/text/white_space.h"

namespace kavrel::pipeline::lang_mismatch {

namespace {

// An id is recognised as a repeat only while it is among the last 64 kept; after that it would
// count as new.
constexpr std::size_t kSeenIds = 64;
// Once a window holds 30 finals without a verdict it takes no more, and only a changed context or
// a reset opens another.
constexpr std::uint32_t kWindowFinals = 30;

struct Context {
  std::string desktop;
  std::string native;
  bool multi = false;
};

struct State {
  std::deque<std::string> seen;
  std::optional<Context> context;
  Totals totals;
  std::uint32_t finals = 0, mt_finals = 0, echo_tagged = 0, echo_target = 0, echo_any = 0, native = 0;
  bool latched = false;

  // Leaves seen, totals and latched alone, so a context change restarts the counting without
  // allowing a second verdict.
  void clear_window() { finals = mt_finals = echo_tagged = echo_target = echo_any = native = 0; }
};

std::mutex g_lock;
State g_state;

bool is_letter(char32_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  // U+00AA is the first alphabetic code point after ASCII, so lower ones need no lookup.
  return c >= 0xAA && u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool has_letter_run(std::string_view text) {
  int run = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto ch = text::decode_utf8_at(text, i);
    if (!ch) {
      run = 0;
      ++i;
      continue;
    }
    run = is_letter(ch->code_point) ? run + 1 : 0;
    if (run >= 4) return true;
    i += ch->length;
  }
  return false;
}

// One character can lower to several code points, hence the larger dst. The empty locale selects
// the root rules, so the result does not depend on the machine's language. If the mapping fails,
// the character is kept as it is.
void append_lower(std::string& out, char32_t c) {
  std::array<UChar, 2> src{};
  int32_t n = 0;
  U16_APPEND_UNSAFE(src.data(), n, static_cast<UChar32>(c));
  std::array<UChar, 8> dst{};
  UErrorCode status = U_ZERO_ERROR;
  const int32_t len = u_strToLower(dst.data(), static_cast<int32_t>(dst.size()), src.data(), n, "", &status);
  if (U_FAILURE(status) || len > static_cast<int32_t>(dst.size())) {
    text::append_utf8(out, c);
    return;
  }
  for (int32_t i = 0; i < len;) {
    UChar32 cp = 0;
    U16_NEXT_UNSAFE(dst.data(), i, cp);
    text::append_utf8(out, static_cast<char32_t>(cp));
  }
}

}  // namespace

std::string normalise(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    auto ch = text::decode_utf8_at(text, i);
    if (!ch) {
      ++i;
      continue;
    }
    // Spaces, punctuation and marks drop out: "Hello, World 2!" becomes "helloworld2".
    if ((U_GET_GC_MASK(static_cast<UChar32>(ch->code_point)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0) append_lower(out, ch->code_point);
    i += ch->length;
  }
  return out;
}

bool is_echo(std::string_view original, std::string_view translated) {
  // Short words and numbers often pass through translation unchanged and prove nothing. "gg wp
  // 123" has runs of only two letters and is never an echo.
  if (!has_letter_run(original)) return false;
  const std::string a = normalise(original);
  // Some combining marks are alphabetic yet neither letters nor numbers here, so a can be empty
  // even after the run test.
  return !a.empty() && a == normalise(translated);
}

bool native_verdict(std::string_view source, std::string_view native, std::string_view desktop) {
  const auto a = lang::primary_subtag(source);
  const auto b = lang::primary_subtag(native);
  const auto c = lang::primary_subtag(desktop);
  if (!a || !b || !c) return false;
  // Source en-US with native en and desktop ko gives true. With desktop en-GB it gives false,
  // since the native language is then the expected one.
  return lang::codes_equal(*a, *b) && !lang::codes_equal(*b, *c);
}

std::optional<std::string_view> verdict_rule(std::uint32_t finals, std::uint32_t mt_finals, std::uint32_t echo_tagged,
                                             std::uint32_t echo_any, std::uint32_t native_verdicts) {
  const std::uint64_t mt = mt_finals;
  // r1 takes 3 tagged of 10 (30 >= 30) but not 3 of 11 (30 < 33). r2 needs at least 5 translated
  // finals, half of them echoes: 3 of 5 passes. The products are 64-bit, so nothing is rounded or
  // overflows.
  if (mt_finals > 3) {
    if (echo_tagged >= 3 && std::uint64_t{echo_tagged} * 10 >= mt * 3) return "r1";
    if (mt_finals != 4 && std::uint64_t{echo_any} * 2 >= mt) return "r2";
  }
  // Measured against the whole window, bypassed finals included: 4 of 5 passes (20 >= 20), 4 of 6
  // does not (20 < 24).
  if (finals >= 5 && std::uint64_t{native_verdicts} * 5 >= std::uint64_t{finals} * 4) return "r3";
  return std::nullopt;
}

void set_context(std::string_view desktop_language, std::string_view native_language, bool multi_language) {
  std::lock_guard lock(g_lock);
  State& s = g_state;
  // Repeating the current context must not clear the window, or the evidence would never add up.
  if (s.context && s.context->desktop == desktop_language && s.context->native == native_language &&
      s.context->multi == multi_language)
    return;
  s.clear_window();
  s.context = Context{std::string(desktop_language), std::string(native_language), multi_language};
}

void reset() {
  std::lock_guard lock(g_lock);
  g_state = State{};
}

Totals totals() {
  std::lock_guard lock(g_lock);
  return g_state.totals;
}

std::optional<ContextView> context() {
  std::lock_guard lock(g_lock);
  if (!g_state.context) return std::nullopt;
  return ContextView{g_state.context->desktop, g_state.context->native, g_state.context->multi};
}

bool suspected() {
  std::lock_guard lock(g_lock);
  return g_state.latched;
}

std::string_view kind_name(MismatchVerdict::Kind kind) noexcept {
  return kind == MismatchVerdict::Kind::AlreadyTarget ? "already_target" : "not_desktop_lang";
}

std::optional<MismatchVerdict> observe_final(const FinalView& r) {
  const std::string_view mode = r.processing_mode.value_or("");
  const bool bypass = r.processing_mode && mode == "same_language_bypass";
  const bool transcription_only = r.processing_mode && mode == "transcription_only";
  // A final still without its translation is not counted, nor its id kept: the translation that
  // may come later under the same id is counted then.
  if (!bypass && !transcription_only && text::is_blank(r.translated)) return std::nullopt;

  std::lock_guard lock(g_lock);
  State& s = g_state;
  for (const std::string& id : s.seen)
    if (id == r.id) return std::nullopt;
  if (s.seen.size() == kSeenIds) s.seen.pop_front();
  s.seen.emplace_back(r.id);

  // The id is already kept, so a later final under it is ignored although this one is counted
  // nowhere.
  if (transcription_only) return std::nullopt;
  bool tagged_target = false, tagged_unresolved = false, echo = false;
  if (!bypass) {
    tagged_target = mode.find("+echo-target-lang") != std::string_view::npos;
    tagged_unresolved = mode.find("+echo-unresolved") != std::string_view::npos;
    echo = tagged_target || tagged_unresolved || is_echo(r.original, r.translated);
    ++s.totals.desktop_mt_finals;
    if (echo) ++s.totals.desktop_echo_finals;
  }
  if (!s.context || s.context->multi) return std::nullopt;
  const bool native = native_verdict(r.source_language, s.context->native, s.context->desktop);
  if (native) ++s.totals.desktop_native_verdict_finals;
  // The session totals above go on counting after the latch or a full window; the window counters
  // below stop.
  if (s.latched || s.finals >= kWindowFinals) return std::nullopt;
  ++s.finals;
  if (native) ++s.native;
  if (!bypass) {
    ++s.mt_finals;
    if (tagged_target || tagged_unresolved) ++s.echo_tagged;
    if (tagged_target) ++s.echo_target;
    if (echo) ++s.echo_any;
  }
  const auto rule = verdict_rule(s.finals, s.mt_finals, s.echo_tagged, s.echo_any, s.native);
  if (!rule) return std::nullopt;
  s.latched = true;
  s.totals.mismatch_prompt_shown = true;
  MismatchVerdict v;
  v.desktop_language = s.context->desktop;
  v.native_language = s.context->native;
  // Apart from r3, the native language is named when more than half of the tagged finals carry the
  // target-language tag: 2 of 3 does (3 < 4), 2 of 4 does not (4 < 4).
  if (*rule == "r3" || (s.echo_tagged != 0 && s.echo_tagged < 2 * s.echo_target)) v.detected_language = s.context->native;
  v.kind = v.detected_language ? MismatchVerdict::Kind::AlreadyTarget : MismatchVerdict::Kind::NotDesktopLang;
  v.rule = std::string(*rule);
  v.finals = s.finals;
  v.mt_finals = s.mt_finals;
  v.echo_tagged = s.echo_tagged;
  v.echo_target_lang = s.echo_target;
  v.echo_any = s.echo_any;
  v.native_verdicts = s.native;
  return v;
}

std::optional<MismatchVerdict> check_desktop_final(const TranslatedMessage& m) {
  if (!m.is_final || m.source != "desktop") return std::nullopt;
  // The view only borrows from m, which outlives the call; observe_final makes its own copy of the
  // id.
  const FinalView view{m.id, m.original_text, m.translated_text, m.original_language,
                       m.processing_mode ? std::optional<std::string_view>(*m.processing_mode) : std::nullopt};
  return observe_final(view);
}

}  // namespace kavrel::pipeline::lang_mismatch
