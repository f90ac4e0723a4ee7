/*
 * Compiles a game's chat profile into a read-only grammar and uses it to read sender names and
 * spot system notices. parse_profile reads the JSON and passes it to check_profile, which applies
 * the caps, turns notice templates into one RE2 set and reduces tags and marks to their comparison
 * forms. At run time parse_sender peels tags and a location off a name, and is_system_notice
 * matches a folded line against the set. Both sides of a comparison must go through the same
 * reduction (key_of for tags, fold for notices, NFKC for marks), so a change to one of these
 * changes profile and row text together.
 */
#include "engine/ocr/chat/chat_grammar.h"

#include <algorithm>
#include <array>

#include <re2/re2.h>
#include <re2/set.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "core/json/record.h"
#include "core/text/utf8.h"
#include "core/text/white_space.h"

template <>
struct kavrel::json::Describe<kavrel::ocr::ChatProfile> {
  using T = kavrel::ocr::ChatProfile;
  static constexpr std::string_view name = "ChatProfile";
  // schema is the one field not marked defaulted; check_profile accepts only the value 1 for it.
  static constexpr auto fields = std::tuple{
      field("schema", &T::schema),
      field("game", &T::game).defaulted(),
      field("require_anchor", &T::require_anchor).defaulted(),
      field("channel_tags", &T::channel_tags).defaulted(),
      field("status_tags", &T::status_tags).defaulted(),
      field("location_marks", &T::location_marks).defaulted(),
      field("system", &T::system).defaulted()};
};
KAVREL_JSON_DEFINE(kavrel::ocr::ChatProfile);

namespace kavrel::ocr {

// The compiled notice templates of one game, matched together. RE2 works in linear time,
// so a template from a profile cannot make matching blow up.
class NoticeSet {
 public:
  // The set itself is unanchored because each pattern from notice_pattern carries its own "^" and
  // "$".
  explicit NoticeSet(const re2::RE2::Options& options) : set_(options, re2::RE2::UNANCHORED) {}
  re2::RE2::Set& set() { return set_; }
  // Passing no index vector asks only whether some pattern matches. The set must be compiled
  // first, which check_profile does before it puts the set into a grammar.
  bool any_match(std::string_view text) const { return set_.Match(re2::StringPiece(text.data(), text.size()), nullptr); }

 private:
  re2::RE2::Set set_;
};

namespace chat_grammar {
namespace {

using U32 = std::u32string;
using U32View = std::u32string_view;

U32 decode(std::string_view text) {
  U32 out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    auto ch = text::decode_utf8_at(text, i);
    out += ch ? ch->code_point : U'\uFFFD';
    i += ch ? ch->length : 1;
  }
  return out;
}

std::string encode(U32View text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) text::append_utf8(out, c);
  return out;
}

U32 from_icu(const icu::UnicodeString& s) {
  U32 out;
  for (int32_t k = 0; k < s.length();) {
    const UChar32 c = s.char32At(k);
    out += static_cast<char32_t>(c);
    k += U16_LENGTH(c);
  }
  return out;
}

icu::UnicodeString to_icu(U32View text) {
  return icu::UnicodeString::fromUTF32(reinterpret_cast<const UChar32*>(text.data()),
                                       static_cast<int32_t>(text.size()));
}

// Folds full-width letters, digits and brackets to their plain forms, so the later steps need to
// look for fewer variants. If ICU fails, the text is used as it is.
U32 nfkc(U32View text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(status);
  if (U_FAILURE(status)) return U32(text);
  icu::UnicodeString out = n->normalize(to_icu(text), status);
  return U_FAILURE(status) ? U32(text) : from_icu(out);
}

enum class Case { Upper, Lower };

// Full case mapping, character by character: one character may become several.
void append_case_mapped(U32& out, char32_t c, Case to) {
  icu::UnicodeString one(static_cast<UChar32>(c));
  if (to == Case::Upper)
    one.toUpper();
  else
    one.toLower();
  out += from_icu(one);
}

U32 case_mapped(U32View text, Case to) {
  U32 out;
  for (char32_t c : text) append_case_mapped(out, c, to);
  return out;
}

bool is_ws(char32_t c) { return text::is_white_space(c); }

bool is_bullet(char32_t c) {
  return c == U'\u00B7' || c == U'\u2022' || c == U'\u2027' || c == U'\u2219' || c == U'\u25CF' || c == U'\u30FB';
}

bool is_letter(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_alnum(char32_t c) {
  return is_letter(c) || u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

template <class Pred>
U32View trim_if(U32View s, Pred pred) {
  while (!s.empty() && pred(s.front())) s.remove_prefix(1);
  while (!s.empty() && pred(s.back())) s.remove_suffix(1);
  return s;
}

U32View trim_ws(U32View s) { return trim_if(s, is_ws); }
U32View trim_bul(U32View s) { return trim_if(s, [](char32_t c) { return is_ws(c) || is_bullet(c); }); }

bool any_of(U32View s, U32View set) { return s.find_first_of(set) != U32View::npos; }

bool is_closing(char32_t c) { return c == U')' || c == U']' || c == U'\u3011'; }

std::size_t alnum_count(U32View s) { return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), is_alnum)); }

