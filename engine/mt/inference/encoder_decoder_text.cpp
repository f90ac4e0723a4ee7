// Model input text of the on-device translator.
#include <string>

#include <fmt/format.h>

#include "core/lang/language_codes.h"
#include "core/text/utf8.h"
#include "core/text/white_space.h"
#include "engine/mt/inference/encoder_decoder.h"

namespace kavrel::mt::encdec {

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

namespace {

// The language a "translation_<source>_to_<target>" key translates from ("" for another key).
std::string_view prefix_source(std::string_view key) {
  constexpr std::string_view head = "translation_";
  if (!key.starts_with(head)) return {};
  key.remove_prefix(head.size());
  const auto to = key.find("_to_");
  return to == std::string_view::npos ? std::string_view{} : key.substr(0, to);
}

// The source a prefixed model is asked for: as given, or for "auto" (the recognizers of a session
// name no language) and no source the one language every prefix translates from, when there is one.
std::string_view prefixed_source(const ModelSpec& spec, std::string_view source) {
  if (!source.empty() && source != "auto") return source;
  std::string_view only;
  for (const auto& [key, prefix] : spec.prefixes) {
    const std::string_view from = prefix_source(key);
    if (from.empty() || (!only.empty() && from != only)) return source;
    only = from;
  }
  return only.empty() ? source : only;
}

}  // namespace

std::optional<std::string> model_input(const EncoderDecoderEngine& engine, std::string_view text, std::string_view source,
                                       std::string_view target) {
  if (engine.spec.task_prefixes) {
    source = prefixed_source(engine.spec, source);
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

}  // namespace kavrel::mt::encdec
