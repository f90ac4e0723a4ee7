// Reading the chat boxes of the reading set (800 x 300 boxes drawn at start-up with
// ImageMagick: sans, serif, mono and pixel letters; dark, light, low-contrast and scene
// backdrops; outline, shadow, blur and JPEG; English, Chinese, mixed and Japanese rows)
// with the engine (this build's PP-OCRv6 small models) and with the Node OCR peer (the
// PP-OCRv4 models of its package), on the same number of intra-op threads, side by side
// in one run:
//   - the median wall milliseconds per box of each (engine: one OCR service read of the
//     decoded picture, detection + crops + recognition + line assembly; peer: its detect
//     call on the PNG file, timed by the peer after a warm-up read), over `--rounds`
//     rounds that alternate the two;
//   - where the engine's time goes, per box: detection, cutting the crops, recognition;
//   - the character error rate of both against the drawn rows, per layout and over all;
//     the engine's lines pass the automatic screen OCR's low-confidence rule first (a line
//     below the default minimum confidence, 0.85, is not shown), the peer's are taken as
//     it returns them;
//   - the rows each reader lost (returned no line for).
// A layout most of whose letters the models' dictionary lacks (Japanese kana: the PP-OCRv4
// dictionary has none) is shown but left out of the verdict, since neither reader can read it.
// `--set styles` reads the style set instead (bench/ocr/style_set.h: outlines and shadows of
// several widths and colours, serif and pixel letters, bare text over scenes, gradients and
// HDR-bright skies, JPEG 50 to 90, scaled frames), one table row per style.
// `--models DIR` reads with the model folder DIR instead of this build's (to weigh a changed model).
// Goal: the engine at least 1.5 times faster than the peer, its error rate at most 0.5 points
// above the peer's on every layout, and over all at most the peer's and at most 7 %.
// The engine reads under the allocator setting of a process that runs the engine
// (core/runtime/allocator.h), as the application's engine does.
// Run pinned: scripts/run-ocr-reading-bench (taskset -c 5 by default), or
//   taskset -c 5 build/bench/ocr/bench_ocr_reading [--set reading|styles] [--rounds N] [--threads N] [--show]
//                [--no-peer] [--pictures DIR] [--models DIR]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/ocr/style_set.h"
#include "core/runtime/allocator.h"
#include "engine/ocr/recognition/recognizer.h"
#include "tests/support/chat_screens/cer.h"
#include "tests/support/chat_screens/chat_screens.h"
#include "tests/support/chat_screens/node_peer.h"
#include "tests/support/chat_screens/screen_reader.h"
#include "tests/support/common/temp_dir.h"

namespace {

namespace cs = kavrel::testing::chat_screens;
namespace ocr = kavrel::ocr;
using Clock = std::chrono::steady_clock;

// The automatic screen OCR's default lowest confidence of a line it shows.
constexpr float kMinConfidence = 0.85F;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::ranges::sort(v);
  const std::size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The entries of a recognition dictionary, one a line.
std::set<std::string> dictionary_of(const std::filesystem::path& file) {
  std::set<std::string> entries;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) entries.insert(line);
  return entries;
}

// The UTF-8 characters of a text that are not white space.
std::vector<std::string> letters_of(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const std::size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
    if (text[i] != ' ') out.push_back(text.substr(i, n));
    i += n;
  }
  return out;
}

struct LayoutRow {
  cs::CharErrors ours;
  cs::CharErrors peer;
  int screens = 0;
  std::size_t rows = 0, ours_lost = 0, peer_lost = 0;
  std::size_t letters = 0, known = 0;  // letters drawn, and those the dictionary holds
  bool judged() const { return letters == 0 || static_cast<double>(known) >= 0.9 * static_cast<double>(letters); }
  LayoutRow& operator+=(const LayoutRow& o) {
    ours += o.ours;
    peer += o.peer;
    screens += o.screens;
    rows += o.rows;
    ours_lost += o.ours_lost;
    peer_lost += o.peer_lost;
    letters += o.letters;
    known += o.known;
    return *this;
  }
};

struct Options {
  int rounds = 3;
  int threads = 1;
  bool show = false;
  bool with_peer = true;
  bool styles = false;
  std::filesystem::path pictures;
  std::filesystem::path models;
};

