#pragma once
// The player's German road in the real application: an English player whose others speak German,
// the make-run catalogue's recognizer and translator into English, and the stand-in in this
// process (BothWays) or as a process of its own, hung by its pid (HungService) or killed and
// started again on its port (ServiceGone), with what the page says of the lines and of the
// service meanwhile.
#include <signal.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/translate_routes.h"
#include "devcloud/translation_ws.h"
#include "tests/client/app/player_session.h"

namespace kavrel::testing {

// German that Whisper tiny hears from espeak-ng, played in turn until a line is heard well enough.
// A line's first word is often misheard ("Das Spiel" as "Pass Spiel"), so the first sentence opens
// with one to spare (measured: "Ach so, das Spiel beginnt in zwei Minuten").
inline constexpr std::array<const char*, 3> kGermanLines = {"Achtung, das Spiel beginnt in zwei Minuten.", "Wir gewinnen das Spiel heute.",
                                                     "Der Gegner ist auf der Brücke."};

// Small words of English that German does not have ("in", "an", "will", "was" and "so" are
// both): one of them in a translation of German tells English from the German heard, or from a
// half-translated echo of it ("Pass Spiel beginnt in 2 minutes").
inline const std::set<std::string>& english_words() {
  static const std::set<std::string> words = {"the", "is", "are", "a", "we", "you", "i", "to", "of", "on", "and",
                                              "this", "it", "at", "for", "with", "our", "they", "be", "has", "have"};
  return words;
}

// The lower-case ASCII words of `text` (a word with a letter past ASCII is left out).
inline std::vector<std::string> ascii_words(const std::string& text) {
  std::vector<std::string> out(1);
  for (char c : text + " ") {
    if (std::isalpha(static_cast<unsigned char>(c))) {
      out.back() += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else if (!out.back().empty()) {
      out.emplace_back();
    }
  }
  out.pop_back();
  return out;
}

// ASCII alone, with a small word of English.
inline bool reads_as_english(const std::string& text) {
  return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; }) &&
         std::ranges::any_of(ascii_words(text), [](const std::string& w) { return english_words().contains(w); });
}

// What reached the stand-in on its translation paths: each request's path and the status of its
// answer, the WebSocket's translate messages with "ws" and 200 where a translation answered it.
class TranslationRequests {
 public:
  void add(std::string path, int status) {
    std::lock_guard lock(m_);
    seen_.emplace_back(std::move(path), status);
  }
  std::vector<std::pair<std::string, int>> seen() const {
    std::lock_guard lock(m_);
    return seen_;
  }
  // Those a translation answered.
  std::size_t answered() const {
    std::lock_guard lock(m_);
    return static_cast<std::size_t>(
        std::ranges::count_if(seen_, [](const auto& s) { return s.second >= 200 && s.second < 300; }));
  }
  std::string dump() const {
    std::string out;
    for (const auto& [path, status] : seen()) out += path + " " + std::to_string(status) + "\n";
    return out;
  }

 private:
  mutable std::mutex m_;
  std::vector<std::pair<std::string, int>> seen_;
};

class BothWays : public PlayerSession {
 protected:
  BothWays() { shot_prefix_ = "both-ways-"; }

  // The make-run catalogue, and the stand-in's translation routes and WebSocket as it answers
  // them (echoing a text it has no model for when `echo_`, else refusing it), each request kept.
  void start_cloud() override {
    devcloud::testing::DevcloudOptions options;
    options.server.echo_untranslated = echo_;
    serve_make_run_catalogue(std::move(options));
    ASSERT_FALSE(HasFatalFailure());
    std::map<std::string, devcloud::Handler> routes;
    devcloud::translate_routes::add_routes(
        [&](std::string, std::string path, devcloud::Handler handler) { routes[path] = std::move(handler); }, nullptr,
        echo_);
    namespace tr = devcloud::translate_routes;
    for (const std::string& path : {std::string(tr::kTranslatePath), std::string(tr::kPlatformPath),
                                     std::string(tr::kUpgradePath), std::string(tr::kWarmPath)}) {
      ASSERT_TRUE(routes.contains(path)) << path;
      const bool kept = path != tr::kWarmPath;
      local_cloud_->server().route("POST", path,
                                   [log = asked_, handler = routes[path], path, kept](const devcloud::Request& r) {
                                     devcloud::Response answer = handler(r);
                                     if (kept) log->add(path, answer.status);
                                     return answer;
                                   });
    }
    devcloud::WsHandler ws = devcloud::translation_ws::default_handler(nullptr, echo_);
    ws.on_message = [log = asked_, echo = echo_](const std::shared_ptr<devcloud::WsConnection>& c, devcloud::WsMessage m) {
      if (m.binary) return;
      const json asked = json::parse(m.data, nullptr, false);
      for (auto& out : devcloud::translation_ws::default_answer(m.data, nullptr, echo)) {
        if (asked.is_object() && asked.value("type", "") == "translate") {
          const json answer = json::parse(out.data, nullptr, false);
          log->add(devcloud::translation_ws::kPath,
                   answer.is_object() && answer.value("type", "") == "translation" ? 200 : 422);
        }
        c->send(std::move(out));
      }
    };
    local_cloud_->server().websocket(devcloud::translation_ws::kPath, ws);
  }

