#pragma once
// What of a chat line is new: the store that remembers what a run of the
// automatic OCR has published, gives OCR'd sender names one stable spelling
// and turns a chat line's text into the part not shown before. Exact repeats
// are found by digest, near repeats (misreadings, a message still growing or
// cut by the chat box's edge) by bounded edit distances under the digit rule.
//
// The store is scoped to one run: a line said again in a later run is new
// again. It is not thread-safe; its owner holds a lock around every call.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kavrel::ocr {

namespace line_delta {

// A message the store has published, under the sender it came from.
struct MessageRecord {
  std::string scope;     // the sender, NFKC
  std::string compact;   // the message, NFKC, white space removed
  std::u32string alnum;  // its letters and digits
};

// NFKC, lower-cased, white space removed; '!', 'i', 'l', '|', U+0131 read as '1', 'o' as '0'.
std::u32string text_key(std::string_view text);

// Whether the edit distance of the two lists is at most `k`.
bool bounded_edit_distance(std::u32string_view a, std::u32string_view b, std::size_t k);

// A sender's name as names are compared: its text key, and the digits the name itself holds
// (the key reads 'o', 'i' and 'l' as digits, which the digit rule must not count).
struct NameKey {
  std::u32string key;
  std::u32string digits;
};
NameKey name_key(std::string_view name);

// Whether two names are the same sender's, and how far apart their keys are.
std::pair<bool, std::size_t> names_similar(const NameKey& a, const NameKey& b);

// The text with its first words removed has the key (a time stamp or channel tag in front).
bool has_key_suffix(std::string_view text, std::u32string_view key);

bool is_same_sender(std::string_view a, std::string_view b);

// Whether the new line (sender `key`, letters and digits `chars`) is an earlier line of the same
// sender again: of about its length (at most `k` apart) with the same digits and within `k` edits,
// or longer by more than `k` with a start of the new line's length that has the new line's digits
// and lies within `k` edits of it (the chat box cut the new reading). Earlier lines oldest first.
bool is_repeat(std::span<const MessageRecord> earlier, std::string_view key, std::u32string_view chars,
               std::size_t k);

// The newest earlier line of the same sender that the new line extends: more than 7 characters,
// fewer than the new line, with the digits of the new line's start of its length n and within
// max(n / 20, 1) edits of that start. Its index in `earlier` (oldest first), or none.
std::optional<std::size_t> find_extended(std::span<const MessageRecord> earlier, std::string_view key,
                                         std::u32string_view chars);

}  // namespace line_delta

class ChatLineStore {
 public:
  static constexpr std::size_t kDigests = 16384;
  static constexpr std::size_t kMessages = 256;
  static constexpr std::size_t kRecentLines = 64;
  static constexpr std::size_t kSenders = 256;

  // The run the following calls belong to. A key other than the last one's starts the store
  // empty, so what an earlier run published is shown again when it is said again; returns
  // whether it was emptied.
  bool enter_run(std::string_view run_key);
  void clear();

  // The spelling under which a sender similar to `name` was first seen, or `name` trimmed.
  std::string normalize_sender(std::string_view name);

  // The lines of `text` not published before, joined with line feeds (a blank line kept only
  // between new lines); empty when nothing is new.
  std::string delta_without_sender(std::string_view text, std::optional<std::string_view> scope = std::nullopt);

  // The part of a sender's message not published before; empty when nothing is new.
  std::string delta_with_sender(std::string_view text, std::string_view sender);

  std::size_t digests() const { return digest_queue_.size(); }
  std::size_t messages() const { return messages_.size(); }
  std::size_t recent_lines() const { return recent_.size(); }
  std::size_t senders() const { return senders_.size(); }

 private:
  using Digest = std::array<std::uint8_t, 32>;
  struct DigestHash {
    std::size_t operator()(const Digest& d) const noexcept;
  };
  struct RecentLine {
    std::string scope;
    std::u32string chars;
  };
  struct KnownSender {
    std::string display;
    line_delta::NameKey key;
    std::uint64_t last_used = 0;
  };

  static Digest digest_of(std::string_view scope, std::string_view text);
  bool known(const Digest& d) const { return digest_set_.contains(d); }
  void insert(const Digest& d);

  std::optional<std::string> run_key_;
  std::deque<Digest> digest_queue_;
  std::unordered_set<Digest, DigestHash> digest_set_;
  std::vector<line_delta::MessageRecord> messages_;  // oldest first
  std::deque<RecentLine> recent_;
  std::vector<KnownSender> senders_;
  std::uint64_t uses_ = 0;
};

}  // namespace kavrel::ocr
