/*
 * Describes chat screens as plain data and draws them to PNG files with ImageMagick's convert. The
 * set functions fill Screen values with rows, colours and a look, some with the messages the rows
 * hold; render turns one Screen into a single long command line, and Rendered::rgb reads the
 * finished picture back as pixels. Every call of convert goes through run_program, also the width
 * measuring of wrap_words, so chat_set starts processes before anything is drawn. Names, texts and
 * colours are picked by arithmetic on counters and the backdrops use fixed seeds, so nothing
 * varies by chance from run to run.
 */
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

// POSIX leaves this declaration to the program. run_program hands it on, so the child gets the
// caller's environment.
extern char** environ;

namespace kavrel::testing::chat_screens {
namespace fs = std::filesystem;

namespace {

// Used for time stamps and the typing notice, which stand back from the near-white message text.
constexpr std::string_view kGrey = "#9a9ca3";
constexpr std::string_view kWhite = "#f4f4f4";

// ImageMagick reads escapes in label texts: '%' starts a property, '\' an escape
// and a leading '@' names a file.
std::string label_arg(std::string_view text) {
  std::string out = "label:";
  // Added ahead of the loop, which would double this backslash. "@Bob 50%" becomes "label:\@Bob
  // 50%%".
  if (!text.empty() && text.front() == '@') out += '\\';
  for (char c : text) {
    if (c == '%') out += "%%";
    else if (c == '\\') out += "\\\\";
    else out += c;
  }
  return out;
}

// The order of the list is the order of preference. When none exists the first one is returned all
// the same, so the caller gets a path whose absence shows later: render reports a missing font,
// run_program a program that can't be started. The list must not be empty.
fs::path first_existing(std::initializer_list<const char*> candidates) {
  for (const char* c : candidates)
    if (fs::exists(c)) return c;
  return *candidates.begin();
}

// Only the flat backdrops get here. render paints Translucent and Scene itself, so the last colour
// stands for Dark.
std::string backdrop_colour(Backdrop b) {
  return b == Backdrop::Light ? "#f2f1ec" : b == Backdrop::LowContrast ? "#4a4c52" : "#1d1e23";
}

// A row of spans: name, colon and message, the name optionally coloured.
Row said(std::string prefix, std::string name, std::string message, std::string name_colour = std::string{kWhite},
         std::string text_colour = std::string{kWhite}, std::string prefix_colour = std::string{kWhite}) {
  Row row;
  // An empty prefix adds no span, so no label without text is drawn and the row has two spans
  // instead of three.
  if (!prefix.empty()) row.spans.push_back({std::move(prefix), std::move(prefix_colour), {}});
  row.spans.push_back({std::move(name), std::move(name_colour), {}});
  // The message brings its own ": " along, because spans are set side by side with nothing between
  // them.
  row.spans.push_back({std::move(message), std::move(text_colour), {}});
  return row;
}

// The whole line is one span in one colour, so a name in it looks like the text around it.
Row plain(std::string text, std::string colour = std::string{kWhite}, int indent = 0) {
  return Row{{{std::move(text), std::move(colour), {}}}, indent};
}

// Fills the fields that the sets share; effect, point size and line spacing keep their defaults
// until a set changes them on the returned value. A height of 0 lets render work the height out
// from the rows.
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
  // A dark shadow helps light letters on a dark ground; on the light backdrop it is left off. The
  // larger sets overwrite this choice.
  s.shadow = backdrop != Backdrop::Light;
  return s;
}

}  // namespace

// Joined without a separator, as the spans are drawn: "[21:15] ", "Bob" and ": hi" read "[21:15]
// Bob: hi".
std::string Row::text() const {
  std::string out;
  for (const auto& s : spans) out += s.text;
  return out;
}

fs::path latin_font() {
  return first_existing({"/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"});
}

// The Chinese, Japanese, Korean and mixed screens are all drawn with this one font.
fs::path cjk_font() {
  return first_existing({"/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"});
}

fs::path convert_program() {
  return first_existing({"/usr/bin/convert-im6.q16", "/usr/bin/convert"});
}