  // An English player signed in, whose others speak German, with the recognizer and (unless
  // `with_translator` is false) the translator into English from the catalogue installed through
  // their rows; on Models and storage.
  void install_the_german_road(bool with_translator = true) {
    onboard_by_commands("en", "en", "de", /*signed_in=*/true);
    ASSERT_FALSE(HasFatalFailure());
    click(".nav-item[data-page=settings]");
    click(".kv-nav-item[data-panel=models]");
    std::vector<std::string> models = {std::string(kRecognizerId)};
    if (with_translator) models.emplace_back("mt/t5-into-english");
    install_models(models, 240s);
  }

  // The pickers' note's line for the pair `source` → `target`: its status and text (null while
  // the note has none).
  json pair_line(const std::string& source, const std::string& target) {
    return eval("const l = document.querySelector(" +
                json(".pairs-note-line[data-source=\"" + source + "\"][data-target=\"" + target + "\"]").dump() +
                "); return l && !l.closest('.pairs-note').hidden ? {status: l.dataset.status, text: l.textContent, "
                "untranslated: l.classList.contains('is-untranslated')} : null");
  }
  // Waits until the note lists `source` → `target` with `status`; its line.
  json expect_pair(const std::string& source, const std::string& target, const std::string& status) {
    EXPECT_TRUE(until("const l = document.querySelector(" +
                      json(".pairs-note-line[data-source=\"" + source + "\"][data-target=\"" + target + "\"]").dump() +
                      "); return !!l && l.dataset.status === " + json(status).dump()))
        << pair_line(source, target).dump() << " "
        << eval("return document.querySelector('.pairs-note')?.outerHTML ?? null").dump();
    return pair_line(source, target);
  }

  // Keeps the start's events and every translation result in window.__events, starts translation
  // and waits until it runs (the start fetches the game lane's recognizer when it is missing).
  void start_and_wait() {
    eval(R"(window.__events = [];
        for (const name of ['pipeline-ready', 'pipeline-start-error', 'translation-result'])
          window.__KAVREL_IPC__.listen(name, e => window.__events.push({name: e.event, payload: e.payload, at: Date.now()}));
        return true)");
    click(".start-btn");
    ASSERT_TRUE(until("return document.querySelector('.start-btn').classList.contains('is-running') && "
                      "document.querySelector('.status-pill').textContent.includes('Translating')",
                      300s))
        << eval("return document.querySelector('.main-app').innerText").dump() << apps_->log_text();
    ASSERT_EQ(eval("return window.__events.filter(e => e.name === 'pipeline-start-error')"), json::array());
  }

