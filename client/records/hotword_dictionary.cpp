/*
 * Parses YAML bytes into a dictionary in two stages: yaml-cpp builds the node tree, then a Reader
 * walks it and fills the records. Mappings with fixed keys go through one generic walker, which
 * checks duplicate and required keys and hands each known value to a callback that picks the
 * target by key. A failure travels up as a false return while its message and line stay in the
 * Reader, and the partly filled dictionary is dropped. The Reader also keeps a running count of
 * values, so one Reader serves one document.
 */
#include "client/records/hotword_dictionary.h"

#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <limits>
#include <optional>
#include <regex>
#include <set>
#include <span>
#include <unordered_map>

#include <yaml-cpp/yaml.h>

#include "core/json/detail/format.h"
#include "core/text/utf8.h"

namespace kavrel::client::hotwords {

namespace {

namespace fmt = json::detail;

// Aliases make copies: a few lines of text may stand for very many values.
// Reading stops past this many values, far above any real dictionary.
constexpr std::size_t kMaxValues = 1'000'000;

// The index of a word is cast to MergeStrategy in strategy(), so this order must match the
// enumerator values: "append" stands at 1 and yields the enumerator whose value is 1.
constexpr std::array<std::string_view, 3> kStrategyWords = {"override", "append", "skip"};

// A plain YAML number: an integer or a decimal, with an optional exponent.
const std::regex& number_form() {
  // Matched against the whole scalar: "1.", ".5" and "-2e3" pass, while "1_000" and "0x10", which
  // strtod would accept, do not.
  static const std::regex re(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  return re;
}
// YAML's infinities and not-a-number.
const std::regex& non_finite_form() {
  // Recognised apart from the numbers so that score() reports ".inf" as a bad value rather than as
  // a wrong type.
  static const std::regex re(R"([-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  return re;
}

class Reader {
 public:
  std::optional<DictionaryError> error;

  // The result is false in every case, so a caller can return it directly. The first failure is
  // kept and later ones are ignored. Marks count lines from 0, hence the 1 added.
  bool fail(std::string message, const YAML::Node& at) {
    if (!error) error = DictionaryError{std::move(message), static_cast<std::size_t>(at.Mark().line) + 1};
    return false;
  }

  // Counts one value against the budget.
  bool visit(const YAML::Node& at) {
    // The 1,000,000th value still passes; the one after it fails.
    if (++values_ <= kMaxValues) return true;
    return fail("the document holds too many values", at);
  }

  static std::string found(const YAML::Node& n) {
    if (n.IsNull()) return "null";
    if (n.IsSequence()) return "sequence";
    if (n.IsMap()) return "map";
    return "string \"" + n.Scalar() + "\"";
  }

  bool string(const YAML::Node& n, std::string& out) {
    if (!visit(n)) return false;
    // yaml-cpp gives a null its own node type, so a bare ~ fails here, while a quoted "~" is a
    // scalar and passes.
    if (!n.IsScalar()) return fail(fmt::invalid_type(found(n), "a string"), n);
    out = n.Scalar();
    return true;
  }

  bool optional_string(const YAML::Node& n, std::optional<std::string>& out) {
    if (n.IsNull()) return out.reset(), true;
    return string(n, out.emplace());
  }

  // A null gives an empty list, but a null item inside a list fails in string(). The items are
  // counted against the budget, the list itself is not.
  bool strings(const YAML::Node& n, std::vector<std::string>& out) {
    out.clear();
    if (n.IsNull()) return true;
    if (!n.IsSequence()) return fail(fmt::invalid_type(found(n), "a sequence"), n);
    for (const YAML::Node& item : n) {
      if (!string(item, out.emplace_back())) return false;
    }
    return true;
  }

  // A null score leaves `out` as it is.
  bool score(const YAML::Node& n, float& out) {
    if (!visit(n)) return false;
    if (n.IsNull()) return true;
    // A quoted scalar is text, never a number.
    const bool plain = n.IsScalar() && n.Tag() == "?";
    // yaml-cpp gives the tag "?" to an unquoted scalar without an explicit tag, so a tagged one
    // such as !!float 1.5 is refused too.
    const bool non_finite = plain && std::regex_match(n.Scalar(), non_finite_form());
    if (!plain || (!non_finite && !std::regex_match(n.Scalar(), number_form())))
      return fail(fmt::invalid_type(found(n), "f32"), n);
    // HUGE_VAL sends infinities and not-a-number alike into the range check below. "1e400" also
    // ends there, because strtod overflows to HUGE_VAL; "1e39" is finite as a double but above the
    // float maximum of about 3.4e38.
    const double wide = non_finite ? HUGE_VAL : std::strtod(n.Scalar().c_str(), nullptr);
    // A score is a weight: one beyond the 32-bit range would become infinite.
    if (!std::isfinite(wide) || std::fabs(wide) > std::numeric_limits<float>::max())
      return fail(fmt::invalid_value("floating point `" + n.Scalar() + "`", "a finite f32"), n);
    out = static_cast<float>(wide);
    return true;
  }

  // A null strategy leaves `out` as it is.
  bool strategy(const YAML::Node& n, MergeStrategy& out) {
    if (!visit(n)) return false;
    if (n.IsNull()) return true;
    if (!n.IsScalar()) return fail(fmt::invalid_type(found(n), "enum MergeStrategy"), n);
    for (std::size_t i = 0; i < kStrategyWords.size(); ++i) {
      if (n.Scalar() == kStrategyWords[i]) return out = static_cast<MergeStrategy>(i), true;
    }
    return fail(fmt::unknown_variant(n.Scalar(), kStrategyWords), n);
  }

  // A mapping of known keys: `take(key, value)` reads a known key's value and
  // answers false for a failure; unknown keys are skipped (`known` says which
  // are known). Every key, known or not, may appear once. The required keys
  // missing at the end fail, the first in `required` order named.
  bool record(const YAML::Node& n, std::string_view name, std::span<const std::string_view> keys,
              std::span<const std::string_view> required,
              const std::function<bool(std::string_view, const YAML::Node&)>& take) {
    if (!visit(n)) return false;
    if (!n.IsMap()) return fail(fmt::invalid_type(found(n), "struct " + std::string(name)), n);
    std::set<std::string, std::less<>> seen;
    for (auto it = n.begin(); it != n.end(); ++it) {
      const YAML::Node key = it->first;
      if (!key.IsScalar()) continue;  // names no field
      if (!seen.insert(key.Scalar()).second) return fail(fmt::duplicate_field(key.Scalar()), key);
      bool known = false;
      for (std::string_view k : keys) known = known || k == key.Scalar();
      // `take` sees no key outside `keys`, which lets a callback's last return stand for the one
      // key it does not test.
      if (known && !take(key.Scalar(), it->second)) return false;
    }
    for (std::string_view k : required) {
      // Presence alone counts here: a required key with a null value is in `seen`, and it is the
      // value's own reader that refuses it. The line reported is that of the mapping.
      if (!seen.contains(k)) return fail(fmt::missing_field(k), n);
    }
    return true;
  }

  bool entry(const YAML::Node& n, HotwordEntry& out) {
    static constexpr std::array<std::string_view, 7> keys = {"phrase",       "score",   "languages",   "variants",
                                                             "translations", "context", "display_form"};
    static constexpr std::array<std::string_view, 1> required = {"phrase"};
    // Set before the walk because score() is not called for an absent key and changes nothing for
    // a null. The document's own default_score is not consulted.
    out.score = ops::records::kEntryScoreWhenAbsent;
    return record(n, "HotwordEntry", keys, required, [&](std::string_view k, const YAML::Node& v) {
      if (k == "phrase") return string(v, out.phrase);
      if (k == "score") return score(v, out.score);
      if (k == "languages") return strings(v, out.languages);
      if (k == "variants") return strings(v, out.variants);
      if (k == "translations") return translations(v, out.translations);
      if (k == "context") return optional_string(v, out.context);
      // Reached for "display_form". A key added to `keys` needs its own test above, or its value
      // would land here.
      return optional_string(v, out.display_form);
    });
  }

  bool translations(const YAML::Node& n, std::unordered_map<std::string, std::string>& out) {
    out.clear();
    if (n.IsNull()) return visit(n);
    if (!visit(n)) return false;
    if (!n.IsMap()) return fail(fmt::invalid_type(found(n), "a map"), n);
    for (auto it = n.begin(); it != n.end(); ++it) {
      std::string key;
      // Unlike the keys of a record, these are data: a null or non-scalar key fails the read
      // instead of being skipped.
      if (!string(it->first, key)) return false;
      // Must come before out[key] below, which creates the very entry this test looks for.
      if (out.contains(key)) return fail(fmt::duplicate_field(key), it->first);
      if (!string(it->second, out[key])) return false;
    }
    return true;
  }

  bool entries(const YAML::Node& n, std::vector<HotwordEntry>& out) {
    out.clear();
    if (n.IsNull()) return true;
    if (!n.IsSequence()) return fail(fmt::invalid_type(found(n), "a sequence"), n);
    for (const YAML::Node& item : n) {
      if (!entry(item, out.emplace_back())) return false;
    }
    return true;
  }

  bool metadata(const YAML::Node& n, DictionaryMetadata& out) {
    static constexpr std::array<std::string_view, 6> keys = {"name", "version", "domain", "languages", "created",
                                                             "author"};
    static constexpr std::array<std::string_view, 2> required = {"name", "version"};
    return record(n, "DictionaryMetadata", keys, required, [&](std::string_view k, const YAML::Node& v) {
      if (k == "name") return string(v, out.name);
      if (k == "version") return string(v, out.version);
      if (k == "domain") return optional_string(v, out.domain);
      if (k == "languages") return strings(v, out.languages);
      if (k == "created") return optional_string(v, out.created);
      return optional_string(v, out.author);
    });
  }

  bool settings(const YAML::Node& n, DictionarySettings& out) {
    // Resetting first means that a null block, or one that gives a single key, keeps the defaults
    // for whatever it leaves out.
    out = {};
    if (n.IsNull()) return visit(n);
    static constexpr std::array<std::string_view, 2> keys = {"default_score", "merge_strategy"};
    return record(n, "DictionarySettings", keys, {}, [&](std::string_view k, const YAML::Node& v) {
      if (k == "default_score") return score(v, out.default_score);
      return strategy(v, out.merge_strategy);
    });
  }

  bool dictionary(const YAML::Node& n, Dictionary& out) {
    static constexpr std::array<std::string_view, 6> keys = {"metadata",         "settings",          "hotwords",
                                                             "chinese_specific", "japanese_specific", "korean_specific"};
    static constexpr std::array<std::string_view, 1> required = {"metadata"};
    return record(n, "Dictionary", keys, required, [&](std::string_view k, const YAML::Node& v) {
      if (k == "metadata") return metadata(v, out.metadata);
      if (k == "settings") return settings(v, out.settings);
      if (k == "hotwords") return entries(v, out.hotwords);
      if (k == "chinese_specific") return entries(v, out.chinese_specific);
      if (k == "japanese_specific") return entries(v, out.japanese_specific);
      return entries(v, out.korean_specific);
    });
  }

 private:
  std::size_t values_ = 0;
};

}  // namespace

std::string DictionaryError::text() const {
  return line == 0 ? message : message + " at line " + std::to_string(line);
}

std::expected<Dictionary, DictionaryError> read_dictionary(std::string_view bytes) {
  if (!text::is_valid_utf8(bytes)) return std::unexpected(DictionaryError{"the document is not UTF-8", 0});
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(std::string(bytes));
  } catch (const YAML::Exception& e) {
    return std::unexpected(DictionaryError{e.msg, static_cast<std::size_t>(std::max(e.mark.line, 0)) + 1});
  }
  if (documents.empty()) return std::unexpected(DictionaryError{"the document is empty", 1});
  if (documents.size() > 1)
    return std::unexpected(DictionaryError{"more than one YAML document",
                                           static_cast<std::size_t>(std::max(documents[1].Mark().line, 0)) + 1});
  Reader reader;
  Dictionary out;
  // Walking the nodes can throw as well as parsing, so the walk has its own handler and
  // read_dictionary() reports both as errors.
  try {
    // The dereference relies on every false return in the Reader having passed through fail(),
    // which fills `error`; a new reading method must keep to that.
    if (!reader.dictionary(documents.front(), out)) return std::unexpected(std::move(*reader.error));
  } catch (const YAML::Exception& e) {
    return std::unexpected(DictionaryError{e.msg, static_cast<std::size_t>(std::max(e.mark.line, 0)) + 1});
  }
  return out;
}

}  // namespace kavrel::client::hotwords
