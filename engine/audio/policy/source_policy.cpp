#include "engine/audio/policy/source_policy.h"
#include "core/text/utf8.h"

#include <utility>

#include <fmt/format.h>

#include "core/text/white_space.h"

namespace kavrel::audio {
namespace source_policy {
namespace {

void lower_ascii(std::string& s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
}

}  // namespace

std::expected<std::string, std::string> normalize_name(std::string_view field, std::string_view value,
                                                       bool prefix_allowed) {
  const std::string_view trimmed = text::trim_white_space(value);
  std::string_view tested = trimmed;
  if (prefix_allowed && tested.ends_with('*')) tested.remove_suffix(1);
  const bool bad = tested.empty() || trimmed.size() > kMaxNameBytes ||
                   tested.find_first_of(std::string_view("*/:\\\0", 5)) != std::string_view::npos;
  if (bad) {
    return std::unexpected(fmt::format("{}: '{}' is not an executable file name{}", field, trimmed,
                                       field == "never_capture" ? " (a trailing '*' makes it a prefix)" : ""));
  }
  std::string out(trimmed);
  lower_ascii(out);
  return out;
}

std::expected<SourcePolicy, std::string> parse(const SourcePolicyInput& input) {
  SourcePolicy out;
  for (const auto& name : input.voice_chat) {
    auto n = normalize_name("voice_chat", name, false);
    if (!n) return std::unexpected(std::move(n.error()));
    out.voice_chat.push_back(std::move(*n));
  }
  for (const auto& [name, label] : input.labels) {
    auto n = normalize_name("labels", name, false);
    if (!n) return std::unexpected(std::move(n.error()));
    const std::string_view trimmed = text::trim_white_space(label);
    const std::size_t chars = text::scalar_count(trimmed);
    if (chars == 0 || chars > kMaxLabelChars)
      return std::unexpected(fmt::format("labels: the label of '{}' must be 1 to {} characters", *n, kMaxLabelChars));
    out.labels.insert_or_assign(std::move(*n), std::string(trimmed));
  }
  for (const auto& name : input.never_capture) {
    auto n = normalize_name("never_capture", name, true);
    if (!n) return std::unexpected(std::move(n.error()));
    out.never_capture.push_back(std::move(*n));
  }
  if (input.max_sources) {
    const auto v = *input.max_sources;
    if (v < kMinSources || v > kMaxSources)
      return std::unexpected(fmt::format("max_sources: {} is not between {} and {}", v, kMinSources, kMaxSources));
    out.max_sources = v;
  }
  if (input.idle_close_ms) {
    const auto v = *input.idle_close_ms;
    if (v < kMinIdleCloseMs || v > kMaxIdleCloseMs)
      return std::unexpected(
          fmt::format("idle_close_ms: {} is not between {} and {}", v, kMinIdleCloseMs, kMaxIdleCloseMs));
    out.idle_close = std::chrono::milliseconds(v);
  }
  return out;
}

bool list_matches(std::span<const std::string> list, std::string_view name) {
  std::string lower(name);
  lower_ascii(lower);
  for (const auto& entry : list) {
    if (entry.ends_with('*') && std::string_view(lower).starts_with(std::string_view(entry).substr(0, entry.size() - 1)))
      return true;
  }
  for (const auto& entry : list) {
    if (entry == lower) return true;
  }
  return false;
}

}  // namespace source_policy

SourcePolicySlot::SourcePolicySlot(std::shared_ptr<const SourcePolicy> initial) : current_(std::move(initial)) {}

std::shared_ptr<const SourcePolicy> SourcePolicySlot::current() const {
  std::lock_guard lock(m_);
  return current_;
}

void SourcePolicySlot::install(SourcePolicy policy) {
  auto next = std::make_shared<const SourcePolicy>(std::move(policy));
  std::lock_guard lock(m_);
  current_.swap(next);
  // The previous policy is released here, after the swap; its other holders keep it alive.
}

}  // namespace kavrel::audio
