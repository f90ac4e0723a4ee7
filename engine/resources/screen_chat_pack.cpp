/*
 * Turns the text of a game's preset into a checked ScreenPresetDocument, or into one sentence
 * saying why it cannot be used. read_screen_preset builds the path, bounds the file size, reads
 * the bytes and passes them to parse_screen_preset, which parses the JSON and gives the tree to
 * read_document; that calls the small readers section by section. A reader that can refuse returns
 * an empty optional for success and the reason otherwise, and the first reason ends the parse, so
 * a half-filled document never leaves parse_screen_preset. No state is kept between calls.
 */
#include "engine/resources/screen_chat_pack.h"

#include <array>
#include <cmath>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/json/io.h"
#include "core/log/log.h"
#include "core/text/utf8.h"

namespace kavrel::resources::packs {

namespace {

using json::Value;
using Refusal = std::string;

// The id becomes a folder name in screen_preset_path, so separators, dots and upper case must not
// pass: "../x" already fails on its first character.
bool preset_game_id(std::string_view id) {
  if (id.empty() || id.size() > 64 || id == "_common") return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(id.front())) return false;
  for (char c : id)
    if (!lower_or_digit(c) && c != '_') return false;
  return true;
}

// The first character must be a letter, the rest may also be digits or '_': "mode_2" passes,
// "2mode" and "_mode" do not.
bool handling_key(std::string_view key) {
  if (key.empty() || key.front() < 'a' || key.front() > 'z') return false;
  for (char c : key)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// The position in the table is the number that gets stored, so "16:9" looked up in kAspects gives
// 2. The match is exact and case-sensitive, and a value that is not a string gives the same empty
// result as an unknown word.
template <std::size_t N>
std::optional<std::uint8_t> word_index(const Value& v, const std::array<std::string_view, N>& words) {
  if (!v.is_string()) return std::nullopt;
  const auto& s = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i)
    if (s == words[i]) return static_cast<std::uint8_t>(i);
  return std::nullopt;
}

// The order of the words in these tables is the numbering of the PresetRegion fields. Moving a
// word changes what stored numbers mean; the default aspect 6, for one, relies on "any" staying at
// index 6.
constexpr std::array<std::string_view, 2> kModes = {"chat", "screen"};
constexpr std::array<std::string_view, 7> kAspects = {"4:3", "16:10", "16:9", "21:9", "32:9", "other", "any"};
constexpr std::array<std::string_view, 2> kSpaces = {"window", "monitor"};
constexpr std::array<std::string_view, 3> kWindowModes = {"windowed", "borderless", "fullscreen"};

// The key is required, and both 0 and 1 are accepted. The value is written to out before the range
// check, so out means something only when nothing is refused.
std::optional<Refusal> read_fraction(const Value& obj, const char* key, double& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::string("region without \"") + key + "\"";
  if (!it->is_number()) return std::string("region \"") + key + "\" is not a number";
  out = it->get<double>();
  // NaN compares false with both bounds and would pass them, hence the separate finite test.
  if (!std::isfinite(out) || out < 0.0 || out > 1.0) return std::string("region \"") + key + "\" is not a fraction";
  return std::nullopt;
}

// Optional keys that are absent leave r as it was, so the caller must pass a freshly built region
// to get the documented defaults.
std::optional<Refusal> read_region(const Value& v, PresetRegion& r) {
  if (!v.is_object()) return "a region is not an object";
  auto mode = v.find("mode");
  if (mode == v.end()) return "region without \"mode\"";
  auto m = word_index(*mode, kModes);
  if (!m) return "region \"mode\" is not \"chat\" or \"screen\"";
  r.mode = *m;
  if (auto a = v.find("aspect"); a != v.end()) {
    auto i = word_index(*a, kAspects);
    if (!i) return "region \"aspect\" is not a known aspect";
    r.aspect = *i;
  }
  if (auto s = v.find("space"); s != v.end()) {
    auto i = word_index(*s, kSpaces);
    if (!i) return "region \"space\" is not \"window\" or \"monitor\"";
    r.space = *i;
  }
  for (auto [key, out] : {std::pair{"x", &r.x}, std::pair{"y", &r.y}, std::pair{"w", &r.w}, std::pair{"h", &r.h}})
    if (auto refused = read_fraction(v, key, *out)) return refused;
  // Checked after all four numbers are in, because the next line needs the sums of position and
  // size.
  if (r.w < 0.01 || r.h < 0.01) return "region narrower than 0.01";
  // The 0.0001 of slack admits edges that rounding pushes just past the border: x 0.7 with w
  // 0.30005 is accepted, x 0.7 with w 0.31 is refused.
  if (r.x + r.w > 1.0001 || r.y + r.h > 1.0001) return "region reaches past its space";
  // An absent key and an empty list both leave window_modes empty, which stands for all modes.
  // Repeated words are kept as they come.
  if (auto wm = v.find("window_modes"); wm != v.end()) {
    if (!wm->is_array() || wm->size() > kWindowModes.size()) return "region \"window_modes\" is not a short list";
    for (const Value& e : *wm) {
      auto i = word_index(e, kWindowModes);
      if (!i) return "region \"window_modes\" holds an unknown mode";
      r.window_modes.push_back(*i);
    }
  }
  if (auto l = v.find("label"); l != v.end()) {
    if (!l->is_string()) return "region \"label\" is not a string";
    r.label = l->get<std::string>();
  }
  return std::nullopt;
}

// A missing key counts as success and leaves out untouched. Entries keep the order of the file,
// with repeats and empty strings.
std::optional<Refusal> read_strings(const Value& obj, const char* key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (!it->is_array()) return std::string("chat \"") + key + "\" is not a list";
  for (const Value& e : *it) {
    if (!e.is_string()) return std::string("chat \"") + key + "\" holds a value that is not a string";
    out.push_back(e.get<std::string>());
  }
  return std::nullopt;
}

// Integers become double as well, so 3 is held as 3.0. Null, objects and lists give nothing, which
// the caller turns into a refusal or tries as a list.
std::optional<HandlingScalar> scalar(const Value& v) {
  if (v.is_boolean()) return HandlingScalar(v.get<bool>());
  if (v.is_number()) return HandlingScalar(v.get<double>());
  if (v.is_string()) return HandlingScalar(v.get<std::string>());
  return std::nullopt;
}

// Appends to doc, so doc must be new; after a refusal it is part-filled and has to be dropped.
std::optional<Refusal> read_document(const Value& root, std::string_view game, ScreenPresetDocument& doc) {
  if (!root.is_object()) return "the preset is not a JSON object";
  auto schema = root.find("schema");
  if (schema == root.end()) return "the preset has no \"schema\"";
  // Only an unsigned integer counts, so 1.0 and "1" are refused along with other schema numbers.
  if (!schema->is_number_unsigned() || schema->get<std::uint64_t>() != 1) return "preset schema is not 1 (this build reads 1)";
  auto g = root.find("game");
  if (g == root.end() || !g->is_string()) return "the preset has no \"game\"";
  // Keeps a preset that was put into another game's folder from being applied there.
  if (g->get_ref<const std::string&>() != game) return "the preset is for another game";
  doc.game = std::string(game);

  if (auto p = root.find("preprocessing"); p != root.end()) {
    if (!p->is_object()) return "\"preprocessing\" is not an object";
    doc.has_preprocessing = true;
    if (auto u = p->find("upscale"); u != p->end()) {
      if (!u->is_number()) return "\"upscale\" is not a number";
      const double f = u->get<double>();
      // Written as a negated range so that NaN, for which both comparisons are false, is refused
      // too.
      if (!(f >= 1.0 && f <= 4.0)) return "\"upscale\" is outside 1 to 4";
      doc.upscale = f;
    }
    if (auto i = p->find("invert"); i != p->end()) {
      if (!i->is_boolean()) return "\"invert\" is not a boolean";
      doc.invert = i->get<bool>();
    }
  }

  if (auto rs = root.find("regions"); rs != root.end()) {
    if (!rs->is_array()) return "\"regions\" is not a list";
    if (rs->size() > kMaxPresetRegions) return "the preset has more than 64 regions";
    for (const Value& v : *rs) {
      PresetRegion r;
      if (auto refused = read_region(v, r)) return refused;
      doc.regions.push_back(std::move(r));
    }
  }

  if (auto c = root.find("chat"); c != root.end()) {
    if (!c->is_object()) return "\"chat\" is not an object";
    PresetChatSection chat;
    if (auto r = read_strings(*c, "channel_tags", chat.channel_tags)) return r;
    if (auto r = read_strings(*c, "status_tags", chat.status_tags)) return r;
    if (auto r = read_strings(*c, "location_marks", chat.location_marks)) return r;
    if (auto r = read_strings(*c, "system", chat.system)) return r;
    if (auto a = c->find("require_anchor"); a != c->end()) {
      if (!a->is_boolean()) return "chat \"require_anchor\" is not a boolean";
      chat.require_anchor = a->get<bool>();
    }
    doc.chat = std::move(chat);
  }

  // An empty object yields an engaged but empty list, which differs from an absent key yet does
  // not count as configuring anything below.
  if (auto h = root.find("handling"); h != root.end()) {
    if (!h->is_object()) return "\"handling\" is not an object";
    if (h->size() > kMaxHandlingKeys) return "\"handling\" has more than 64 keys";
    std::vector<std::pair<std::string, HandlingValue>> handling;
    for (auto it = h->begin(); it != h->end(); ++it) {
      if (!handling_key(it.key())) return "a \"handling\" key is not a lower-case word";
      // A scalar is tried first; null and objects are neither scalar nor list and fall through to
      // the refusal.
      if (auto s = scalar(it.value())) {
        handling.emplace_back(it.key(), HandlingValue(std::move(*s)));
        continue;
      }
      if (!it.value().is_array() || it.value().size() > kMaxHandlingList)
        return "a \"handling\" value is not a scalar or a short list of scalars";
      std::vector<HandlingScalar> list;
      for (const Value& e : it.value()) {
        auto s = scalar(e);
        if (!s) return "a \"handling\" list holds a value that is not a scalar";
        list.push_back(std::move(*s));
      }
      handling.emplace_back(it.key(), HandlingValue(std::move(list)));
    }
    doc.handling = std::move(handling);
  }

  // An upscale of 1.0 changes nothing and does not count: a preset holding only that is refused,
  // while 1.5 alone is enough. A "chat" object counts even when empty, because doc.chat is then
  // engaged.
  const bool configures = !doc.regions.empty() || doc.chat || (doc.handling && !doc.handling->empty()) ||
                          doc.upscale.value_or(1.0) != 1.0 || doc.invert;
  if (!configures) return "the preset configures nothing";
  return std::nullopt;
}

void not_usable(std::string_view game, std::string_view reason) {
  KLOG_WARN("[PACKS] Screen chat preset not usable; reading without one (game={}, reason={})", game, reason);
}

}  // namespace

