// The style set: chat boxes drawn the ways games draw their chat over the world, for the
// reading benchmark. Each style is a few 800-pixel-wide boxes of six rows in four letter
// sizes: outlines and drop shadows of several widths and colours, serif and pixel
// letters, bare text over game scenes, gradients and very bright (HDR) scenes, frames
// passed through JPEG at qualities 50 to 90, and frames scaled by the display.
// Drawn with ImageMagick and the Debian fonts; the truth is each box's rows.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/chat_screens/chat_screens.h"

namespace kavrel::bench::ocr_styles {

// How one style draws its boxes.
struct Style {
  std::string name;
  enum class Backdrop { panel, scene, gradient, bright } backdrop = Backdrop::scene;
  std::string font;                   // a font file
  std::string ink = "#f2f2f2";        // the letters
  int outline = 0;                    // ring width in pixels around every letter (0: none)
  std::string outline_ink = "#080808";
  int shadow = 0;                     // drop shadow offset in pixels (0: none)
  double shadow_blur = 0;             // a soft shadow's blur sigma
  std::string shadow_ink = "#050505";
  int pixel = 1;                      // letters drawn at 1/pixel size without smoothing, then enlarged
  int jpeg = 0;                       // JPEG quality the frame passes through (0: none)
  int scale = 100;                    // the frame scaled to this many per cent after drawing
};

// The styles of the set.
std::vector<Style> styles();

// Draws every box of every style into `dir` (the screen's layout is its style's name and
// its rows are the truth).
std::expected<std::vector<testing::chat_screens::Rendered>, std::string> render(const std::filesystem::path& dir);

}  // namespace kavrel::bench::ocr_styles
