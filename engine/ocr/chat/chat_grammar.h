#pragma once
// What the engine knows about one game's way of writing chat rows: its chat
// profile, checked and compiled into an immutable grammar, and the readers
// that take a sender's name out of a row and tell a system notice from chat.
//
// A compiled grammar is shared by reference counting and only ever read; any
// number of threads may use one at the same time.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/io.h"

namespace kavrel::ocr {

// A game's chat profile, as its "chat.json" writes it.
struct ChatProfile {
  std::uint32_t schema = 1;
  std::string game;
  bool require_anchor = false;
  std::vector<std::string> channel_tags;
  std::vector<std::string> status_tags;
  std::vector<std::string> location_marks;
  std::vector<std::string> system;  // notice templates with "{text}" and "{n}"
};

// The comparison characters of a tag (see chat_grammar::tag_key).
using TagKey = std::u32string;

class NoticeSet;

struct ChatGrammar {
  std::vector<TagKey> channel_keys;
  std::vector<TagKey> status_keys;
  std::vector<std::string> location_marks;  // NFKC, trimmed, 1 to 8 characters
  std::optional<std::string> game;
  std::shared_ptr<const NoticeSet> notices;  // null when no template was usable
  bool require_anchor = false;
};

using SharedChatGrammar = std::shared_ptr<const ChatGrammar>;

struct SenderName {
  std::string name;
  std::uint64_t tag_hits = 0;
  bool tagged = false;
  bool operator==(const SenderName&) const = default;
};

namespace chat_grammar {

enum class TagList { Channel, Status };

// Refusal texts.
inline constexpr std::string_view kTooLarge = "chat profile is larger than any game needs";

// Caps of a profile; past them it is refused or the entry is skipped.
inline constexpr std::size_t kMaxTags = 512;           // channel and status tags together
inline constexpr std::size_t kMaxLocationMarks = 512;
inline constexpr std::size_t kMaxTemplates = 4096;
inline constexpr std::size_t kMaxTemplateChars = 160;
inline constexpr std::size_t kMaxTagChars = 24;
inline constexpr std::size_t kMaxMarkChars = 8;
inline constexpr std::int64_t kNoticeSetMemory = 64 << 20;

// The grammar of every game without a loaded profile: no tags, marks, game or notices.
SharedChatGrammar generic();

// The largest "chat.json" read.
inline constexpr std::size_t kMaxProfileBytes = std::size_t{2} << 20;

// Reads the UTF-8 text of a "chat.json" and compiles it with check_profile. A text that is no
// profile document gives "chat profile: " and the reader's message.
std::expected<SharedChatGrammar, std::string> parse_profile(std::string_view json_text);

// Refuses a profile this build cannot use, or compiles it.
std::expected<SharedChatGrammar, std::string> check_profile(ChatProfile profile);

// The sender's name from the text before a row's colon (already cut and trimmed).
std::optional<SenderName> parse_sender(const ChatGrammar& grammar, std::string_view text);

// Whether a line is one of the game's system notices.
bool is_system_notice(const ChatGrammar& grammar, std::string_view line);

// The alphanumeric characters of a text, each in lower case, in order; not normalised first.
std::u32string alnum_key(std::string_view text);

// Building blocks.
TagKey tag_key(std::string_view tag);
bool is_known_tag(const ChatGrammar& grammar, TagList list, std::string_view tag);
// A tag at the start of the text and the (untrimmed) rest after it.
std::optional<std::pair<std::string, std::string>> leading_tag(std::string_view text);
std::string trim_bullets(std::string_view text);
std::string fold_text(std::string_view text);
// The anchored pattern of one notice template, or nothing when the template is unusable.
std::optional<std::string> notice_pattern(std::string_view template_text);

}  // namespace chat_grammar
}  // namespace kavrel::ocr

KAVREL_JSON_DECLARE(kavrel::ocr::ChatProfile);