  // The game's lines as the main window shows them: status, the language label, the text shown
  // in place of the translation (and whether it stands for a missing one), the original under it
  // and the notice of an untranslated line.
  json game_lines() {
    return eval(R"(return [...document.querySelectorAll('.history-entry.from-desktop')].map(e => ({
        status: e.dataset.status,
        langs: e.querySelector('.langs')?.textContent ?? null,
        shown: e.querySelector('.translated')?.textContent ?? null,
        placeholder: !!e.querySelector('.translated.placeholder'),
        original: e.querySelector('.original')?.textContent ?? null,
        note: e.querySelector('.untranslated-note')?.textContent ?? null})))");
  }
  // The overlay's lines: the text it shows first, the one under it (null when hidden) and its note.
  json overlay_lines() {
    return eval(R"(return [...document.querySelectorAll('.ov-line')].map(l => ({
        primary: l.querySelector('.ov-primary')?.textContent ?? null,
        secondary: l.querySelector('.ov-secondary')?.hidden ? null : (l.querySelector('.ov-secondary')?.textContent ?? null),
        interim: l.classList.contains('is-interim')})))",
                "overlay");
  }

  // The finals the recognizer's confidence gate has kept off the page so far (the application's log).
  std::size_t gated_in_log() {
    const std::string log = apps_->log_text();
    std::size_t n = 0;
    for (auto at = log.find("[CONF-GATE] Gated final"); at != std::string::npos;
         at = log.find("[CONF-GATE] Gated final", at + 1))
      ++n;
    return n;
  }
  // Plays `wav` into the game's output; whether it ends in one more finished line of the game (not
  // in a final the confidence gate kept off the page, nor in nothing). It has ended once the game's
  // lane has heard it to its end (a gated final of which no live line was shown ends in a line
  // without words, the log says why) and no line of the game is still under way.
  bool hear_a_new_game_line(const stdfs::path& wav) {
    const std::string finished = "return (() => { const d = [...document.querySelectorAll('.history-entry.from-desktop')]; "
                                 "if (d.some(e => e.dataset.status === 'streaming' || e.dataset.status === 'pending')) "
                                 "return -1; return d.filter(e => e.dataset.status === 'complete').length })()";
    const json counted = eval(finished);
    if (!counted.is_number_integer()) return false;
    const int before = counted.get<int>();
    const std::size_t gated = gated_in_log();
    // A gated final whose live line was shown closes that line's card with no final of its own.
    const std::string utterances = "return new Set(window.__events.filter(e => e.name === 'translation-result' && "
                                   "e.payload?.message?.isFinal && !String(e.payload.message.source ?? "
                                   "e.payload.message.audioSource ?? '').startsWith('mic')).map(e => e.payload.message.utteranceId)).size";
    const int finals_before = eval_as<int>(utterances);
    if (play_for_hearing(kGameSink, wav).empty()) return false;
    for (const auto end = std::chrono::steady_clock::now() + 120s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(200ms)) {
      const json done = eval(finished);
      if (!done.is_number_integer() || done.get<int>() < 0) continue;
      if (heard_and_shown())
        return done.get<int>() > before && until(utterances + " > " + std::to_string(finals_before), 30s) &&
               gated_in_log() == gated;
      if (gated_in_log() > gated) return false;
    }
    return false;
  }
  // Plays the sentences in turn, twice at most, until one ends in a finished line of the game.
  bool hear_a_game_line(const std::vector<stdfs::path>& wavs) {
    for (int round = 0; round < 2; ++round)
      for (const auto& wav : wavs)
        if (hear_a_new_game_line(wav)) return true;
    return false;
  }
  // As hear_a_game_line, where a line shown as heard because its translator did not stand behind
  // the translation (a misheard sentence) does not count: the next sentence is played.
  bool hear_a_translated_game_line(const std::vector<stdfs::path>& wavs) {
    for (int round = 0; round < 2; ++round)
      for (const auto& wav : wavs)
        if (hear_a_new_game_line(wav) && game_lines().back()["note"] != json(kNotSureNote)) return true;
    return false;
  }

  // The application's log lines holding any of `texts`.
  std::vector<std::string> log_lines_with(const std::vector<std::string>& texts) const {
    std::vector<std::string> out;
    const std::string log = apps_->log_text();
    for (std::size_t at = 0; at < log.size();) {
      const std::size_t end = std::min(log.find('\n', at), log.size());
      const std::string line = log.substr(at, end - at);
      if (std::ranges::any_of(texts, [&](const std::string& t) { return line.find(t) != std::string::npos; }))
        out.push_back(line);
      at = end + 1;
    }
    return out;
  }

  // The German sentences as espeak-ng says them.
  std::vector<stdfs::path> german_wavs() {
    std::vector<stdfs::path> out;
    for (std::size_t i = 0; i < kGermanLines.size(); ++i)
      out.push_back(espeak_wav("de", kGermanLines[i], "de-" + std::to_string(i)));
    return out;
  }

  // The final translation results the page received from the game's lane.
  json game_finals() {
    return eval("return window.__events.filter(e => e.name === 'translation-result' && e.payload?.message?.isFinal && "
                "!String(e.payload.message.source ?? e.payload.message.audioSource ?? '').startsWith('mic'))"
                ".map(e => e.payload.message)");
  }

  // The text box turned to translate from the others' German into the player's English.
  void type_from_german() {
    ASSERT_TRUE(until("const b = document.querySelector('.direction-btn'); if (!b) return false; "
                      "if (b.textContent.includes('German → English')) return true; b.click(); return false",
                      10s))
        << eval("return document.querySelector('.direction-btn')?.textContent ?? null").dump();
  }
  // Sends `text` from the text box; the number of typed lines before it.
  int send_typed(const std::string& text) {
    return eval("const n = document.querySelectorAll('.history-entry.from-text').length; "
                "const box = document.querySelector('.text-input'); box.value = " + json(text).dump() +
                "; box.dispatchEvent(new Event('input', {bubbles: true})); document.querySelector('.send-btn').click(); "
                "return n")
        .get<int>();
  }
  // The typed line `index` once its answer came (its text shown, the original under it and a
  // note), or null after `bound`. (A line that waits longer than a live line may say so first;
  // the answer that comes after that still fills it in.)
  json settled_typed(int index, std::chrono::milliseconds bound) {
    const std::string line = "document.querySelectorAll('.history-entry.from-text')[" + std::to_string(index) + "]";
    if (!until("const e = " + line + "; return e?.dataset.status === 'complete' && e.querySelector('.untranslated-note')"
               "?.textContent !== 'Not translated: the translation took too long'",
               bound))
      return nullptr;
    return eval("const e = " + line + "; return {shown: e.querySelector('.translated')?.textContent ?? null, "
                "original: e.querySelector('.original')?.textContent ?? null, "
                "note: e.querySelector('.untranslated-note')?.textContent ?? null}");
  }

  // The text `j` holds under `key`, "" where it holds none.
  static std::string text_at(const json& j, const char* key) {
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : std::string();
  }
  std::string typed_lines_dump() {
    return eval("return [...document.querySelectorAll('.history-entry.from-text')].map(e => [e.dataset.status, "
                "e.innerText])")
        .dump();
  }

  bool echo_ = false;
  std::shared_ptr<TranslationRequests> asked_ = std::make_shared<TranslationRequests>();
};