// Reduces a tag to what is compared: NFKC, upper case, without white space, full stops and middle
// dots. "l.f. g" becomes "LFG". A tag made of nothing but those characters gives an empty key.
U32 key_of(U32View tag) {
  U32 out;
  for (char32_t c : case_mapped(nfkc(tag), Case::Upper))
    if (!is_ws(c) && c != U'.' && c != U'\u00B7') out += c;
  return out;
}

// White space is dropped altogether, because recognition may lose or add spaces: "You  win" and
// "Youwin" both become "youwin".
U32 fold(U32View text) {
  U32 out;
  for (char32_t c : case_mapped(nfkc(text), Case::Lower))
    if (!is_ws(c)) out += c;
  return out;
}

// Optimal string alignment distance: insertions, deletions, substitutions and swaps of two
// neighbouring characters, each costing 1.
std::size_t osa_distance(U32View a, U32View b) {
  const std::size_t n = a.size(), m = b.size();
  // A full table of (n + 1) rows and (m + 1) columns, where cell (i, j) holds the distance between
  // the first i characters of a and the first j of b.
  std::vector<std::size_t> d((n + 1) * (m + 1));
  auto at = [&](std::size_t i, std::size_t j) -> std::size_t& { return d[i * (m + 1) + j]; };
  for (std::size_t i = 0; i <= n; ++i) at(i, 0) = i;
  for (std::size_t j = 0; j <= m; ++j) at(0, j) = j;
  for (std::size_t i = 1; i <= n; ++i)
    for (std::size_t j = 1; j <= m; ++j) {
      const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      std::size_t v = std::min({at(i - 1, j) + 1, at(i, j - 1) + 1, at(i - 1, j - 1) + cost});
      // A swap reaches back two rows and two columns, which is why the whole table is kept: "AB"
      // against "BA" costs 1 here instead of 2 substitutions.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) v = std::min(v, at(i - 2, j - 2) + 1);
      at(i, j) = v;
    }
  return at(n, m);
}

bool known_key(const ChatGrammar& g, TagList list, U32View tag) {
  // Without any keys no tag can be known, so even an empty key scores nothing. With keys in either
  // list, a tag that reduces to nothing counts as known.
  if (g.channel_keys.empty() && g.status_keys.empty()) return false;
  const U32 key = key_of(tag);
  if (key.empty()) return true;
  for (const TagKey& entry : list == TagList::Channel ? g.channel_keys : g.status_keys) {
    // Keys of 1 or 2 characters must match exactly, since one error would make them fit almost
    // anything; longer ones allow one misread character, so "GUI1D" still finds "GUILD".
    const std::size_t allowed = entry.size() > 2 ? 1 : 0;
    // The distance is at least the difference in length, so this test spares building the table
    // for keys that cannot match.
    const std::size_t diff = entry.size() > key.size() ? entry.size() - key.size() : key.size() - entry.size();
    if (diff <= allowed && osa_distance(entry, key) <= allowed) return true;
  }
  return false;
}