// Each screen gives its lines twice: as drawn rows, and as messages split by hand into name and
// text, without stamps, brackets or channel tags. A change to a row's text therefore has to be
// made in its message too.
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

  // The first bracket holds a channel here, not the speaker as on the bracketed screen, so the
  // messages name Alice and not Guild.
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
    // The widest row in pixels. The screen is 20 wider, because render starts the rows 10 pixels
    // in and the same margin is wanted on the right.
    const int column = 500;
    const auto alice = wrap_words("[Alice]: ", "does anyone know where the merchant went after the update? I looked "
                                  "near the bridge and the old mill but he was not there", latin_font(), 18, column);
    const auto bob = wrap_words("[Bob]: ", "he moved to the market square", latin_font(), 18, column);
    std::vector<Row> rows;
    // Both messages go into one list of rows. Which rows belong together is told only by the
    // messages, where a newline marks each wrap.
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

  // The text colours are given here because the near-white default would hardly show on the light
  // backdrop.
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

  // Stamp, name and message are three spans, in grey, the name's own colour and white.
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
    // The prefix is measured as part of the first row. The 18 is the point size of that
    // measurement, so the rows keep to the column only if the screen is drawn no larger.
    const auto mira = wrap_words("[21:20] Mira: ", "the raid starts in ten minutes, bring potions and your best "
                                 "gear because the last boss hits hard", latin_font(), 18, column);
    std::vector<Row> rows;
    for (std::size_t i = 0; i < mira.rows.size(); ++i) {
      // "[21:20] Mira: " is 14 bytes, 8 for the stamp and 6 for the name with its colon and space.
      // Cutting them off leaves the message part, which said joins again under separate colours.
      // Another name or stamp needs another number.
      if (i == 0) rows.push_back(said("[21:20] ", "Mira", ": " + mira.rows[0].substr(14), "#ffd54f", w, g));
      else rows.push_back(plain(mira.rows[i]));
    }
    rows.push_back(said("[21:21] ", "Kento", ": on my way", "#ba68c8", w, g));
    set.push_back(screen("coloured-names", "coloured-wrapped", D, std::move(rows),
                         {{"Mira", mira.message}, {"Kento", "on my way"}}, latin_font(), column + 20));
  }

  // The CJK font replaces the Latin default of screen for these scripts.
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

// Fills rows greedily: each word joins the current row if the row with it still fits, or else
// starts the next one. The rows carry the prefix, the returned message does not; it has a newline
// at each wrap, so it can be held against lines read from the picture.
Wrapped wrap_words(const std::string& prefix, const std::string& message, const fs::path& font, int point_size,
                   int width) {
  std::vector<std::string> words;
  std::istringstream in(message);
  // Splitting at white space means that a run of spaces in the message comes out as a single one.
  for (std::string w; in >> w;) words.push_back(w);
  Wrapped out;
  std::string row = prefix;
  std::string part;  // the message part of the row
  auto fits = [&](const std::string& text) {
    // convert lays out the label and prints its width instead of writing a picture, so the
    // measurement uses the same font engine as the drawing. That is one process per tested word. A
    // failed run counts as not fitting, which puts each later word on a row of its own.
    auto w = run_program({convert_program().string(), "-font", font.string(), "-pointsize", std::to_string(point_size),
                          label_arg(text), "-format", "%w", "info:"});
    return w && std::stoi(*w) <= width;
  };
  for (const auto& w : words) {
    const std::string sep = part.empty() ? "" : " ";
    // The first word stays beside the prefix without being measured, so the prefix never stands
    // alone on a row. A word wider than the column likewise gets its row and sticks out.
    if (part.empty() || fits(row + sep + w)) {
      row += sep + w;
      part += sep + w;
      continue;
    }
    // The row is full: it is stored with its prefix, if it has one, its message part goes to the
    // message, and the word that did not fit opens the next row.
    out.rows.push_back(row);
    out.message += (out.message.empty() ? "" : "\n") + part;
    row = part = w;
  }
  // The last row is still open when the words run out. An empty message gives one row with just
  // the prefix, and an empty message text.
  out.rows.push_back(row);
  out.message += (out.message.empty() ? "" : "\n") + part;
  return out;
}

namespace {

// The picks in reading_set step through these tables with a fixed stride, modulo the table's
// length. A new length that shares a factor with its stride makes entries repeat sooner.
constexpr const char* kNames[] = {"Alice", "Bob",   "Carol", "Dave",  "Mira",  "Kento", "Nyx",   "Oskar",
                                  "Petra", "Quinn", "Ravi",  "Sanna", "Tomas", "Uma",   "Vik",   "Wren"};
constexpr const char* kEnglish[] = {
    "anyone up for a raid tonight?",    "sure, give me five minutes",       "I can heal if you need one",
    "meet at the north gate",           "the boss spawns in two minutes",   "ready when you are",
    "selling iron ore, 40 gold each",   "who has the key to the vault",     "falling back to the tower",
    "watch the left flank",             "two enemies behind the wall",      "bring potions for the long fight",
    "does the merchant still sell maps", "push mid now, they are low",     "nice shot, that was close",
    "lag spike again, sorry",           "need one more tank for the dungeon", "gg well played everyone",
    "I will bring food for everyone",   "where do I turn in this quest",    "the bridge is guarded by 3 trolls",
    "can someone trade me arrows",      "rematch in ten minutes?",          "thanks for the help, see you"};
constexpr const char* kChinese[] = {"今晚一起打副本吗", "好的，我马上上线", "新人欢迎加入公会", "谁有多余的药水",
                                    "集合地点在北门",   "首领还有两分钟刷新", "我来当坦克",     "这个任务在哪里交",
                                    "大家辛苦了",       "明天同一时间见",     "背包已经满了",   "小心左边的敌人"};
constexpr const char* kChineseNames[] = {"小明", "阿强", "老王", "丽丽", "大刘", "小雨"};
constexpr const char* kJapanese[] = {"こんにちは、よろしくお願いします", "今日は何時から？", "ボスはあと二分で出ます",
                                     "回復は任せてください",             "北の門で会いましょう", "ありがとう、またね",
                                     "矢を少し分けてくれませんか",       "準備ができました"};
constexpr const char* kJapaneseNames[] = {"ゆき", "たろう", "さくら", "けんじ"};
constexpr const char* kMixed[] = {"今晚 raid 几点开始？",    "我有 40 gold 可以给你", "boss 还有两分钟",
                                  "谁来 tank 一下",          "GG 大家打得好",          "明天 8 点上线 ok",
                                  "这个 quest 在哪里交",     "lag 太严重了 sorry"};

std::string stamp(int i) {
  // Minutes run from 10 to 59, so they have two digits without padding. Row 49 gives "[21:59] "
  // and row 50 starts again at "[21:10] ".
  const int minute = 10 + i % 50;
  return "[21:" + std::to_string(minute) + "] ";
}

}  // namespace

