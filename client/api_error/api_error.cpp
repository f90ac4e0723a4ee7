/*
 * Turns the body of a failed reply into one short message and perhaps a code. The body is parsed
 * as JSON and searched by from_object for a usable text; where parsing or the search gives
 * nothing, fallback uses the body itself. Both ways end in truncate, so the length limit holds for
 * either.
 */
#include "client/api_error/api_error.h"

#include <nlohmann/json.hpp>

#include "core/json/io.h"
#include "core/text/utf8.h"
#include "core/text/white_space.h"

namespace kavrel::api_error {

namespace {

using Json = nlohmann::json;

// The first kMaxMessageChars characters of valid UTF-8.
std::string truncate(std::string_view text) {
  // A byte of the form 10xxxxxx continues a character, so only other bytes are counted. The cut
  // falls where character 301 would begin and never splits one: 300 two-byte letters are kept
  // whole as 600 bytes.
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0U) != 0x80U) {
      if (chars == kMaxMessageChars) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

ParsedApiError fallback(std::string_view body) {
  // Converted first, because truncate finds character starts only in valid UTF-8.
  const std::string valid = text::lossy_utf8(body);
  std::string message = truncate(text::trim_white_space(valid));
  if (message.empty()) message = "Unknown error";
  return {std::move(message), std::nullopt};
}

// The trimmed text of a string value that is not blank.
std::optional<std::string> text_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  const std::string_view trimmed = text::trim_white_space(value.get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The first key present decides, in the order detail, error, message, msg. If its value is
// unusable the search ends with nullopt and the whole body is shown: {"detail": "", "message":
// "Busy"} does not give "Busy".
std::optional<ParsedApiError> from_object(const Json* current) {
  // Nested "detail"/"error" objects are followed; the depth is bounded by the parser's.
  while (true) {
    if (const auto it = current->find("detail"); it != current->end()) {
      if (it->is_object()) {
        current = &*it;
        continue;
      }
      if (it->is_string()) {
        auto text = text_of(*it);
        if (!text) return std::nullopt;
        return ParsedApiError{std::move(*text), std::nullopt};
      }
      if (it->is_array() && !it->empty()) {
        std::string joined;
        for (const Json& element : *it) {
          // Elements without a usable "msg" are skipped, not fatal. Two usable ones, "too short"
          // and "bad email", become "too short; bad email".
          if (!element.is_object()) continue;
          const auto msg = element.find("msg");
          if (msg == element.end()) continue;
          auto text = text_of(*msg);
          if (!text) continue;
          if (!joined.empty()) joined += "; ";
          joined += *text;
        }
        if (joined.empty()) return std::nullopt;
        return ParsedApiError{std::move(joined), "validation_error"};
      }
      return std::nullopt;
    }
    if (const auto it = current->find("error"); it != current->end()) {
      if (it->is_object()) {
        current = &*it;
        continue;
      }
      auto text = text_of(*it);
      if (!text) return std::nullopt;
      return ParsedApiError{std::move(*text), std::nullopt};
    }
    for (const char* key : {"message", "msg"}) {
      const auto it = current->find(key);
      if (it == current->end()) continue;
      auto text = text_of(*it);
      if (!text) return std::nullopt;
      std::optional<std::string> code;
      // A code is read only beside the message, in the same object: {"error": {"message": "No",
      // "code": "x"}} gives x, while {"error": "No", "code": "x"} gives none. A code that is blank
      // or not a string is dropped and the message kept.
      if (const auto c = current->find("code"); c != current->end()) code = text_of(*c);
      return ParsedApiError{std::move(*text), std::move(code)};
    }
    return std::nullopt;
  }
}

}  // namespace

ParsedApiError parse_api_error(std::string_view body) {
  auto parsed = kavrel::json::parse(body);
  if (!parsed || !parsed->is_object()) return fallback(body);
  auto found = from_object(&*parsed);
  if (!found) return fallback(body);
  // Cut after joining, so the limit covers a whole validation list.
  found->message = truncate(found->message);
  return std::move(*found);
}

}  // namespace kavrel::api_error
