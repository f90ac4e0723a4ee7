// The chat-line layer on one frame of a busy chat box (24 rows, about a third of them wrapped):
//   BM_AssembleChatLines   rows to chat lines (senders, wrap edge, continuation tests);
//   BM_SteadyChatFrame     a frame already seen: assembly, sender spellings, the run's history and
//                          the line store's deltas (the automatic OCR's usual frame);
//   BM_ScrolledChatFrame   the same box scrolled by one message each frame, so one line is new;
//   BM_ClassifyRepeatedLine / BM_ClassifyNewLine   the language class of a line answered from the
//                          guess cache, and of a line never seen (statistical identification).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/ocr/chat/chat_grammar.h"
#include "engine/ocr/chat/chat_line.h"
#include "engine/ocr/chat/chat_track.h"
#include "engine/ocr/chat/lang_mismatch.h"
#include "engine/ocr/chat/line_delta.h"

namespace {

namespace ocr = kavrel::ocr;

ocr::OcrLine row(std::string text, float top, float right) {
  return ocr::OcrLine{std::move(text),
                      ocr::Quad{ocr::Point{10, top}, ocr::Point{right, top}, ocr::Point{right, top + 18},
                                ocr::Point{10, top + 18}},
                      0.93F};
}

const char* const kMessages[] = {"anyone up for a dungeon run tonight",
                                 "need 2 more for the raid, healer and tank",
                                 "gg wp",
                                 "the enemy team is pushing the middle lane, fall back",
                                 "lol",
                                 "meet at the bridge in 5",
                                 "does anyone know where the blacksmith is",
                                 "selling iron ore 40 each"};

// Message `first` at the top, then the following ones; long messages wrap onto a second row.
std::vector<ocr::OcrLine> chat_box(int first, int messages) {
  std::vector<ocr::OcrLine> rows;
  float top = 0;
  for (int i = first; i < first + messages; ++i) {
    const std::string text = kMessages[i % 8];
    const std::string sender = "Player" + std::to_string(100 + i % 13);
    if (text.size() > 30) {
      rows.push_back(row(sender + ": " + text.substr(0, 30), top, 780));
      rows.push_back(row(text.substr(30), top + 20, 400));
      top += 40;
    } else {
      rows.push_back(row(sender + ": " + text, top, 200 + 10.0F * static_cast<float>(text.size())));
      top += 20;
    }
  }
  return rows;
}

struct Run {
  ocr::ChatHistory history;
  ocr::ChatLineStore store;
  std::size_t fresh = 0;

  void frame(const std::vector<ocr::OcrLine>& rows) {
    auto lines = ocr::chat_line::assemble(rows, *ocr::chat_grammar::generic(), {}, 0.5F, 800.0F);
    for (auto& l : lines)
      if (l.sender) l.sender = store.normalize_sender(*l.sender);
    const auto seen = history.mark_seen(lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (seen[i]) continue;
      const std::string delta = lines[i].sender ? store.delta_with_sender(lines[i].text, *lines[i].sender)
                                                : store.delta_without_sender(lines[i].text);
      fresh += delta.empty() ? 0 : 1;
    }
  }
};

void BM_AssembleChatLines(benchmark::State& state) {
  const auto rows = chat_box(0, 16);
  for (auto _ : state)
    benchmark::DoNotOptimize(ocr::chat_line::assemble(rows, *ocr::chat_grammar::generic(), {}, 0.5F, 800.0F));
  state.counters["rows"] = static_cast<double>(rows.size());
}
BENCHMARK(BM_AssembleChatLines);

void BM_SteadyChatFrame(benchmark::State& state) {
  const auto rows = chat_box(0, 16);
  Run run;
  run.store.enter_run("bench");
  run.frame(rows);
  for (auto _ : state) run.frame(rows);
  benchmark::DoNotOptimize(run.fresh);
}
BENCHMARK(BM_SteadyChatFrame);

void BM_ScrolledChatFrame(benchmark::State& state) {
  std::vector<std::vector<ocr::OcrLine>> frames;
  for (int i = 0; i < 64; ++i) frames.push_back(chat_box(i, 16));
  Run run;
  run.store.enter_run("bench");
  std::size_t n = 0;
  for (auto _ : state) run.frame(frames[n++ % frames.size()]);
  benchmark::DoNotOptimize(run.fresh);
}
BENCHMARK(BM_ScrolledChatFrame);

void BM_ClassifyRepeatedLine(benchmark::State& state) {
  const std::vector<std::string> candidates{"ko", "ja"};
  for (auto _ : state)
    benchmark::DoNotOptimize(ocr::chat_language::classify_line("does anyone know where the blacksmith is",
                                                               candidates, "en"));
}
BENCHMARK(BM_ClassifyRepeatedLine);

void BM_ClassifyNewLine(benchmark::State& state) {
  const std::vector<std::string> candidates{"ko", "ja"};
  std::size_t n = 0;
  for (auto _ : state) {
    const std::string text = "does anyone know where the blacksmith is " + std::to_string(n++);
    benchmark::DoNotOptimize(ocr::chat_language::classify_line(text, candidates, "en"));
  }
}
BENCHMARK(BM_ClassifyNewLine);

}  // namespace

BENCHMARK_MAIN();
