// The real application, as a player starts it, against the stand-in process
// and a private PulseAudio daemon (needs a display: without one the program
// starts itself again on a virtual one).
//
// BM_StartupToFirstPaint: launch to the main window's first paint, as the
//   page's paint timing stamps it (wall clock), warm: one start before the
//   measured ones. Manual time per start.
// BM_IdleSession: signed in, translation started and the pipeline ready, no
//   speech: resident memory of the application and of its whole process tree
//   (web processes included) before and during the session, and CPU use over
//   an idle window. Resident sizes count every shared library page in each
//   process that maps it; the proportional sizes ("pss_") divide them among
//   the processes. "model_mb" is the size of the installed model files, an
//   upper bound of what the recognisers keep in memory.
// BM_PlayedToDrawn: an espeak-ng sentence played into the "game" sink (paplay
//   returns once its last sample has been played) until its final translation
//   is drawn in the main window's conversation (a frame after the page put it
//   there). Instants: played (paplay returned, this process), finalized (the
//   application log's "Sentence finalized": the utterance closed after the
//   voice-activity wait and its decode starts), asr_final (the page received
//   the final "asr-result"), drawn. Counters (ms, averaged): total_ms =
//   drawn - played (the iteration time); silence_ms = finalized - played, the
//   end-of-speech wait of the voice-activity settings as it happened; decode_ms
//   = asr_final - finalized (decode and delivery to the page, so it overstates
//   the decode); net_ms = total_ms - silence_ms - decode_ms. The same sentence
//   is also drawn by a browser source on the OBS bridge, in headless Chromium
//   (a frame after its line got the translation): obs_total_ms and obs_net_ms
//   (goal: under 300 ms) are measured to that instant.
// BM_ScreenOcrWatchingUnchangedChat, BM_ScreenOcrFrameToUpdate, BM_ChatLineToOverlay: automatic
//   screen translation of a chat box in an X window (see their comments).
// BM_TranslationToCable: voice out on, the player's sentence spoken into the microphone; from the
//   page receiving its final "translation-result" to the first sample of the stand-in cloud voice's
//   tone on the virtual cable's monitor (capture stream, wall clock per 10 ms block), minus the
//   synthesis time (page's "voice-out-synthesizing" to "voice-out-speaking", the first chunk handed
//   to the player). range(0) = 1: the microphone is passed through, so the cable is never idle;
//   0: no pass-through and more than 800 ms of silence before each sentence, so the cable's sink
//   leads the speech with its 250 ms pre-roll. range(1) = 1: the stand-in's cloud voice speaks
//   with the Piper voice, as make run starts it (a stand-in of its own), and the voice's first
//   sample is the cable's first loud one after the final. Counters first_final_to_cable_ms and
//   first_synthesis_ms: the session's first line (before the iterations), which alone pays for
//   what the session has not readied yet. sentence_to_cable_ms and first_sentence_to_cable_ms: from
//   the end of the played sentence (paplay returned) to its voice on the cable, as a player hears it.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "devcloud/account_routes.h"
#include "devcloud/voice_gateway.h"
#include "platform/audio/pulse_host.h"
#include "platform/screen/screen.h"
#include "tests/client/app/app_process.h"
#include "tests/client/app/chat_window.h"
#include "tests/client/app/line_child.h"
#include "tests/platform/shell/control_client.h"
#include "tests/runtimes/runtime_support.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/ocr_models/ocr_models.h"
#include "tests/support/pulse/pulse_daemon.h"
#include "tests/support/road/road_support.h"
#include "tests/platform/shell/on_display.h"

namespace {

namespace stdfs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using kavrel::testing::AppProcesses;

// Where the screen-translation benchmarks' chat box stands on the 1280 x 1024 display.
constexpr int kChatX = 460;
constexpr int kChatY = 704;
// What the players write, one line an iteration, in the chat benchmarks.
const std::vector<std::string> kNewChatWords = {"bring the old map",   "on my way now",      "push the left tower",
                                                "wait for the healer", "the boss is up soon", "who has the key"};

struct World {
  std::optional<kavrel::testing::TempDir> dir;
  std::unique_ptr<kavrel::testing::PulseDaemon> pulse;
  std::optional<kavrel::devcloud::testing::DevcloudProcess> cloud;
  // The stand-in whose cloud voice speaks with the Piper voice, as make run starts it (started
  // when a benchmark first asks for it).
  std::optional<kavrel::devcloud::testing::DevcloudProcess> voiced_cloud;
};
World* g_world = nullptr;

double wall_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// A file of /proc whole, or nothing: its process may end while it is read (the read then fails
// with ESRCH, which a stream would throw on).
std::optional<std::string> proc_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buf[4096];
  ssize_t got = 0;
  while ((got = ::read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(got));
  ::close(fd);
  if (got < 0) return std::nullopt;
  return text;
}

// The proportional set size of a process (kB, shared pages divided among the processes that map
// them), from /proc/<pid>/smaps_rollup; 0 when unreadable.
long pss_kb(pid_t pid) {
  const auto text = proc_file("/proc/" + std::to_string(pid) + "/smaps_rollup");
  if (!text) return 0;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("Pss:")) return std::atol(line.c_str() + 4);
  return 0;
}

// Parent pid, user+system ticks and resident pages of a process, from /proc.
struct ProcStat {
  pid_t ppid = 0;
  unsigned long long ticks = 0;
  long rss_pages = 0;
};
std::optional<ProcStat> proc_stat(pid_t pid) {
  const auto read = proc_file("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return std::nullopt;
  const std::string& text = *read;
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; rest >> w;) f.push_back(w);
  // Fields after the name: state(0) ppid(1) ... utime(11) stime(12) ... rss(21).
  if (f.size() < 22) return std::nullopt;
  return ProcStat{static_cast<pid_t>(std::stol(f[1])), std::stoull(f[11]) + std::stoull(f[12]), std::stol(f[21])};
}

// `root` and every process descending from it.
std::map<pid_t, ProcStat> tree(pid_t root) {
  std::map<pid_t, ProcStat> all;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* e = ::readdir(d)) {
      char* end = nullptr;
      const long pid = std::strtol(e->d_name, &end, 10);
      if (*end != '\0' || pid <= 0) continue;
      if (auto s = proc_stat(static_cast<pid_t>(pid))) all.emplace(static_cast<pid_t>(pid), *s);
    }
    ::closedir(d);
  }
  std::map<pid_t, ProcStat> out;
  if (auto it = all.find(root); it != all.end()) out.emplace(root, it->second);
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, s] : all)
      if (!out.contains(pid) && out.contains(s.ppid)) grew = out.emplace(pid, s).second || grew;
  }
  return out;
}