// Draws 18 looks with 4 screens each and 6 rows a screen, which makes 72 pictures. The messages
// stay empty, so the rows are the only record of the text.
std::vector<Screen> reading_set() {
  const std::string w{kWhite};
  const std::string g{kGrey};
  const char* const colours[] = {"#ff8a3d", "#4fc3f7", "#9ccc65", "#f06292", "#ffd54f", "#ba68c8"};
  const fs::path sans = latin_font();
  const fs::path serif = first_existing({"/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"});
  // Without the Nimbus font this is the same file as serif, and the looks that take turns between
  // the two use one font throughout.
  const fs::path roman = first_existing({"/usr/share/fonts/opentype/urw-base35/NimbusRoman-Regular.otf",
                                         "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"});
  const fs::path mono = first_existing({"/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf"});
  constexpr int kScreens = 4;
  // Six rows at the widest pitch end at 10 + 6 * 28 = 178 pixels, well inside the fixed height of
  // 300.
  constexpr int kRows = 6;

  // How one layout's rows are drawn.
  struct Kind {
    std::string layout;
    Backdrop backdrop = Backdrop::Dark;
    Effect effect = Effect::None;
    std::vector<fs::path> fonts;  // one per screen, in turn
    std::string script = "en";    // en, zh, ja, mixed
    bool coloured_names = false;
    bool stamps = false;
    std::string text_colour = std::string{kWhite};
    bool shadow = true;
  };
  // The entries are filled by position and fields left out take the defaults above. The two flags
  // stand side by side with the same type, so swapping them in Kind would change the looks without
  // a compile error.
  const std::vector<Kind> kinds = {
      {"sans", Backdrop::Dark, Effect::None, {sans}},
      {"serif", Backdrop::Dark, Effect::None, {serif, roman}},
      {"serif-light", Backdrop::Light, Effect::None, {roman, serif}, "en", false, false, "#202020", false},
      {"mono", Backdrop::Dark, Effect::None, {mono}, "en", false, true},
      {"pixel", Backdrop::Dark, Effect::Pixel, {sans, mono}},
      {"light", Backdrop::Light, Effect::None, {sans}, "en", true, false, "#202020", false},
      {"low-contrast", Backdrop::LowContrast, Effect::None, {sans, serif}, "en", false, false, "#8e9096", false},
      {"scene", Backdrop::Scene, Effect::None, {sans, serif}},
      {"outline", Backdrop::Scene, Effect::Outline, {sans, serif}, "en", false, false, std::string{kWhite}, false},
      {"shadow", Backdrop::Translucent, Effect::None, {sans, serif}, "en", false, true},
      {"blur", Backdrop::Translucent, Effect::Blur, {sans, serif}},
      {"jpeg", Backdrop::Scene, Effect::Jpeg, {sans, serif}, "en", false, true},
      {"same-colour-names", Backdrop::Translucent, Effect::None, {sans, serif}, "en", false, true},
      {"coloured-names", Backdrop::Translucent, Effect::None, {sans, serif}, "en", true, true},
      {"chinese", Backdrop::Dark, Effect::None, {cjk_font()}, "zh", false, true},
      {"chinese-scene", Backdrop::Scene, Effect::Outline, {cjk_font()}, "zh", true, false, std::string{kWhite}, false},
      {"mixed", Backdrop::Translucent, Effect::None, {cjk_font()}, "mixed", true, false},
      {"japanese", Backdrop::Dark, Effect::None, {cjk_font()}, "ja", false, true},
  };

  std::vector<Screen> set;
  // Counts rows across all looks, unlike i below, which starts again at 0 for each look.
  int serial = 0;
  for (const Kind& kind : kinds) {
    for (int n = 0; n < kScreens; ++n) {
      std::vector<Row> rows;
      for (int k = 0; k < kRows; ++k, ++serial) {
        const int i = n * kRows + k;
        std::string name;
        std::string message;
        if (kind.script == "zh") {
          // Six names for six rows, so each name stands once on a screen.
          name = kChineseNames[i % std::size(kChineseNames)];
          // The stride 5 shares no factor with the 12 texts, so a screen holds six different ones:
          // the first takes 0, 5, 10, 3, 8 and 1.
          message = kChinese[(i * 5 + n) % std::size(kChinese)];
        } else if (kind.script == "ja") {
          // Only four names for six rows, so the first two speak twice on a screen.
          name = kJapaneseNames[i % std::size(kJapaneseNames)];
          // The stride 3 over 8 texts gives six different ones as well: 0, 3, 6, 1, 4 and 7 on the
          // first screen.
          message = kJapanese[(i * 3 + n) % std::size(kJapanese)];
        } else if (kind.script == "mixed") {
          name = kNames[(i + n) % std::size(kNames)];
          message = kMixed[(i * 3 + n) % std::size(kMixed)];
        } else {
          // The stride 7 goes through all 16 names before one returns. A look has 24 rows, so the
          // next look starts at another name: row 24 gives 168 % 16 = 8.
          name = kNames[(serial * 7) % std::size(kNames)];
          // A look's 24 rows meet each of the 24 texts once, since 5 and 24 share no factor. Every
          // look starts again at text 0.
          message = kEnglish[(serial * 5) % std::size(kEnglish)];
        }
        const std::string prefix = kind.stamps ? stamp(serial) : std::string{};
        const std::string ink = kind.text_colour;
        // A coloured name needs its own span. Otherwise the whole row is one span, and only the
        // punctuation sets the name apart.
        if (kind.coloured_names)
          rows.push_back(said(prefix, name, ": " + message, colours[serial % std::size(colours)], ink,
                              kind.backdrop == Backdrop::Light ? std::string{"#505050"} : g));
        else
          rows.push_back(plain(prefix + name + ": " + message, ink));
      }
      // The name, such as "serif-2", becomes the file name in render, so it has to differ from
      // every other screen drawn into the same directory. With two fonts, screens 1 and 3 take the
      // first and screens 2 and 4 the second.
      Screen s = screen(kind.layout, kind.layout + "-" + std::to_string(n + 1), kind.backdrop, std::move(rows), {},
                        kind.fonts[static_cast<std::size_t>(n) % kind.fonts.size()], 800, 300);
      s.effect = kind.effect;
      // Replaces the choice made in screen, so that a look can go without a shadow on a dark
      // ground, as the outlined ones do.
      s.shadow = kind.shadow && kind.backdrop != Backdrop::Light;
      // Game chats pack their rows tighter than a document does, and their letters are often small.
      constexpr int sizes[kScreens] = {18, 16, 14, 20};
      // Row distance in percent of the point size, rounded down: 16 points at 130 give 20 pixels.
      constexpr int pitches[kScreens] = {160, 130, 125, 125};
      s.point_size = sizes[n];
      s.line_spacing = pitches[n];
      set.push_back(std::move(s));
    }
  }
  return set;
}

