#include "engine/hotword/yaml_out.h"

#include <charconv>
#include <cmath>
#include <string>

#include <yaml-cpp/yaml.h>

namespace kavrel::hotword {
namespace {

YamlResult checked(const YAML::Emitter& out) {
  if (!out.good()) return std::unexpected(out.GetLastError());
  return {};
}

void put_text_or_null(YAML::Emitter& out, const std::optional<std::string>& text) {
  if (text)
    out << YAML::Value << *text;
  else
    out << YAML::Value << YAML::Null;
}

void put_texts(YAML::Emitter& out, const std::vector<std::string>& texts) {
  out << YAML::Value << YAML::BeginSeq;
  for (const auto& t : texts) out << t;
  out << YAML::EndSeq;
}

}  // namespace

std::string score_yaml(float score) {
  if (std::isnan(score)) return ".nan";
  if (std::isinf(score)) return score > 0 ? ".inf" : "-.inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, score, std::chars_format::fixed);
  std::string s = ec == std::errc{} ? std::string(buf, end) : std::to_string(score);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

YamlResult write_optional_text(YAML::Emitter& out, std::string_view key, const std::optional<std::string>& text) {
  if (auto ok = checked(out); !ok) return ok;
  out << YAML::Key << std::string(key);
  put_text_or_null(out, text);
  return checked(out);
}

YamlResult write_text_list(YAML::Emitter& out, std::string_view key, const std::vector<std::string>& texts) {
  if (auto ok = checked(out); !ok) return ok;
  out << YAML::Key << std::string(key);
  put_texts(out, texts);
  return checked(out);
}

YamlResult write_entry_list(YAML::Emitter& out, std::string_view key, const std::vector<HotwordEntry>& entries) {
  if (auto ok = checked(out); !ok) return ok;
  out << YAML::Key << std::string(key) << YAML::Value << YAML::BeginSeq;
  for (const auto& e : entries) {
    out << YAML::BeginMap;
    out << YAML::Key << "phrase" << YAML::Value << e.phrase;
    out << YAML::Key << "score" << YAML::Value << score_yaml(e.score);
    out << YAML::Key << "languages";
    put_texts(out, e.languages);
    out << YAML::Key << "variants";
    put_texts(out, e.variants);
    out << YAML::Key << "translations" << YAML::Value << YAML::BeginMap;
    for (const auto& [lang, text] : e.translations) out << YAML::Key << lang << YAML::Value << text;
    out << YAML::EndMap;
    out << YAML::Key << "context";
    put_text_or_null(out, e.context);
    out << YAML::Key << "display_form";
    put_text_or_null(out, e.display_form);
    out << YAML::EndMap;
    if (auto ok = checked(out); !ok) return ok;
  }
  out << YAML::EndSeq;
  return checked(out);
}

YamlResult end_mapping(YAML::Emitter& out) {
  if (auto ok = checked(out); !ok) return ok;
  out << YAML::EndMap;
  return checked(out);
}

}  // namespace kavrel::hotword