// CPU time and memory of a process and its tree over a window of wall time.
struct CpuWindow {
  double elapsed_s = 0;
  unsigned long long main_ticks = 0, tree_ticks = 0;
  long main_pages = 0, tree_pages = 0;
  std::size_t processes = 0;
  // Percent of one core.
  double main_pct() const { return 100.0 * static_cast<double>(main_ticks) / hz() / elapsed_s; }
  double tree_pct() const { return 100.0 * static_cast<double>(tree_ticks) / hz() / elapsed_s; }
  static double hz() { return static_cast<double>(::sysconf(_SC_CLK_TCK)); }
};
CpuWindow cpu_window(pid_t root, std::chrono::milliseconds window) {
  const auto first = tree(root);
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const auto last = tree(root);
  CpuWindow out;
  out.elapsed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  out.processes = last.size();
  for (const auto& [pid, s] : last) {
    auto was = first.find(pid);
    const unsigned long long used = was == first.end() ? s.ticks : s.ticks - was->second.ticks;
    out.tree_ticks += used;
    out.tree_pages += s.rss_pages;
    if (pid == root) {
      out.main_ticks = used;
      out.main_pages = s.rss_pages;
    }
  }
  return out;
}

double mb(long pages) { return static_cast<double>(pages) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1e6; }

std::uintmax_t folder_bytes(const stdfs::path& p) {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const auto& f : stdfs::recursive_directory_iterator(p, ec))
    if (f.is_regular_file(ec)) total += f.file_size(ec);
  return total;
}

// One start of the application in `home`; ends it on destruction.
struct Started {
  AppProcesses apps;
  pid_t pid = -1;
  kavrel::test::ControlClient control;
  explicit Started(const stdfs::path& home) : apps(home) { stdfs::create_directories(home); }
  ~Started() {
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      kavrel::testing::wait_exit(pid, 20s);
      apps.forget(pid);
    }
  }
  bool start(const std::string& api_url = g_world->cloud->base_url()) {
    pid = apps.launch({}, "bench", {"KAVREL_API_URL=" + api_url});
    return pid > 0 && control.connect(apps.socket(), 60s) &&
           control.wait_true("main", "return !!window.__KAVREL_IPC__", 30s);
  }
};

// The wall-clock time of the main window's first paint, or nothing.
std::optional<double> first_paint_ms(kavrel::test::ControlClient& control) {
  const std::string script =
      "const p = performance.getEntriesByType('paint'); return p.length ? performance.timeOrigin + p[0].startTime : null";
  if (!control.wait_true("main", "return performance.getEntriesByType('paint').length > 0", 30s)) {
    auto seen = control.eval("main", "return [performance.timeOrigin, performance.getEntries().map(e => e.entryType + ':' + e.name + ':' + e.startTime)]");
    std::fprintf(stderr, "no paint entry: %s\n", seen ? seen->c_str() : seen.error().c_str());
    return std::nullopt;
  }
  auto answer = control.eval("main", script);
  if (!answer) return std::nullopt;
  json v = json::parse(*answer, nullptr, false);
  if (!v.is_number()) return std::nullopt;
  return v.get<double>();
}

void BM_StartupToFirstPaint(benchmark::State& state) {
  const stdfs::path home = g_world->dir->path() / "startup";
  {
    Started warm(home);
    if (!warm.start() || !first_paint_ms(warm.control)) {
      state.SkipWithError("the application did not start");
      return;
    }
  }
  for (auto _ : state) {
    Started run(home);
    const double launched = wall_ms();
    if (!run.start()) {
      state.SkipWithError("the application did not start");
      return;
    }
    auto painted = first_paint_ms(run.control);
    if (!painted) {
      state.SkipWithError("no paint timing from the main window");
      return;
    }
    state.SetIterationTime((*painted - launched) / 1000.0);
  }
}
BENCHMARK(BM_StartupToFirstPaint)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

// Signs the test account in through the page's bridge and picks English speech translated into
// Japanese, then runs `then` (page script); "\"ok\"" when all went well.
std::expected<std::string, std::string> sign_in_and_choose_languages(Started& run, const std::string& then) {
  const std::string sign_in = json{{"email", kavrel::devcloud::account_routes::kDemoEmail},
                                   {"password", kavrel::devcloud::account_routes::kDemoPassword},
                                   {"remember", false}}
                                  .dump();
  return run.control.eval("main", R"(
      const ipc = window.__KAVREL_IPC__;
      const login = await ipc.invoke('cloud_login', )" + sign_in + R"();
      if (!login.success) return 'sign-in: ' + login.error;
      await ipc.invoke('set_languages', {native: 'ja', micLang: 'en', desktopLang: 'en'});
      )" + then + R"(
      return 'ok')");
}

// Starts translation (signed in, languages chosen) and waits until the pipeline is ready: the
// session listens to the game sink and the microphone.
bool start_listening(Started& run) {
  auto started = run.control.eval("main", R"(
      const ipc = window.__KAVREL_IPC__;
      await ipc.invoke('start_translation', {});
      for (let i = 0; i < 600; ++i) {
        if (await ipc.invoke('is_pipeline_ready', {})) return true;
        await new Promise(r => setTimeout(r, 100));
      }
      return false)");
  return started && *started == "true";
}

void BM_IdleSession(benchmark::State& state) {
  const stdfs::path home = g_world->dir->path() / "session";
  kavrel::testing::install_road_models(home / "data");
  const double model_mb = static_cast<double>(folder_bytes(home / "data" / "kavrel")) / 1e6;
  Started run(home);
  if (!run.start()) {
    state.SkipWithError("the application did not start");
    return;
  }
  auto ready = sign_in_and_choose_languages(run, "");
  if (!ready || *ready != R"("ok")") {
    state.SkipWithError(("set-up failed: " + (ready ? *ready : ready.error())).c_str());
    return;
  }
  std::this_thread::sleep_for(3s);
  long before_pages = 0, before_main_pages = 0, before_tree_pss = 0;
  for (const auto& [pid, s] : tree(run.pid)) {
    before_pages += s.rss_pages;
    before_tree_pss += pss_kb(pid);
    if (pid == run.pid) before_main_pages = s.rss_pages;
  }
  const long before_main_pss = pss_kb(run.pid);
  if (!start_listening(run)) {
    state.SkipWithError("the session did not become ready");
    return;
  }
  std::this_thread::sleep_for(3s);  // start-up work settles
  for (auto _ : state) {
    const CpuWindow used = cpu_window(run.pid, 10s);
    state.SetIterationTime(used.elapsed_s);
    state.counters["rss_main_mb"] = mb(used.main_pages);
    state.counters["rss_tree_mb"] = mb(used.tree_pages);
    state.counters["rss_tree_before_session_mb"] = mb(before_pages);
    state.counters["rss_main_before_session_mb"] = mb(before_main_pages);
    state.counters["pss_main_before_session_mb"] = static_cast<double>(before_main_pss) / 1000.0;
    state.counters["pss_tree_before_session_mb"] = static_cast<double>(before_tree_pss) / 1000.0;
    long tree_pss = 0;
    for (const auto& [pid, s] : tree(run.pid)) tree_pss += pss_kb(pid);
    state.counters["pss_main_mb"] = static_cast<double>(pss_kb(run.pid)) / 1000.0;
    state.counters["pss_tree_mb"] = static_cast<double>(tree_pss) / 1000.0;
    state.counters["processes"] = static_cast<double>(used.processes);
    state.counters["cpu_main_pct"] = used.main_pct();
    state.counters["cpu_tree_pct"] = used.tree_pct();
    state.counters["model_mb"] = model_mb;
  }
  run.control.eval("main", "document.querySelector('.start-btn').click(); return true");
}
BENCHMARK(BM_IdleSession)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The wall-clock instants (ms) of the application log's lines holding `needle`.
std::vector<double> log_instants(const AppProcesses& apps, const std::string& needle) {
  std::vector<double> out;
  std::istringstream lines(apps.log_text());
  for (std::string line; std::getline(lines, line);) {
    if (line.find(needle) == std::string::npos || line.size() < 27) continue;
    std::tm tm{};
    if (!strptime(line.substr(0, 19).c_str(), "%Y-%m-%dT%H:%M:%S", &tm)) continue;
    const double micros = std::atof(line.substr(20, 6).c_str());
    out.push_back(static_cast<double>(timegm(&tm)) * 1000.0 + micros / 1000.0);
  }
  return out;
}