// The stand-in as a process of its own, serving the make-run catalogue: stopped (SIGSTOP) it still
// accepts connections and never answers, as a hung service does; continued (SIGCONT) it answers
// again.
class HungService : public BothWays {
 protected:
  void start_cloud() override {
    stdfs::path catalogue;
    make_run_catalogue(catalogue);
    ASSERT_FALSE(HasFatalFailure());
    devcloud::testing::DevcloudProcessOptions options;
    options.extra_args = {"--catalogue", catalogue.string(), "--signing-key",
                          devcloud::testing::build_signing_key_file().string()};
    spawn_cloud(options);
  }
  void TearDown() override {
    answer_again();
    BothWays::TearDown();
  }
  void hang() {
    ASSERT_EQ(::kill(cloud_->pid(), SIGSTOP), 0);
    hung_ = true;
    // The stop lands on each of its threads in turn (late on a loaded machine): the stand-in is hung
    // once every one of them is stopped, and only then can no answer of it come any more.
    ASSERT_TRUE(every_thread_stopped(cloud_->pid())) << "the stand-in did not stop";
  }
  // Whether every thread of `pid` is stopped, as /proc tells it (waiting up to a minute for it).
  static bool every_thread_stopped(pid_t pid) {
    const stdfs::path tasks = stdfs::path("/proc") / std::to_string(pid) / "task";
    for (const auto end = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(10ms)) {
      std::error_code ec;
      bool any = false, all = true;
      for (const auto& task : stdfs::directory_iterator(tasks, ec)) {
        std::ifstream stat(task.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos || close + 2 >= text.size()) continue;
        any = true;
        const char state = text[close + 2];
        all = all && (state == 'T' || state == 't');
      }
      if (any && all) return true;
    }
    return false;
  }
  void answer_again() {
    if (hung_ && cloud_) ::kill(cloud_->pid(), SIGCONT);
    hung_ = false;
  }