// Both parts are copies, not views, so that parse_sender can overwrite the text they were cut
// from.
struct Tag {
  U32 tag;
  U32 rest;
};

bool short_alnum(U32View s) { return !s.empty() && s.size() <= 6 && alnum_count(s) == s.size(); }

// Cuts one tag off the front and tolerates a bracket that was lost or misread. It returns nothing
// when the start does not look like a tag; the rest may be empty, and the caller decides what that
// means.
std::optional<Tag> lead(U32View s) {
  if (s.empty()) return std::nullopt;
  const char32_t open = s.front();
  char32_t close = 0;
  if (open == U'(') close = U')';
  if (open == U'[') close = U']';
  if (open == U'\u3010') close = U'\u3011';
  if (close == 0) {
    // The opening bracket was lost: "Guild]Bob" gives "Guild" and "Bob". Only 1 to 6 letters or
    // digits are accepted before the bracket, so that ordinary text holding a "]" is not cut.
    const std::size_t end = s.find(U']');
    if (end == U32View::npos || end == 0 || !short_alnum(s.substr(0, end))) return std::nullopt;
    return Tag{U32(s.substr(0, end)), U32(s.substr(end + 1))};
  }
  const U32View b = s.substr(1);
  std::size_t end = b.find(close);
  // No closing bracket of the same kind, so any other kind will do: "[Guild)Bob" still gives
  // "Guild".
  if (end == U32View::npos) end = b.find_first_of(U")]\u3011");
  if (end == U32View::npos) {
    // No closing bracket at all: "[Guild Bob" is cut at the first space, if a short tag stands
    // before it and some text after it. A round bracket is left out of this repair.
    const std::size_t space = b.find(U' ');
    if (open == U'(' || space == U32View::npos || space == 0) return std::nullopt;
    const U32View before = b.substr(0, space), after = b.substr(space + 1);
    if (!short_alnum(before) || trim_ws(after).empty()) return std::nullopt;
    return Tag{U32(before), U32(after)};
  }
  const U32View content = b.substr(0, end);
  // An opening bracket inside the content means that the closing one found may belong to another
  // pair, so nothing is cut.
  if (content.size() > kMaxTagChars || any_of(content, U"([\u3010")) return std::nullopt;
  return Tag{U32(trim_ws(content)), U32(b.substr(end + 1))};
}

U32 collapse_ws(U32View s) {
  U32 out;
  bool in_ws = false;
  for (char32_t c : trim_ws(s)) {
    if (is_ws(c)) {
      if (!in_ws) out += U' ';
      in_ws = true;
    } else {
      out += c;
      in_ws = false;
    }
  }
  return out;
}

std::size_t word_count(U32View s) {
  std::size_t words = 0;
  bool in_word = false;
  for (char32_t c : s) {
    if (is_ws(c)) {
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      ++words;
    }
  }
  return words;
}

bool is_reserved_word(U32View name) {
  static constexpr std::array<std::u32string_view, 10> kWords = {
      U"http", U"https", U"file", U"note", U"error", U"status", U"warning", U"chapter", U"\u63D0\u793A",
      U"\u6CE8\u610F"};
  const U32 lower = case_mapped(name, Case::Lower);
  return std::find(kWords.begin(), kWords.end(), U32View(lower)) != kWords.end();
}

std::string escaped(U32View s) { return re2::RE2::QuoteMeta(encode(s)); }

}  // namespace

// Built once, on the first call, and shared by all callers; the language makes that first call
// thread-safe.
SharedChatGrammar generic() {
  static const SharedChatGrammar grammar = std::make_shared<const ChatGrammar>();
  return grammar;
}