void BM_PlayedToDrawn(benchmark::State& state) {
  const stdfs::path home = g_world->dir->path() / "latency";
  kavrel::testing::install_road_models(home / "data");
  auto wav = kavrel::test::write_speech_wav("The enemy team is pushing the middle lane right now.", home);
  if (!wav) {
    state.SkipWithError(wav.error().c_str());
    return;
  }
  Started run(home);
  if (!run.start()) {
    state.SkipWithError("the application did not start");
    return;
  }
  auto ready = sign_in_and_choose_languages(run, R"(
      await ipc.invoke('mark_onboarding_completed', {});
      localStorage.setItem('kavrel-config', JSON.stringify({state: {onboardingCompleted: true,
          languages: {native: 'ja', micLanguage: 'en', desktopLanguage: 'en'}}, version: 29}));
      setTimeout(() => location.reload(), 0);
  )");
  if (!ready || *ready != R"("ok")") {
    state.SkipWithError(("set-up failed: " + (ready ? *ready : ready.error())).c_str());
    return;
  }
  if (!run.control.wait_true("main", "return !!window.__KAVREL_IPC__ && !!document.querySelector('.start-btn')", 30s)) {
    state.SkipWithError("no translation page");
    return;
  }
  // Stamps: the page's wall clock when a final "asr-result" arrives and a frame after a final
  // translation is in the conversation.
  run.control.eval("main", R"(
      window.__stamps = {asr: [], drawn: []};
      window.__KAVREL_IPC__.listen('asr-result', e => { if (e.payload && e.payload.Final) window.__stamps.asr.push(Date.now()); });
      const done = () => document.querySelectorAll('.history-entry[data-status=complete] .translated:not(.placeholder)').length;
      let seen = 0;
      new MutationObserver(() => {
        const n = done();
        if (n > seen) { seen = n; requestAnimationFrame(() => window.__stamps.drawn.push(Date.now())); }
      }).observe(document.body, {subtree: true, childList: true, attributes: true, characterData: true});
      document.querySelector('.start-btn').click();
      return true)");
  if (!run.control.wait_true("main", "return !!document.querySelector('.readiness.is-ready')", 60s)) {
    state.SkipWithError("the session did not become ready");
    return;
  }
  // A browser source on the OBS bridge.
  auto streaming = run.control.eval("main", "return await window.__KAVREL_IPC__.invoke('streaming_start', {})");
  const json bridge = streaming ? json::parse(*streaming, nullptr, false) : json();
  if (!bridge.is_object() || !bridge.value("running", false) || !bridge["url"].is_string()) {
    state.SkipWithError("the OBS bridge did not start");
    return;
  }
  ::setenv("KAVREL_UI_DRIVER_DIR", KAVREL_UI_DRIVER_DIR, 1);
  kavrel::testing::LineChild obs({KAVREL_NODE, std::string(KAVREL_SOURCE_DIR) + "/tests/client/app/obs_view.mjs",
                                  bridge["url"].get<std::string>(), home.string()});
  if (!obs.started() || obs.next("ready", 60s).is_null()) {
    state.SkipWithError("the OBS view did not open");
    return;
  }
  std::size_t utterances = 0;
  double obs_drawn = 0;
  // One sentence played and drawn; what went wrong otherwise.
  auto one = [&](double& played, double& asr, double& drawn) -> std::optional<std::string> {
    if (!g_world->pulse->play(kavrel::testing::kGameSink, *wav)) return "the sentence could not be played";
    played = wall_ms();
    ++utterances;
    const std::string n = std::to_string(utterances);
    // A bound, not a figure: the first sentence waits for the recogniser's load on a busy machine.
    if (!run.control.wait_true("main", "return window.__stamps.drawn.length >= " + n + " && window.__stamps.asr.length >= " + n,
                               90s)) {
      auto seen = run.control.eval("main", "return window.__stamps");
      return "not drawn in the main window (stamps " + (seen ? *seen : seen.error()) + ")";
    }
    auto got = run.control.eval("main", "return [window.__stamps.asr[" + std::to_string(utterances - 1) +
                                            "], window.__stamps.drawn[" + std::to_string(utterances - 1) + "]]");
    if (!got) return "no stamps: " + got.error();
    json v = json::parse(*got, nullptr, false);
    if (!v.is_array() || v.size() != 2 || !v[0].is_number() || !v[1].is_number()) return "stamps " + *got;
    asr = v[0].get<double>();
    drawn = v[1].get<double>();
    const json at = obs.ask("drawn " + n, "drawn", 40s);
    if (at.is_null() || !at["drawn"].is_number()) return "not drawn by the browser source (" + at.dump() + ")";
    obs_drawn = at["drawn"].get<double>();
    return std::nullopt;
  };
  double played = 0, asr = 0, drawn = 0;
  if (auto failed = one(played, asr, drawn)) {  // warm-up: recogniser loaded, connection open
    state.SkipWithError(("the first sentence was not translated: " + *failed).c_str());
    return;
  }
  double silence = 0, decode = 0, total = 0, obs_total = 0;
  for (auto _ : state) {
    if (auto failed = one(played, asr, drawn)) {
      state.SkipWithError(("a sentence was not translated: " + *failed).c_str());
      return;
    }
    const auto finalized = log_instants(run.apps, "Sentence finalized");
    if (finalized.size() < utterances) {
      state.SkipWithError("no \"Sentence finalized\" line for the sentence");
      return;
    }
    const double closed = finalized[utterances - 1];
    state.SetIterationTime((drawn - played) / 1000.0);
    total += drawn - played;
    obs_total += obs_drawn - played;
    silence += closed - played;
    decode += asr - closed;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["total_ms"] = total / n;
  state.counters["silence_ms"] = silence / n;
  state.counters["decode_ms"] = decode / n;
  state.counters["net_ms"] = (total - silence - decode) / n;
  state.counters["obs_total_ms"] = obs_total / n;
  state.counters["obs_net_ms"] = (obs_total - silence - decode) / n;
  run.control.eval("main", "document.querySelector('.start-btn').click(); return true");
}
BENCHMARK(BM_PlayedToDrawn)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

// Automatic screen translation of a chat box (an 800 x 300 X window drawn with ImageMagick) in the
// application of `home`: the build's OCR models in the data folder, signed in, the main window off
// the box, every "auto-ocr-update" kept in the main page with the instant it arrived, the run
// started on the box (chat mode, app output) and its first lines shown translated. "\"ok\"" or why not.
std::expected<std::string, std::string> watch_chat(Started& run, const stdfs::path& home,
                                                    std::optional<kavrel::testing::ChatWindow>& chat,
                                                    const std::vector<std::string>& rows) {
  const stdfs::path models = home / "data" / "kavrel" / "content" / "screen" / "text";
  stdfs::create_directories(models);
  stdfs::copy(kavrel::test::ocr_model_dir(), models, stdfs::copy_options::recursive);
  stdfs::create_directories(home / "chat");
  auto opened = kavrel::testing::ChatWindow::open(home / "chat", kChatX, kChatY, rows);
  if (!opened) return std::unexpected(opened.error());
  chat.emplace(std::move(*opened));
  if (!run.start()) return std::unexpected("the application did not start");
  auto ready = sign_in_and_choose_languages(run, "");
  if (!ready || *ready != R"("ok")") return ready;
  const json config = {{"monitorIndex", 0},
                       {"region", {{"x", kChatX}, {"y", kChatY}, {"width", kavrel::testing::ChatWindow::kWidth},
                                   {"height", kavrel::testing::ChatWindow::kHeight}}},
                       {"intervalMs", 500},
                       {"targetLanguage", "ja"},
                       {"translate", true},
                       {"mode", "chat"},
                       {"output", "app"}};
  return run.control.eval("main", R"(
      const ipc = window.__KAVREL_IPC__;
      await ipc.invoke('plugin:window|set_position', {label: 'main', x: -300, y: 0});
      window.__ocr = [];
      ipc.listen('auto-ocr-update', e => window.__ocr.push({at: performance.timeOrigin + performance.now(), u: e.payload}));
      await ipc.invoke('auto_ocr_start', {config: )" + config.dump() + R"(});
      for (let i = 0; i < 1200; ++i) {
        const done = window.__ocr.flatMap(x => x.u.batches ?? []).filter(b => b.result?.translationStatus === 'ok');
        if (new Set(done.map(b => b.id)).size >= )" + std::to_string(rows.size()) + R"() return 'ok';
        await new Promise(r => setTimeout(r, 100));
      }
      return 'the first lines were not shown: ' + JSON.stringify(window.__ocr.slice(-2)))");
}

// watch_chat, the benchmark skipped with the reason when it fails.
bool watch_chat_or_skip(benchmark::State& state, Started& run, const stdfs::path& home,
                        std::optional<kavrel::testing::ChatWindow>& chat, const std::vector<std::string>& rows) {
  auto ready = watch_chat(run, home, chat, rows);
  if (ready && *ready == R"("ok")") return true;
  state.SkipWithError(("set-up failed: " + (ready ? *ready : ready.error())).c_str());
  return false;
}

// Auto OCR watching a chat box that does not change: CPU share of the application's process (and
// of its whole tree, web processes included) over a 10 s window, after its first lines were shown.
// range(0) = 0: screen translation alone (goal: under 3% of one core); 1: a translation session
// listens to the game and the microphone at the same time, with no speech (goal: under 5%).
void BM_ScreenOcrWatchingUnchangedChat(benchmark::State& state) {
  const bool listening = state.range(0) == 1;
  const stdfs::path home = g_world->dir->path() / (listening ? "ocr-idle-listening" : "ocr-idle");
  if (listening) kavrel::testing::install_road_models(home / "data");
  Started run(home);
  std::optional<kavrel::testing::ChatWindow> chat;
  auto ready = watch_chat(run, home, chat, {"[12:01] Mira: meet me at the north gate", "[12:02] Toma: ready when you are"});
  if (!ready || *ready != R"("ok")") {
    state.SkipWithError(("set-up failed: " + (ready ? *ready : ready.error())).c_str());
    return;
  }
  if (listening && !start_listening(run)) {
    state.SkipWithError("the session did not become ready");
    return;
  }
  std::this_thread::sleep_for(2s);  // the translations' follow-up work settles
  for (auto _ : state) {
    const std::size_t reads_before = log_instants(run.apps, "[OCR] PaddleOCR").size();
    const CpuWindow used = cpu_window(run.pid, 10s);
    state.SetIterationTime(used.elapsed_s);
    state.counters["cpu_main_pct"] = used.main_pct();
    state.counters["cpu_tree_pct"] = used.tree_pct();
    state.counters["rss_main_mb"] = mb(used.main_pages);
    // The box stayed unchanged: its frames were answered "unchanged" and none was read.
    state.counters["reads_in_window"] =
        static_cast<double>(log_instants(run.apps, "[OCR] PaddleOCR").size() - reads_before);
  }
  if (listening) run.control.eval("main", "return await window.__KAVREL_IPC__.invoke('stop_translation', {})");
}
BENCHMARK(BM_ScreenOcrWatchingUnchangedChat)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The application log's line of the read after the first `reads_before` ones: its own time (ms)
// and what it did (regions detected or reused from the last read, lines reused, deferred).
struct ReadLine {
  double ms = 0;
  std::string what;
};
ReadLine read_line(const AppProcesses& apps, std::size_t reads_before) {
  ReadLine out;
  std::istringstream lines(apps.log_text());
  std::size_t seen = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("[OCR] PaddleOCR") == std::string::npos) continue;
    if (seen++ < reads_before) continue;
    const auto end = line.rfind("ms");
    const auto start = line.rfind(", ", end);
    if (end != std::string::npos && start != std::string::npos) out.ms = std::atof(line.substr(start + 2).c_str());
    if (const auto from = line.find("): "); from != std::string::npos && end != std::string::npos && end > from)
      out.what = line.substr(from + 3, end + 2 - from - 3);
    break;
  }
  return out;
}