  // The German road installed and a session started with the service answering; the text box
  // turned to German → English, and a first typed line translated by the service.
  void start_translating_typed_german(const std::string& name, pid_t& app, std::vector<stdfs::path>& wavs) {
    app = start_app(name);
    ASSERT_FALSE(HasFatalFailure());
    wavs = german_wavs();
    ASSERT_FALSE(HasFailure());
    install_the_german_road();
    ASSERT_FALSE(HasFatalFailure());
    click(".nav-item[data-page=translate]");
    start_and_wait();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(wait_for_log("MT model configured: FLAN-T5 base (into English)", 120s)) << apps_->log_text();
    type_from_german();
    ASSERT_FALSE(HasFatalFailure());
    const std::string first = "Wir gewinnen das Spiel heute.";
    const json answered = settled_typed(send_typed(first), 60s);
    EXPECT_EQ(text_at(answered, "shown"), devcloud::translate_routes::stand_in_translation(first, "en"))
        << answered.dump();
  }
  // The recognizer alone installed (no model here translates German) and a session started with
  // the service answering.
  void start_without_a_translator(const std::string& name, pid_t& app, std::vector<stdfs::path>& wavs) {
    app = start_app(name);
    ASSERT_FALSE(HasFatalFailure());
    install_the_german_road(/*with_translator=*/false);
    ASSERT_FALSE(HasFatalFailure());
    click(".nav-item[data-page=translate]");
    wavs = german_wavs();
    ASSERT_FALSE(HasFailure());
    start_and_wait();
  }
  // Once the service answers again: a line typed every `pause` (for at most 90 s) until one is
  // the service's own translation; whether one was.
  bool typed_lines_come_from_the_service_again(std::chrono::seconds pause) {
    for (auto end = std::chrono::steady_clock::now() + 90s; std::chrono::steady_clock::now() < end;) {
      const std::string text = "Wir brauchen noch einen Spieler.";
      const json line = settled_typed(send_typed(text), 30s);
      if (text_at(line, "shown") == devcloud::translate_routes::stand_in_translation(text, "en")) return true;
      std::this_thread::sleep_for(pause);
    }
    return false;
  }
  // Whether the card of the final `n` ({id, original}) shows the service's translation of its
  // original into `target`, with no note, within a minute.
  bool card_filled_in(const json& n, const std::string& target = "en") {
    const std::string card =
        "document.querySelector(" + json(".history-entry[data-id=\"" + n.value("id", "") + "\"]").dump() + ")";
    const std::string expected = devcloud::translate_routes::stand_in_translation(n.value("original", ""), target);
    return until("const e = " + card + "; return e?.dataset.status === 'complete' && !e.querySelector('.untranslated-note') && "
                 "!!e.querySelector('.translated:not(.placeholder)')?.textContent.startsWith(" + json(expected).dump() + ")",
                 60s);
  }
  bool hung_ = false;
};

// The stand-in as a process of its own that can also be killed by its pid (its port then refuses
// connections, as a service that restarts or a network that drops does) and started again on the
// same port, as the README's way of starting it does.
class ServiceGone : public HungService {
 protected:
  ServiceGone() { shot_prefix_ = "service-gone-"; }
  void start_cloud() override {
    stdfs::path catalogue;
    make_run_catalogue(catalogue);
    ASSERT_FALSE(HasFatalFailure());
    options_.extra_args = {"--catalogue", catalogue.string(), "--signing-key",
                           devcloud::testing::build_signing_key_file().string()};
    spawn_cloud(options_);
  }
  // Killed by its pid and reaped: from now on its port refuses every connection.
  void kill_cloud() {
    ASSERT_TRUE(cloud_);
    port_ = cloud_->port();
    ASSERT_EQ(::kill(cloud_->pid(), SIGKILL), 0);
    (void)cloud_->stop(std::chrono::seconds(10), SIGKILL);
    cloud_.reset();
  }
  // Started again on the port it had: it answers from the moment this returns.
  void start_cloud_again() {
    devcloud::testing::DevcloudProcessOptions again = options_;
    again.extra_args.insert(again.extra_args.end(), {"--port", std::to_string(port_)});
    spawn_cloud(again);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_EQ(cloud_->port(), port_);
  }

