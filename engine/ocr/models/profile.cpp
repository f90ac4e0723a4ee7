/*
 * Reads the YAML metadata beside the OCR models and turns it into checked settings, reporting each
 * failure as a message instead of an exception. Files pass through read_text (size limit, UTF-8)
 * and parse_model_yaml (syntax, model name) before a profile reader looks at the fields. Lookups
 * go through child, which yields an undefined node for whatever is absent, so nested lookups can
 * be chained and tested once at the end. Numbers are matched by pattern on plain scalars, so a
 * quoted "0.3" does not count as a number.
 */
#include "engine/ocr/models/profile.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>

#include <yaml-cpp/yaml.h>

#include "core/fs/read_file.h"
#include "core/text/utf8.h"
#include "engine/ocr/text/ocr_text.h"

namespace kavrel::ocr::profile {
namespace {

// Metadata files are a few hundred kilobytes at most (the dictionary is the
// bulk); anything far larger is not a model description.
constexpr std::size_t kMaxMetadataBytes = 16U << 20;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The child `key` of a mapping; an undefined node for anything else (never the
// parser's invalid node, on which every question throws).
YAML::Node child(const YAML::Node& node, const char* key) {
  if (!node.IsDefined() || !node.IsMap()) return YAML::Node(YAML::NodeType::Undefined);
  // The node is const on purpose: yaml-cpp's non-const operator[] may add the missing key to the
  // document, while the const form only looks.
  const YAML::Node value = node[key];
  if (!value.IsDefined()) return YAML::Node(YAML::NodeType::Undefined);
  return value;
}

// A quoted scalar is text whatever it spells; tags on plain scalars only name
// the value, which is read by its plain form.
bool plain_scalar(const YAML::Node& node) { return node.IsScalar() && node.Tag() != "!"; }

bool is_string(const YAML::Node& node, std::string_view want) {
  return node.IsScalar() && node.Scalar() == want;
}

// YAML 1.2 core-schema integers: decimal, 0o octal, 0x hexadecimal.
std::optional<double> plain_integer(const std::string& s) {
  // regex_match must cover the whole scalar, so "48px" or an empty string is no integer. The
  // patterns are static to be compiled once.
  static const std::regex decimal("[-+]?[0-9]+");
  static const std::regex octal("0o[0-7]+");
  static const std::regex hex("0x[0-9a-fA-F]+");
  if (std::regex_match(s, decimal)) return std::strtod(s.c_str(), nullptr);
  // The two-character prefix is skipped because strtoull does not know "0o": "0o17" is read as
  // "17" in base 8, giving 15.
  if (std::regex_match(s, octal)) return static_cast<double>(std::strtoull(s.c_str() + 2, nullptr, 8));
  if (std::regex_match(s, hex)) return static_cast<double>(std::strtoull(s.c_str() + 2, nullptr, 16));
  return std::nullopt;
}

// A plain scalar that is a YAML integer or float, as a double (.inf and .nan included).
std::optional<double> plain_number(const YAML::Node& node) {
  if (!plain_scalar(node)) return std::nullopt;
  const std::string& s = node.Scalar();
  // Integers go first because the float pattern below accepts neither hexadecimal nor octal;
  // "0x10" would otherwise be rejected instead of read as 16.
  if (auto i = plain_integer(s)) return i;
  static const std::regex decimal("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
  static const std::regex inf("[-+]?\\.(inf|Inf|INF)");
  static const std::regex nan("\\.nan|\\.NaN|\\.NAN");
  if (std::regex_match(s, decimal)) return std::strtod(s.c_str(), nullptr);
  // The sign is taken from the first character, so ".inf" and "+.inf" are both positive. Callers
  // that need a finite value must test for it, as read_detection_profile does.
  if (std::regex_match(s, inf)) return s.front() == '-' ? -HUGE_VAL : HUGE_VAL;
  if (std::regex_match(s, nan)) return std::nan("");
  return std::nullopt;
}

// Only the three core-schema spellings count; "no", "off", 0 and a quoted "false" are not false
// here.
bool plain_false(const YAML::Node& node) {
  if (!plain_scalar(node)) return false;
  const std::string& s = node.Scalar();
  return s == "false" || s == "False" || s == "FALSE";
}

// A non-negative whole number written as a YAML integer.
std::optional<std::uint64_t> non_negative_integer(const YAML::Node& node) {
  if (!plain_scalar(node)) return std::nullopt;
  const auto value = plain_integer(node.Scalar());
  // The bound of 1e15 lies below 2^53, up to which a double holds each whole number exactly, so
  // the cast loses nothing.
  if (!value || *value < 0 || *value > 1e15) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

std::string io_reason(const fs::FsError& error) {
  // A system error number gives the most precise reason; the code is consulted only when there is
  // none.
  if (error.sys_errno != 0) return std::strerror(error.sys_errno);
  switch (error.code) {
    case fs::FsErrc::not_found: return std::strerror(ENOENT);
    case fs::FsErrc::too_large: return "file too large";
    default: return error.message();
  }
}

std::expected<std::string, std::string> read_text(const std::filesystem::path& path) {
  auto bytes = fs::read_file(path, kMaxMetadataBytes);
  if (!bytes) return std::unexpected("OCR metadata " + path.string() + ": " + io_reason(bytes.error()));
  if (!text::is_valid_utf8(*bytes)) return std::unexpected("OCR metadata " + path.string() + ": not UTF-8 text");
  return std::move(*bytes);
}

}  // namespace

std::expected<YAML::Node, std::string> parse_model_yaml(std::string_view text, const std::string& origin,
                                                        std::string_view expected_name) {
  YAML::Node root;
  try {
    // Malformed YAML makes the parser throw; the exception is caught here so that callers deal
    // with std::expected alone.
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return std::unexpected("OCR metadata " + origin + ": " + e.what());
  }
  // Also catches an empty document or one that is not a mapping: child then yields an undefined
  // node, which is no string. A file for another model is refused before its settings are read.
  if (!is_string(child(child(root, "Global"), "model_name"), expected_name))
    return std::unexpected("OCR metadata must describe " + std::string(expected_name) + ": " + origin);
  return root;
}

std::expected<YAML::Node, std::string> read_model_yaml(const std::filesystem::path& path,
                                                       std::string_view expected_name) {
  auto text = read_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_model_yaml(*text, path.string(), expected_name);
}

std::expected<DetectionProfile, std::string> read_detection_profile(const std::filesystem::path& path) {
  auto root = read_model_yaml(path, kDetectionModelName);
  if (!root) return std::unexpected(std::move(root.error()));
  const YAML::Node post = child(*root, "PostProcess");
  if (!is_string(child(post, "name"), "DBPostProcess")) return fail("Unsupported OCR detection decoder");

  DetectionProfile profile;
  const std::pair<const char*, float*> keys[] = {
      {"thresh", &profile.thresh}, {"box_thresh", &profile.box_thresh}, {"unclip_ratio", &profile.unclip_ratio}};
  for (const auto& [key, field] : keys) {
    const auto value = plain_number(child(post, key));
    // The check is on the narrowed value, so 1e39, finite as a double but beyond float's range, is
    // refused too. An absent key, a quoted number and an infinity share the same message.
    const float narrowed = value ? static_cast<float>(*value) : 0.0F;
    if (!value || !std::isfinite(narrowed)) return std::unexpected("Missing OCR detection " + std::string(key));
    *field = narrowed;
  }
  // Both ends are inclusive. The defaults in DetectionProfile never stand in for a missing key,
  // because the loop above has already returned.
  const auto within = [](float v, float lo, float hi) { return v >= lo && v <= hi; };
  if (!within(profile.thresh, 0.0F, 1.0F) || !within(profile.box_thresh, 0.0F, 1.0F) ||
      !within(profile.unclip_ratio, 0.5F, 5.0F))
    return fail("Invalid OCR detection profile");
  return profile;
}

std::expected<RecognitionProfile, std::string> parse_recognition_profile(std::string_view text,
                                                                         const std::string& origin,
                                                                         std::string_view expected_name) {
  auto root = parse_model_yaml(text, origin, expected_name);
  if (!root) return std::unexpected(std::move(root.error()));
  const YAML::Node post = child(*root, "PostProcess");
  if (!is_string(child(post, "name"), "CTCLabelDecode")) return fail("Unsupported OCR recognition decoder");

  const YAML::Node dict = child(post, "character_dict");
  if (!dict.IsSequence()) return fail("OCR v6 character dictionary is missing");
  auto tokens = dictionary_tokens(dict);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  if (tokens->empty()) return fail("OCR dictionary is empty");
  // A space is added unless the key is plainly false, so a missing key adds one. It must come
  // last: entry i belongs to output class i + 1, so after 100 tokens the space is entry 100 and
  // class 101, and no other token shifts.
  if (!plain_false(child(post, "use_space_char"))) tokens->emplace_back(" ");

  const YAML::Node ops = child(child(*root, "PreProcess"), "transform_ops");
  if (!ops.IsSequence()) return fail("OCR preprocessing metadata is missing");
  const std::optional<YAML::Node> shape = service::rec_input_shape(ops);
  if (!shape) return fail("OCR recognition image shape is missing");
  const std::uint64_t want[] = {3, 48, 320};
  bool shape_ok = shape->size() == 3;
  // The size test comes first and stops the loop, so no absent element is indexed. An element that
  // is not a plain non-negative integer gives an empty optional, which equals none of the wanted
  // numbers.
  for (std::size_t i = 0; shape_ok && i < 3; ++i) shape_ok = non_negative_integer((*shape)[i]) == want[i];
  if (!shape_ok) return fail("Unsupported OCR v6 input shape (expected 3x48x320)");

  RecognitionProfile profile;
  profile.dictionary = std::move(*tokens);
  profile.height = 48;
  profile.min_width = 320;
  profile.max_width = 3200;
  profile.width_stretch_percent = kWidthStretchPercent;
  return profile;
}

std::expected<RecognitionProfile, std::string> read_recognition_profile(const std::filesystem::path& path,
                                                                        std::string_view expected_name) {
  auto text = read_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_recognition_profile(*text, path.string(), expected_name);
}

}  // namespace kavrel::ocr::profile

namespace kavrel::ocr::service {

std::optional<YAML::Node> rec_input_shape(const YAML::Node& ops) {
  if (!ops.IsDefined() || !ops.IsSequence()) return std::nullopt;
  for (const YAML::Node& op : ops) {
    // Entries of other kinds yield an undefined node through the chained lookups and are passed
    // over, as is an "image_shape" that is not a list.
    const YAML::Node shape = profile::child(profile::child(op, "RecResizeImg"), "image_shape");
    if (shape.IsDefined() && shape.IsSequence()) return shape;
  }
  return std::nullopt;
}

}  // namespace kavrel::ocr::service