// A new chat line until the page has its "auto-ocr-update" (before its translation): from the
// capture answer that first carried the changed box (the application log's "answering ... status=ok"
// after "unchanged") to the page's receipt of the update holding the line's new batch. read_ms is
// the OCR read of that frame (the log's "PaddleOCR ... N ms"); rest_ms = total_ms - read_ms: the
// capture's hand-over, queueing, chat processing, publication and the event's way to the page.
// Goal: total under 150 ms.
void BM_ScreenOcrFrameToUpdate(benchmark::State& state) {
  const stdfs::path home = g_world->dir->path() / "ocr-latency";
  Started run(home);
  std::optional<kavrel::testing::ChatWindow> chat;
  std::vector<std::string> rows = {"[12:01] Mira: meet me at the north gate"};
  if (!watch_chat_or_skip(state, run, home, chat, rows)) return;
  double total = 0, read = 0;
  std::size_t n = 0;
  std::string last_read;
  for (auto _ : state) {
    // Settled: the last answers were "unchanged".
    std::this_thread::sleep_for(1500ms);
    const std::size_t oks_before = log_instants(run.apps, "status=ok").size();
    const std::size_t reads_before = log_instants(run.apps, "[OCR] PaddleOCR").size();
    const std::string words = kNewChatWords[n % kNewChatWords.size()];
    rows.push_back("[12:1" + std::to_string(n % 10) + "] Toma: " + words);
    if (rows.size() > 8) rows.erase(rows.begin());
    if (auto shown = chat->show(rows); !shown) {
      state.SkipWithError(shown.error().c_str());
      return;
    }
    const std::string wait = R"(
        for (let i = 0; i < 300; ++i) {
          const hit = window.__ocr.find(x => (x.u.batches ?? []).some(b => (b.result?.ocrText ?? '').includes()" +
                             json(words).dump() + R"()));
          if (hit) return hit.at;
          await new Promise(r => setTimeout(r, 20));
        }
        return null)";
    auto arrived = run.control.eval("main", wait);
    const json at = arrived ? json::parse(*arrived, nullptr, false) : json();
    const auto oks = log_instants(run.apps, "status=ok");
    if (!at.is_number() || oks.size() <= oks_before) {
      state.SkipWithError(("the new line did not arrive: " + (arrived ? *arrived : arrived.error())).c_str());
      return;
    }
    const double captured = oks[oks_before];
    const double ms = at.get<double>() - captured;
    // The read of that frame: the log line's own figure.
    const ReadLine line = read_line(run.apps, reads_before);
    const double read_ms = line.ms;
    if (!line.what.empty()) last_read = line.what;
    state.SetIterationTime(ms / 1000.0);
    total += ms;
    read += read_ms;
    ++n;
  }
  state.counters["total_ms"] = total / static_cast<double>(n);
  state.counters["read_ms"] = read / static_cast<double>(n);
  state.counters["rest_ms"] = (total - read) / static_cast<double>(n);
  state.SetLabel("last read: " + last_read);
}
BENCHMARK(BM_ScreenOcrFrameToUpdate)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

// Watches an area of the display from this process (X captures every 10 ms) for its first change
// after `start`: the instant a new picture is on the screen, whoever draws it.
class ScreenChange {
 public:
  explicit ScreenChange(const kavrel::platform::screen::Rect& area) : area_(area) {}
  ~ScreenChange() { stop(); }
  std::expected<void, std::string> start() {
    namespace scr = kavrel::platform::screen;
    host_ = scr::x11_host();
    scr::Frame first;
    if (auto got = host_->capture(area_, scr::PixelFormat::Bgra8, first); !got) return std::unexpected(got.error().message);
    changed_at_ = 0;
    stop_ = false;
    watcher_ = std::thread([this, first = std::move(first)] {
      scr::Frame now;
      double before = wall_ms();
      while (!stop_) {
        const double at = wall_ms();
        if (!host_->capture(area_, scr::PixelFormat::Bgra8, now)) break;
        if (now.pixels.size() != first.pixels.size() ||
            std::memcmp(now.pixels.data(), first.pixels.data(), now.pixels.size()) != 0) {
          changed_at_ = (before + at) / 2;  // between the last capture that saw the old picture and this one
          return;
        }
        before = at;
        std::this_thread::sleep_for(10ms);
      }
    });
    return {};
  }
  // The instant of the change, once seen (waits up to `bound`).
  std::optional<double> changed(std::chrono::milliseconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (changed_at_ == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    stop();
    return changed_at_ == 0 ? std::nullopt : std::optional<double>(changed_at_.load());
  }
  void stop() {
    stop_ = true;
    if (watcher_.joinable()) watcher_.join();
  }

 private:
  kavrel::platform::screen::Rect area_;
  std::shared_ptr<kavrel::platform::screen::ScreenHost> host_;
  std::atomic<bool> stop_{false};
  std::atomic<double> changed_at_{0};
  std::thread watcher_;
};

// How long this process takes to grab `area` from the X server (ms, the mean of five grabs): what
// the application's capture of the chat box costs, measured beside it.
double grab_ms(const kavrel::platform::screen::Rect& area) {
  namespace scr = kavrel::platform::screen;
  const auto host = scr::x11_host();
  scr::Frame frame;
  double total = 0;
  for (int i = 0; i < 5; ++i) {
    const double at = wall_ms();
    if (!host->capture(area, scr::PixelFormat::Bgra8, frame)) return 0;
    total += wall_ms() - at;
  }
  return total / 5;
}

// A new chat line until the overlay draws it. Instants (wall clock): shown (this process sees the
// box's new pixels), captured (the application's capture answer that first carried the changed
// box: the log's "status=ok" after "unchanged"), updated (the overlay page receives the
// "auto-ocr-update" whose batches hold the line), drawn (the overlay's first frame with the line:
// it shows the read text until the translation comes, or the translation at once when that came
// first) and translated (the overlay's frame with the translation). Counters (ms, averaged):
//   frame_to_overlay_ms = drawn - captured: the frame with the new line until the overlay draws it,
//     no translation in it (the iteration time; goal: under 150 ms);
//   frame_to_translated_net_ms = translated - captured - translate_ms (the batch's
//     "translateLatencyMs", the stand-in's answer included);
//   and its parts: capture_ms (this process's grab of the same box, grab_ms), wait_for_tick_ms =
//     captured - shown - capture_ms (the line on screen until the run's next tick: its sampling
//     pace, at least 1 s between frames and two or three times that while the box stays the same),
//     read_ms (the frame's OCR read, "ocrLatencyMs"), publish_ms = updated - captured - read_ms (the
//     frame's hand-over and queue, its chat processing, the publication and the event's way to the
//     overlay page) and draw_ms = drawn - updated;
//   total_ms = translated - shown, translate_ms and net_ms = total_ms - translate_ms.
// The label says what each frame's read did. Run pinned to two cores, as a player's machine busy
// with its game would leave it: taskset -c 0,1 build/bench/app/bench_app_session
// --benchmark_filter=BM_ChatLineToOverlay.
void BM_ChatLineToOverlay(benchmark::State& state) {
  const stdfs::path home = g_world->dir->path() / "ocr-overlay";
  Started run(home);
  std::optional<kavrel::testing::ChatWindow> chat;
  std::vector<std::string> rows = {"[12:01] Mira: meet me at the north gate"};
  if (!watch_chat_or_skip(state, run, home, chat, rows)) return;
  if (!run.control.wait_true("main", "return await window.__KAVREL_IPC__.invoke('get_overlay_visible', {}) === true", 30s)) {
    state.SkipWithError("the overlay did not show");
    return;
  }
  // Stamps in the overlay: each update's line texts as it arrives, and each new line's text a frame
  // after the page put it there.
  auto stamping = run.control.eval("overlay", R"(
      window.__drawn = [];
      window.__updates = [];
      window.__KAVREL_IPC__.listen('auto-ocr-update', e => window.__updates.push(
          {at: Date.now(), texts: (e.payload?.batches ?? []).map(b => b.result?.ocrText ?? '')}));
      const seen = new Set([...document.querySelectorAll('.ov-line .ov-primary')].map(e => e.textContent));
      new MutationObserver(() => {
        for (const e of document.querySelectorAll('.ov-line .ov-primary')) {
          const t = e.textContent;
          if (seen.has(t)) continue;
          seen.add(t);
          requestAnimationFrame(() => window.__drawn.push({t, at: Date.now()}));
        }
      }).observe(document.body, {subtree: true, childList: true, characterData: true});
      return true)");
  if (!stamping || *stamping != "true") {
    state.SkipWithError(("cannot watch the overlay: " + (stamping ? *stamping : stamping.error())).c_str());
    return;
  }
  const kavrel::platform::screen::Rect box{kChatX, kChatY, kavrel::testing::ChatWindow::kWidth,
                                           kavrel::testing::ChatWindow::kHeight};
  // The area the run asks of the application: the box widened by 12 pixels left and right, 4 above and below.
  const double capture_ms = grab_ms({kChatX - 12, kChatY - 4, box.width + 24, box.height + 8});
  double frame_total = 0, translated_net = 0, total = 0, translate = 0, wait = 0, read = 0, publish = 0, draw = 0;
  std::size_t n = 0;
  std::string reads;  // what each frame's read did
  for (auto _ : state) {
    std::this_thread::sleep_for(1500ms);  // settled: the last answers were "unchanged"
    const std::size_t oks_before = log_instants(run.apps, "status=ok").size();
    const std::size_t reads_before = log_instants(run.apps, "[OCR] PaddleOCR").size();
    const std::string words = kNewChatWords[n % kNewChatWords.size()];
    rows.push_back("[12:2" + std::to_string(n % 10) + "] Toma: " + words);
    if (rows.size() > 8) rows.erase(rows.begin());
    ScreenChange shown(box);
    if (auto watching = shown.start(); !watching) {
      state.SkipWithError(("cannot watch the chat box: " + watching.error()).c_str());
      return;
    }
    if (auto drawn = chat->show(rows); !drawn) {
      state.SkipWithError(drawn.error().c_str());
      return;
    }
    const auto on_screen = shown.changed(20s);
    // The line's batch, translated, and the overlay's frames: the read text, then its translation.
    auto got = run.control.eval("main", R"(
        for (let i = 0; i < 1500; ++i) {
          const b = window.__ocr.flatMap(x => x.u.batches ?? []).find(b => b.result?.translationStatus === 'ok' &&
              (b.result?.ocrText ?? '').includes()" + json(words).dump() + R"());
          if (b) return {text: b.result.translatedText, translate: b.result.translateLatencyMs, read: b.result.ocrLatencyMs};
          await new Promise(r => setTimeout(r, 20));
        }
        return null)");
    const json batch = got ? json::parse(*got, nullptr, false) : json();
    if (!on_screen || !batch.is_object() || !batch["text"].is_string()) {
      state.SkipWithError(("the new line was not shown translated: " + (got ? *got : got.error())).c_str());
      return;
    }
    auto stamps = run.control.eval("overlay", R"(
        const words = )" + json(words).dump() + R"(, translated = )" + batch["text"].dump() + R"(;
        for (let i = 0; i < 500; ++i) {
          const u = window.__updates.find(u => u.texts.some(t => t.includes(words)));
          // The first frame with the line: its read text, or already its translation when that
          // came before the overlay drew the read text.
          const d = window.__drawn.find(d => d.t.includes(words) || d.t === translated);
          const t = window.__drawn.find(d => d.t === translated);
          if (u && d && t) return {updated: u.at, drawn: d.at, translated: t.at};
          await new Promise(r => setTimeout(r, 20));
        }
        return {missing: true, updates: window.__updates.length, drawn: window.__drawn.map(d => d.t)})");
    const json at = stamps ? json::parse(*stamps, nullptr, false) : json();
    const auto oks = log_instants(run.apps, "status=ok");
    if (!at.is_object() || at.contains("missing") || oks.size() <= oks_before) {
      state.SkipWithError(("the overlay did not draw the line: " + (stamps ? *stamps : stamps.error())).c_str());
      return;
    }
    const double captured = oks[oks_before];
    const double updated = at["updated"].get<double>(), drawn = at["drawn"].get<double>();
    const double translated = at["translated"].get<double>();
    const double translate_ms = batch.value("translate", 0.0), read_ms = batch.value("read", 0.0);
    state.SetIterationTime((drawn - captured) / 1000.0);
    frame_total += drawn - captured;
    translated_net += translated - captured - translate_ms;
    total += translated - *on_screen;
    translate += translate_ms;
    wait += captured - *on_screen - capture_ms;
    read += read_ms;
    publish += updated - captured - read_ms;
    draw += drawn - updated;
    reads += read_line(run.apps, reads_before).what + "; ";
    ++n;
  }
  const double count = static_cast<double>(n);
  state.counters["frame_to_overlay_ms"] = frame_total / count;
  state.counters["frame_to_translated_net_ms"] = translated_net / count;
  state.counters["capture_ms"] = capture_ms;
  state.counters["wait_for_tick_ms"] = wait / count;
  state.counters["read_ms"] = read / count;
  state.counters["publish_ms"] = publish / count;
  state.counters["draw_ms"] = draw / count;
  state.counters["total_ms"] = total / count;
  state.counters["translate_ms"] = translate / count;
  state.counters["net_ms"] = (total - translate) / count;
  state.SetLabel("reads: " + reads);
}
BENCHMARK(BM_ChatLineToOverlay)->Iterations(6)->UseManualTime()->Unit(benchmark::kMillisecond);

// The first instant (wall ms) at which `hz` sounds in blocks of a recording taken at `rate`, for 5
// blocks in a row, at or after `from_ms`.
struct Block {
  double at_ms = 0;
  std::vector<float> samples;
};
double goertzel(const std::vector<float>& s, double hz, std::uint32_t rate) {
  const double w = 2 * std::numbers::pi * hz / rate, c = 2 * std::cos(w);
  double s1 = 0, s2 = 0;
  for (float x : s) {
    const double s0 = x + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s.empty() ? 0 : 2 * std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - c * s1 * s2)) / static_cast<double>(s.size());
}
std::optional<double> first_sounding(const std::vector<Block>& blocks, double hz, std::uint32_t rate, double from_ms) {
  for (std::size_t i = 0; i + 5 <= blocks.size(); ++i) {
    if (blocks[i].at_ms < from_ms) continue;
    bool all = true;
    for (std::size_t k = 0; k < 5 && all; ++k) all = goertzel(blocks[i + k].samples, hz, rate) > 0.05;
    if (all) {
      // The block's stamp is when its last frame arrived: find the first loud sample in it.
      const auto& b = blocks[i];
      for (std::size_t j = 0; j < b.samples.size(); ++j)
        if (std::abs(b.samples[j]) > 0.05F)
          return b.at_ms - 1000.0 * static_cast<double>(b.samples.size() - j) / rate;
      return b.at_ms;
    }
  }
  return std::nullopt;
}

// The first block of `blocks` from `after_ms` on with a loud sample: the wall-clock time of that
// sample (a voice whose pitch is not known beforehand, on an otherwise quiet cable).
std::optional<double> first_loud(const std::vector<Block>& blocks, std::uint32_t rate, double after_ms) {
  for (const auto& b : blocks) {
    const double begins = b.at_ms - 1000.0 * static_cast<double>(b.samples.size()) / rate;
    if (b.at_ms < after_ms) continue;
    for (std::size_t j = 0; j < b.samples.size(); ++j) {
      const double at = begins + 1000.0 * static_cast<double>(j) / rate;
      if (at >= after_ms && std::abs(b.samples[j]) > 0.05F) return at;
    }
  }
  return std::nullopt;
}

void BM_TranslationToCable(benchmark::State& state) {
  const bool passthrough = state.range(0) == 1;
  const bool real_voice = state.range(1) == 1;
  if (real_voice && !g_world->voiced_cloud) {
    kavrel::devcloud::testing::DevcloudProcessOptions options;
    options.extra_args = std::vector<std::string>{"--voice-model", kavrel::test::deps_path("real-models/piper-en-us-ljspeech").string()};
    options.start_timeout = std::chrono::milliseconds(60000);
    auto voiced = kavrel::devcloud::testing::spawn_devcloud(std::move(options));
    if (!voiced) {
      state.SkipWithError(("the stand-in with the real voice did not start: " + voiced.error()).c_str());
      return;
    }
    g_world->voiced_cloud.emplace(std::move(*voiced));
  }
  const std::string api_url = real_voice ? g_world->voiced_cloud->base_url() : g_world->cloud->base_url();
  const stdfs::path home =
      g_world->dir->path() / ((passthrough ? std::string("voice-warm") : std::string("voice-cold")) + (real_voice ? "-piper" : ""));
  const stdfs::path kavrel_data = kavrel::testing::install_road_models(home / "data");
  constexpr const char* kVoice = "devcloud-alto";
  stdfs::create_directories(kavrel_data / "voice" / "presets");
  std::ofstream(kavrel_data / "voice" / "presets" / (std::string(kVoice) + ".wav")) << "RIFF";
  kavrel::testing::install_synthesis_placeholders(kavrel_data);
  auto wav = kavrel::test::write_speech_wav("I will defend the base until you come back.", home);
  if (!wav) {
    state.SkipWithError(wav.error().c_str());
    return;
  }
  // The player's microphone: a source on the monitor of a sink the sentence is played into.
  static const bool mic_loaded = [] {
    auto& pulse = *g_world->pulse;
    return pulse.load_module("module-null-sink", {"sink_name=micfeed", "sink_properties=device.description=MicFeed"}) &&
           pulse.load_module("module-remap-source", {"master=micfeed.monitor", "source_name=headset_mic",
                                                     "source_properties=device.description=Headset-Microphone"}) &&
           pulse.pactl({"set-default-source", "headset_mic"});
  }();
  if (!mic_loaded) {
    state.SkipWithError("cannot make the microphone");
    return;
  }
  // The cable's monitor, recorded in 10 ms blocks with their wall-clock arrival.
  constexpr std::uint32_t kRate = 16000;
  auto host = kavrel::platform::audio::make_pulse_host(g_world->pulse->server());
  std::shared_ptr<kavrel::platform::audio::Device> monitor;
  if (auto inputs = host->input_devices())
    for (auto& d : *inputs)
      if (d->id() == "kavrel_cable.monitor") monitor = d;
  if (!monitor) {
    state.SkipWithError("no cable monitor");
    return;
  }
  std::mutex blocks_lock;
  std::vector<Block> blocks;
  auto capture = monitor->build_input_stream(
      {1, kRate, kavrel::platform::audio::SampleFormat::F32, kRate / 100},
      [&](const kavrel::platform::audio::InputBlock& b) {
        Block block{wall_ms(), {}};
        const auto* data = static_cast<const float*>(b.data);
        for (std::size_t i = 0; i < b.frames; ++i) block.samples.push_back(data[i * b.channels]);
        std::lock_guard held(blocks_lock);
        blocks.push_back(std::move(block));
      },
      {});
  if (!capture || !(*capture)->play()) {
    state.SkipWithError("cannot record the cable's monitor");
    return;
  }

  Started run(home);
  if (!run.start(api_url)) {
    state.SkipWithError("the application did not start");
    return;
  }
  auto ready = sign_in_and_choose_languages(run, R"(
      await ipc.invoke('mark_onboarding_completed', {});
      localStorage.setItem('kavrel-config', JSON.stringify({state: {onboardingCompleted: true}, version: 29}));
      window.__beforeReload = true;
      setTimeout(() => location.reload(), 0);
  )");
  if (!ready || *ready != R"("ok")") {
    state.SkipWithError(("set-up failed: " + (ready ? *ready : ready.error())).c_str());
    return;
  }
  if (!run.control.wait_true("main", "return !window.__beforeReload && !!window.__KAVREL_IPC__ && "
                             "[...(document.getElementById('partner-language')?.options ?? [])].some(o => o.value === 'de') && "
                             "[...(document.getElementById('own-language')?.options ?? [])].some(o => o.value === 'en')", 30s)) {
    state.SkipWithError("no translation page");
    return;
  }
  // English spoken, German for the others (the cloud voice speaks it); voice out on the cable.
  auto set_up = run.control.eval("main", R"(
      const ipc = window.__KAVREL_IPC__;
      const until = async (f) => { for (let i = 0; i < 300 && !f(); ++i) await new Promise(r => setTimeout(r, 100)); return f(); };
      // The language the player speaks, in Settings › Languages.
      document.querySelector('.nav-item[data-page=settings]').click();
      if (!await until(() => document.querySelector('.kv-nav-item[data-panel=languages]'))) return 'no languages panel';
      document.querySelector('.kv-nav-item[data-panel=languages]').click();
      if (!await until(() => document.getElementById('kv-lang-mic'))) return 'no spoken-language picker';
      const mic = document.getElementById('kv-lang-mic');
      mic.value = 'en'; mic.dispatchEvent(new Event('change', {bubbles: true}));
      if (!await until(() => JSON.parse(localStorage.getItem('kavrel-config') || 'null')?.state?.languages?.micLanguage === 'en'))
        return 'the spoken language stayed ' + localStorage.getItem('kavrel-config');
      document.querySelector('.nav-item[data-page=translate]').click();
      if (!await until(() => document.getElementById('own-language'))) return 'no translation page';
      // One language after the other: each change is saved before the next one is read.
      for (const [id, v] of [['own-language', 'en'], ['partner-language', 'de']]) {
        const s = document.getElementById(id); s.value = v; s.dispatchEvent(new Event('change', {bubbles: true}));
        await new Promise(r => setTimeout(r, 1000));
        if (document.getElementById(id).value !== v) return id + ' stayed ' + document.getElementById(id).value;
      }
      await ipc.invoke('voice_out_install_driver', {});
      await ipc.invoke('voice_out_set_voice', {voice: ')" + std::string(kVoice) + R"('});
      await ipc.invoke('voice_out_set_device', {device: 'Kavrel Virtual Audio Cable'});
      await ipc.invoke('voice_out_set_passthrough', {enabled: )" + (passthrough ? "true" : "false") + R"(});
      await ipc.invoke('voice_out_set_enabled', {enabled: true});
      window.__stamps = [];
      for (const name of ['translation-result', 'voice-out-synthesizing', 'voice-out-speaking', 'voice-out-stopped'])
        ipc.listen(name, e => {
          const m = e.payload && e.payload.message;
          if (name !== 'translation-result' || (m && m.isFinal && m.source === 'microphone'))
            window.__stamps.push({name, at: Date.now(), text: m ? m.translatedText : (e.payload && e.payload.text)});
        });
      window.__started = null;
      ipc.listen('pipeline-ready', () => { window.__started = true; });
      ipc.listen('pipeline-start-error', e => { window.__started = JSON.stringify(e.payload); });
      document.querySelector('.start-btn').click();
      return true)");
  if (!set_up || *set_up != "true") {
    state.SkipWithError(("voice-out set-up failed: " + (set_up ? *set_up : set_up.error())).c_str());
    return;
  }
  // The start may take longer than one request to the page may (the first load of the recogniser).
  if (!run.control.wait_true("main", "return window.__started === true", 120s)) {
    auto why = run.control.eval("main", "return window.__started");
    state.SkipWithError(("the session did not start: " + (why ? *why : why.error())).c_str());
    return;
  }
  std::size_t stopped_seen = 0;
  // Each sentence also gives the wait from its end (paplay returned) to its voice on the cable.
  double heard_after = 0;
  auto one = [&](double& latency, double& synthesis) -> bool {
    run.control.eval("main", "window.__stamps = []; return true");
    if (!g_world->pulse->play("micfeed", *wav)) return false;
    const double played_at = wall_ms();
    if (!run.control.wait_true("main", "return window.__stamps.some(s => s.name === 'voice-out-stopped')", 60s))
      return false;
    auto got = run.control.eval("main", "return window.__stamps");
    if (!got) return false;
    const json stamps = json::parse(*got, nullptr, false);
    double final_at = 0, synth_at = 0, speaking_at = 0;
    std::vector<std::string> texts;
    for (const auto& s : stamps) {
      const std::string name = s.value("name", "");
      const double at = s.value("at", 0.0);
      if (s["text"].is_string()) texts.push_back(s["text"]);
      if (name == "translation-result" && final_at == 0) final_at = at;
      if (name == "voice-out-synthesizing" && synth_at == 0) synth_at = at;
      if (name == "voice-out-speaking" && speaking_at == 0) speaking_at = at;
    }
    if (final_at == 0 || synth_at == 0 || speaking_at == 0) {
      std::fprintf(stderr, "missing stamps: %s\n", stamps.dump().c_str());
      return false;
    }
    std::vector<Block> copy;
    {
      std::lock_guard held(blocks_lock);
      copy = blocks;
    }
    std::optional<double> first;
    if (real_voice) {
      // The player's sentence ended before its final: what sounds on the cable after it is the voice
      // (with pass-through, the microphone is quiet by then).
      first = first_loud(copy, kRate, final_at);
    } else {
      for (const auto& text : texts) {
        auto at = first_sounding(copy, kavrel::devcloud::voice_gateway::tone_hz(text), kRate, final_at);
        if (at && (!first || *at < *first)) first = at;
      }
    }
    if (!first) return false;
    latency = *first - final_at;
    heard_after = *first - played_at;
    synthesis = speaking_at - synth_at;
    ++stopped_seen;
    return true;
  };
  double latency = 0, synthesis = 0;
  // The session's first line: the recogniser loaded by then, and the cloud voice's first sentence.
  if (!one(latency, synthesis)) {
    state.SkipWithError("the first sentence was not spoken on the cable");
    return;
  }
  const double first_latency = latency, first_synthesis = synthesis, first_heard_after = heard_after;
  double total = 0, synth_total = 0, heard_total = 0;
  for (auto _ : state) {
    // Without pass-through the cable goes idle (more than 800 ms) before the next sentence.
    if (!passthrough) std::this_thread::sleep_for(1500ms);
    if (!one(latency, synthesis)) {
      state.SkipWithError("a sentence was not spoken on the cable");
      return;
    }
    state.SetIterationTime((latency - synthesis) / 1000.0);
    total += latency;
    synth_total += synthesis;
    heard_total += heard_after;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["final_to_cable_ms"] = total / n;
  state.counters["synthesis_ms"] = synth_total / n;
  state.counters["net_ms"] = (total - synth_total) / n;
  state.counters["first_final_to_cable_ms"] = first_latency;
  state.counters["first_synthesis_ms"] = first_synthesis;
  state.counters["sentence_to_cable_ms"] = heard_total / n;
  state.counters["first_sentence_to_cable_ms"] = first_heard_after;
  run.control.eval("main", "document.querySelector('.start-btn').click(); return true");
}
BENCHMARK(BM_TranslationToCable)
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  kavrel::test::ensure_display(argc, argv, KAVREL_WITH_DISPLAY);
  benchmark::Initialize(&argc, argv);
  World world;
  auto dir = kavrel::testing::TempDir::create("kavrel-bench-app-");
  if (!dir) return std::fprintf(stderr, "%s\n", dir.error().c_str()), 1;
  world.dir.emplace(std::move(*dir));
  auto pulse = kavrel::testing::PulseDaemon::start();
  if (!pulse) return std::fprintf(stderr, "%s\n", pulse.error().c_str()), 1;
  world.pulse = std::move(*pulse);
  auto cloud = kavrel::devcloud::testing::spawn_devcloud();
  if (!cloud) return std::fprintf(stderr, "%s\n", cloud.error().c_str()), 1;
  world.cloud.emplace(std::move(*cloud));
  g_world = &world;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_world = nullptr;
  return 0;
}
