#include "engine/hotword/hotword_text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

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

namespace {

template <class Map>
std::string case_mapped(std::string_view text, Map map) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  map(u);
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string upper_case(std::string_view text) {
  return case_mapped(text, [](icu::UnicodeString& u) { u.toUpper(icu::Locale::getRoot()); });
}

std::string lower_case(std::string_view text) {
  return case_mapped(text, [](icu::UnicodeString& u) { u.toLower(icu::Locale::getRoot()); });
}

}  // namespace kavrel::hotword
