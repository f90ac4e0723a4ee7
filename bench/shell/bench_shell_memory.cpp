// Resident memory of the GTK/WebKit host while "translation-result" events
// reach the pages of two open windows, as a long session sends them.
//
// Each case warms up (5,000 events), then reads the resident memory of this
// process (the application's side of the windows) and of its child processes
// (the pages' web processes and the network process), emits the events in
// rounds of 1,000 and, after each round, a marker event that each page answers
// with a command: the pages have taken every event before the next round
// starts, so nothing waits in a queue when memory is read again.
// Counters (MB): rss_before, rss_after, rss_growth of this process, right after
// the last round; heap_growth, its bytes in use from malloc; rss_quiet_growth,
// its growth once its figure and the children's have stopped moving (read every
// second, 30 s at the most: the allocators give back what they kept for reuse,
// the pages' garbage collector runs on its own schedule); web_before,
// web_after, web_growth and web_quiet of the child processes.
// Goal: this process's growth within 20 MB after 100,000 events, whatever their size.
//
// Cases: a realistic payload (a final with two segments, about 950 bytes) and
// one of 16 KB. --events=N changes the number of events of each case.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "bench/shell/two_windows.h"
#include "platform/shell/gtk_host.h"
#include "tests/platform/shell/on_display.h"

namespace {

using namespace kavrel::platform::shell;
using nlohmann::json;

// What a page of the application does with a result at the least: reads it.
const char* kScript = R"(
const ipc = window.__KAVREL_IPC__;
let count = 0, chars = 0;
ipc.listen('translation-result', (e) => { count++; chars += e.payload.message.translatedText.length; });
ipc.listen('bench-round', (e) => { ipc.invoke('round', { round: e.payload.round, count: count, chars: chars }); });
ipc.invoke('ready', {});
)";

constexpr int kRound = 1000;

struct Shared : kavrel::bench::PageWorld {
  std::map<int, std::set<std::string>> answered;  // round -> windows that answered
};

Host* g_host = nullptr;
Shared g_shared;
int g_round = 0;
long g_events = 100000;

// Resident bytes of a process, from /proc (0 when it is gone).
double resident_mb(pid_t pid) {
  std::ifstream statm("/proc/" + std::to_string(pid) + "/statm");
  long pages = 0, resident = 0;
  if (!(statm >> pages >> resident)) return 0;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Bytes in use from malloc in this process.
double heap_mb() {
  struct mallinfo2 info = ::mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

// The processes whose parent is this one (the web and network processes).
double children_mb() {
  double total = 0;
  DIR* proc = ::opendir("/proc");
  if (!proc) return 0;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) total += resident_mb(static_cast<pid_t>(pid));
  }
  ::closedir(proc);
  return total;
}

// Resident memory once the allocators and the pages' garbage collector have
// had their quiet time: this process and its children, read every second
// until neither changes by 1 MB or more (30 s at the most).
struct Quiet {
  double self_mb = 0;
  double web_mb = 0;
};
Quiet quiet_figures() {
  Quiet last{resident_mb(::getpid()), children_mb()};
  for (int i = 0; i < 30; ++i) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    Quiet now{resident_mb(::getpid()), children_mb()};
    bool still = std::abs(now.self_mb - last.self_mb) < 1.0 && std::abs(now.web_mb - last.web_mb) < 1.0;
    last = now;
    if (still) break;
  }
  return last;
}

// A final with two segments, as the pipeline writes it (keys in byte order).
std::string realistic_payload(long n) {
  json segment1{{"boundaryKind", "punct"},
                {"isFrozen", true},
                {"originalText", "Wir brauchen noch einen Heiler für den Boss im Osten,"},
                {"segId", 1},
                {"translatedText", "We still need a healer for the boss in the east,"}};
  json segment2{{"isFrozen", false},
                {"originalText", "kann jemand von euch in zwei Minuten am Portal sein?"},
                {"segId", 2},
                {"translatedText", "can one of you be at the portal in two minutes?"}};
  json message{{"asrFinal", true},
               {"confidence", 0.93},
               {"domainUsed", "gaming"},
               {"id", "stream-1-1766150000000-" + std::to_string(n) + "-seg-2"},
               {"isFinal", true},
               {"originalLanguage", "de"},
               {"originalText",
                "Wir brauchen noch einen Heiler für den Boss im Osten, kann jemand von euch in zwei Minuten am "
                "Portal sein?"},
               {"processingMode", "cloud"},
               {"segments", json::array({segment1, segment2})},
               {"source", "desktop"},
               {"speaker", "Player2"},
               {"speakerColor", "#4fc3f7"},
               {"targetLanguage", "en"},
               {"timestamp", 1766150000000LL + n},
               {"translatedChars", 97},
               {"translatedText",
                "We still need a healer for the boss in the east, can one of you be at the portal in two minutes?"},
               {"utteranceId", "stream-1-1766150000000-" + std::to_string(n)}};
  return json{{"message", message}}.dump();
}