namespace {

// Chat lines of each European language of the set, with the accents its players type.
struct EuropeanChat {
  // Serves both as the layout of the language's screens and as the start of their names, "de-1"
  // and so on.
  const char* code;
  std::vector<const char*> names;
  std::vector<const char*> lines;
};

const std::vector<EuropeanChat>& european_chats() {
  // Built at the first call and kept until the program ends, so the returned reference stays valid
  // for every caller.
  static const std::vector<EuropeanChat> chats = {
      {"de",
       {"Jürgen", "Bärbel", "Sören", "Käthe", "Mira", "Oskar", "Götz", "Lena"},
       {"Der Scharfschütze ist oben", "Alle zurück zur Basis", "Wir müssen die Brücke halten",
        "Ich heile euch gleich, wartet kurz", "Größere Tränke gibt es beim Händler", "Schöne Grüße an alle",
        "Hinter der Mauer sind zwei Gegner", "Für die Allianz, los geht's", "Öffnet das Tor im Süden",
        "Übernimm du die linke Flanke", "Das war knapp, gut gemacht", "Wer hat den Schlüssel für die Tür",
        "Ich bin gleich zurück, Essen", "Süße Rüstung, wo gefunden?", "Heute Abend um acht Uhr Raid",
        "Maß nehmen und dann schießen", "Die Königin spawnt in zwei Minuten", "Kämpft weiter, fast geschafft"}},
      {"fr",
       {"Hélène", "Léo", "Maël", "Gaëlle", "Noé", "Céline", "Jérôme", "Zoé"},
       {"Le sniper est en haut à gauche", "Tout le monde à la base", "Il faut défendre le pont",
        "Je vous soigne, attendez une seconde", "Où est le marchand de potions ?", "Très bien joué, l'équipe",
        "Deux ennemis derrière le mur", "On se retrouve à la forêt", "Méfiez-vous du boss, il frappe fort",
        "J'arrive dans cinq minutes", "Ça y est, la quête est réussie", "Qui a la clé du château ?",
        "Reculez, c'est un piège !", "Prêt pour le donjon ce soir ?", "Fenêtre de tir dans deux secondes",
        "Merci pour l'aide, à bientôt", "Le héros est tombé près du lac", "Garçon, où sont les flèches ?"}},
      {"es",
       {"Íñigo", "Lucía", "Begoña", "Andrés", "Raúl", "Nuria", "Martín", "Sofía"},
       {"El francotirador está arriba", "Todos a la base, rápido", "¿Quién tiene la llave del castillo?",
        "Necesito un sanador aquí", "¡Qué buena jugada, compañero!", "Dos enemigos detrás del muro",
        "Vamos al puente del norte", "La misión está en la montaña", "¿Alguien vende pociones de maná?",
        "Mañana jugamos otra partida", "Cuidado con el dragón, pega fuerte", "Ya llegué, ¿dónde estáis?",
        "El jefe aparece en dos minutos", "Reúnanse en la plaza del pueblo", "Gracias por la ayuda, adiós",
        "No tengo más flechas, lo siento", "Está lloviendo en el campamento", "Última oportunidad, ¡ataquen!"}},
      {"pt",
       {"João", "Conceição", "Sebastião", "Inês", "Tomás", "Lúcia", "Estêvão", "Débora"},
       {"O atirador está lá em cima", "Todos de volta à base", "Não deixem a ponte cair",
        "Eu curo vocês, esperem aí", "Quem tem a chave do portão?", "Ótima jogada, pessoal",
        "Dois inimigos atrás da parede", "A missão é na floresta escura", "Preciso de poções, alguém vende?",
        "Atenção, o chefe está chegando", "Já estou indo, dois minutos", "Vamos à caverna depois do almoço",
        "Obrigado pela ajuda, irmão", "Não há mais flechas na loja", "Coração de dragão vale muito ouro",
        "Cuidado com a armadilha à esquerda", "Você viu o mapa da região?", "Amanhã jogamos de novo, até já"}},
      {"pl",
       {"Łukasz", "Małgośka", "Zbigniew", "Jędrek", "Kasia", "Paweł", "Bożena", "Wojtek"},
       {"Snajper jest na górze", "Wszyscy wracać do bazy", "Musimy utrzymać most za wszelką cenę",
        "Zaraz was uleczę, poczekajcie", "Kto ma klucz do zamku?", "Świetna gra, dzięki wszystkim",
        "Dwóch wrogów za ścianą", "Spotkajmy się przy źródle", "Uważaj na smoka, mocno bije",
        "Będę za pięć minut", "Potrzebuję mikstur życia", "Gdzie jest sprzedawca łuków?",
        "Żółw jest szybszy od ciebie", "Idziemy na północ, ruszać się", "Zdobyłem nową zbroję",
        "Ostatnia szansa, atakujcie teraz", "Nie mam już strzał, przepraszam", "Dobranoc, jutro gramy dalej"}},
      {"cs",
       {"Jiří", "Přemysl", "Růžena", "Tomáš", "Zdeněk", "Šárka", "Lukáš", "Věra"},
       {"Odstřelovač je nahoře", "Všichni zpátky na základnu", "Musíme udržet most",
        "Hned vás vyléčím, počkejte", "Kdo má klíč od hradu?", "Skvělá hra, díky všem",
        "Dva nepřátelé za zdí", "Sejdeme se u řeky", "Pozor na draka, je silný",
        "Budu tam za pět minut", "Potřebuji lektvary zdraví", "Kde je obchodník s luky?",
        "Čtvrtý úkol je v jeskyni", "Jdeme na sever, rychle", "Získal jsem nové brnění",
        "Poslední šance, útočte", "Už nemám šípy, promiňte", "Dobrou noc, zítra hrajeme dál"}},
  };
  return chats;
}

}  // namespace

