#include "engine/hotword/dictionary.h"

#include <fmt/format.h>
#include <set>

#include <yaml-cpp/yaml.h>

#include "core/text/utf8.h"
#include "engine/hotword/yaml_out.h"

namespace kavrel::hotword {
namespace {

using Fail = std::unexpected<std::string>;

// Walks the parsed tree, counting the values it reads: aliases share nodes, so
// a small document can name one list a million times.
class Reader {
 public:
  std::expected<HotwordDictionary, std::string> document(const YAML::Node& root);

 private:
  std::optional<std::string> error_;
  std::size_t values_ = 0;

  bool fail(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }
  bool count() {
    if (++values_ > kMaxDictionaryValues)
      return fail(fmt::format("the document expands to more than {} values", kMaxDictionaryValues));
    return true;
  }
  bool unique_keys(const YAML::Node& map, std::string_view where);
  bool text(const YAML::Node& node, std::string_view where, std::string& out);
  bool optional_text(const YAML::Node& node, std::string_view where, std::optional<std::string>& out);
  bool text_list(const YAML::Node& node, std::string_view where, std::vector<std::string>& out);
  bool score(const YAML::Node& node, std::string_view where, float& out);
  bool entry(const YAML::Node& node, std::string_view where, HotwordEntry& out);
  bool entry_list(const YAML::Node& node, std::string_view where, std::vector<HotwordEntry>& out);
  bool metadata(const YAML::Node& node, DictionaryMetadata& out);
  bool settings(const YAML::Node& node, DictionarySettings& out);
};

bool present(const YAML::Node& node) { return node.IsDefined() && !node.IsNull(); }

// The value under `key`; keys were checked unique before.
YAML::Node member(const YAML::Node& map, std::string_view key) {
  for (auto it = map.begin(); it != map.end(); ++it)
    if (it->first.IsScalar() && it->first.Scalar() == key) return it->second;
  return YAML::Node(YAML::NodeType::Undefined);
}

bool Reader::unique_keys(const YAML::Node& map, std::string_view where) {
  std::set<std::string, std::less<>> seen;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!count()) return false;
    if (!it->first.IsScalar()) continue;
    if (!seen.insert(it->first.Scalar()).second)
      return fail(fmt::format("{}: duplicate key `{}`", where, it->first.Scalar()));
  }
  return true;
}

bool Reader::text(const YAML::Node& node, std::string_view where, std::string& out) {
  if (!count()) return false;
  if (!node.IsScalar()) return fail(fmt::format("{}: expected a string", where));
  out = node.Scalar();
  return true;
}

bool Reader::optional_text(const YAML::Node& node, std::string_view where, std::optional<std::string>& out) {
  if (!present(node)) {
    out.reset();
    return true;
  }
  std::string value;
  if (!text(node, where, value)) return false;
  out = std::move(value);
  return true;
}