TagKey tag_key(std::string_view tag) { return key_of(decode(tag)); }

bool is_known_tag(const ChatGrammar& grammar, TagList list, std::string_view tag) {
  return known_key(grammar, list, decode(tag));
}

std::optional<std::pair<std::string, std::string>> leading_tag(std::string_view text) {
  auto t = lead(decode(text));
  if (!t) return std::nullopt;
  return std::pair{encode(t->tag), encode(t->rest)};
}

std::string trim_bullets(std::string_view text) { return encode(trim_bul(decode(text))); }

std::string fold_text(std::string_view text) { return encode(fold(decode(text))); }

std::u32string alnum_key(std::string_view text) {
  U32 out;
  for (char32_t c : decode(text))
    if (is_alnum(c)) append_case_mapped(out, c, Case::Lower);
  return out;
}

// Alternates between placeholders and folded literal runs. "{text} joined the guild!" becomes
// "^.+?joinedtheguild[\!]?" followed by the optional bracket tail. The result only fits lines
// folded by fold_text, as the literals contain no spaces or capitals.
std::optional<std::string> notice_pattern(std::string_view template_text) {
  const U32 whole = decode(template_text);
  if (whole.size() > kMaxTemplateChars) return std::nullopt;
  std::string pattern = "^";
  const U32View t = trim_ws(whole);
  if (t.empty()) return std::nullopt;
  std::size_t total = 0;
  for (std::size_t i = 0; i < t.size();) {
    // Placeholders may stand side by side, so all of them at this position are consumed before
    // literal text is read.
    for (;;) {
      if (t.substr(i).starts_with(U"{text}")) {
        pattern += ".+?";
        i += 6;
      } else if (t.substr(i).starts_with(U"{n}")) {
        // ASCII digits are enough, because folding has already turned full-width digits in the
        // line into ASCII ones.
        pattern += "[0-9]+";
        i += 3;
      } else {
        break;
      }
    }
    if (i >= t.size()) break;
    // A '{' that opens no known placeholder is text, and so is all that follows it.
    const std::size_t end = t[i] == U'{' ? t.size() : std::min(t.find(U'{', i), t.size());
    // Must be read before i moves on: true only for literal text that opens the template, not for
    // text after a placeholder.
    const bool first = i == 0;
    U32 run = fold(t.substr(i, end - i));
    i = end;
    U32 stripped;
    // Only the template's last run gives up its closing marks. They become one optional character,
    // so a line matches with or without it; "Done..." accepts "done" or "done." but not two full
    // stops.
    if (end == t.size()) {
      while (!run.empty() && (run.back() == U'!' || run.back() == U'.' || run.back() == U'\uFF01' ||
                              run.back() == U'\u3002')) {
        stripped.insert(stripped.begin(), run.back());
        run.pop_back();
      }
    }
    total += alnum_count(run);
    // The first character of a line is easily lost in recognition, so it is optional when at least
    // 3 others remain: "You win" gives "(?:y)?ouwin".
    if (first && run.size() >= 4)
      pattern += "(?:" + escaped(U32View(run).substr(0, 1)) + ")?" + escaped(U32View(run).substr(1));
    else
      pattern += escaped(run);
    if (!stripped.empty()) pattern += "[" + escaped(stripped) + "]?";
  }
  // Fewer than 3 literal letters or digits would match far too much; "{text}!" has none and is
  // refused.
  if (total <= 2) return std::nullopt;
  // Allows extra text after the notice if it starts with a round or square bracket.
  pattern += "(?:[(\\[].*)?$";
  return pattern;
}

