// Every line translated while the translation service answers, hangs, answers again and is gone:
// the engine library loaded as the application loads it, signed in against the stand-in run as a
// child process (kavrel-devcloud, translating with the same FLAN-T5 as this computer), a session
// the host feeds with German speech (espeak-ng) on the game lane, translated into English, and
// after each sentence a typed line ("mt.translate", German into English). Four phases of
// sentences said one after the other, each followed by silence:
//   up    the stand-in answers;
//   hung  the stand-in is stopped (SIGSTOP): its port takes connections and nothing answers;
//         20 s into it the session is stopped and started again (a new session), and 3 s of
//         quiet game sound go before its first line;
//   back  the stand-in is continued (SIGCONT), until it has translated a line (at most the
//         phase's sentences);
//   gone  the stand-in is killed: its port refuses connections; the hung phase's sentences and
//         typed lines again, so that they give this computer's own time for the same lines.
// The on-device translator into English (FLAN-T5) is installed for the whole run. Then the
// stand-in is started again on its port, and three outages follow on a new session whose German
// goes into Japanese, a pair nothing on this computer translates (the stand-in translates it):
//   refused40   the stand-in killed for 40 s (its port refuses connections), four sentences said
//               in it, then started again on its port, and nothing said after it;
//   refused180  the same for 180 s;
//   hung40      the stand-in stopped (SIGSTOP) for 40 s, four sentences said in it, then continued.
// Each of their sentences prints {"phase", "sentence", "utterance", "waited": the words its first
// final said ("translationError"), "waited_ms": the end of its speech to that first final (the
// last of its segments'; in hung40, the line saying that its translation is late), "filled_s":
// seconds from the service answering again to its translation (null when none came within 60 s)}.
//
// Out, one JSON line per sentence:
//   {"phase", "sentence", "mode", "ms", "typed_mode", "typed_ms"}
// where ms runs from the end of the sentence's speech to the final "translation-result" of its
// utterance (the last of its segments; null when none came within 20 s) and mode is that event's
// "processingMode" (null without one; "fallbackReason" and "translationError" follow when the
// event carries them); typed_ms is the "mt.translate" call's time and typed_mode its reply's
// "processingMode" ("typed_fallbackReason" follows when the reply carries one). A last line
//   {"up_p95_ms", "hung_lines_after_15s", "hung_translated_after_15s", "hung_p95_ms_after_15s",
//    "hung_in_order", "gone_lines", "gone_translated", "gone_p95_ms",
//    "hung_first_line_ms", "hung_later_p95_ms", "hung_local_p95_ms", "hung_typed_p95_ms",
//    "restart_first_line_ms", "back_after_s"}
// where the hung figures count the lines whose speech ended at least 15 s after the stand-in
// stopped, hung_in_order says that the hung phase's translations reached the host in the order its
// lines were heard (across the new start), and each p95 is over the lines of its phase that were
// translated. hung_first_line_ms is the first spoken line after the stand-in stopped,
// hung_later_p95_ms every later spoken line of the hung phase, hung_local_p95_ms the same
// sentences said in the gone phase (this computer alone), hung_typed_p95_ms every typed line of
// the hung phase but the first, restart_first_line_ms the first spoken line translated after the
// new start (a final the recognizer was too unsure to show does not count), and back_after_s
// the seconds from SIGCONT to the first spoken or typed line the service translated (null when
// none did). The typed lines repeat every ten sentences: a repeated one may come from this
// computer's translation cache. The last line also carries the outages' keys:
//   back_lines       every sentence of the three outages;
//   back_filled      those filled in with the service's translation, no line said after it;
//   back_fill_p95_s  the service answering again (the stand-in's port taking connections again, or
//                    SIGCONT) to a line's translation;
//   status_turn_ms   the outage's first line sent for translation (its recognizer's final) to the
//                    engine telling the host that the service is not answering ("mt-service-health"),
//                    the worst of the three (0 when the engine told it before);
//   status_back_ms   the service answering again to the engine telling the host that it answers and
//                    "mt.pairs" saying that the service translates the pair, the worst of the three.
// Two phases follow, the engine sent ("sdk.set_endpoints") to a stand-in run in this process (so
// that its translation route can refuse one text and count what reached it), a session of German
// into English:
//   refused  the German line "Vorsicht!" typed once, which the stand-in refuses after 5 s, as
//            though its model had decoded it that long (500, "The translation repeated itself"),
//            and for 60 s from it a line typed every 10 s, which it answers;
//   idle     the stand-in stopped (its port refuses connections), one line typed,
//            the session stopped, and 180 s of nothing: every connection the engine opens toward
//            the stand-in's port is counted, a line {"phase": "idle", "connections_before_stop" (from
//            the stand-in's stop to the session's), "probes_by_minute": [...]}.
// Their keys in the last line:
//   refused_text_requests  the stand-in's requests that asked for the refused text (goal: 1);
//   refused_status_ok      no surface said that the service is not answering in the refused phase:
//                          no event the host got said so (nor "mt-service-health" that it does not
//                          answer), and no "mt.pairs" status of German and English, asked every
//                          500 ms, was service_not_answering or waiting_for_service;
//   idle_probes_last_min   the connections toward the stand-in in the idle phase's last minute
//                          (goal: at most 2; the watch's pause doubles up to a minute while nothing
//                          waits).
//
// Models: the ones `make run` installs, from .deps/real-models (scripts/bootstrap's links), else
// from the model cache through scripts/fetch-models. Run with no arguments from the project's
// root: build/bench/road/service_gone. --translator NAME names another model into English of
// scripts/models.lock.json (default flan-t5-small-en, the smallest FLAN-T5 that translates the
// German), --recognizer NAME another Whisper (default whisper-tiny), --sentences N the sentences
// of each phase (default 14). A line slower than 1.5 s (or never translated) has its translation's log
// lines told on stderr.

