#pragma once
// The font families of the system, listed once per process for the front end
// ("list_system_fonts").

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace kavrel::support {

// A list filled once, on first use, by its enumerator; concurrent first calls
// wait for the one filling. Never refreshed.
class FontCache {
 public:
  explicit FontCache(std::function<std::vector<std::string>()> enumerate) : enumerate_(std::move(enumerate)) {}

  // A copy of the cached list; logs "[FONTS] <n> system font families" when it
  // fills the cache.
  std::vector<std::string> families();

 private:
  std::function<std::vector<std::string>()> enumerate_;
  std::once_flag once_;
  std::vector<std::string> families_;
};

// The family names fontconfig knows, sorted, each once.
std::vector<std::string> enumerate_font_families();

// The process's cache over enumerate_font_families.
std::vector<std::string> list_system_fonts();

}  // namespace kavrel::support
