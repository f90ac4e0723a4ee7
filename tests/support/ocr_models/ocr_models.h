#pragma once
// The OCR models of this build, for tests and benchmarks.
//
// ocr_model_dir() is a complete model folder as the catalogue expects it:
//   v6-small/   the real PP-OCRv6 small detector and recogniser (Latin with its accents,
//               Chinese, Japanese kana) with det.yml, rec.yml (the package's 18,708-entry
//               dictionary) and manifest.json
//   ko/         a synthetic Korean recogniser (rec.onnx) and korean_dict.txt
//   cyrillic/   a synthetic Cyrillic pack (rec.onnx, rec.yml)
// Each folder's manifest.json says where its files come from.
//
// The synthetic recognisers read "code glyphs" only (scripts/ocr_models/code_reader.py):
// one column 8 pixels wide per character, its 8 bands of 6 rows dark where the
// bits of the character's class number are set, a light column between two
// characters. draw_code_line() draws such a line; text rendered with a font
// reads as nothing useful.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kavrel::test {

std::filesystem::path ocr_model_dir();

// The dictionaries of the synthetic packs in class order (entry i is class i + 1),
// " " last, as a recogniser holds them.
std::vector<std::string> korean_code_dictionary();
std::vector<std::string> cyrillic_code_dictionary();

struct CodeLineStyle {
  std::uint32_t scale = 1;             // pixels per glyph pixel: the line is 48 * scale high
  std::uint32_t margin_columns = 1;    // light columns before the first and after the last glyph
  std::uint32_t ink = 0x000000;        // 0xRRGGBB, dark
  std::uint32_t background = 0xFFFFFF; // 0xRRGGBB, light
};

// An RGB line image, 3 bytes a pixel, row by row.
struct CodeLine {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
  // Fraction of the width at the centre of each drawn character, in order.
  std::vector<float> centres;
};

// Draws `text` (UTF-8; every character one dictionary entry) in code glyphs.
// A character missing from the dictionary is an error naming it.
std::expected<CodeLine, std::string> draw_code_line(const std::vector<std::string>& dictionary, std::string_view text,
                                                    const CodeLineStyle& style = {});

}  // namespace kavrel::test