// Draws each of the 6 languages in the same 7 looks, 42 screens in all, with the messages left
// empty. The looks are one flat table here: size, pitch and font belong to the entry and do not
// rotate.
std::vector<Screen> european_set() {
  const std::string w{kWhite};
  const std::string g{kGrey};
  const char* const colours[] = {"#ff8a3d", "#4fc3f7", "#9ccc65", "#f06292", "#ffd54f", "#ba68c8"};
  const fs::path sans = latin_font();
  const fs::path serif = first_existing({"/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"});
  const fs::path roman = first_existing({"/usr/share/fonts/opentype/urw-base35/NimbusRoman-Regular.otf",
                                         "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf"});
  constexpr int kRows = 6;
  struct Kind {
    Backdrop backdrop;
    Effect effect;
    fs::path font;
    bool coloured_names;
    std::string text_colour;
    bool shadow;
    int point_size;
    int pitch;
  };
  // Every field is given, as this Kind has no defaults. Size and pitch are the last two numbers
  // and have the same type, so their order matters.
  const std::vector<Kind> kinds = {
      {Backdrop::Dark, Effect::None, sans, false, w, true, 18, 160},
      {Backdrop::Dark, Effect::None, serif, true, w, true, 16, 130},
      {Backdrop::Light, Effect::None, roman, false, "#202020", false, 18, 140},
      {Backdrop::Scene, Effect::None, sans, true, w, true, 16, 130},
      {Backdrop::Scene, Effect::Outline, serif, false, w, false, 20, 125},
      {Backdrop::Translucent, Effect::None, sans, true, w, true, 14, 125},
      {Backdrop::Scene, Effect::Jpeg, sans, false, w, true, 18, 130},
  };
  std::vector<Screen> set;
  for (const EuropeanChat& chat : european_chats()) {
    // Starts again for each language. Screen n therefore uses the same positions in the name and
    // line tables in every language, and differs only in the words.
    int serial = 0;
    for (std::size_t n = 0; n < kinds.size(); ++n) {
      const Kind& kind = kinds[n];
      std::vector<Row> rows;
      for (int k = 0; k < kRows; ++k, ++serial) {
        // The stride 3 shares no factor with the 8 names, so the six rows of a screen have six
        // speakers: 0, 3, 6, 1, 4 and 7 on the first.
        const std::string name = chat.names[static_cast<std::size_t>(serial * 3) % chat.names.size()];
        // The stride 7 over 18 lines keeps the rows of one screen different: 0, 7, 14, 3, 10 and
        // 17 on the first. With 21 lines it would reach only three of them on a screen.
        const std::string message = chat.lines[static_cast<std::size_t>(serial * 7 + n) % chat.lines.size()];
        if (kind.coloured_names)
          rows.push_back(said({}, name, ": " + message, colours[serial % std::size(colours)], kind.text_colour, g));
        else
          rows.push_back(plain(name + ": " + message, kind.text_colour));
      }
      Screen s = screen(chat.code, std::string{chat.code} + "-" + std::to_string(n + 1), kind.backdrop,
                        std::move(rows), {}, kind.font, 800, 300);
      s.effect = kind.effect;
      // Taken from the table as it stands, in place of what screen derived from the backdrop; the
      // light entry carries its own false.
      s.shadow = kind.shadow;
      s.point_size = kind.point_size;
      s.line_spacing = kind.pitch;
      set.push_back(std::move(s));
    }
  }
  return set;
}

