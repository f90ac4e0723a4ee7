#include "engine/hotword/hotword_text.h"

#include "core/text/utf8.h"
#include "core/text/white_space.h"

namespace kavrel::hotword {

std::vector<std::string> chars(std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    auto ch = kavrel::text::decode_utf8_at(text, i);
    const std::size_t len = ch ? ch->length : 1;
    if (!ch || !kavrel::text::is_white_space(ch->code_point)) out.emplace_back(text.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace kavrel::hotword
