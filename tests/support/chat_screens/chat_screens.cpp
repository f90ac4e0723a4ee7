#include "tests/support/chat_screens/chat_screens.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <utility>

extern char** environ;

namespace kavrel::testing::chat_screens {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kGrey = "#9a9ca3";
constexpr std::string_view kWhite = "#f4f4f4";

// ImageMagick reads escapes in label texts: '%' starts a property, '\' an escape
// and a leading '@' names a file.
std::string label_arg(std::string_view text) {
  std::string out = "label:";
  if (!text.empty() && text.front() == '@') out += '\\';
  for (char c : text) {
    if (c == '%') out += "%%";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

fs::path first_existing(std::initializer_list<const char*> candidates) {
  for (const char* c : candidates)
    if (fs::exists(c)) return c;
  return *candidates.begin();
}

std::string backdrop_colour(Backdrop b) { return b == Backdrop::Light ? "#f2f1ec" : "#1d1e23"; }

// A row of spans: name, colon and message, the name optionally coloured.
Row said(std::string prefix, std::string name, std::string message, std::string name_colour = std::string{kWhite},
         std::string text_colour = std::string{kWhite}, std::string prefix_colour = std::string{kWhite}) {
  Row row;
  if (!prefix.empty()) row.spans.push_back({std::move(prefix), std::move(prefix_colour), {}});
  row.spans.push_back({std::move(name), std::move(name_colour), {}});
  row.spans.push_back({std::move(message), std::move(text_colour), {}});
  return row;
}

Row plain(std::string text, std::string colour = std::string{kWhite}, int indent = 0) {
  return Row{{{std::move(text), std::move(colour), {}}}, indent};
}

Screen screen(std::string layout, std::string name, Backdrop backdrop, std::vector<Row> rows,
              std::vector<Message> messages, fs::path font = latin_font(), int width = 800, int height = 0) {
  Screen s;
  s.layout = std::move(layout);
  s.name = std::move(name);
  s.backdrop = backdrop;
  s.font = font.string();
  s.width = width;
  s.height = height;
  s.rows = std::move(rows);
  s.messages = std::move(messages);
  s.shadow = backdrop != Backdrop::Light;
  return s;
}

}  // namespace

std::string Row::text() const {
  std::string out;
  for (const auto& s : spans) out += s.text;
  return out;
}

fs::path latin_font() {
  return first_existing({"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"});
}

fs::path cjk_font() {
  return first_existing({"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"});
}

fs::path convert_program() {
  return first_existing({"/usr/bin/convert-im6.q16", "/usr/bin/convert"});
}

std::vector<Screen> chat_set() {
  const std::string w{kWhite};
  const std::string g{kGrey};
  const auto D = Backdrop::Dark;
  const auto L = Backdrop::Light;
  const auto T = Backdrop::Translucent;
  std::vector<Screen> set;

  set.push_back(screen("timestamps", "timestamps-clock", D,
                       {plain("[12:03] Alice: anyone up for a raid tonight?"),
                        plain("[12:04] Bob: sure, give me five minutes"),
                        plain("[12:05] Carol: I can heal if you need one"),
                        plain("[12:06] Dave: meet at the north gate")},
                       {{"Alice", "anyone up for a raid tonight?"},
                        {"Bob", "sure, give me five minutes"},
                        {"Carol", "I can heal if you need one"},
                        {"Dave", "meet at the north gate"}}));
  set.push_back(screen("timestamps", "timestamps-seconds", D,
                       {plain("12:03:41 Mira: the boss spawns in two minutes"),
                        plain("12:03:58 Kento: ready when you are"),
                        plain("12:04:10 Mira: pull on my mark")},
                       {{"Mira", "the boss spawns in two minutes"},
                        {"Kento", "ready when you are"},
                        {"Mira", "pull on my mark"}}));

  set.push_back(screen("bracketed", "bracketed-names", D,
                       {plain("[Alice]: gg well played"), plain("<Bob> thanks, that was close"),
                        plain("[Sniper42]: rematch?"), plain("<Nyx> one more round then I sleep")},
                       {{"Alice", "gg well played"},
                        {"Bob", "thanks, that was close"},
                        {"Sniper42", "rematch?"},
                        {"Nyx", "one more round then I sleep"}}));

  set.push_back(screen("channels", "channels-tags", D,
                       {plain("[Guild] Alice: new members are welcome"),
                        plain("[Party] Bob: who has the key to the vault"),
                        plain("[Trade] Carol: selling iron ore, 40 gold each"),
                        plain("[World] Dave: looking for a group")},
                       {{"Alice", "new members are welcome"},
                        {"Bob", "who has the key to the vault"},
                        {"Carol", "selling iron ore, 40 gold each"},
                        {"Dave", "looking for a group"}}));

  // Long messages that the game wrapped at the column's right edge, as it wraps them: as many
  // words on a row as fit.
  {
    const int column = 500;
    const auto alice = wrap_words("[Alice]: ", "does anyone know where the merchant went after the update? I looked "
                                  "near the bridge and the old mill but he was not there", latin_font(), 18, column);
    const auto bob = wrap_words("[Bob]: ", "he moved to the market square", latin_font(), 18, column);
    std::vector<Row> rows;
    for (const auto& r : alice.rows) rows.push_back(plain(r));
    for (const auto& r : bob.rows) rows.push_back(plain(r));
    set.push_back(screen("wrapped", "wrapped-message", D, std::move(rows),
                         {{"Alice", alice.message}, {"Bob", bob.message}}, latin_font(), column + 20));
  }

  // A "typing" notice in its own grey below the messages, and the chat input line.
  set.push_back(screen("typing", "typing-indicator", D,
                       {plain("[Alice]: push mid now"), plain("[Bob]: on my way, wait for me"),
                        plain("Carol is typing...", g), plain("> hold on I am com", w, 12)},
                       {{"Alice", "push mid now"}, {"Bob", "on my way, wait for me"}}));

  set.push_back(screen("light", "light-backdrop", L,
                       {said("", "Alice", ": the portal opens at noon", "#1d3f8f", "#202020"),
                        said("", "Bob", ": bring potions for the long fight", "#1d3f8f", "#202020"),
                        said("", "Carol", ": I will bring food for everyone", "#1d3f8f", "#202020")},
                       {{"Alice", "the portal opens at noon"},
                        {"Bob", "bring potions for the long fight"},
                        {"Carol", "I will bring food for everyone"}}));

  set.push_back(screen("translucent", "translucent-panel", T,
                       {plain("[10:41] Alice: watch the left flank"),
                        plain("[10:41] Bob: two enemies behind the wall"),
                        plain("[10:42] Carol: falling back to the tower")},
                       {{"Alice", "watch the left flank"},
                        {"Bob", "two enemies behind the wall"},
                        {"Carol", "falling back to the tower"}}));

  set.push_back(screen("coloured-names", "coloured-names", D,
                       {said("[21:15] ", "Alice", ": can someone trade me arrows", "#ff8a3d", w, g),
                        said("[21:15] ", "Bob", ": I have two stacks left", "#4fc3f7", w, g),
                        said("[21:16] ", "Carol", ": meet me at the blacksmith", "#9ccc65", w, g),
                        said("[21:16] ", "Dave", ": thanks for the help", "#f06292", w, g)},
                       {{"Alice", "can someone trade me arrows"},
                        {"Bob", "I have two stacks left"},
                        {"Carol", "meet me at the blacksmith"},
                        {"Dave", "thanks for the help"}}));

  // A wrapped message under a coloured name: its further rows are in the message's colour.
  {
    const int column = 500;
    const auto mira = wrap_words("[21:20] Mira: ", "the raid starts in ten minutes, bring potions and your best "
                                 "gear because the last boss hits hard", latin_font(), 18, column);
    std::vector<Row> rows;
    for (std::size_t i = 0; i < mira.rows.size(); ++i) {
      if (i == 0) rows.push_back(said("[21:20] ", "Mira", ": " + mira.rows[0].substr(14), "#ffd54f", w, g));
      else rows.push_back(plain(mira.rows[i]));
    }
    rows.push_back(said("[21:21] ", "Kento", ": on my way", "#ba68c8", w, g));
    set.push_back(screen("coloured-names", "coloured-wrapped", D, std::move(rows),
                         {{"Mira", mira.message}, {"Kento", "on my way"}}, latin_font(), column + 20));
  }

  set.push_back(screen("cjk", "cjk-chinese", D,
                       {plain("[12:03] 小明: 今晚一起打副本吗"), plain("[12:04] 阿强: 好的，我马上上线"),
                        plain("[12:05] 老王: 新人欢迎加入公会")},
                       {{"小明", "今晚一起打副本吗"}, {"阿强", "好的，我马上上线"}, {"老王", "新人欢迎加入公会"}},
                       cjk_font()));
  set.push_back(screen("cjk", "cjk-japanese", D,
                       {plain("[12:06] ゆき: こんにちは、よろしくお願いします"), plain("[12:07] たろう: 今日は何時から？")},
                       {{"ゆき", "こんにちは、よろしくお願いします"}, {"たろう", "今日は何時から？"}}, cjk_font()));

  set.push_back(screen("hangul", "hangul-korean", D,
                       {plain("[12:03] 민수: 안녕하세요 같이 해요"), plain("[12:04] 지영: 좋아요 지금 갈게요")},
                       {{"민수", "안녕하세요 같이 해요"}, {"지영", "좋아요 지금 갈게요"}}, cjk_font()));
  return set;
}

Wrapped wrap_words(const std::string& prefix, const std::string& message, const fs::path& font, int point_size,
                   int width) {
  std::vector<std::string> words;
  std::istringstream in(message);
  for (std::string w; in >> w;) words.push_back(w);
  Wrapped out;
  std::string row = prefix;
  std::string part;  // the message part of the row
  auto fits = [&](const std::string& text) {
    auto w = run_program({convert_program().string(), "-font", font.string(), "-pointsize", std::to_string(point_size),
                          label_arg(text), "-format", "%w", "info:"});
    return w && std::stoi(*w) <= width;
  };
  for (const auto& w : words) {
    const std::string sep = part.empty() ? "" : " ";
    if (part.empty() || fits(row + sep + w)) {
      row += sep + w;
      part += sep + w;
      continue;
    }
    out.rows.push_back(row);
    out.message += (out.message.empty() ? "" : "\n") + part;
    row = part = w;
  }
  out.rows.push_back(row);
  out.message += (out.message.empty() ? "" : "\n") + part;
  return out;
}

Screen bench_crop() {
  const std::string w{kWhite};
  const std::string g{kGrey};
  const char* const names[] = {"Alice", "Bob", "Carol", "Dave", "Mira", "Kento", "Nyx", "Oskar", "Petra"};
  const char* const colours[] = {"#ff8a3d", "#4fc3f7", "#9ccc65", "#f06292", "#ffd54f", "#ba68c8", "#4db6ac",
                                 "#e57373", "#90caf9"};
  const char* const said_texts[] = {
      ": anyone up for a raid tonight?",        ": sure, give me five minutes",
      ": I can heal if you need one",           ": meet at the north gate after the patch",
      ": the boss spawns in two minutes",       ": ready when you are",
      ": selling iron ore, 40 gold each",       ": who has the key to the vault",
      ": falling back to the tower, cover me"};
  std::vector<Row> rows;
  std::vector<Message> messages;
  for (int i = 0; i < 9; ++i) {
    std::string stamp = "[21:" + std::to_string(10 + i) + "] ";
    rows.push_back(said(stamp, names[i], said_texts[i], colours[i], w, g));
    messages.push_back({names[i], std::string{said_texts[i]}.substr(2)});
  }
  return screen("bench", "bench-crop", Backdrop::Translucent, std::move(rows), std::move(messages), latin_font(),
                800, 300);
}

Screen plain_screen(std::string name, const std::vector<std::string>& rows, Backdrop backdrop, int width,
                    int height) {
  std::vector<Row> drawn;
  std::vector<Message> messages;
  for (const auto& r : rows) {
    drawn.push_back(plain(r, backdrop == Backdrop::Light ? "#202020" : std::string{kWhite}));
    messages.push_back({std::nullopt, r});
  }
  return screen("plain", std::move(name), backdrop, std::move(drawn), std::move(messages), latin_font(), width,
                height);
}

std::expected<void, std::string> write_ppm(const fs::path& file, int width, int height,
                                           const std::vector<std::uint8_t>& rgb) {
  if (width <= 0 || height <= 0 || rgb.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3)
    return std::unexpected("write_ppm: " + std::to_string(rgb.size()) + " bytes for " + std::to_string(width) + "x" +
                           std::to_string(height));
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return std::unexpected("write_ppm: cannot open " + file.string());
  std::fprintf(f, "P6\n%d %d\n255\n", width, height);
  const bool written = std::fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) return std::unexpected("write_ppm: cannot write " + file.string());
  return {};
}

std::expected<std::string, std::string> run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected("no program");
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string{"pipe: "} + std::strerror(errno));
  // The program's standard error goes to an unnamed scratch file, read back when it fails.
  std::string err_name = (fs::temp_directory_path() / "kavrel-run-XXXXXX").string();
  int err = ::mkostemp(err_name.data(), O_CLOEXEC);
  if (err < 0) {
    ::close(out[0]);
    ::close(out[1]);
    return std::unexpected(std::string{"mkostemp: "} + std::strerror(errno));
  }
  ::unlink(err_name.c_str());
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    ::close(err);
    return std::unexpected(argv[0] + ": " + std::strerror(rc));
  }
  std::string text;
  std::array<char, 65536> buf{};
  for (;;) {
    ssize_t n = ::read(out[0], buf.data(), buf.size());
    if (n > 0) text.append(buf.data(), static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    ::close(err);
    return text;
  }
  std::string errors;
  ::lseek(err, 0, SEEK_SET);
  for (;;) {
    ssize_t n = ::read(err, buf.data(), buf.size());
    if (n <= 0) break;
    errors.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(err);
  return std::unexpected(argv[0] + " failed (status " + std::to_string(status) + "): " + errors);
}

std::expected<Rendered, std::string> render(const Screen& s, const fs::path& dir) {
  if (!fs::exists(s.font)) return std::unexpected("font not installed: " + s.font);
  int line = s.point_size * 16 / 10;
  // Rows holding a picture are spaced for their tallest picture.
  for (const auto& row : s.rows)
    for (const auto& span : row.spans)
      if (!span.image.empty()) {
        auto h = run_program({convert_program().string(), span.image.string(), "-format", "%h", "info:"});
        if (!h) return std::unexpected(h.error());
        line = std::max(line, std::stoi(*h) + s.point_size / 2);
      }
  const int pad = 10;
  const int height = s.height > 0 ? s.height : pad * 2 + line * static_cast<int>(s.rows.size());
  const std::string size = std::to_string(s.width) + "x" + std::to_string(height);
  std::vector<std::string> argv{convert_program().string(), "-size", size};
  if (s.backdrop == Backdrop::Translucent) {
    // A game scene behind a half-transparent chat panel.
    argv.insert(argv.end(), {"-seed", "11", "plasma:#3d6b33-#a07a45", "-blur", "0x3", "-fill", "rgba(12,12,18,0.55)",
                             "-draw", "rectangle 0,0," + std::to_string(s.width) + "," + std::to_string(height)});
  } else {
    argv.push_back("xc:" + backdrop_colour(s.backdrop));
  }
  argv.push_back("+size");
  int y = pad;
  // One row drawn at (x, y), every text span in `ink` when it is set.
  auto draw_row = [&](const Row& row, int x, int at, const std::string* ink) {
    argv.insert(argv.end(), {"(", "-background", "none", "-font", s.font, "-pointsize", std::to_string(s.point_size)});
    for (const auto& span : row.spans) {
      if (span.image.empty()) argv.insert(argv.end(), {"-fill", ink ? *ink : span.colour, label_arg(span.text)});
      else argv.push_back(span.image.string());
    }
    if (row.spans.size() > 1) argv.push_back("+append");
    argv.insert(argv.end(), {"+repage", ")", "-geometry", "+" + std::to_string(x) + "+" + std::to_string(at),
                             "-composite"});
  };
  const std::string shadow_ink = "#050505";
  for (const auto& row : s.rows) {
    const bool pictures = std::ranges::any_of(row.spans, [](const Span& span) { return !span.image.empty(); });
    if (s.shadow && !pictures) draw_row(row, pad + row.indent + 1, y + 1, &shadow_ink);
    draw_row(row, pad + row.indent, y, nullptr);
    y += line;
  }
  fs::create_directories(dir);
  const fs::path png = dir / (s.name + ".png");
  argv.insert(argv.end(), {"-alpha", "off", "PNG24:" + png.string()});
  if (auto ran = run_program(argv); !ran) return std::unexpected(ran.error());
  return Rendered{s, png, s.width, height};
}

std::expected<std::vector<Rendered>, std::string> render_all(const std::vector<Screen>& screens,
                                                             const fs::path& dir) {
  std::vector<Rendered> out;
  for (const auto& s : screens) {
    auto r = render(s, dir);
    if (!r) return std::unexpected(s.name + ": " + r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

std::vector<std::uint8_t> Rendered::rgb() const {
  auto raw = run_program({convert_program().string(), png.string(), "-depth", "8", "rgb:-"});
  if (!raw || raw->size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) return {};
  return {raw->begin(), raw->end()};
}

}  // namespace kavrel::testing::chat_screens