int run(const Options& options) {
  const int rounds = options.rounds;
  const int threads = options.threads;
  const bool show = options.show;
  const bool with_peer = options.with_peer;
  auto dir = kavrel::testing::TempDir::create("kavrel-bench-reading-");
  if (!dir) return std::fprintf(stderr, "%s\n", dir.error().c_str()), 1;
  const auto where = options.pictures.empty() ? dir->path() : options.pictures;
  auto drawn = options.styles ? kavrel::bench::ocr_styles::render(where) : cs::render_all(cs::reading_set(), where);
  if (!drawn) return std::fprintf(stderr, "%s\n", drawn.error().c_str()), 1;
  const auto peer = cs::NodePeer::installed();
  if (auto missing = peer.missing(); !missing.empty()) return std::fprintf(stderr, "%s\n", missing.c_str()), 1;

  std::vector<ocr::RgbBitmap> images;
  std::vector<std::filesystem::path> pngs;
  for (const auto& r : *drawn) {
    auto bitmap = kavrel::testing::bitmap_of(r);
    if (!bitmap) return std::fprintf(stderr, "%s\n", bitmap.error().c_str()), 1;
    images.push_back(std::move(*bitmap));
    pngs.push_back(r.png);
  }
  auto reader = kavrel::testing::ScreenReader::open(threads, false, options.models);
  if (!reader) return std::fprintf(stderr, "%s\n", reader.error().c_str()), 1;
  auto detector = kavrel::testing::load_detector(threads, options.models);
  if (!detector) return std::fprintf(stderr, "%s\n", detector.error().c_str()), 1;
  auto recognizer = kavrel::testing::load_recognizer(threads, options.models);
  if (!recognizer) return std::fprintf(stderr, "%s\n", recognizer.error().c_str()), 1;
  if (auto warm = reader->read_image(images.front().view()); !warm)
    return std::fprintf(stderr, "%s\n", warm.error().c_str()), 1;

  std::vector<double> ours_ms, peer_ms, detect_ms, crop_ms, recognise_ms;
  std::vector<std::vector<std::string>> ours_lines(images.size());
  std::map<std::filesystem::path, std::vector<cs::PeerLine>> peer_lines;
  std::size_t regions = 0, columns = 0;
  for (int round = 0; round < rounds; ++round) {
    for (std::size_t i = 0; i < images.size(); ++i) {
      const auto started = Clock::now();
      auto read = reader->read_image(images[i].view());
      ours_ms.push_back(ms_since(started));
      if (!read) return std::fprintf(stderr, "%s\n", read.error().c_str()), 1;
      ours_lines[i].clear();
      for (const auto& l : read->lines)
        if (l.confidence >= kMinConfidence) ours_lines[i].push_back(l.text);
    }
    if (with_peer) {
      std::map<std::filesystem::path, double> ms;
      auto theirs = peer.read(pngs, threads, &ms);
      if (!theirs) return std::fprintf(stderr, "%s\n", theirs.error().c_str()), 1;
      peer_lines = std::move(*theirs);
      for (const auto& [_, t] : ms) peer_ms.push_back(t);
    }
    // The engine's stages alone, with the same models on the same threads.
    const ocr::engine::CpuOnlyScope cpu_only(threads);
    for (const auto& image : images) {
      auto t = Clock::now();
      auto quads = detector->detect(image.view());
      detect_ms.push_back(ms_since(t));
      if (!quads) return std::fprintf(stderr, "%s\n", quads.error().c_str()), 1;
      t = Clock::now();
      const auto crops =
          ocr::engine::crop_boxes(image.view(), *quads, ocr::engine::kCropMargin, ocr::engine::typical_line_thickness(*quads));
      crop_ms.push_back(ms_since(t));
      t = Clock::now();
      auto texts = recognizer->recognize_texts(crops);
      recognise_ms.push_back(ms_since(t));
      if (!texts) return std::fprintf(stderr, "%s\n", texts.error().c_str()), 1;
      if (round == 0) {
        regions += quads->size();
        for (const auto& c : crops)
          columns += ocr::engine::drawn_width(c.width(), c.height(), recognizer->height(), recognizer->max_width(),
                                              recognizer->stretch_percent());
      }
    }
  }

  const auto dictionary = dictionary_of(peer.models / "ppocr_keys_v1.txt");
  std::map<std::string, LayoutRow> table;
  for (std::size_t i = 0; i < drawn->size(); ++i) {
    const auto& screen = (*drawn)[i].screen;
    std::vector<std::string> expected;
    for (const auto& row : screen.rows) expected.push_back(row.text());
    std::vector<std::string> theirs;
    for (const auto& l : peer_lines[pngs[i]]) theirs.push_back(l.text);
    auto& row = table[screen.layout];
    const auto o = cs::line_errors(expected, ours_lines[i]);
    const auto p = cs::line_errors(expected, theirs);
    row.ours += o;
    row.peer += p;
    ++row.screens;
    row.rows += expected.size();
    for (const auto& e : expected)
      for (const auto& letter : letters_of(e)) {
        ++row.letters;
        row.known += dictionary.contains(letter) ? 1 : 0;
      }
    row.ours_lost += expected.size() - std::min(expected.size(), ours_lines[i].size());
    row.peer_lost += expected.size() - std::min(expected.size(), theirs.size());
    if (show && o.edits > 0) {
      std::printf("%s: ours %zu edits, peer %zu\n", screen.name.c_str(), o.edits, p.edits);
      for (std::size_t k = 0; k < std::max(expected.size(), std::max(ours_lines[i].size(), theirs.size())); ++k)
        std::printf("  want: %s\n  ours: %s\n  peer: %s\n", k < expected.size() ? expected[k].c_str() : "",
                    k < ours_lines[i].size() ? ours_lines[i][k].c_str() : "", k < theirs.size() ? theirs[k].c_str() : "");
    }
  }

  const double ours = median(ours_ms);
  const double theirs = median(peer_ms);
  std::printf("%s set: %zu boxes, %d round(s), %d intra-op thread(s)\n", options.styles ? "style" : "reading",
              images.size(), rounds, threads);
  std::printf("| | peer | engine |\n|---|---|---|\n");
  std::printf("| median ms per box | %.1f | %.1f (%.2fx faster) |\n", theirs, ours, ours > 0 ? theirs / ours : 0.0);
  std::printf("engine stages, median ms per box: detection %.1f, crops %.2f, recognition %.1f "
              "(%zu regions, %zu drawn columns over the set)\n",
              median(detect_ms), median(crop_ms), median(recognise_ms), regions, columns);
  std::printf("\n| layout | boxes | chars | CER engine | CER peer | rows lost engine / peer |\n|---|---|---|---|---|---|\n");
  LayoutRow all, readable;
  int worse = 0, beyond = 0;
  for (const auto& [layout, e] : table) {
    const bool loses = e.ours.edits > e.peer.edits;
    worse += loses && e.judged() ? 1 : 0;
    beyond += e.judged() && e.ours.rate() > e.peer.rate() + 0.005 ? 1 : 0;
    std::printf("| %s | %d | %zu | %.2f %% | %.2f %%%s | %zu / %zu of %zu |\n", layout.c_str(), e.screens,
                e.ours.chars, 100 * e.ours.rate(), 100 * e.peer.rate(),
                !e.judged() ? " (not judged: the dictionary lacks most of its letters)"
                : loses     ? " (engine worse)"
                            : "",
                e.ours_lost, e.peer_lost, e.rows);
    if (e.judged()) readable += e;
    all += e;
  }
  std::printf("| all | %d | %zu | %.2f %% | %.2f %% | %zu / %zu of %zu |\n", all.screens, all.ours.chars,
              100 * all.ours.rate(), 100 * all.peer.rate(), all.ours_lost, all.peer_lost, all.rows);
  std::printf("| all judged layouts | %d | %zu | %.2f %% | %.2f %% | %zu / %zu of %zu |\n", readable.screens,
              readable.ours.chars, 100 * readable.ours.rate(), 100 * readable.peer.rate(), readable.ours_lost,
              readable.peer_lost, readable.rows);
  if (with_peer)
    std::printf("\njudged layouts where the engine reads worse than the peer: %d (by more than 0.5 points: %d)\n",
                worse, beyond);
  else std::printf("\n(the peer was not run: its columns are empty)\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // The engine's reads are timed under the allocator setting of the process that runs the engine
  // (the peer, a process of its own, keeps its runtime's default).
  kavrel::runtime::use_engine_allocator_setting();
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) o.rounds = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) o.threads = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--show") == 0) o.show = true;
    else if (std::strcmp(argv[i], "--no-peer") == 0) o.with_peer = false;  // the engine alone, for quick looks
    else if (std::strcmp(argv[i], "--pictures") == 0 && i + 1 < argc) o.pictures = argv[++i];  // keep the boxes there
    else if (std::strcmp(argv[i], "--set") == 0 && i + 1 < argc) o.styles = std::strcmp(argv[++i], "styles") == 0;
    else if (std::strcmp(argv[i], "--models") == 0 && i + 1 < argc) o.models = argv[++i];
    // Other flags (the benchmark runner's --benchmark_*) are ignored.
  }
  return run(o);
}
