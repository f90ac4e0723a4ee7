#pragma once
// How the result loop asks for the translation of one segment: the pipeline's
// translation client answers it, tests plug in a scripted one. The callable
// owns its deadline; its failure is a display text.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace kavrel::pipeline {

struct SegmentTranslationRequest {
  std::string text;
  std::string source_language;
  std::string target_language;
  // For example segment_mt::gaming_domain of the session's domain context.
  std::optional<std::string> domain;
  // Passed unchanged to the translation router.
  std::uint64_t request_tag = 0;
};

struct SegmentTranslation {
  std::string translated_text;
  // How the translation was made, e.g. "same_language_bypass".
  std::string processing_mode;
  std::optional<std::string> domain_used;
};

using SegmentTranslator = std::function<boost::asio::awaitable<std::expected<SegmentTranslation, std::string>>(
    SegmentTranslationRequest)>;

}  // namespace kavrel::pipeline