// A single fixed screen of nine rows, each with stamp, coloured name and message, together with
// the messages they hold.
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
  // The bound is the length of the three tables above. A row added to one needs an entry in the
  // other two and a new bound.
  for (int i = 0; i < 9; ++i) {
    std::string stamp = "[21:" + std::to_string(10 + i) + "] ";
    rows.push_back(said(stamp, names[i], said_texts[i], colours[i], w, g));
    // The drawn text starts with ": ", which is no part of the message, so its two characters are
    // dropped.
    messages.push_back({names[i], std::string{said_texts[i]}.substr(2)});
  }
  return screen("bench", "bench-crop", Backdrop::Translucent, std::move(rows), std::move(messages), latin_font(),
                800, 300);
}

// Turns each given row into one drawn row and one message, in the same order. The message has no
// name, even if the row looks like "Bob: hi", and holds the row unchanged.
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

// Writes a binary PPM: a short text header, then three bytes per pixel, row after row without
// padding. The buffer must match the size exactly, so 2x1 takes 6 bytes. A file that fails midway
// is left where it is.
std::expected<void, std::string> write_ppm(const fs::path& file, int width, int height,
                                           const std::vector<std::uint8_t>& rgb) {
  // The signs are tested first, because a negative number cast to size_t would become a huge one
  // in the product.
  if (width <= 0 || height <= 0 || rgb.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3)
    return std::unexpected("write_ppm: " + std::to_string(rgb.size()) + " bytes for " + std::to_string(width) + "x" +
                           std::to_string(height));
  std::FILE* f = std::fopen(file.c_str(), "wb");
  if (!f) return std::unexpected("write_ppm: cannot open " + file.string());
  std::fprintf(f, "P6\n%d %d\n255\n", width, height);
  const bool written = std::fwrite(rgb.data(), 1, rgb.size(), f) == rgb.size();
  // Closing flushes what is still buffered, so a full disk may show up only here. It runs before
  // the results are tested, which closes the file on both paths.
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) return std::unexpected("write_ppm: cannot write " + file.string());
  return {};
}

