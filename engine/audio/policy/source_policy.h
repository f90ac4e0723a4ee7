#pragma once
// The host's policy for capturing individual applications: which executables
// are voice chat, which are never captured, their labels, how many application
// sources may exist at once and how long an idle one stays open. Validated and
// normalised once, then installed as the engine's current policy.

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::audio {

// The policy as the host sends it.
struct SourcePolicyInput {
  std::vector<std::string> voice_chat{};
  std::map<std::string, std::string> labels{};
  std::vector<std::string> never_capture{};
  std::optional<std::uint32_t> max_sources{};
  std::optional<std::uint32_t> idle_close_ms{};
};

// A validated policy: names trimmed and lower-cased (ASCII), labels trimmed.
struct SourcePolicy {
  std::vector<std::string> voice_chat;
  std::map<std::string, std::string> labels;
  std::vector<std::string> never_capture;  // a trailing '*' makes the entry a prefix
  std::uint32_t max_sources = 12;
  std::chrono::milliseconds idle_close{60'000};
};

namespace source_policy {

inline constexpr std::size_t kMaxNameBytes = 260;
inline constexpr std::size_t kMaxLabelChars = 64;
inline constexpr std::uint32_t kMinSources = 1, kMaxSources = 32;
inline constexpr std::uint32_t kMinIdleCloseMs = 1'000, kMaxIdleCloseMs = 3'600'000;

// The executable-name rule: the trimmed, lower-cased name, or
// "{field}: '{value}' is not an executable file name{note}".
std::expected<std::string, std::string> normalize_name(std::string_view field, std::string_view value,
                                                       bool prefix_allowed);

// The validated policy, or the text of its first problem.
std::expected<SourcePolicy, std::string> parse(const SourcePolicyInput& input);

// Whether `name` (any letter case) is in `list` (normalised names; an entry
// ending in '*' matches every name it begins).
bool list_matches(std::span<const std::string> list, std::string_view name);

}  // namespace source_policy

// The engine's current policy. Readers take a counted reference and use it
// without a lock; installing a new one leaves theirs intact.
class SourcePolicySlot {
 public:
  explicit SourcePolicySlot(std::shared_ptr<const SourcePolicy> initial);
  std::shared_ptr<const SourcePolicy> current() const;
  void install(SourcePolicy policy);

 private:
  mutable std::mutex m_;
  std::shared_ptr<const SourcePolicy> current_;
};

}  // namespace kavrel::audio