bool Reader::text_list(const YAML::Node& node, std::string_view where, std::vector<std::string>& out) {
  out.clear();
  if (!present(node)) return true;
  if (!node.IsSequence()) return fail(fmt::format("{}: expected a list", where));
  for (const auto& item : node) {
    std::string value;
    if (!text(item, where, value)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

bool Reader::score(const YAML::Node& node, std::string_view where, float& out) {
  if (!present(node)) return true;
  if (!count()) return false;
  if (!node.IsScalar()) return fail(fmt::format("{}: expected a number", where));
  float value = 0;
  if (!YAML::convert<float>::decode(node, value)) return fail(fmt::format("{}: expected a number", where));
  out = value;
  return true;
}

bool Reader::entry(const YAML::Node& node, std::string_view where, HotwordEntry& out) {
  if (!node.IsMap()) return fail(fmt::format("{}: expected a mapping", where));
  if (!unique_keys(node, where)) return false;
  const YAML::Node phrase = member(node, "phrase");
  if (!phrase.IsDefined()) return fail(fmt::format("{}: missing field `phrase`", where));
  if (!text(phrase, where, out.phrase)) return false;
  out.score = ops::records::kEntryScoreWhenAbsent;
  if (!score(member(node, "score"), where, out.score)) return false;
  if (!text_list(member(node, "languages"), where, out.languages)) return false;
  if (!text_list(member(node, "variants"), where, out.variants)) return false;
  out.translations.clear();
  if (const YAML::Node tr = member(node, "translations"); present(tr)) {
    if (!tr.IsMap()) return fail(fmt::format("{}: translations: expected a mapping", where));
    if (!unique_keys(tr, where)) return false;
    for (auto it = tr.begin(); it != tr.end(); ++it) {
      std::string key, value;
      if (!text(it->first, where, key) || !text(it->second, where, value)) return false;
      out.translations.insert_or_assign(std::move(key), std::move(value));
    }
  }
  return optional_text(member(node, "context"), where, out.context) &&
         optional_text(member(node, "display_form"), where, out.display_form);
}

bool Reader::entry_list(const YAML::Node& node, std::string_view where, std::vector<HotwordEntry>& out) {
  out.clear();
  if (!present(node)) return true;
  if (!node.IsSequence()) return fail(fmt::format("{}: expected a list", where));
  for (const auto& item : node) {
    if (!count()) return false;
    HotwordEntry e;
    if (!entry(item, fmt::format("{}[{}]", where, out.size()), e)) return false;
    out.push_back(std::move(e));
  }
  return true;
}

bool Reader::metadata(const YAML::Node& node, DictionaryMetadata& out) {
  if (!node.IsMap()) return fail("metadata: expected a mapping");
  if (!unique_keys(node, "metadata")) return false;
  for (auto [key, field] : {std::pair{"name", &out.name}, std::pair{"version", &out.version}}) {
    const YAML::Node value = member(node, key);
    if (!value.IsDefined()) return fail(fmt::format("metadata: missing field `{}`", key));
    if (!text(value, fmt::format("metadata.{}", key), *field)) return false;
  }
  return optional_text(member(node, "domain"), "metadata.domain", out.domain) &&
         text_list(member(node, "languages"), "metadata.languages", out.languages) &&
         optional_text(member(node, "created"), "metadata.created", out.created) &&
         optional_text(member(node, "author"), "metadata.author", out.author);
}

bool Reader::settings(const YAML::Node& node, DictionarySettings& out) {
  out = {};
  if (!present(node)) return true;
  if (!node.IsMap()) return fail("settings: expected a mapping");
  if (!unique_keys(node, "settings")) return false;
  if (!score(member(node, "default_score"), "settings.default_score", out.default_score)) return false;
  if (const YAML::Node s = member(node, "merge_strategy"); present(s)) {
    std::string word;
    if (!text(s, "settings.merge_strategy", word)) return false;
    if (word == "override")
      out.merge_strategy = MergeStrategy::Override;
    else if (word == "append")
      out.merge_strategy = MergeStrategy::Append;
    else if (word == "skip")
      out.merge_strategy = MergeStrategy::Skip;
    else
      return fail(fmt::format(
          "settings.merge_strategy: unknown variant `{}`, expected one of `override`, `append`, `skip`", word));
  }
  return true;
}

std::expected<HotwordDictionary, std::string> Reader::document(const YAML::Node& root) {
  if (!root.IsMap()) return Fail("expected a mapping at the top of the document");
  HotwordDictionary d;
  bool ok = unique_keys(root, "document");
  if (ok) {
    const YAML::Node meta = member(root, "metadata");
    ok = meta.IsDefined() ? metadata(meta, d.metadata) : fail("missing field `metadata`");
  }
  ok = ok && settings(member(root, "settings"), d.settings) &&
       entry_list(member(root, "hotwords"), "hotwords", d.hotwords) &&
       entry_list(member(root, "chinese_specific"), "chinese_specific", d.chinese_specific) &&
       entry_list(member(root, "japanese_specific"), "japanese_specific", d.japanese_specific) &&
       entry_list(member(root, "korean_specific"), "korean_specific", d.korean_specific);
  if (!ok) return Fail(error_.value_or("invalid document"));
  return d;
}

std::expected<void, std::string> check_entry(const HotwordEntry& e) {
  if (e.phrase.empty()) return Fail("Hotword phrase cannot be empty");
  if (!(e.score >= 0.0f && e.score <= 5.0f))
    return Fail(fmt::format("Invalid score {} for hotword '{}' (must be 0.0-5.0)", e.score, e.phrase));
  const std::u32string scalars = text::scalars_of(e.phrase);
  if (scalars.size() > 200)
    return Fail(fmt::format("Hotword phrase '{}...' too long (max 200 chars)",
                            text::utf8_of(std::u32string_view(scalars).substr(0, 50))));
  return {};
}

}  // namespace

std::string_view merge_strategy_text(MergeStrategy strategy) {
  switch (strategy) {
    case MergeStrategy::Override: return "override";
    case MergeStrategy::Append: return "append";
    case MergeStrategy::Skip: return "skip";
  }
  return "override";
}

std::expected<HotwordDictionary, std::string> parse_dictionary(std::string_view yaml) {
  if (yaml.size() > kMaxDictionaryBytes)
    return Fail(fmt::format("the document is {} bytes, more than the limit of {}", yaml.size(), kMaxDictionaryBytes));
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml));
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  }
  try {
    return Reader{}.document(root);
  } catch (const YAML::Exception& e) {
    return Fail(e.what());
  }
}

