// The lines logged while a CapturedLog lives, at its level or more severe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/log/init.h"

namespace kavrel::testing {

class CapturedLog {
 public:
  explicit CapturedLog(log::Level min_level) : handle_(log::add_callback_sink(
      [this](log::Level, std::string_view line) {
        std::lock_guard lock(m_);
        lines_.emplace_back(line);
      },
      min_level)) {}

  std::vector<std::string> snapshot() const {
    std::lock_guard lock(m_);
    return lines_;
  }

  // Whether some line holds `text`.
  bool contains(std::string_view text) const {
    std::lock_guard lock(m_);
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
  log::CallbackHandle handle_;  // last: removed before the lines it writes to
};

}  // namespace kavrel::testing
