// Model input text of the on-device translator.
#include <string>

#include <fmt/format.h>

#include "core/lang/language_codes.h"
#include "core/text/utf8.h"
#include "core/text/white_space.h"
#include "engine/mt/inference/madlad400.h"

namespace kavrel::mt::madlad {

std::string normalize_whitespace(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto ch = text::decode_utf8_at(text, i);
    const std::size_t len = ch ? ch->length : 1;  // a malformed byte is copied as it is
    if (ch && text::is_white_space(ch->code_point)) {
      pending_space = !out.empty();
      i += len;
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

std::string build_input(std::string_view text, std::string_view target) {
  const std::string_view tag = lang::script_of_code(target) ? std::string_view("zh") : target;
  std::string out = "<2";
  out.append(tag);
  out.append("> ");
  out.append(normalize_whitespace(text));
  return out;
}

std::optional<std::string> model_input(const Madlad400Engine& engine, std::string_view text, std::string_view source,
                                       std::string_view target) {
  if (engine.spec.task_prefixes) {
    const auto it = engine.spec.prefixes.find(fmt::format("translation_{}_to_{}", source, target));
    if (it == engine.spec.prefixes.end()) return std::nullopt;
    return it->second + normalize_whitespace(text);
  }
  // The model writes only languages it has a tag token for; any other tag would
  // be cut into pieces and give no translation into that language.
  const std::string tag = "<2" + std::string(lang::script_of_code(target) ? std::string_view("zh") : target) + ">";
  if (!engine.tokenizer.token_to_id(tag)) return std::nullopt;
  return build_input(text, target);
}

}  // namespace kavrel::mt::madlad