#include <dlfcn.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/common/model_folder.h"
#include "bench/common/real_speech.h"
#include "bench/road/german_road.h"
#include "devcloud/sdk_session.h"
#include "devcloud/translate_routes.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/common/user_token.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/models/test_models.h"
#include "tests/support/road/road_support.h"

namespace {

// The connections this process opens toward one port of 127.0.0.1 (none watched while it is 0).
std::atomic<std::uint16_t> watched_port{0};
std::mutex connects_m;
std::vector<std::chrono::steady_clock::time_point> connects;

}  // namespace

// Every connect() of the process, the engine library's included (the program exports it, so the
// library binds to it), goes through here: one toward the watched port is noted, then made.
extern "C" int connect(int fd, const sockaddr* addr, socklen_t len) {
  using Real = int (*)(int, const sockaddr*, socklen_t);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "connect"));
  const std::uint16_t port = watched_port.load();
  if (port != 0 && addr && addr->sa_family == AF_INET && len >= sizeof(sockaddr_in)) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    if (ntohs(in->sin_port) == port && in->sin_addr.s_addr == htonl(INADDR_LOOPBACK)) {
      std::lock_guard lock(connects_m);
      connects.push_back(std::chrono::steady_clock::now());
    }
  }
  return real(fd, addr, len);
}

namespace {

using namespace kavrel;
namespace fs = std::filesystem;
namespace kt = kavrel::testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr std::uint32_t kRate = 16000;
constexpr auto kSilence = 3s;
constexpr auto kLineBound = 20s;
constexpr auto kSettled = 15s;  // the hung service's lines counted from this long after it stopped
constexpr auto kRestartAt = 20s;  // the session stopped and started again this long into the hang
constexpr double kSlowMs = 1500;  // a line slower than this has its translation's log lines told on stderr
constexpr const char* kRefusedText = "Vorsicht!";
constexpr auto kRefusedPhase = 60s;
constexpr auto kIdlePhase = 180s;

pid_t stand_in = -1;  // the stand-in's child process of the moment, ended with the program

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "service_gone: %s\n", why.c_str());
  if (stand_in > 0) ::kill(stand_in, SIGKILL);
  std::exit(1);
}

fs::path model_folder(const std::string& name) { return bench_real::model_folder_or_exit(name, "service_gone"); }

using bench_real::Utterance;

// One typed line: its call's time and what its reply says.
struct Typed {
  Clock::time_point done;
  std::optional<double> ms;
  std::optional<std::string> mode, reason;
  bool translated = false;
};

// One line said (and the line typed after it): when its speech ended and what became of it.
struct Line {
  std::string phase;
  int sentence = 0;
  Clock::time_point speech_end;
  std::optional<std::string> utterance;
  std::optional<double> ms;
  std::optional<std::string> mode, reason, error;
  bool translated = false;
  bool after_start = false;
  Typed typed;
};

// Whether a line's translation came from the service: its mode, and no reason to fall back.
bool by_service(const std::optional<std::string>& mode, const std::optional<std::string>& reason) {
  return mode && *mode != "local" && !reason;
}

// A German line typed into English through "mt.translate".
Typed type_line(kt::TestHost& host, const std::string& text) {
  const json args{{"text", text}, {"source_lang", "de"}, {"target_lang", "en"}};
  const auto start = Clock::now();
  const auto reply = host.invoke("mt.translate", args.dump().c_str());
  Typed t;
  t.done = Clock::now();
  t.ms = std::chrono::duration<double, std::milli>(t.done - start).count();
  if (reply.status != KAVREL_SDK_OK || !reply.out) return t;
  const json r = json::parse(*reply.out, nullptr, false);
  if (!r.is_object()) return t;
  t.translated = !r.value("translatedText", "").empty();
  if (r.contains("processingMode") && r["processingMode"].is_string()) t.mode = r["processingMode"].get<std::string>();
  if (r.contains("fallbackReason") && r["fallbackReason"].is_string()) t.reason = r["fallbackReason"].get<std::string>();
  return t;
}