  // From now on the page's words of the service are kept with the page's time whenever they
  // change (window.__said): the status line under the title, the readiness beside the pill, the
  // pickers' note's lines and the note of every card of the game's lane.
  void keep_what_the_page_says() {
    eval(R"(window.__said = []; let last = null;
        const read = () => {
          const lines = [...document.querySelectorAll('.pairs-note-line')].map(l => ({source: l.dataset.source,
            target: l.dataset.target, status: l.dataset.status, text: l.textContent}));
          const n = document.querySelector('.status-stack .start-note');
          const cards = [...document.querySelectorAll('.history-entry.from-desktop')].map(e => ({id: e.dataset.id,
            status: e.dataset.status, note: e.querySelector('.untranslated-note')?.textContent ?? null,
            shown: e.querySelector('.translated:not(.placeholder)')?.textContent ?? null}));
          return JSON.stringify({lines, cards, title: n && !n.hidden ? n.textContent : null,
            readiness: (r => r && !r.hidden ? r.textContent : null)(document.querySelector('.readiness')),
            pill: document.querySelector('.status-pill')?.textContent ?? null}); };
        const look = () => { const now = read(); if (now !== last) { last = now; window.__said.push({...JSON.parse(now), at: Date.now()}); } };
        look();
        new MutationObserver(look).observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});
        return true)");
  }
  json said() { return eval("return window.__said"); }
  json said_now() { return eval("return window.__said[window.__said.length - 1]"); }

  // The pickers' note's line of `source` → `target` in what the page said, or null.
  static json line_of(const json& said, const std::string& source, const std::string& target) {
    if (said.is_object() && said["lines"].is_array())
      for (const json& l : said["lines"])
        if (l.value("source", "") == source && l.value("target", "") == target) return l;
    return nullptr;
  }
  // What the page says while the service cannot be reached: the status line says so, no "Ready"
  // stands beside the pill, no line of the note promises the service, and each card of
  // `waiting` (ids) says that it waits for it.
  static bool says_not_answering(const json& said, const std::vector<std::string>& waiting = {}) {
    if (!said.is_object() || said.value("title", json()) != json(kNotAnswering)) return false;
    if (said.value("readiness", json()) == json("Ready")) return false;
    for (const json& l : said["lines"]) {
      const std::string status = l.value("status", "");
      if (status == "service" || status == "service_untried") return false;
    }
    for (const std::string& id : waiting) {
      bool found = false;
      for (const json& c : said["cards"])
        if (c.value("id", "") == id) found = c.value("note", json()) == json(kWaitingCard);
      if (!found) return false;
    }
    return true;
  }
  // What the page says once the service answers: no status line of it, "Ready", and German →
  // English translated by the service.
  static bool says_answering(const json& said) {
    if (!said.is_object() || !said["title"].is_null() || !said_ready(said)) return false;
    const json german = line_of(said, "de", "en");
    return german.is_object() && (german.value("status", "") == "service" || german.value("status", "") == "service_untried");
  }
  // When the page first said, at `since` or later, what it says once the service answers (0 when
  // it did not within a minute).
  std::int64_t turned_back_since(std::int64_t since) {
    (void)until("return window.__said.some(s => s.at >= " + std::to_string(since) +
                    " && s.title === null && " + std::string(kReadyJs) + ")", 60s);
    for (const json& s : said())
      if (s.value("at", std::int64_t{0}) >= since && says_answering(s)) return s.value("at", std::int64_t{0});
    return 0;
  }
  // The finals of the game's lane (or of `source`, "microphone" for the player's) that wait for the
  // service, the first of each line, with when the page had them.
  json waiting_finals(const std::string& source = "desktop") {
    return eval("const source = " + json(source).dump() + "; " + R"(return window.__events.filter(e => e.name === 'translation-result' &&
        e.payload?.message?.isFinal && e.payload.message.source === source && !e.payload.message.translatedText &&
        e.payload.message.translationError === 'waiting_for_service').map(e => ({id: e.payload.message.id,
        utterance: e.payload.message.utteranceId, original: e.payload.message.originalText, at: e.at}))
        .filter((n, i, all) => all.findIndex(o => o.id === n.id) === i))");
  }

  static constexpr const char* kNotAnswering = "The Kavrel cloud service is not answering";
  // The readiness beside the pill of a session that translates: "Ready", or, while it is ready, the
  // lanes that hear nothing (this test sound server's microphone is Kavrel's own virtual mic, which
  // the microphone's lane never records from). Never "Ready" while the service does not answer.
  static constexpr const char* kReadyJs = "(s.readiness === 'Ready' || (s.readiness ?? '').startsWith('Not heard'))";
  static bool said_ready(const json& said) {
    const json r = said.value("readiness", json());
    return r.is_string() && (r.get<std::string>() == "Ready" || r.get<std::string>().starts_with("Not heard"));
  }
  static constexpr const char* kWaitingCard = "The Kavrel cloud service is not answering: translated once it answers";
  devcloud::testing::DevcloudProcessOptions options_;
  std::uint16_t port_ = 0;
};

}  // namespace kavrel::testing