std::expected<void, std::string> validate_dictionary(const HotwordDictionary& dictionary) {
  for (const auto* list :
       {&dictionary.hotwords, &dictionary.chinese_specific, &dictionary.japanese_specific, &dictionary.korean_specific})
    for (const auto& e : *list)
      if (auto ok = check_entry(e); !ok) return ok;
  return {};
}

std::expected<std::string, std::string> write_dictionary(const HotwordDictionary& d) {
  YAML::Emitter out;
  out.SetNullFormat(YAML::LowerNull);
  out << YAML::BeginMap;
  out << YAML::Key << "metadata" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "name" << YAML::Value << d.metadata.name;
  out << YAML::Key << "version" << YAML::Value << d.metadata.version;
  YamlResult ok = write_optional_text(out, "domain", d.metadata.domain);
  if (ok) ok = write_text_list(out, "languages", d.metadata.languages);
  if (ok) ok = write_optional_text(out, "created", d.metadata.created);
  if (ok) ok = write_optional_text(out, "author", d.metadata.author);
  if (ok) ok = end_mapping(out);
  if (!ok) return Fail(ok.error());
  out << YAML::Key << "settings" << YAML::Value << YAML::BeginMap;
  out << YAML::Key << "default_score" << YAML::Value << score_yaml(d.settings.default_score);
  out << YAML::Key << "merge_strategy" << YAML::Value << std::string(merge_strategy_text(d.settings.merge_strategy));
  ok = end_mapping(out);
  if (ok) ok = write_entry_list(out, "hotwords", d.hotwords);
  if (ok) ok = write_entry_list(out, "chinese_specific", d.chinese_specific);
  if (ok) ok = write_entry_list(out, "japanese_specific", d.japanese_specific);
  if (ok) ok = write_entry_list(out, "korean_specific", d.korean_specific);
  if (ok) ok = end_mapping(out);
  if (!ok) return Fail(ok.error());
  std::string text = out.c_str();
  text += '\n';
  return text;
}

HotwordDictionary user_vocabulary_dictionary(std::vector<HotwordEntry> entries) {
  HotwordDictionary d;
  d.metadata.name = "User Custom Dictionary";
  d.metadata.version = "1.0.0";
  d.metadata.author = "User";
  d.settings.default_score = 3.0f;
  d.settings.merge_strategy = MergeStrategy::Override;
  d.hotwords = std::move(entries);
  return d;
}

}  // namespace kavrel::hotword