class Road {
 public:
  Road(const kt::SdkApi& sdk, kt::TestHost& host, KavrelSdkSession* session) : sdk_(sdk), host_(host), session_(session) {}

  // The session the next lines go to (a new one after a stop and a start).
  void set_session(KavrelSdkSession* session) { session_ = session; }

  // Says `u` and waits for its final translation (or kLineBound).
  Line say(const std::string& phase, const Utterance& u) {
    Line line = pushed(phase, u);
    bool settled = false;
    for (const auto until = line.speech_end + kLineBound; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
      if (!line.utterance) line.utterance = next_final();
      if (line.utterance && settle(line, false)) {
        settled = true;
        break;
      }
    }
    // A line still without its translation at the bound is what its first finals said of it.
    if (!settled && line.utterance) settle(line, true);
    if (line.utterance) taken_.insert(*line.utterance);
    if (!line.ms || *line.ms > kSlowMs) tell_why(line);
    return line;
  }

  // Says `u` and waits only until every segment of its utterance has a final (translated or not,
  // at most kLineBound): a line of an outage, which waits for the service.
  Line say_waiting(const std::string& phase, const Utterance& u) {
    Line line = pushed(phase, u);
    for (const auto until = line.speech_end + kLineBound; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
      if (!line.utterance) line.utterance = next_final();
      if (line.utterance && settle(line, true)) break;
    }
    if (line.utterance) taken_.insert(*line.utterance);
    return line;
  }

  // When the recognizer's final of `utterance` came.
  std::optional<Clock::time_point> final_heard(const std::string& utterance) const {
    for (const auto& e : host_.events_named("asr-result")) {
      const json payload = json::parse(e.payload);
      if (payload.contains("Final") && payload["Final"].value("utterance_id", "") == utterance) return e.at;
    }
    return std::nullopt;
  }

  // When every segment of `utterance` had a final with a translation that came after `since`; none
  // while one has not.
  std::optional<Clock::time_point> filled_after(const std::string& utterance, Clock::time_point since) const {
    const std::string prefix = utterance + "-seg-";
    std::map<std::string, std::optional<Clock::time_point>> segments;
    for (const auto& e : host_.events_named("translation-result")) {
      const json m = json::parse(e.payload).at("message");
      if (!m.value("asrFinal", false) || !m.value("id", "").starts_with(prefix)) continue;
      auto& slot = segments[m.value("id", "")];
      if (m.value("isFinal", false) && !m.value("translatedText", "").empty() && e.at >= since && !slot) slot = e.at;
    }
    if (segments.empty()) return std::nullopt;
    Clock::time_point at{};
    for (const auto& [id, slot] : segments) {
      if (!slot) return std::nullopt;
      at = std::max(at, *slot);
    }
    return at;
  }

  // When the engine last told the host, after `since`, that the service answers (`answering`), or not.
  std::optional<Clock::time_point> health_told(bool answering, Clock::time_point since) const {
    for (const auto& e : host_.events_named("mt-service-health")) {
      const json p = json::parse(e.payload, nullptr, false);
      if (e.at >= since && p.is_object() && p.value("answering", !answering) == answering) return e.at;
    }
    return std::nullopt;
  }

  // The utterances whose final translations reached the host, in the order of their first.
  std::vector<std::string> translation_order() const {
    std::vector<std::string> order;
    for (const auto& e : host_.events_named("translation-result")) {
      const json m = json::parse(e.payload).at("message");
      if (!m.value("isFinal", false) || !m.value("asrFinal", false)) continue;
      const std::string id = m.value("utteranceId", "");
      if (std::ranges::find(order, id) == order.end()) order.push_back(id);
    }
    return order;
  }

 private:
  // `u` pushed in real time: the line of `phase` with the end of its speech.
  Line pushed(const std::string& phase, const Utterance& u) {
    Line line;
    line.phase = phase;
    bool ended = false;
    const auto done = kt::push_in_real_time(sdk_, session_, u.samples, [&](std::size_t n) {
      if (!ended && n >= u.speech_end) {
        line.speech_end = Clock::now();
        ended = true;
      }
    });
    if (done != KAVREL_SDK_OK) fail("a push was refused");
    return line;
  }

  // The first final heard that no line has taken yet.
  std::optional<std::string> next_final() const {
    for (const auto& e : host_.events_named("asr-result")) {
      const json payload = json::parse(e.payload);
      if (!payload.contains("Final") || payload["Final"].value("text", "").empty()) continue;
      const std::string id = payload["Final"].value("utterance_id", "");
      if (!taken_.contains(id)) return id;
    }
    return std::nullopt;
  }

