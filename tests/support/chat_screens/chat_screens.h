// Game chat screenshots drawn at test time with ImageMagick and the Debian
// fonts (DejaVu for Latin, WenQuanYi Micro Hei for Chinese, Japanese and
// Korean), each with what a reader should get out of it: the visible rows and
// the chat messages (sender and text, wrapped rows joined with "\n").
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kavrel::testing::chat_screens {

// One piece of a row, drawn in its own colour, or a picture put in its place.
struct Span {
  std::string text;
  std::string colour;  // an ImageMagick colour: "#rrggbb", "white", ...
  std::filesystem::path image;  // when set, this picture is drawn instead of `text`
};

// One visible row: its spans from left to right, drawn at `indent` pixels.
struct Row {
  std::vector<Span> spans;
  int indent = 0;
  std::string text() const;  // the spans joined
};

struct Message {
  std::optional<std::string> sender;
  std::string text;  // its rows' message parts joined with "\n"
  bool operator==(const Message&) const = default;
};

enum class Backdrop {
  Dark,
  Light,
  Translucent,
  Scene,        // a busy game scene with no panel behind the letters
  LowContrast,  // a mid-grey panel under letters only a little lighter
};

// What the game does to its letters, or the picture to them, after drawing.
enum class Effect {
  None,
  Outline,  // a dark ring around every letter
  Blur,     // the whole picture softened
  Jpeg,     // the picture passed through a low-quality JPEG (read back as PNG)
  Pixel,    // small letters drawn without smoothing and scaled up by 2
};

// One screenshot to draw.
struct Screen {
  std::string layout;  // the table row it belongs to: "timestamps", "cjk", ...
  std::string name;    // unique; also the file name
  Backdrop backdrop = Backdrop::Dark;
  std::string font;    // a font file
  int point_size = 18;
  int line_spacing = 160;  // row pitch in per cent of the point size
  int width = 800;
  int height = 0;      // 0: as tall as the rows need
  bool shadow = true;  // a dark drop shadow under the letters, as game chats draw them
  Effect effect = Effect::None;
  std::vector<Row> rows;
  std::vector<Message> messages;  // what chat-line assembly should give
};

// A drawn screenshot.
struct Rendered {
  Screen screen;
  std::filesystem::path png;
  int width = 0;
  int height = 0;
  // The RGB bytes of the picture, row by row, no padding.
  std::vector<std::uint8_t> rgb() const;
};

// The font files the screens use (fails the test set-up when a font is missing).
std::filesystem::path latin_font();
std::filesystem::path cjk_font();

// The ImageMagick program (the real one, never a wrapper on PATH).
std::filesystem::path convert_program();

// The rendered chat set: every layout the chat grammar covers, a few screens each.
std::vector<Screen> chat_set();

// Draws one screen into `dir`/<name>.png.
std::expected<Rendered, std::string> render(const Screen& screen, const std::filesystem::path& dir);

// Draws every screen of a set into `dir`.
std::expected<std::vector<Rendered>, std::string> render_all(const std::vector<Screen>& screens,
                                                             const std::filesystem::path& dir);

// A message wrapped as a game wraps it: as many words on each row as fit in `width`
// pixels, the first row after `prefix` (the sender part). `message` is the message part
// of the rows joined with "\n".
struct Wrapped {
  std::vector<std::string> rows;
  std::string message;
};
Wrapped wrap_words(const std::string& prefix, const std::string& message, const std::filesystem::path& font,
                   int point_size, int width);

// The reading set: 800 x 300 chat boxes, five or six rows each, one layout per font,
// backdrop, effect and script that games draw chats with (sans, serif, mono and pixel
// letters; dark, light, low-contrast and scene backdrops; outline, shadow, blur and JPEG;
// English, Chinese, mixed and Japanese rows; names in the text's own colour). Only the
// rows are what a reader must give; `messages` is left empty.
std::vector<Screen> reading_set();

// The European chat set: 800 x 300 chat boxes in German, French, Spanish, Portuguese, Polish
// and Czech (the layout is the language's code), seven boxes a language in the fonts, backdrops
// and effects of the reading set (sans, serif and light letters, scene, outline, shadow and
// JPEG), every row a sender and a message full of the language's accented letters. Only the
// rows are what a reader must give.
std::vector<Screen> european_set();

// An 800 x 300 crop of a busy chat (nine rows over a game scene, coloured names): the
// benchmarks' picture.
Screen bench_crop();

// A screen of `rows` plain rows (one message each, no sender) for sequences of frames.
Screen plain_screen(std::string name, const std::vector<std::string>& rows, Backdrop backdrop = Backdrop::Dark,
                    int width = 800, int height = 0);

// Writes RGB bytes (row by row, no padding) as a binary PPM picture, for an image span.
std::expected<void, std::string> write_ppm(const std::filesystem::path& file, int width, int height,
                                           const std::vector<std::uint8_t>& rgb);

// Runs a program (no shell; argv[0] is a path) and gives its standard output, or an error
// with its exit status and standard error.
std::expected<std::string, std::string> run_program(const std::vector<std::string>& argv);

}  // namespace kavrel::testing::chat_screens
