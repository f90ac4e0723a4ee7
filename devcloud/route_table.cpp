/*
 * Parses path patterns into segments once and compares them with request paths split the same way,
 * segment by segment. The placeholder count kept while parsing is what RouteTable ranks matching
 * patterns by.
 */
#include "devcloud/route_table.h"

namespace kavrel::devcloud {

namespace {

// Splits "/a/b" into {"", "a", "b"}: the leading empty segment keeps "a/b" and "/a/b"
// apart, and a trailing "/" gives a trailing empty segment.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      return out;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

}  // namespace

PathPattern::PathPattern(std::string_view pattern) : text_(pattern) {
  for (auto part : split_path(pattern)) {
    // A bare "{}" has no name and stays literal text.
    const bool placeholder = part.size() > 2 && part.front() == '{' && part.back() == '}';
    if (placeholder) {
      segments_.push_back(Segment{std::string(part.substr(1, part.size() - 2)), true});
      ++placeholders_;
    } else {
      segments_.push_back(Segment{std::string(part), false});
    }
  }
}

std::optional<std::map<std::string, std::string>> PathPattern::match(std::string_view path) const {
  const auto parts = split_path(path);
  // A placeholder stands for exactly one segment: "/packs/{game}" has three with the leading empty
  // one, so "/packs/a/b" with four does not match.
  if (parts.size() != segments_.size()) return std::nullopt;
  std::map<std::string, std::string> params;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& seg = segments_[i];
    if (seg.placeholder) {
      // "/packs/" ends in an empty segment, which gives a placeholder no value.
      if (parts[i].empty()) return std::nullopt;
      params[seg.text] = std::string(parts[i]);
    } else if (seg.text != parts[i]) {
      return std::nullopt;
    }
  }
  return params;
}

}  // namespace kavrel::devcloud