  // Whether every segment of the line's utterance has its final translation; fills the line then.
  // A segment's first final with a translation counts (one that said first that its translation
  // was late is filled in later under its id); with `untranslated`, a segment that has none
  // counts with its first final.
  bool settle(Line& line, bool untranslated) const {
    const std::string prefix = *line.utterance + "-seg-";
    std::map<std::string, std::optional<std::pair<Clock::time_point, json>>> segments;
    for (const auto& e : host_.events_named("translation-result")) {
      json m = json::parse(e.payload).at("message");
      if (!m.value("asrFinal", false) || !m.value("id", "").starts_with(prefix)) continue;
      auto& slot = segments[m.value("id", "")];
      if (!m.value("isFinal", false)) continue;
      const bool translated = !m.value("translatedText", "").empty();
      const bool first_translation = translated && (!slot || slot->second.value("translatedText", "").empty());
      if (first_translation || (!slot && untranslated)) slot.emplace(e.at, std::move(m));
    }
    if (segments.empty()) return false;
    Clock::time_point at{};
    for (const auto& [id, slot] : segments) {
      if (!slot) return false;
      at = std::max(at, slot->first);
    }
    line.ms = std::chrono::duration<double, std::milli>(at - line.speech_end).count();
    for (const auto& [id, slot] : segments) {
      const json& m = slot->second;
      line.translated = line.translated || !m.value("translatedText", "").empty();
      const auto text = [&](const char* key) -> std::optional<std::string> {
        if (m.contains(key) && m[key].is_string()) return m[key].get<std::string>();
        return std::nullopt;
      };
      if (!line.mode) line.mode = text("processingMode");
      if (!line.reason) line.reason = text("fallbackReason");
      if (!line.error) line.error = text("translationError");
    }
    return true;
  }

  // A slow or missing line's translation log lines, from a while before its speech ended, on stderr.
  void tell_why(const Line& line) const {
    std::fprintf(stderr, "%s line %s took %s ms:\n", line.phase.c_str(), line.utterance.value_or("?").c_str(),
                 line.ms ? std::to_string(static_cast<long>(*line.ms)).c_str() : "(no translation)");
    for (const auto& l : host_.logs()) {
      const auto& m = l.message;
      const bool mt = m.find("MT") != std::string::npos || m.find("breaker") != std::string::npos;
      if (mt && l.at + 3s >= line.speech_end && l.at <= line.speech_end + kLineBound) {
        std::fprintf(stderr, "  %+6.0f ms %s\n", std::chrono::duration<double, std::milli>(l.at - line.speech_end).count(),
                     m.c_str());
      }
    }
  }

  const kt::SdkApi& sdk_;
  kt::TestHost& host_;
  KavrelSdkSession* session_;
  std::set<std::string> taken_;
};

// Whether a TCP connection to `port` on 127.0.0.1 is taken.
bool takes_connections(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool taken = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return taken;
}

json nullable(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }
json rounded(const std::optional<double>& ms) { return ms ? json(std::round(*ms)) : json(nullptr); }

void print(const Line& line, int sentence) {
  nlohmann::ordered_json out{{"phase", line.phase},
           {"sentence", sentence},
           {"mode", nullable(line.mode)},
           {"ms", rounded(line.ms)}};
  if (line.reason) out["fallbackReason"] = *line.reason;
  if (line.error) out["translationError"] = *line.error;
  if (line.after_start) out["after_start"] = true;
  out["typed_mode"] = nullable(line.typed.mode);
  out["typed_ms"] = rounded(line.typed.ms);
  if (line.typed.reason) out["typed_fallbackReason"] = *line.typed.reason;
  std::printf("%s\n", out.dump().c_str());
  std::fflush(stdout);
}

// The 95th percentile (nearest rank) of `ms`; null without any.
json p95_of(std::vector<double> ms) {
  if (ms.empty()) return nullptr;
  std::ranges::sort(ms);
  const auto rank = static_cast<std::size_t>(std::ceil(0.95 * static_cast<double>(ms.size())));
  return std::round(ms[std::max<std::size_t>(rank, 1) - 1]);
}

// The same over the translated lines' times.
json p95(const std::vector<const Line*>& lines) {
  std::vector<double> ms;
  for (const Line* l : lines) {
    if (l->translated && l->ms) ms.push_back(*l->ms);
  }
  return p95_of(std::move(ms));
}

// The same over their typed lines' times.
json typed_p95(const std::vector<const Line*>& lines) {
  std::vector<double> ms;
  for (const Line* l : lines) {
    if (l->typed.translated && l->typed.ms) ms.push_back(*l->typed.ms);
  }
  return p95_of(std::move(ms));
}

// What the refused and idle phases found.
struct Later {
  std::size_t refused_requests = 0;
  bool refused_status_ok = true;
  std::size_t idle_last_min = 0;
};

// The connections noted toward the watched port from `from` until `to`.
std::size_t connects_between(Clock::time_point from, Clock::time_point to) {
  std::lock_guard lock(connects_m);
  return static_cast<std::size_t>(std::ranges::count_if(connects, [&](Clock::time_point at) { return at >= from && at < to; }));
}

// The same per minute, for `minutes` minutes from `from`.
std::vector<std::size_t> connects_by_minute(Clock::time_point from, int minutes) {
  std::vector<std::size_t> out;
  for (int i = 0; i < minutes; ++i) out.push_back(connects_between(from + std::chrono::minutes(i), from + std::chrono::minutes(i + 1)));
  return out;
}