// Only builds the path; whether the file exists is found out by the reader.
std::optional<std::filesystem::path> screen_preset_path(const std::filesystem::path& root, std::string_view game) {
  if (!preset_game_id(game)) return std::nullopt;
  return root / "screen_chat" / std::string(game) / "preset.json";
}

// The byte limit is applied here as well, so text that did not come through read_screen_preset is
// bounded too.
std::variant<ScreenPresetDocument, std::string> parse_screen_preset(std::string_view text, std::string_view game) {
  json::ReadOptions options;
  options.max_bytes = kMaxPresetBytes;
  options.refuse_duplicate_keys = true;
  auto parsed = json::parse(text, options);
  if (!parsed) return "preset: " + parsed.error().text();
  ScreenPresetDocument doc;
  if (auto refused = read_document(*parsed, game, doc)) return std::move(*refused);
  return doc;
}

// A refused game id returns without a log line. A missing file does not: file_size fails, and the
// warning carries the system's message.
std::optional<ScreenPresetDocument> read_screen_preset(const std::filesystem::path& root, std::string_view game) {
  const auto path = screen_preset_path(root, game);
  if (!path) return std::nullopt;
  std::error_code ec;
  const auto size = std::filesystem::file_size(*path, ec);
  if (ec) {
    not_usable(game, ec.message());
    return std::nullopt;
  }
  // Tested before reading, so an oversized file is not loaded into memory. Exactly 2097152 bytes
  // still pass.
  if (size > kMaxPresetBytes) {
    not_usable(game, "preset is " + std::to_string(size) + " bytes");
    return std::nullopt;
  }
  std::ifstream in(*path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A failed open leaves the stream failed without end-of-file and is caught here.
  if (!in && !in.eof()) {
    not_usable(game, "the preset could not be read");
    return std::nullopt;
  }
  auto doc = parse_screen_preset(text, game);
  if (auto* refused = std::get_if<std::string>(&doc)) {
    not_usable(game, *refused);
    return std::nullopt;
  }
  return std::get<ScreenPresetDocument>(std::move(doc));
}

// Keys are unique, so the first "mode" decides. A list such as ["chat"] is not a scalar and gives
// 2, as do numbers, bools and other words.
std::uint8_t preset_handling_mode(const ScreenPresetDocument& document) {
  if (!document.handling) return 2;
  for (const auto& [key, value] : *document.handling) {
    if (key != "mode") continue;
    const auto* s = std::get_if<HandlingScalar>(&value);
    const auto* word = s ? std::get_if<std::string>(s) : nullptr;
    if (word && *word == "chat") return 0;
    if (word && *word == "screen") return 1;
    return 2;
  }
  return 2;
}

}  // namespace kavrel::resources::packs