std::expected<SharedChatGrammar, std::string> parse_profile(std::string_view json_text) {
  json::ReadOptions options;
  options.max_bytes = kMaxProfileBytes;
  // The reader also takes a record written as an array of its fields; a profile is an object only.
  const std::size_t first = json_text.find_first_not_of(" \t\n\r");
  // Oversized or blank text passes this test on purpose, so that the reader reports it with its
  // own message.
  if (json_text.size() <= options.max_bytes && first != std::string_view::npos && json_text[first] != '{')
    return std::unexpected(std::string("chat profile: the profile is not a JSON object"));
  auto profile = json::from_text<ChatProfile>(json_text, options);
  if (!profile) return std::unexpected("chat profile: " + profile.error().text());
  return check_profile(std::move(*profile));
}

// Too many entries refuse the whole profile, while a single tag, mark or template that is too long
// or empty is skipped without a message. The profile is taken by value because its game name is
// moved into the grammar.
std::expected<SharedChatGrammar, std::string> check_profile(ChatProfile profile) {
  if (profile.schema != 1)
    return std::unexpected("chat profile schema " + std::to_string(profile.schema) + " (this build reads 1)");
  if (profile.channel_tags.size() + profile.status_tags.size() > kMaxTags ||
      profile.location_marks.size() > kMaxLocationMarks || profile.system.size() > kMaxTemplates)
    return std::unexpected(std::string(kTooLarge));

  auto grammar = std::make_shared<ChatGrammar>();
  std::vector<std::string> patterns;
  for (const std::string& t : profile.system)
    if (auto p = notice_pattern(t)) patterns.push_back(std::move(*p));
  // With no usable template, notices stays null and is_system_notice answers false for every line.
  if (!patterns.empty()) {
    re2::RE2::Options options;
    options.set_max_mem(kNoticeSetMemory);
    options.set_log_errors(false);  // the message is returned; profile text stays out of the log
    auto set = std::make_shared<NoticeSet>(options);
    for (const std::string& p : patterns) {
      std::string error;
      if (set->set().Add(p, &error) < 0) return std::unexpected("chat profile notices: " + error);
    }
    // Compile comes after the last Add and before the first match, and fails when the patterns
    // together need more than the memory cap set above.
    if (!set->set().Compile())
      return std::unexpected(std::string("chat profile notices: the notice patterns exceed the compile size limit"));
    grammar->notices = std::move(set);
  }

  auto keys = [](const std::vector<std::string>& tags, std::vector<TagKey>& out) {
    for (const std::string& tag : tags) {
      const U32 t = decode(tag);
      if (t.size() > kMaxTagChars) continue;
      // Empty keys are left out: known_key answers for an empty tag before it compares, so such an
      // entry could match nothing.
      if (U32 key = key_of(t); !key.empty()) out.push_back(std::move(key));
    }
  };
  keys(profile.channel_tags, grammar->channel_keys);
  keys(profile.status_tags, grammar->status_keys);
  if (!profile.game.empty()) grammar->game = std::move(profile.game);
  for (const std::string& mark : profile.location_marks) {
    // Marks are normalised like the sender text they are searched in, and their length is checked
    // after that, since NFKC can lengthen a text.
    const U32 m = nfkc(decode(mark));
    const U32View trimmed = trim_ws(m);
    if (!trimmed.empty() && trimmed.size() <= kMaxMarkChars) grammar->location_marks.push_back(encode(trimmed));
  }
  grammar->require_anchor = profile.require_anchor;
  return grammar;
}

bool is_system_notice(const ChatGrammar& grammar, std::string_view line) {
  if (!grammar.notices) return false;
  const std::string folded = fold_text(line);
  return !folded.empty() && grammar.notices->any_match(folded);
}