// The refused and idle phases (see the head of this file), the engine of `host` sent to a stand-in
// of their own.
Later refused_then_idle(const kt::SdkApi& sdk, kt::TestHost& host) {
  Later out;
  auto cloud = devcloud::testing::start_devcloud();
  if (!cloud) fail("the stand-in in this process: " + cloud.error());
  devcloud::sdk_session::install(cloud->server());
  const json endpoints{{"api_base", cloud->base_url()}};
  if (host.invoke("sdk.set_endpoints", endpoints.dump().c_str()).status != KAVREL_SDK_OK)
    fail("sdk.set_endpoints: " + sdk.last_error_text().value_or(""));
  // The stand-in's own answers, but for one text, which its model decodes for seconds (longer than
  // a line waits on the page) and then refuses.
  namespace tr = devcloud::translate_routes;
  std::map<std::string, devcloud::Handler> routes;
  tr::add_routes([&](std::string, std::string path, devcloud::Handler handler) { routes[path] = std::move(handler); });
  cloud->server().route("POST", tr::kTranslatePath, [plain = routes[tr::kTranslatePath]](const devcloud::Request& r) {
    if (r.body.find(json(kRefusedText).dump()) == std::string::npos) return plain(r);
    std::this_thread::sleep_for(5s);
    return devcloud::json_response(500, R"({"detail":{"code":"TRANSLATION_FAILED","message":"The translation repeated itself"}})");
  });
  KavrelSdkSessionConfig config{"en", "de", "de", "gaming", "de", 0, 0, nullptr, nullptr};
  KavrelSdkSession* session = nullptr;
  if (sdk.session_start(host.engine(), &config, &session) != KAVREL_SDK_OK) {
    fail("session start against the stand-in in this process: " + sdk.last_error_text().value_or(""));
  }
  Road road(sdk, host, session);
  watched_port.store(cloud->port());
  // Lines none typed before, so that none comes from this computer's translation cache.
  const auto typed = [](std::size_t i) { return "Wir treffen uns bei Punkt " + std::to_string(i + 1) + "."; };
  type_line(host, typed(0));
  {
    std::lock_guard lock(connects_m);
    if (connects.empty()) fail("no connection of the engine toward the stand-in was seen");
  }

  // Whether "mt.pairs" says that German and English wait for the service or that it is not answering.
  const auto pairs_say_not_answering = [&] {
    const auto reply = host.invoke("mt.pairs", R"({"pairs":[{"source":"de","target":"en"},{"source":"en","target":"de"}]})");
    if (reply.status != KAVREL_SDK_OK || !reply.out) return false;
    const json r = json::parse(*reply.out, nullptr, false);
    if (!r.is_object() || !r["pairs"].is_array()) return false;
    return std::ranges::any_of(r["pairs"], [](const json& p) {
      const std::string status = p.value("status", "");
      return status == "service_not_answering" || status == "waiting_for_service";
    });
  };
  const Clock::time_point from = Clock::now();
  const Typed refused = type_line(host, kRefusedText);
  std::size_t next = 1;
  for (auto at = from + 10s; Clock::now() - from < kRefusedPhase; std::this_thread::sleep_for(500ms)) {
    if (Clock::now() >= at) {
      type_line(host, typed(next++));
      at += 10s;
    }
    if (pairs_say_not_answering()) out.refused_status_ok = false;
  }
  for (const auto& r : cloud->server().requests()) {
    const bool translation = r.path == tr::kTranslatePath || r.path == tr::kPlatformPath;
    out.refused_requests += translation && r.body.find(json(kRefusedText).dump()) != std::string::npos;
  }
  for (const auto& e : host.events()) {
    if (e.at < from) continue;
    std::string payload = e.payload;
    std::ranges::transform(payload, payload.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (payload.find("not answering") != std::string::npos) out.refused_status_ok = false;
  }
  if (road.health_told(false, from)) out.refused_status_ok = false;
  nlohmann::ordered_json said{{"phase", "refused"},
                              {"typed_mode", nullable(refused.mode)},
                              {"typed_ms", rounded(refused.ms)},
                              {"lines_typed_after", next - 1},
                              {"requests", out.refused_requests},
                              {"status_ok", out.refused_status_ok}};
  std::printf("%s\n", said.dump().c_str());
  std::fflush(stdout);

  // The service gone: a line typed finds it so, then the player stops, and nothing happens.
  cloud->stop();
  const Clock::time_point gone_at = Clock::now();
  type_line(host, typed(next));
  sdk.session_stop(session);
  sdk.session_destroy(session);
  const Clock::time_point stopped = Clock::now();
  std::this_thread::sleep_for(kIdlePhase);
  const auto minutes = static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(kIdlePhase).count());
  const std::vector<std::size_t> by_minute = connects_by_minute(stopped, minutes);
  out.idle_last_min = by_minute.back();
  std::printf("%s\n", nlohmann::ordered_json{{"phase", "idle"},
                                            {"connections_before_stop", connects_between(gone_at, stopped)},
                                            {"probes_by_minute", by_minute}}
                          .dump()
                          .c_str());
  std::fflush(stdout);
  watched_port.store(0);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const bench_real::GermanRoadOptions o = bench_real::read_german_road_options(argc, argv, "service_gone", {.sentences = 14}, 12);
  const fs::path recognizer = model_folder(o.recognizer);
  const fs::path translator = model_folder(o.translator);

  auto made = kt::TempDir::create("kavrel-service-gone-");
  if (!made) fail(made.error());
  kt::RoadHome home(std::move(*made));
  bench_real::install_german_into_english(home.data_home(), o.recognizer, recognizer, translator);
  const std::vector<Utterance> speech = bench_real::german_speech(home.path(), kSilence);

  // The stand-in in a child process, translating with the same model.
  devcloud::testing::DevcloudProcessOptions child;
  child.extra_args = {"--translator", translator.string()};
  auto cloud = devcloud::testing::spawn_devcloud(std::move(child));
  if (!cloud) fail("the stand-in: " + cloud.error());
  stand_in = cloud->pid();

  std::string error;
  const kt::SdkApi* sdk = kt::load_sdk(KAVREL_SDK_LIBRARY, &error);
  if (!sdk) fail(error);
  auto host = std::make_unique<kt::TestHost>(sdk);
  if (auto in = kt::create_signed_in(*host, cloud->base_url(), kt::user_token("player-1")); !in) fail(in.error());
  // German heard on the game lane, into the player's English.
  KavrelSdkSessionConfig config{"en", "de", "de", "gaming", "de", 0, 0, nullptr, nullptr};
  KavrelSdkSession* session = nullptr;
  if (sdk->session_start(host->engine(), &config, &session) != KAVREL_SDK_OK) {
    // What the engine said of its models until then.
    for (const auto& l : host->logs()) std::fprintf(stderr, "  %s\n", l.message.c_str());
    fail("session start: " + sdk->last_error_text().value_or(""));
  }
  Road road(*sdk, *host, session);
  // One line before the phases: the models loaded, the connection open.
  if (const Line warm = road.say("warm-up", speech.back()); !warm.translated) fail("the warm-up line was not translated");

  std::vector<Line> lines;
  int said = 0;
  const auto typed_text = [](int sentence) {
    constexpr std::size_t n = std::size(bench_real::kGermanSentences);
    return std::string(bench_real::kGermanSentences[(static_cast<std::size_t>(sentence) + n / 2) % n]);
  };
  // One sentence said, then a line typed; printed.
  const auto one = [&](const std::string& name, int sentence, int index, bool after_start = false) -> const Line& {
    Line line = road.say(name, speech[static_cast<std::size_t>(sentence) % speech.size()]);
    line.sentence = sentence;
    line.after_start = after_start;
    line.typed = type_line(*host, typed_text(sentence));
    lines.push_back(std::move(line));
    print(lines.back(), index);
    return lines.back();
  };
  const auto phase = [&](const std::string& name) {
    for (int i = 0; i < o.sentences; ++i) one(name, said++, i);
  };
  phase("up");
  const std::size_t hung_from = lines.size();
  const std::size_t order_from = road.translation_order().size();
  if (::kill(cloud->pid(), SIGSTOP) != 0) fail("stopping the stand-in");
  const Clock::time_point stopped = Clock::now();
  bool restarted = false;
  for (int i = 0; i < o.sentences; ++i) {
    if (!restarted && Clock::now() - stopped >= kRestartAt) {
      // The player stops and starts again: a new session, with a router of its own.
      sdk->session_stop(session);
      sdk->session_destroy(session);
      session = nullptr;
      if (sdk->session_start(host->engine(), &config, &session) != KAVREL_SDK_OK) {
        fail("session start in the hang: " + sdk->last_error_text().value_or(""));
      }
      road.set_session(session);
      restarted = true;
      // The game goes on quietly a moment before the next line.
      if (kt::push_in_real_time(*sdk, session, std::vector<float>(kRate * 3, 0.0F)) != KAVREL_SDK_OK)
        fail("a push was refused after the new start");
    }
    // The first line after the new start is the first one translated since (a line the
    // recognizer was too unsure of does not count).
    const bool first_since_start = restarted && !std::ranges::any_of(lines, [&](const Line& l) {
      return l.phase == "hung" && l.after_start && l.translated;
    });
    one("hung", said++, i, first_since_start);
  }
  const std::size_t hung_to = lines.size();
  std::vector<std::string> heard;
  for (std::size_t i = hung_from; i < hung_to; ++i) {
    if (lines[i].utterance) heard.push_back(*lines[i].utterance);
  }
  const std::vector<std::string> all_order = road.translation_order();
  std::vector<std::string> hung_order;
  for (std::size_t i = order_from; i < all_order.size(); ++i) {
    if (std::ranges::find(heard, all_order[i]) != heard.end()) hung_order.push_back(all_order[i]);
  }
  std::vector<std::string> hung_translated;
  for (const auto& id : heard) {
    if (std::ranges::find(hung_order, id) != hung_order.end()) hung_translated.push_back(id);
  }
  const bool in_order = hung_order == hung_translated;

  // The stand-in answers again: until a line is its own.
  if (::kill(cloud->pid(), SIGCONT) != 0) fail("continuing the stand-in");
  const Clock::time_point continued = Clock::now();
  std::optional<double> back_after_s;
  for (int i = 0; i < o.sentences && !back_after_s; ++i) {
    const Line& l = one("back", said++, i);
    std::optional<Clock::time_point> at;
    if (l.translated && l.ms && by_service(l.mode, l.reason))
      at = l.speech_end + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(*l.ms));
    if (!at && l.typed.translated && by_service(l.typed.mode, l.typed.reason)) at = l.typed.done;
    if (at) back_after_s = std::chrono::duration<double>(*at - continued).count();
  }

  if (auto stopped_child = cloud->stop(1s, SIGKILL); !stopped_child) fail("killing the stand-in: " + stopped_child.error());
  stand_in = -1;
  // The hung phase's sentences and typed lines again, on this computer alone.
  const std::size_t gone_from = lines.size();
  for (std::size_t i = hung_from; i < hung_to; ++i) one("gone", lines[i].sentence, static_cast<int>(i - hung_from));

  // The outages with nothing here for the pair: German into Japanese, on a new session, the
  // stand-in started again on its port.
  const std::uint16_t port = cloud->port();
  std::optional<devcloud::testing::DevcloudProcess> live;
  const auto start_again = [&] {
    devcloud::testing::DevcloudProcessOptions again;
    again.extra_args = {"--translator", translator.string(), "--port", std::to_string(port)};
    auto spawned = devcloud::testing::spawn_devcloud(std::move(again));
    if (!spawned) fail("the stand-in again: " + spawned.error());
    live.emplace(std::move(*spawned));
    stand_in = live->pid();
  };
  start_again();
  sdk->session_stop(session);
  sdk->session_destroy(session);
  session = nullptr;
  KavrelSdkSessionConfig far{"ja", "de", "de", "gaming", "de", 0, 0, nullptr, nullptr};
  if (sdk->session_start(host->engine(), &far, &session) != KAVREL_SDK_OK) {
    fail("session start into Japanese: " + sdk->last_error_text().value_or(""));
  }
  road.set_session(session);
  if (const Line warm = road.say("far-warm-up", speech.front()); !warm.translated)
    fail("the warm-up line into Japanese was not translated");
  // Whether "mt.pairs" says that the service translates German into Japanese.
  const auto pair_served = [&] {
    const auto reply = host->invoke("mt.pairs", R"({"pairs":[{"source":"de","target":"ja"}]})");
    if (reply.status != KAVREL_SDK_OK || !reply.out) return false;
    const json r = json::parse(*reply.out, nullptr, false);
    if (!r.is_object() || !r["pairs"].is_array() || r["pairs"].empty()) return false;
    const std::string status = r["pairs"][0].value("status", "");
    return status == "service" || status == "service_untried";
  };
  std::size_t back_lines = 0, back_filled = 0;
  std::vector<double> fill_s;
  std::optional<double> status_turn_ms, status_back_ms;
  bool status_told = true;
  const auto outage = [&](const std::string& name, bool refused, std::chrono::seconds length) {
    const Clock::time_point from = Clock::now();
    if (refused) {
      if (auto killed = live->stop(1s, SIGKILL); !killed) fail("killing the stand-in: " + killed.error());
      live.reset();
      stand_in = -1;
    } else if (::kill(live->pid(), SIGSTOP) != 0) {
      fail("stopping the stand-in");
    }
    std::vector<Line> said_lines;
    for (int i = 0; i < 4; ++i) said_lines.push_back(road.say_waiting(name, speech[static_cast<std::size_t>(said++) % speech.size()]));
    while (Clock::now() - from < length) std::this_thread::sleep_for(100ms);
    // The engine told the host that the service is not answering, from the first line's final.
    std::optional<Clock::time_point> first_sent;
    for (const Line& l : said_lines)
      if (l.utterance) {
        first_sent = road.final_heard(*l.utterance);
        if (first_sent) break;
      }
    const auto turned = road.health_told(false, from);
    if (!turned || !first_sent) {
      status_told = false;
    } else {
      const double ms = std::max(0.0, std::chrono::duration<double, std::milli>(*turned - *first_sent).count());
      status_turn_ms = std::max(status_turn_ms.value_or(0.0), ms);
    }
    // The service answers again: nothing more is said. Started again, it answers from the moment
    // its port takes a connection.
    Clock::time_point back;
    if (refused) {
      std::thread listening([&] {
        while (!takes_connections(port)) std::this_thread::sleep_for(2ms);
        back = Clock::now();
      });
      start_again();
      listening.join();
    } else {
      if (::kill(live->pid(), SIGCONT) != 0) fail("continuing the stand-in");
      back = Clock::now();
    }
    std::optional<Clock::time_point> served_at;
    std::vector<std::optional<Clock::time_point>> filled(said_lines.size());
    for (const auto until = back + 60s; Clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (!served_at && road.health_told(true, from) && pair_served()) served_at = Clock::now();
      bool all = true;
      for (std::size_t i = 0; i < said_lines.size(); ++i) {
        if (!filled[i] && said_lines[i].utterance) filled[i] = road.filled_after(*said_lines[i].utterance, back);
        all = all && filled[i].has_value();
      }
      if (all && served_at) break;
    }
    if (served_at) {
      // The later of the engine's word and the first "mt.pairs" answer that said so (asked every 50 ms).
      const auto told = road.health_told(true, from);
      const Clock::time_point at = told ? std::max(*told, *served_at - 50ms) : *served_at;
      const double ms = std::max(0.0, std::chrono::duration<double, std::milli>(at - back).count());
      status_back_ms = std::max(status_back_ms.value_or(0.0), ms);
    } else {
      status_told = false;
    }
    for (std::size_t i = 0; i < said_lines.size(); ++i) {
      ++back_lines;
      std::optional<double> took;
      if (filled[i]) {
        ++back_filled;
        took = std::chrono::duration<double>(*filled[i] - back).count();
        fill_s.push_back(*took);
      }
      nlohmann::ordered_json out{{"phase", name},
                                 {"sentence", static_cast<int>(i)},
                                 {"utterance", nullable(said_lines[i].utterance)},
                                 {"waited", nullable(said_lines[i].error)},
                                 {"waited_ms", rounded(said_lines[i].ms)},
                                 {"filled_s", took ? json(std::round(*took * 100) / 100) : json(nullptr)}};
      std::printf("%s\n", out.dump().c_str());
      std::fflush(stdout);
    }
  };
  outage("refused40", true, 40s);
  outage("refused180", true, 180s);
  outage("hung40", false, 40s);
  sdk->session_stop(session);
  sdk->session_destroy(session);
  session = nullptr;
  live.reset();
  stand_in = -1;
  const Later later = refused_then_idle(*sdk, *host);
  host.reset();

  std::vector<const Line*> up, hung_late, gone, hung_later, local_later;
  const Line* hung_first = nullptr;
  const Line* restart_first = nullptr;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& l = lines[i];
    if (l.phase == "up") up.push_back(&l);
    if (l.phase == "hung" && l.speech_end - stopped >= kSettled) hung_late.push_back(&l);
    if (l.phase == "gone") gone.push_back(&l);
    if (l.phase == "hung" && l.after_start && l.translated) restart_first = &l;
    if (i == hung_from) hung_first = &l;
    if (i > hung_from && i < hung_to) {
      hung_later.push_back(&l);
      local_later.push_back(&lines[gone_from + (i - hung_from)]);
    }
  }
  const auto translated = [](const std::vector<const Line*>& ls) {
    return std::ranges::count_if(ls, [](const Line* l) { return l->translated; });
  };
  const auto line_ms = [](const Line* l) { return l && l->translated ? rounded(l->ms) : json(nullptr); };
  std::printf("%s\n", nlohmann::ordered_json{{"up_p95_ms", p95(up)},
                           {"hung_lines_after_15s", hung_late.size()},
                           {"hung_translated_after_15s", translated(hung_late)},
                           {"hung_p95_ms_after_15s", p95(hung_late)},
                           {"hung_in_order", in_order},
                           {"gone_lines", gone.size()},
                           {"gone_translated", translated(gone)},
                           {"gone_p95_ms", p95(gone)},
                           {"hung_first_line_ms", line_ms(hung_first)},
                           {"hung_later_p95_ms", p95(hung_later)},
                           {"hung_local_p95_ms", p95(local_later)},
                           {"hung_typed_p95_ms", typed_p95(hung_later)},
                           {"restart_first_line_ms", line_ms(restart_first)},
                           {"back_after_s", back_after_s ? json(std::round(*back_after_s * 10) / 10) : json(nullptr)},
                           {"back_lines", back_lines},
                           {"back_filled", back_filled},
                           {"back_fill_p95_s", [&] {
                              std::vector<double> ms;
                              for (double f : fill_s) ms.push_back(f * 1000);
                              const json p = p95_of(std::move(ms));
                              return p.is_null() ? p : json(std::round(p.get<double>() / 10) / 100);
                            }()},
                           {"status_turn_ms", status_told && status_turn_ms ? json(std::round(*status_turn_ms)) : json(nullptr)},
                           {"status_back_ms", status_told && status_back_ms ? json(std::round(*status_back_ms)) : json(nullptr)},
                           {"refused_text_requests", later.refused_requests},
                           {"refused_status_ok", later.refused_status_ok},
                           {"idle_probes_last_min", later.idle_last_min}}
                          .dump()
                          .c_str());
  std::fflush(stdout);
  return 0;
}
