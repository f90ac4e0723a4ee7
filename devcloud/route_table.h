// Route lookup: method + path pattern -> payload. Patterns are literal paths whose
// segments may be "{name}" placeholders; a pattern with fewer placeholders wins over
// one with more, and among equals the one added last wins.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kavrel::devcloud {

// A parsed path pattern.
class PathPattern {
 public:
  explicit PathPattern(std::string_view pattern);

  const std::string& text() const { return text_; }
  std::size_t placeholder_count() const { return placeholders_; }
  // Matches `path`; on success returns the placeholder values by name.
  std::optional<std::map<std::string, std::string>> match(std::string_view path) const;

 private:
  struct Segment {
    std::string text;  // literal text, or the placeholder's name
    bool placeholder = false;
  };
  std::string text_;
  std::vector<Segment> segments_;
  std::size_t placeholders_ = 0;
};

template <class Payload>
class RouteTable {
 public:
  struct Found {
    const Payload* payload;
    std::map<std::string, std::string> params;
  };
  struct Miss {
    bool path_known = false;           // some method is routed on this path
    std::vector<std::string> allowed;  // those methods, sorted, when path_known
  };

  // Adds the route, or replaces the payload of the same method and pattern text.
  void add(std::string method, std::string_view pattern, Payload payload) {
    for (auto& e : entries_) {
      if (e.method == method && e.pattern.text() == pattern) {
        e.payload = std::move(payload);
        return;
      }
    }
    entries_.push_back(Entry{std::move(method), PathPattern(pattern), std::move(payload)});
  }

  // The payload for `method` on `path`, or why there is none.
  // The pointer stays valid until the next add().
  std::pair<std::optional<Found>, Miss> find(std::string_view method, std::string_view path) const {
    std::optional<Found> best;
    std::size_t best_rank = 0;
    Miss miss;
    for (const auto& e : entries_) {
      auto params = e.pattern.match(path);
      if (!params) continue;
      if (e.method != method) {
        miss.path_known = true;
        insert_sorted(miss.allowed, e.method);
        continue;
      }
      // Later entries win ties, hence <=.
      if (!best || e.pattern.placeholder_count() <= best_rank) {
        best = Found{&e.payload, std::move(*params)};
        best_rank = e.pattern.placeholder_count();
      }
    }
    if (best) return {std::move(best), Miss{}};
    return {std::nullopt, std::move(miss)};
  }

 private:
  struct Entry {
    std::string method;
    PathPattern pattern;
    Payload payload;
  };

  static void insert_sorted(std::vector<std::string>& v, const std::string& s) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (*it == s) return;
      if (s < *it) {
        v.insert(it, s);
        return;
      }
    }
    v.push_back(s);
  }

  std::vector<Entry> entries_;
};

}  // namespace kavrel::devcloud