// Peels from the outside in: leading tags, trailing tags, location, then brackets around the whole
// name. Only what is left is judged as a name. With both tags in the profile, "[Guild] Bob [AFK]"
// gives "Bob", tagged, with 2 hits.
std::optional<SenderName> parse_sender(const ChatGrammar& grammar, std::string_view text) {
  U32 s(trim_bul(collapse_ws(nfkc(decode(text)))));
  bool tagged = false, bracketed = false;
  std::uint64_t hits = 0;

  for (int round = 0; round < 2; ++round) {
    auto t = lead(s);
    if (!t) break;
    const U32View rest = trim_bul(t->rest);
    // When nothing follows the bracket it is not a tag but perhaps the name itself, as in "[Bob]",
    // which a later step unwraps.
    if (rest.empty()) break;
    // An unknown tag still marks the name as tagged, which loosens the limits below, but adds no
    // hit.
    hits += known_key(grammar, TagList::Channel, t->tag) ? 1 : 0;
    tagged = true;
    s = U32(rest);
  }

  for (int round = 0; round < 2; ++round) {
    if (s.empty() || !is_closing(s.back())) break;
    const std::size_t close = s.size() - 1;
    // Only square and lenticular openings are searched, so "Bob (x)" keeps its round brackets. The
    // test for close == 0 keeps close - 1 from wrapping around.
    const std::size_t open = close == 0 ? U32::npos : s.find_last_of(U"[\u3010", close - 1);
    if (open == U32::npos) break;
    const U32View before = trim_bul(U32View(s).substr(0, open));
    if (before.empty()) break;
    const U32View content = U32View(s).substr(open + 1, close - open - 1);
    if (content.size() > kMaxTagChars || any_of(content, U")]\u3011")) break;
    hits += known_key(grammar, TagList::Status, trim_ws(content)) ? 1 : 0;
    tagged = true;
    s = U32(before);
  }

  for (const std::string& mark_text : grammar.location_marks) {
    const U32 mark = decode(mark_text);
    const bool letters = std::all_of(mark.begin(), mark.end(), is_letter);
    // A mark made of letters must stand between spaces, or "at" would split "Matt"; a symbol such
    // as "@" may touch its neighbours, so "Bob@Town" gives "Bob".
    const U32 needle = letters ? U" " + mark + U" " : mark;
    const std::size_t at = s.find(needle);
    if (at == U32::npos) continue;
    const U32View before = trim_ws(U32View(s).substr(0, at));
    const U32View after = trim_ws(U32View(s).substr(at + needle.size()));
    // A location needs text on both sides and at most 32 characters after the mark; otherwise the
    // next mark is tried. The first mark that fits ends the search.
    if (before.empty() || after.empty() || after.size() >= 33) continue;
    s = U32(before);
    ++hits;
    tagged = true;
    break;
  }

  // The leading-tag loop stopped at this form because no name followed the bracket, so the content
  // is taken as the name.
  if (auto t = lead(s); t && trim_ws(t->rest).empty() && !s.empty() && s.front() == U'[') {
    s = t->tag;
    bracketed = true;
  }

  s = U32(trim_bul(s));
  if (s.empty()) return std::nullopt;

  // The word limit ignores a closing part in round brackets: "Bob (Captain of the Guard)" counts
  // as 1 word. It still belongs to the returned name and to the 64 characters allowed. words is a
  // view into s, so s must not change from here on.
  U32View words = s;
  if (s.back() == U')') {
    if (const std::size_t open = U32View(s).substr(0, s.size() - 1).rfind(U'('); open != U32::npos) {
      U32View head = U32View(s).substr(0, open);
      while (!head.empty() && is_ws(head.back())) head.remove_suffix(1);
      if (!head.empty()) words = head;
    }
  }

  if (s.size() > 64 || alnum_count(s) == 0 || std::any_of(s.begin(), s.end(), is_control)) return std::nullopt;
  // An untagged text with these characters is more likely a path, markup or a formula than a name.
  if (!tagged && any_of(s, U"/<=>\\")) return std::nullopt;
  // A tag or brackets are evidence of a name, so 6 words are allowed instead of 3. Without them,
  // "the shop opens at noon" is refused.
  if (word_count(words) > (tagged || bracketed ? 6u : 3u)) return std::nullopt;
  if (!bracketed && is_reserved_word(s)) return std::nullopt;
  return SenderName{encode(s), hits, tagged};
}

}  // namespace chat_grammar
}  // namespace kavrel::ocr