// The same message with a translation long enough for a 16 KB payload.
std::string large_payload(long n) {
  json message{{"asrFinal", true},
               {"confidence", nullptr},
               {"id", "stream-1-1766150000000-" + std::to_string(n)},
               {"isFinal", true},
               {"originalLanguage", "de"},
               {"originalText", "Wir brauchen noch einen Heiler."},
               {"source", "desktop"},
               {"speaker", nullptr},
               {"speakerColor", nullptr},
               {"targetLanguage", "en"},
               {"timestamp", 1766150000000LL + n},
               {"translatedText", ""},
               {"utteranceId", "stream-1-1766150000000-" + std::to_string(n)}};
  std::size_t base = json{{"message", message}}.dump().size();
  std::string text;
  while (text.size() + base < 16 * 1024) text += "We still need a healer for the boss in the east. ";
  text.resize(16 * 1024 - base);
  message["translatedText"] = text;
  return json{{"message", message}}.dump();
}

// Emits `n` events, a round at a time, each round answered by both pages.
bool deliver(long n, std::string (*make)(long)) {
  for (long sent = 0; sent < n;) {
    int round = ++g_round;
    for (int i = 0; i < kRound && sent < n; ++i, ++sent)
      if (!g_host->emit("translation-result", make(sent))) return false;
    if (!g_host->emit("bench-round", json{{"round", round}}.dump())) return false;
    std::unique_lock g(g_shared.lock);
    if (!g_shared.changed.wait_for(g, std::chrono::seconds(120),
                                   [&] { return g_shared.answered[round].size() == 2; }))
      return false;
    g_shared.answered.erase(round);
  }
  return true;
}

void run_case(benchmark::State& state, const char* name, std::string (*make)(long)) {
  for (auto _ : state) {
    if (!deliver(5 * kRound, make)) {
      state.SkipWithError("a page did not answer");
      return;
    }
    double before = resident_mb(::getpid());
    double heap_before = heap_mb();
    double web_before = children_mb();
    if (!deliver(g_events, make)) {
      state.SkipWithError("a page did not answer");
      return;
    }
    double after = resident_mb(::getpid());
    double heap_after = heap_mb();
    double web_after = children_mb();
    Quiet quiet = quiet_figures();
    state.counters["events"] = static_cast<double>(g_events);
    state.counters["payload_bytes"] = static_cast<double>(make(0).size());
    state.counters["rss_before"] = before;
    state.counters["rss_after"] = after;
    state.counters["rss_growth"] = after - before;
    state.counters["heap_growth"] = heap_after - heap_before;
    state.counters["web_before"] = web_before;
    state.counters["web_after"] = web_after;
    state.counters["web_growth"] = web_after - web_before;
    state.counters["rss_quiet_growth"] = quiet.self_mb - before;
    state.counters["web_quiet"] = quiet.web_mb;
    std::printf("%s: %ld events of %zu bytes to two windows: this process %.1f MB -> %.1f MB (%+.1f MB; heap in "
                "use %+.1f MB), once quiet %.1f MB (%+.1f MB); web processes %.1f MB -> %.1f MB (%+.1f MB), once "
                "quiet %.1f MB (%+.1f MB)\n",
                name, g_events, make(0).size(), before, after, after - before, heap_after - heap_before,
                quiet.self_mb, quiet.self_mb - before, web_before, web_after, web_after - web_before, quiet.web_mb,
                quiet.web_mb - web_before);
    std::fflush(stdout);
  }
}

void BM_TranslationResultsRealistic(benchmark::State& state) { run_case(state, "realistic", realistic_payload); }
BENCHMARK(BM_TranslationResultsRealistic)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_TranslationResults16KB(benchmark::State& state) { run_case(state, "16 KB", large_payload); }
BENCHMARK(BM_TranslationResults16KB)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  kavrel::test::ensure_display(argc, argv, KAVREL_WITH_DISPLAY);
  for (int i = 1; i < argc; ++i)
    if (std::strncmp(argv[i], "--events=", 9) == 0) g_events = std::strtol(argv[i] + 9, nullptr, 10);
  benchmark::Initialize(&argc, argv);
  return kavrel::bench::run_with_two_windows(&g_host, kScript, g_shared, [](const Invocation& call) {
    if (call.name == "round") g_shared.answered[json::parse(call.payload)["round"].get<int>()].insert(call.window);
  });
}
