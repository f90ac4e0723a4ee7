#include "engine/host/c_text.h"

namespace kavrel::host {

namespace {
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
}  // namespace

std::string to_c_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\0')
      out.append(kReplacement);
    else
      out.push_back(c);
  }
  return out;
}

}  // namespace kavrel::host
