/*
 * Turns each entry of a fixed table of drawing styles into four numbered PNG files by building
 * ImageMagick command lines, and returns the known rows together with the size of each file. The
 * path for one box is text rows, backdrop, glyph layers per row, optional enlarging and scaling,
 * an optional trip through JPEG, then the PNG. One argument vector collects all of this, and
 * ImageMagick acts on it from left to right, so the order of the appends is the order of drawing.
 * Text and backdrop seeds come from running counters, not a clock or random source, so the inputs
 * repeat from run to run. The first failure ends the whole call with an error.
 */
#include "bench/ocr/style_set.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

namespace kavrel::bench::ocr_styles {
namespace {

namespace fs = std::filesystem;
namespace cs = testing::chat_screens;

constexpr const char* kSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
constexpr const char* kSansBold = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf";
constexpr const char* kSerif = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";
constexpr const char* kRoman = "/usr/share/fonts/opentype/urw-base35/NimbusRoman-Regular.otf";
constexpr const char* kMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";

// The 24 names are walked in steps of 7 and the 30 messages below in steps of 11. Neither step
// shares a factor with its list's length, so each entry gets its turn; with 28 names, for example,
// only four would ever appear.
constexpr const char* kNames[] = {"Alice", "Bjorn", "Carol", "Dax",  "Mira",  "Kento", "Nyx",    "Oskar",
                                  "Petra", "Quinn", "Ravi",  "Sol",  "Tomas", "Uma",   "Vik",    "Wren",
                                  "Yara",  "Zed",   "Ilka",  "Hugo", "Gwen",  "Fritz", "Elowen", "Jules"};
constexpr const char* kMessages[] = {
    "anyone up for a raid tonight?",   "give me five minutes",          "I can heal if you need one",
    "meet at the north gate",          "boss spawns in two minutes",    "ready when you are",
    "selling iron ore, 40 gold each",  "who has the key to the vault",  "falling back to the tower",
    "nice shot, that was close",       "wait for the tank to pull",     "lag spike again, sorry",
    "need mana, give me ten seconds",  "the bridge is clear now",       "kill the archers first",
    "does anyone have a spare potion", "gg everyone, well played",      "push mid, they are down two",
    "careful, sniper on the roof",     "where do I turn in this quest", "follow me to the cave",
    "group up at the blacksmith",      "rez please, I died in the pit", "one more round and then bed",
    "the merchant left town",          "drop the flag at our base",     "quiet, they can hear us",
    "thanks for the carry, Quinn",     "team fight at dragon in 30",    "my quest log says go east",
};

// In ImageMagick's `label:` text a percent sign starts a property escape and a backslash a
// character escape. Doubling both makes the picture show exactly the characters recorded as the
// truth.
std::string label_of(std::string_view text) {
  std::string out = "label:";
  for (char c : text) {
    if (c == '%') out += "%%";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

std::string px(int v) { return std::to_string(v); }

}  // namespace

// Names must stay unique, since they become the file names (`jpeg-50-1.png`). Order matters too:
// an entry inserted in the middle changes the texts and backdrop seeds of the styles after it.
std::vector<Style> styles() {
  using B = Style::Backdrop;
  std::vector<Style> s;
  // The designated initializers in these calls must follow the order in which Style declares its
  // fields; fields left out keep the defaults given there.
  const auto add = [&s](Style style) { s.push_back(std::move(style)); };
  // Outlines: the usual way a game draws chat over the world.
  add({.name = "outline-1-black", .backdrop = B::scene, .font = kSans, .outline = 1});
  add({.name = "outline-2-black", .backdrop = B::scene, .font = kSans, .outline = 2});
  add({.name = "outline-3-navy", .backdrop = B::scene, .font = kSansBold, .outline = 3, .outline_ink = "#101c48"});
  add({.name = "outline-2-gold-on-red", .backdrop = B::scene, .font = kSans, .ink = "#ffd54f", .outline = 2,
       .outline_ink = "#5a0a0a"});
  // Drop shadows.
  add({.name = "shadow-1", .backdrop = B::scene, .font = kSans, .shadow = 1});
  add({.name = "shadow-2-soft", .backdrop = B::gradient, .font = kSans, .shadow = 2, .shadow_blur = 1.2});
  add({.name = "shadow-3-purple", .backdrop = B::scene, .font = kSansBold, .ink = "#9fe7ff", .shadow = 3,
       .shadow_ink = "#2a0638"});
  // Letter shapes.
  add({.name = "serif-shadow", .backdrop = B::scene, .font = kSerif, .shadow = 1});
  add({.name = "serif-roman-outline", .backdrop = B::scene, .font = kRoman, .outline = 1});
  add({.name = "serif-roman-panel", .backdrop = B::panel, .font = kRoman});
  add({.name = "pixel-2x", .backdrop = B::panel, .font = kMono, .pixel = 2});
  add({.name = "pixel-3x-outline", .backdrop = B::scene, .font = kSans, .outline = 1, .pixel = 3});
  // Bare letters over what the game draws.
  add({.name = "scene-bare", .backdrop = B::scene, .font = kSans});
  add({.name = "gradient-bare", .backdrop = B::gradient, .font = kSans});
  add({.name = "bright-outline", .backdrop = B::bright, .font = kSans, .ink = "#ffffff", .outline = 2,
       .outline_ink = "#1a1a1a"});
  add({.name = "bright-shadow", .backdrop = B::bright, .font = kSansBold, .ink = "#fff7d0", .shadow = 2,
       .shadow_ink = "#202020"});
  // What the capture does to the frame.
  add({.name = "jpeg-50", .backdrop = B::scene, .font = kSans, .shadow = 1, .jpeg = 50});
  add({.name = "jpeg-70", .backdrop = B::scene, .font = kSerif, .outline = 1, .jpeg = 70});
  add({.name = "jpeg-90", .backdrop = B::gradient, .font = kSans, .shadow = 1, .jpeg = 90});
  add({.name = "scaled-75", .backdrop = B::scene, .font = kSans, .shadow = 1, .scale = 75});
  add({.name = "scaled-150", .backdrop = B::scene, .font = kSans, .outline = 1, .scale = 150});
  return s;
}

std::expected<std::vector<cs::Rendered>, std::string> render(const fs::path& dir) {
  constexpr int kBoxes = 4;
  constexpr int kRows = 6;
  constexpr int kWidth = 800;
  // Indexed by box together with `pitches`, so box 1 is always 14 points at 150 per cent and box 4
  // is 20 points at 140.
  constexpr int sizes[kBoxes] = {14, 16, 18, 20};
  constexpr int pitches[kBoxes] = {150, 130, 125, 140};  // row pitch in per cent of the letter size
  const std::string convert = cs::convert_program().string();
  fs::create_directories(dir);
  std::vector<cs::Rendered> out;
  // Both counters run on across styles instead of restarting, so neighbouring styles get other
  // texts and other backdrops. `serial` counts rows and `seed` counts boxes.
  int serial = 0;
  int seed = 7;
  for (const Style& style : styles()) {
    if (!fs::exists(style.font)) return std::unexpected("font not installed: " + style.font);
    for (int n = 0; n < kBoxes; ++n, ++seed) {
      cs::Screen screen;
      screen.layout = style.name;
      screen.name = style.name + "-" + std::to_string(n + 1);
      screen.font = style.font;
      for (int k = 0; k < kRows; ++k, ++serial) {
        // Row 0 pairs Alice with message 0 and row 1 pairs Oskar (7) with message 11. The pairs
        // repeat after 120 rows, the least common multiple of 24 and 30.
        std::string text = std::string{kNames[(serial * 7) % std::size(kNames)]} + ": " +
                           kMessages[(serial * 11) % std::size(kMessages)];
        // The second and fourth box of a style carry timestamps. Starting at 10 keeps both numbers
        // two digits wide: hours run from 10 to 21, minutes from 10 to 59, and row 6 gets
        // `[16:16]`.
        if (n % 2 == 1) text = "[" + std::to_string(10 + serial % 12) + ":" + std::to_string(10 + serial % 50) + "] " + text;
        screen.rows.push_back(cs::Row{{cs::Span{text, style.ink, {}}}, 0});
      }
      // Pixel letters are drawn small without smoothing (8 points at least, so that they stay
      // letters) and then the whole picture is enlarged.
      const int k = style.pixel;
      // Any pixel style halves the size, whatever its factor: 14 points gives 7, raised to 8, and
      // 20 gives 10. At factor 3 those end up as large as 24 and 30 points.
      const int point = k > 1 ? std::max(8, sizes[n] / 2) : sizes[n];
      // Integer division rounds down: 16 points at 130 per cent gives 20 pixels, not 20.8.
      const int line = point * pitches[n] / 100;
      const int pad = 12 / k;
      // Divided here so that the enlarging restores it; factor 3 gives 266 and ends at 798 pixels,
      // not 800.
      const int width = kWidth / k;
      const int height = pad * 2 + line * kRows;
      const std::string size = px(width) + "x" + px(height);
      const std::string s1 = px(seed), s2 = px(seed * 3 + 1);
      std::vector<std::string> argv{convert, "-size", size};
      switch (style.backdrop) {
        case Style::Backdrop::panel: argv.push_back("xc:#16181e"); break;
        // The closing `-compose over` ends the blend mode; without it the letter layers would be
        // blended into the scene instead of laid on top.
        case Style::Backdrop::scene:
          // Foliage and earth with light sky and bright stones through it, right behind the letters.
          argv.insert(argv.end(), {"-seed", s1, "plasma:#3d6b33-#a07a45", "-blur", "0x3", "(", "-size", size, "-seed",
                                   s2, "plasma:#c9d7e8-#5a4a3a", ")", "-compose", "blend", "-define",
                                   "compose:args=55", "-composite", "-compose", "over"});
          break;
        // The gradient runs from top to bottom, so it is made with width and height swapped and
        // then turned. `+repage` clears the canvas offset that the turn leaves.
        case Style::Backdrop::gradient:
          // Dusk: deep blue on the left to a pale horizon on the right.
          argv.insert(argv.end(), {"-size", px(height) + "x" + px(width), "gradient:#14213d-#e9d8a6", "-rotate",
                                   "-90", "+repage"});
          break;
        case Style::Backdrop::bright:
          // An HDR sky and snow: almost white with faint structure.
          argv.insert(argv.end(), {"-seed", s1, "plasma:#fffdf2-#dfe9f5", "-blur", "0x4"});
          break;
      }
      // Clears the backdrop's size; otherwise each label would be fitted to the whole box instead
      // of its own text.
      argv.push_back("+size");
      if (k > 1) argv.push_back("+antialias");
      int y = pad;
      // One row's letters in `ink` at (x, y); `ring` grows them by that many pixels (an outline),
      // `blur` softens them (a soft shadow).
      const auto layer = [&](const std::string& text, const std::string& ink, int x, int at, int ring, double blur) {
        argv.insert(argv.end(), {"(", "-background", "none", "-font", style.font, "-pointsize", px(point), "-fill",
                                 ink, label_of(text)});
        // The transparent border gives the letters room to grow, and the RGBA channel setting
        // makes the dilation widen their opacity as well as their colour.
        if (ring > 0)
          argv.insert(argv.end(), {"-bordercolor", "none", "-border", px(ring), "-channel", "RGBA", "-morphology",
                                   "Dilate", "Disk:" + px(ring), "+channel"});
        if (blur > 0) {
          char sigma[32];
          std::snprintf(sigma, sizeof sigma, "0x%.2f", blur);
          // Four pixels of margin hold about three sigmas of the set's one soft shadow (1.2, so
          // 3.6). A much larger blur would be cut off at the edge.
          argv.insert(argv.end(), {"-bordercolor", "none", "-border", "4", "-channel", "RGBA", "-blur", sigma,
                                   "+channel"});
        }
        // Undoes the margins added above, so the letters stay at (x, at). A ring of 2 at x = 12 is
        // placed at 10. The 4 must match the blur border.
        const int shift = ring + (blur > 0 ? 4 : 0);
        argv.insert(argv.end(),
                    {"+repage", ")", "-geometry", "+" + px(x - shift) + "+" + px(at - shift), "-composite"});
      };
      for (const auto& row : screen.rows) {
        const std::string& text = row.spans.front().text;
        const int d = style.shadow / k;
        // Later layers cover earlier ones, so the plain letters come last. Widths are divided by
        // the enlarging factor but kept at 1 or more: an outline of 1 at factor 3 would otherwise
        // vanish.
        if (style.outline > 0) layer(text, style.outline_ink, pad, y, std::max(1, style.outline / k), 0);
        if (style.shadow > 0) layer(text, style.shadow_ink, pad + std::max(d, 1), y + std::max(d, 1), 0, style.shadow_blur);
        layer(text, style.ink, pad, y, 0, 0);
        y += line;
      }
      // `-sample` copies pixels without interpolating, which keeps the blocky edges; the display
      // scaling after it uses `-resize`, which smooths.
      if (k > 1) argv.insert(argv.end(), {"-sample", px(k * 100) + "%"});
      if (style.scale != 100) argv.insert(argv.end(), {"-resize", px(style.scale) + "%"});
      const fs::path png = dir / (screen.name + ".png");
      if (style.jpeg > 0) {
        // Through the JPEG and back, so that both readers get the same damaged pixels.
        const fs::path jpeg = dir / (screen.name + ".jpg");
        argv.insert(argv.end(), {"-alpha", "off", "-quality", px(style.jpeg), "JPEG:" + jpeg.string()});
        if (auto ran = cs::run_program(argv); !ran) return std::unexpected(screen.name + ": " + ran.error());
        // Starts a fresh command that reads the JPEG back, so the PNG step below serves both
        // paths.
        argv = {convert, jpeg.string()};
      }
      argv.insert(argv.end(), {"-alpha", "off", "PNG24:" + png.string()});
      if (auto ran = cs::run_program(argv); !ran) return std::unexpected(screen.name + ": " + ran.error());
      // Measured from the finished file, because enlarging and scaling change the drawn size:
      // `scaled-75` comes out 600 pixels wide.
      auto dims = cs::run_program({convert, png.string(), "-format", "%w %h", "info:"});
      if (!dims) return std::unexpected(screen.name + ": " + dims.error());
      int w = 0, h = 0;
      if (std::sscanf(dims->c_str(), "%d %d", &w, &h) != 2) return std::unexpected(screen.name + ": no size");
      screen.width = w;
      screen.height = h;
      out.push_back(cs::Rendered{std::move(screen), png, w, h});
    }
  }
  return out;
}

}  // namespace kavrel::bench::ocr_styles
