/*
 * Loads the dictionaries of the synthetic packs and draws text as code glyphs. draw_code_line
 * first turns every character into a class number, then sizes the image from the number of
 * classes, fills the background and paints one dark band per set bit. A character that cannot be
 * encoded therefore ends the call before any pixel is allocated.
 */
#include "tests/support/ocr_models/ocr_models.h"

#include <fstream>
#include <sstream>

#include <yaml-cpp/yaml.h>

#include "core/text/utf8.h"

namespace kavrel::test {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kHeight = 48;
// Eight bands are eight bits, which limits drawable classes to 1 to 255.
constexpr std::uint32_t kBands = 8;
constexpr std::uint32_t kBandRows = kHeight / kBands;
constexpr std::uint32_t kColumn = 8;

// A file that cannot be opened gives an empty list.
std::vector<std::string> lines_of(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The "character_dict" list of a rec.yml.
std::vector<std::string> yml_dictionary(const fs::path& file) {
  std::vector<std::string> entries;
  for (const auto& entry : YAML::LoadFile(file.string())["PostProcess"]["character_dict"]) {
    entries.push_back(entry.as<std::string>());
  }
  return entries;
}

}  // namespace

fs::path ocr_model_dir() { return KAVREL_OCR_MODELS_DIR; }

std::vector<std::string> korean_code_dictionary() {
  auto entries = lines_of(ocr_model_dir() / "ko" / "korean_dict.txt");
  // Appending keeps the class numbers of the file's own entries unchanged.
  entries.emplace_back(" ");
  return entries;
}

std::vector<std::string> cyrillic_code_dictionary() {
  auto entries = yml_dictionary(ocr_model_dir() / "cyrillic" / "rec.yml");
  entries.emplace_back(" ");
  return entries;
}

std::expected<CodeLine, std::string> draw_code_line(const std::vector<std::string>& dictionary, std::string_view text,
                                                    const CodeLineStyle& style) {
  std::vector<std::uint32_t> classes;
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = text::decode_utf8_at(text, i);
    if (!ch) return std::unexpected("not UTF-8 at byte " + std::to_string(i));
    const std::string one(text.substr(i, ch->length));
    i += ch->length;
    std::uint32_t cls = 0;
    for (std::size_t k = 0; k < dictionary.size(); ++k) {
      // Class numbers start at 1, so 0 can mean "not found"; the search does not stop at a match,
      // so the last of duplicate entries wins.
      if (dictionary[k] == one) cls = static_cast<std::uint32_t>(k + 1);
    }
    if (cls == 0 || cls >= (1U << kBands)) return std::unexpected("no code glyph for '" + one + "'");
    classes.push_back(cls);
  }
  // A scale of 0 is drawn as 1.
  const std::uint32_t scale = std::max<std::uint32_t>(style.scale, 1);
  // Glyph, light column, glyph, ...; margins of light columns at both ends.
  const std::uint32_t columns =
      classes.empty() ? 2 * style.margin_columns : 2 * static_cast<std::uint32_t>(classes.size()) - 1 + 2 * style.margin_columns;
  CodeLine line;
  // Three characters with one margin column on each side take 2 * 3 - 1 + 2 = 7 columns, 56 pixels
  // at scale 1.
  line.width = columns * kColumn * scale;
  line.height = kHeight * scale;
  line.rgb.resize(std::size_t{line.width} * line.height * 3);
  // Does no clipping, so the rectangle must lie inside the image.
  const auto paint = [&](std::uint32_t x0, std::uint32_t y0, std::uint32_t w, std::uint32_t h, std::uint32_t rgb) {
    for (std::uint32_t y = y0; y < y0 + h; ++y) {
      for (std::uint32_t x = x0; x < x0 + w; ++x) {
        std::uint8_t* p = &line.rgb[(std::size_t{y} * line.width + x) * 3];
        p[0] = static_cast<std::uint8_t>(rgb >> 16);
        p[1] = static_cast<std::uint8_t>(rgb >> 8);
        p[2] = static_cast<std::uint8_t>(rgb);
      }
    }
  };
  // Must come before the glyphs, because paint overwrites whatever is there.
  paint(0, 0, line.width, line.height, style.background);
  for (std::size_t n = 0; n < classes.size(); ++n) {
    const std::uint32_t column = style.margin_columns + 2 * static_cast<std::uint32_t>(n);
    for (std::uint32_t band = 0; band < kBands; ++band) {
      // Bit 0 is the top band: class 5 (bits 0 and 2) darkens rows 0 to 5 and 12 to 17 at scale 1.
      if ((classes[n] >> band) & 1U)
        paint(column * kColumn * scale, band * kBandRows * scale, kColumn * scale, kBandRows * scale, style.ink);
    }
    // Independent of scale; a single glyph with one margin column sits at (1 + 0.5) / 3 = 0.5.
    line.centres.push_back((static_cast<float>(column) + 0.5F) / static_cast<float>(columns));
  }
  return line;
}

}  // namespace kavrel::test