// Runs a program to its end and returns its standard output as raw bytes, or on failure an error
// text with what it wrote to standard error. No shell is involved, so arguments need no quoting,
// and argv[0] has to be a path, since PATH is not searched.
std::expected<std::string, std::string> run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return std::unexpected("no program");
  int out[2];
  // Close-on-exec keeps both original ends out of the program. The copies made by the dup2 actions
  // below lose that flag and stay open as its standard streams.
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(std::string{"pipe: "} + std::strerror(errno));
  // The program's standard error goes to an unnamed scratch file, read back when it fails.
  std::string err_name = (fs::temp_directory_path() / "kavrel-run-XXXXXX").string();
  // The X's in the name are overwritten in place. A file serves better than a second pipe, because
  // only standard output is read while the program runs, and a full pipe for errors would block
  // it. Unlinking next removes the name at once; the data lasts until the last descriptor closes.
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
  // A program that reads its standard input meets the end at once and does not wait on the
  // terminal of the test run.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // posix_spawn wants non-const pointers but does not write through them. They point into argv,
  // which outlives the call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // The error comes back as the return value and not in errno, hence strerror(rc) below.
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
  // Reads until no write end is open any more, which is why the parent closed its own copy after
  // the spawn; with it open this loop would never end. The output is drained before the wait,
  // because a program with more to say than the pipe holds would block and never exit.
  for (;;) {
    ssize_t n = ::read(out[0], buf.data(), buf.size());
    if (n > 0) text.append(buf.data(), static_cast<std::size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
  ::close(out[0]);
  int status = 0;
  // Collects the finished child, so that none stays behind as a zombie; a signal that interrupts
  // the wait just starts it again.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Being killed by a signal is a failure too, even though there is no exit code.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    ::close(err);
    return text;
  }
  // The child wrote through a copy of this descriptor, and copies share one file position. It
  // stands at the end now, so reading has to go back to the start first.
  std::string errors;
  ::lseek(err, 0, SEEK_SET);
  for (;;) {
    ssize_t n = ::read(err, buf.data(), buf.size());
    if (n <= 0) break;
    errors.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(err);
  // The number is the raw wait status: on Linux an exit code of 1 shows as 256.
  return std::unexpected(argv[0] + " failed (status " + std::to_string(status) + "): " + errors);
}

// Builds one convert command whose arguments work from left to right: the backdrop, then each row
// laid over it, then the effects on the whole picture, then the output. Moving a block therefore
// changes what it acts on. The PNG is written as dir/name.png, and the result holds a copy of the
// screen with the picture's size.
std::expected<Rendered, std::string> render(const Screen& s, const fs::path& dir) {
  // The font functions return a path even when nothing is installed there, so this is where a
  // missing font is noticed.
  if (!fs::exists(s.font)) return std::unexpected("font not installed: " + s.font);
  // Pixel letters are drawn at half size without smoothing, then the picture is doubled.
  const bool pixel = s.effect == Effect::Pixel;
  const int k = pixel ? 2 : 1;
  const int point_size = s.point_size / k;
  // Integer division rounds down twice. 18 points at 160 percent give 28, and 14 in the half-size
  // picture of the pixel effect.
  int line = s.point_size * s.line_spacing / 100 / k;
  // Rows holding a picture are spaced for their tallest picture.
  for (const auto& row : s.rows)
    for (const auto& span : row.spans)
      if (!span.image.empty()) {
        auto h = run_program({convert_program().string(), span.image.string(), "-format", "%h", "info:"});
        if (!h) return std::unexpected(h.error());
        // Half the point size is left as a gap. With 18 points and a picture 40 high every row of
        // the screen gets max(28, 49) = 49 pixels.
        line = std::max(line, std::stoi(*h) + s.point_size / 2);
      }
  const int pad = 10 / k;
  const int width = s.width / k;
  // Worked out in final pixels, with the margin above and below. Four rows of 28 give 20 + 112 =
  // 132; in pixel mode 5 * 2 * 2 + 14 * 2 * 4 gives the same.
  const int full_height = s.height > 0 ? s.height : pad * 2 * k + line * k * static_cast<int>(s.rows.size());
  const int height = full_height / k;
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  std::vector<std::string> argv{convert_program().string(), "-size", size};
  // Plasma is random, so the fixed seeds keep the scene the same on every run. The size set above
  // applies to it and to the flat colour alike.
  if (s.backdrop == Backdrop::Translucent || s.backdrop == Backdrop::Scene) {
    // A game scene, behind a half-transparent chat panel or bare.
    argv.insert(argv.end(), {"-seed", "11", "plasma:#3d6b33-#a07a45", "-blur", "0x3"});
    // The second plasma is mixed in at 55 percent. Setting the operator back to "over" at the end
    // matters, as the rows composited later would otherwise be blended in the same way.
    if (s.backdrop == Backdrop::Scene) {
      // Light sky, bright stones and dark foliage right behind the letters.
      argv.insert(argv.end(), {"(", "-size", size, "-seed", "29", "plasma:#c9d7e8-#5a4a3a", ")", "-compose",
                               "blend", "-define", "compose:args=55", "-composite", "-compose", "over"});
    } else {
      // The panel covers the whole picture and lets the scene show through. The fill set here does
      // not reach the letters, as draw_row sets one for each text.
      argv.insert(argv.end(), {"-fill", "rgba(12,12,18,0.55)", "-draw",
                               "rectangle 0,0," + std::to_string(width) + "," + std::to_string(height)});
    }
  } else {
    argv.push_back("xc:" + backdrop_colour(s.backdrop));
  }
  // With a size still in force, a label would scale its text to fill that size and disregard the
  // point size.
  argv.push_back("+size");
  // Has to come before the labels, since it applies to the texts rendered after it.
  if (pixel) argv.push_back("+antialias");
  int y = pad;
  // One row drawn at (x, y), every text span in `ink` when it is set; `ring` grows the letters
  // by that many pixels first (an outline).
  auto draw_row = [&](const Row& row, int x, int at, const std::string* ink, int ring) {
    // The parentheses build the row as a separate image, and the background "none" keeps it
    // transparent around the letters, so that the backdrop stays visible.
    argv.insert(argv.end(), {"(", "-background", "none", "-font", s.font, "-pointsize", std::to_string(point_size)});
    for (const auto& span : row.spans) {
      // Shadow and outline pass one ink for all texts; without it each span keeps its own colour.
      // A picture is added as it is in either case.
      if (span.image.empty()) argv.insert(argv.end(), {"-fill", ink ? *ink : span.colour, label_arg(span.text)});
      else argv.push_back(span.image.string());
    }
    // Joins the spans from left to right into one image, so that one offset places the row. Left
    // apart, three images would make the composite take the third as a mask.
    if (row.spans.size() > 1) argv.push_back("+append");
    // The transparent border comes first to give the letters room to grow. The alpha channel is
    // dilated with the colours, or the added ring would stay invisible.
    if (ring > 0)
      argv.insert(argv.end(), {"-bordercolor", "none", "-border", std::to_string(ring), "-channel", "RGBA",
                               "-morphology", "Dilate", "Disk:" + std::to_string(ring), "+channel"});
    // The border moved the letters in by the ring's width, so the image is placed that much
    // further up and left: at x = 10 with a ring of 2 it goes to 8 and the letters still start at
    // 10. The repage drops any canvas offset left from the steps before.
    argv.insert(argv.end(), {"+repage", ")", "-geometry", "+" + std::to_string(x - ring) + "+" + std::to_string(at - ring),
                             "-composite"});
  };
  const std::string shadow_ink = "#050505";
  const std::string outline_ink = "#0a0a0a";
  for (const auto& row : s.rows) {
    // draw_row adds a picture whatever the ink, so a shadow or outline pass would show it a second
    // time, slightly moved. Rows with pictures skip both.
    const bool pictures = std::ranges::any_of(row.spans, [](const Span& span) { return !span.image.empty(); });
    // The indent is given in final pixels and is halved along with everything else in pixel mode.
    const int x = pad + row.indent / k;
    if (s.effect == Effect::Outline && !pictures) draw_row(row, x, y, &outline_ink, 2);
    if (s.shadow && !pictures) draw_row(row, x + 1, y + 1, &shadow_ink, 0);
    // Drawn last, so the letters in their own colours lie over the outline and the shadow.
    draw_row(row, x, y, nullptr, 0);
    y += line;
  }
  // Sampling repeats each pixel without mixing neighbours, which keeps the hard steps of the
  // letters and brings the picture back to full size.
  if (pixel) argv.insert(argv.end(), {"-sample", "200%"});
  // Comes after all rows, so the letters blur together with the backdrop.
  if (s.effect == Effect::Blur) argv.insert(argv.end(), {"-blur", "0x1.1"});
  fs::create_directories(dir);
  // Two screens with the same name in one directory overwrite each other's picture.
  const fs::path png = dir / (s.name + ".png");
  if (s.effect == Effect::Jpeg) {
    // Through a low-quality JPEG and back, so that every reader gets the same damaged pixels.
    const fs::path jpeg = dir / (s.name + ".jpg");
    argv.insert(argv.end(), {"-alpha", "off", "-quality", "30", "JPEG:" + jpeg.string()});
    if (auto ran = run_program(argv); !ran) return std::unexpected(ran.error());
    // The command starts afresh from the JPEG, so the output step below converts the damaged
    // picture. The .jpg stays beside the PNG.
    argv = {convert_program().string(), jpeg.string()};
  }
  // Shared by both paths. The prefix asks for plain 8-bit RGB, with neither palette nor
  // transparency, whatever colours the picture holds.
  argv.insert(argv.end(), {"-alpha", "off", "PNG24:" + png.string()});
  if (auto ran = run_program(argv); !ran) return std::unexpected(ran.error());
  // The size is multiplied back from the working size, so an odd width of 801 in pixel mode is
  // reported as the 800 that were drawn.
  return Rendered{s, png, width * k, height * k};
}

// Results keep the order of the screens, so entry i belongs to screen i. The first failure ends
// the run with that screen's name in the error; pictures already written stay on disk.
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

// Has convert decode the PNG to bare bytes, red, green and blue for each pixel from the top left,
// which is the layout that write_ppm takes.
std::vector<std::uint8_t> Rendered::rgb() const {
  auto raw = run_program({convert_program().string(), png.string(), "-depth", "8", "rgb:-"});
  // A failed run and a wrong byte count both give an empty vector, with no reason attached, so
  // callers test for empty. A picture of 800x300 has 720000 bytes.
  if (!raw || raw->size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3) return {};
  return {raw->begin(), raw->end()};
}

}  // namespace kavrel::testing::chat_screens
