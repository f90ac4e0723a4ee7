// What a player sees in the conversation, through the C interface on a host-fed session that hears
// with the real whisper-tiny behind the real voice gate, translated by the stand-in: a spoken
// utterance of two sentences is two lines, each once, on the microphone as on the game lane; game
// audio without speech (music, gunfire, explosions, crowd, rumble, room tone, keyboard, silence, a
// loud square wave, made by sox with fixed seeds) makes no line, no interim and no translation.
//
// The conversation is read as the application keeps it: a line per "translation-result" id, taken
// back by "retract-messages". Each lane ends with a spoken sentence, and the test waits until the
// lane has heard its audio to its end, as the engine tells its host: every utterance it opened is
// closed, the last where the pushed speech ends.

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/runtimes/runtime_support.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/road/road_fixture.h"
#include "tests/support/road/road_support.h"

namespace kavrel::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

constexpr std::uint32_t kRate = 16000;
// Sentences whisper-tiny hears from espeak-ng's voice.
constexpr const char* kFirst = "We need backup at the north tower.";
constexpr const char* kSecond = "The enemy is coming from the left side.";

// Whether `heard` is what was `said`, half its words wrong at most: the voice gate may cost an
// utterance its first words, and whisper-tiny mishears espeak-ng's voice now and then.
bool says(std::string_view heard, std::string_view said) {
  const std::vector<std::string> words = test::words_of(said);
  return 2 * word_distance(words, test::words_of(heard)) <= words.size();
}

// One line of the conversation.
struct Line {
  std::string id;
  std::string utterance;
  std::string source;
  std::string original;
};

// The conversation as the application builds it from the events so far: a line per message id,
// updated in place, an improvement of a line no longer there dropped, retracted lines removed.
std::vector<Line> conversation(const TestHost& host) {
  std::vector<Line> lines;
  for (const auto& e : host.events()) {
    if (e.name == "retract-messages") {
      const std::string target = json::parse(e.payload).value("message_id", "");
      std::erase_if(lines, [&](const Line& l) { return l.id == target || l.utterance == target; });
      continue;
    }
    if (e.name != "translation-result") continue;
    const json m = json::parse(e.payload).at("message");
    const std::string id = m.value("id", "");
    auto it = std::ranges::find(lines, id, &Line::id);
    if (it == lines.end()) {
      if (m.value("processingMode", "").ends_with("+upgrade")) continue;
      lines.push_back({id, m.value("utteranceId", ""), m.value("source", ""), m.value("originalText", "")});
    } else {
      it->original = m.value("originalText", "");
    }
  }
  return lines;
}

// The "asr-result" bodies of `stream`, interims and finals, in order.
std::vector<json> results_of(const TestHost& host, int stream) {
  std::vector<json> out;
  for (const auto& e : host.events_named("asr-result")) {
    const json payload = json::parse(e.payload);
    for (const auto& [kind, body] : payload.items()) {
      if (body.value("stream_id", -1) == stream) out.push_back(body);
    }
  }
  return out;
}

// The utterance id of the first final of `stream` that says `text`.
std::optional<std::string> final_saying(const TestHost& host, int stream, std::string_view text) {
  for (const auto& e : host.events_named("asr-result")) {
    const json payload = json::parse(e.payload);
    if (!payload.contains("Final")) continue;
    const json& f = payload["Final"];
    if (f.value("stream_id", -1) == stream && says(f.value("text", ""), text)) return f.value("utterance_id", "");
  }
  return std::nullopt;
}

// Pushed speech: when its push began (the wall clock, ms since the epoch), how long its voice is
// from its first sample above a hundredth of the loudest to its last, and when that last one had
// been pushed (the steady clock, from when the push returned).
struct Pushed {
  std::int64_t from_ms = 0;
  std::int64_t voiced_ms = 0;
  std::chrono::steady_clock::time_point voice_end;
};
std::int64_t wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}
// `audio`'s voice, its push begun at `from_ms` and just returned.
Pushed pushed(const std::vector<float>& audio, std::int64_t from_ms) {
  float peak = 0.0F;
  for (float x : audio) peak = std::max(peak, std::fabs(x));
  std::size_t first = 0, voiced = audio.size();
  while (voiced > 0 && std::fabs(audio[voiced - 1]) < peak / 100) --voiced;
  while (first < voiced && std::fabs(audio[first]) < peak / 100) ++first;
  return {from_ms, static_cast<std::int64_t>((voiced - first) * 1000 / kRate),
          std::chrono::steady_clock::now() - std::chrono::milliseconds((audio.size() - voiced) * 1000 / kRate)};
}

// How much shorter than the pushed voice the speech of its finals may be, by the engine's
// reckoning, and still be taken for all of it: the reckoning starts where the lane's detector
// found the speech, a little after its first sound. A line cut off at a pause lacks at least the
// pause and the words after it.
constexpr std::int64_t kHeardSlackMs = 1000;

// Whether `stream` has heard to its end the speech `p` pushed after its first `from` events, as
// the engine tells its host: every utterance it opened since ("Partial") is closed, by its "Final"
// or a "finalize-current-messages" of the stream, and those closings reach the speech's end: the
// finals of utterances begun since the push began cover, from the first one's start to the last
// one's end, the voice's length less kHeardSlackMs, or a line was closed after it. `finals`: the
// utterances it closed with a final since, in order.
bool heard_to_its_end(const TestHost& host, int stream, std::size_t from, const Pushed& p,
                      std::vector<std::string>* finals = nullptr) {
  const auto events = host.events();
  std::set<std::string> open;
  std::optional<std::int64_t> first, last;
  bool closed_after = false;
  if (finals) finals->clear();
  for (std::size_t i = from; i < events.size(); ++i) {
    const auto& e = events[i];
    if (e.name == "finalize-current-messages") {
      if (json::parse(e.payload).value("stream_id", -1) != stream) continue;
      open.clear();
      closed_after = closed_after || e.at >= p.voice_end;
      continue;
    }
    if (e.name != "asr-result") continue;
    const json payload = json::parse(e.payload);
    for (const auto& [kind, body] : payload.items()) {
      if (body.value("stream_id", -1) != stream) continue;
      const std::string id = body.value("utterance_id", "");
      if (kind != "Final") {
        open.insert(id);
        continue;
      }
      open.erase(id);
      if (finals) finals->push_back(id);
      const auto start = body.value("start_ms", std::int64_t{0});
      if (start < p.from_ms) continue;
      first = std::min(first.value_or(start), start);
      last = std::max(last.value_or(0), body.value("end_ms", std::int64_t{0}));
    }
  }
  const bool covered = first && *last - *first + kHeardSlackMs >= p.voiced_ms;
  return open.empty() && (covered || closed_after);
}

// Whether every utterance of `finals` has its line's final message ("translation-result" with isFinal).
bool lines_final(const TestHost& host, const std::vector<std::string>& finals) {
  std::set<std::string> done;
  for (const auto& e : host.events_named("translation-result")) {
    const json m = json::parse(e.payload).at("message");
    if (m.value("isFinal", false)) done.insert(m.value("utteranceId", ""));
  }
  return std::ranges::all_of(finals, [&](const std::string& id) { return done.contains(id); });
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::vector<float> silence(std::chrono::milliseconds length) {
  return std::vector<float>(static_cast<std::size_t>(length.count()) * kRate / 1000, 0.0F);
}

void append(std::vector<float>& to, const std::vector<float>& more) { to.insert(to.end(), more.begin(), more.end()); }

// A non-speech clip: what sox makes of `effects` from nothing, with `channels` channels mixed down
// to one (several synth voices sound at once), 16 kHz 16-bit mono, its random sources seeded.
struct Clip {
  std::string name;
  int channels;
  std::vector<std::string> effects;
};

// Eight kinds of game audio, four clips of each, 1 to 3 s long, and a loud tone that lasts a whole
// recognition window and more.
std::vector<Clip> game_audio() {
  using V = std::vector<std::string>;
  return {
      {"music-chord", 4, V{"synth", "2.5", "pluck", "C3", "pluck", "E3", "pluck", "G3", "pluck", "C4", "gain", "-n", "-6"}},
      {"music-sweep", 1, V{"synth", "2", "sine", "220-880", "tremolo", "6", "40", "gain", "-n", "-8"}},
      {"music-bass", 2, V{"synth", "2", "square", "110", "pluck", "A3", "tremolo", "3", "60", "gain", "-n", "-10"}},
      {"music-pad", 3, V{"synth", "3", "sawtooth", "196", "sine", "294", "sine", "392", "reverb", "gain", "-n", "-9"}},
      {"gunshots", 1, V{"synth", "0.08", "whitenoise", "fade", "q", "0.002", "0.08", "0.07", "gain", "-n", "-3", "pad",
                        "0", "0.25", "repeat", "5"}},
      {"auto-fire", 1, V{"synth", "0.05", "whitenoise", "lowpass", "2000", "fade", "q", "0.002", "0.05", "0.04", "gain",
                         "-n", "-4", "pad", "0", "0.08", "repeat", "11"}},
      {"shotgun", 1, V{"synth", "0.15", "brownnoise", "fade", "q", "0.003", "0.15", "0.13", "gain", "-n", "-2", "pad",
                       "0", "0.6", "repeat", "2"}},
      {"smg", 1, V{"synth", "0.04", "pinknoise", "fade", "q", "0.002", "0.04", "0.03", "gain", "-n", "-5", "pad", "0",
                   "0.05", "repeat", "16"}},
      {"explosion", 1, V{"synth", "2", "brownnoise", "fade", "q", "0.01", "2", "1.9", "lowpass", "400", "gain", "-n", "-2"}},
      {"far-explosion", 1, V{"synth", "1.5", "brownnoise", "lowpass", "200", "fade", "q", "0.05", "1.5", "1.4", "reverb",
                             "gain", "-n", "-12"}},
      {"grenade", 1, V{"synth", "0.6", "whitenoise", "fade", "q", "0.005", "0.6", "0.55", "lowpass", "1500", "gain", "-n",
                       "-3", "pad", "0.4", "1"}},
      {"barrage", 1, V{"synth", "0.4", "brownnoise", "fade", "q", "0.01", "0.4", "0.35", "lowpass", "600", "gain", "-n",
                       "-4", "pad", "0", "0.3", "repeat", "3"}},
      {"crowd", 2, V{"synth", "2.5", "pinknoise", "pinknoise", "band", "700", "500", "tremolo", "5", "70", "gain", "-n",
                     "-12"}},
      {"cheering", 2, V{"synth", "2", "pinknoise", "whitenoise", "band", "1500", "1200", "tremolo", "9", "50", "gain",
                        "-n", "-10"}},
      {"stadium", 1, V{"synth", "3", "pinknoise", "band", "500", "400", "tremolo", "2", "40", "reverb", "gain", "-n",
                       "-14"}},
      {"murmur", 3, V{"synth", "2", "brownnoise", "pinknoise", "pinknoise", "band", "400", "300", "tremolo", "4", "80",
                      "gain", "-n", "-16"}},
      {"rumble", 1, V{"synth", "2", "brownnoise", "lowpass", "120", "gain", "-n", "-6"}},
      {"deep-rumble", 1, V{"synth", "3", "brownnoise", "lowpass", "60", "gain", "-n", "-8"}},
      {"engine", 1, V{"synth", "2.5", "sawtooth", "40", "lowpass", "200", "tremolo", "8", "30", "gain", "-n", "-9"}},
      {"wind", 1, V{"synth", "2", "pinknoise", "lowpass", "300", "tremolo", "0.5", "60", "gain", "-n", "-12"}},
      {"room-hiss", 1, V{"synth", "2", "whitenoise", "gain", "-n", "-45"}},
      {"room-pink", 1, V{"synth", "2.5", "pinknoise", "gain", "-n", "-40"}},
      {"room-air", 1, V{"synth", "2", "brownnoise", "lowpass", "1000", "gain", "-n", "-38"}},
      {"room-hum", 2, V{"synth", "2", "sine", "50", "whitenoise", "gain", "-n", "-40"}},
      {"typing", 1, V{"synth", "0.008", "whitenoise", "highpass", "2000", "gain", "-n", "-10", "pad", "0", "0.12", "repeat",
                      "14"}},
      {"fast-typing", 1, V{"synth", "0.006", "whitenoise", "highpass", "3000", "gain", "-n", "-12", "pad", "0", "0.07",
                           "repeat", "24"}},
      {"mechanical-keys", 1, V{"synth", "0.015", "square", "3000", "fade", "q", "0", "0.015", "0.01", "gain", "-n", "-14",
                               "pad", "0", "0.15", "repeat", "12"}},
      {"mouse-clicks", 1, V{"synth", "0.01", "whitenoise", "bandpass", "4000", "1000", "gain", "-n", "-12", "pad", "0",
                            "0.4", "repeat", "4"}},
      {"silence-1s", 1, V{"trim", "0", "1"}},
      {"silence-2s", 1, V{"trim", "0", "2"}},
      {"silence-1.5s", 1, V{"trim", "0", "1.5"}},
      {"square-wave-30s", 1, V{"synth", "30", "square", "440", "gain", "-n", "-1"}},  // on the game's lane
      {"silence-3s", 1, V{"trim", "0", "3"}},
  };
}

std::expected<std::vector<float>, std::string> make_clip(const Clip& clip, const fs::path& dir) {
  const fs::path wav = dir / (clip.name + ".wav");
  std::vector<std::string> argv{"sox", "-R", "-c", std::to_string(clip.channels), "-n", "-r", std::to_string(kRate),
                                "-c", "1", "-b", "16", wav.string()};
  argv.insert(argv.end(), clip.effects.begin(), clip.effects.end());
  if (auto made = test::run_program(argv); !made) return std::unexpected(clip.name + ": " + made.error());
  auto read = test::read_wav(wav);
  if (!read) return std::unexpected(clip.name + ": " + read.error());
  return std::move(read->samples);
}

// The road with whisper-tiny as an installation holds it (the recognizer, the voice-activity
// model), the player signed in; a session started by the test, stopped at its end.
class WhisperRoad : public RoadTest {
 protected:
  void SetUp() override {
    auto made = TempDir::create("kavrel-spoken-lines-");
    ASSERT_TRUE(made) << made.error();
    home.emplace(std::move(*made));
    const auto installed = install_whisper_road_models(home->data_home());
    ASSERT_TRUE(installed) << installed.error();
    ASSERT_NO_FATAL_FAILURE(open_host());
    ASSERT_NO_FATAL_FAILURE(sign_in_player());
  }
  void TearDown() override {
    stop();
    RoadTest::TearDown();
  }
  void start(const KavrelSdkSessionConfig& config) {
    stop();
    ASSERT_EQ(sdk->session_start(host->engine(), &config, &session), KAVREL_SDK_OK)
        << sdk->last_error_text().value_or("");
  }
  void stop() {
    if (session == nullptr) return;
    sdk->session_stop(session);
    sdk->session_destroy(session);
    session = nullptr;
  }

  std::optional<RoadHome> home;
  KavrelSdkSession* session = nullptr;
};

class SpokenLines : public WhisperRoad {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(WhisperRoad::SetUp());
    // English heard on both lanes, translated into German.
    ASSERT_NO_FATAL_FAILURE(start({"de", "en", "en", "gaming", "en", 0, 0, nullptr, nullptr}));
  }

  // Pushes `audio` into stream 0 (the microphone) or 1 (the desktop) at real-time pace.
  KavrelSdkStatus push(int stream, const std::vector<float>& audio) {
    return stream == 0 ? push_mic_in_real_time(*sdk, session, audio) : push_in_real_time(*sdk, session, audio);
  }
};

// One utterance of two sentences, said into the microphone and then played on the game's lane: each
// lane shows exactly those two sentences, each once, and no empty line.
TEST_F(SpokenLines, TwoSentencesAreTwoLinesEachOnceOnEitherLane) {
  const std::string said = std::string(kFirst) + " " + kSecond;
  std::vector<float> utterance = spoken(said);
  append(utterance, silence(2s));
  for (const auto& [stream, source] : {std::pair{0, "microphone"}, std::pair{1, "desktop"}}) {
    SCOPED_TRACE(source);
    const std::size_t from = host->events().size();
    const std::int64_t began = wall_ms();
    ASSERT_EQ(push(stream, utterance), KAVREL_SDK_OK);
    const Pushed end = pushed(utterance, began);
    // The lane is done once it has heard the utterance to its end and each final's line has its
    // final message (on a busy machine a line can still hold the interim's words when the final is in).
    std::vector<std::string> finals;
    ASSERT_TRUE(wait_until([&] { return heard_to_its_end(*host, stream, from, end, &finals); }, 60s))
        << json(results_of(*host, stream)).dump();
    wait_until([&] { return lines_final(*host, finals); }, 30s);  // on time-out the asserts below say what the lines held
    std::vector<Line> lines;
    for (Line& l : conversation(*host))
      if (l.source == source) lines.push_back(std::move(l));
    ASSERT_EQ(lines.size(), 2U) << "one line a sentence";
    for (const auto& [line, sentence] : {std::pair{lines[0], kFirst}, std::pair{lines[1], kSecond}}) {
      EXPECT_TRUE(says(line.original, sentence)) << "heard \"" << line.original << "\" for \"" << sentence << "\"";
    }
  }
}

// A headset that sits at +0.4 of full scale, its speech at most half scale on top (so no sample
// clips, as a 16-bit device would deliver it), from before the sentence to after it: each lane
// hears the sentence at least as well as without the offset. An offset that reached the voice
// gate and the gain stage cost the sentence its first words.
TEST_F(SpokenLines, ASentenceOnADcOffsetIsHeardAsWithoutIt) {
  std::vector<float> clean = spoken(kFirst);
  float loudest = 0.0F;
  for (float x : clean) loudest = std::max(loudest, std::fabs(x));
  ASSERT_GT(loudest, 0.0F);
  for (float& x : clean) x *= 0.5F / loudest;
  append(clean, silence(2s));
  std::vector<float> offset = clean;
  for (float& x : offset) x += 0.4F;

  const std::vector<std::string> said = test::words_of(kFirst);
  for (const auto& [stream, source] : {std::pair{0, "microphone"}, std::pair{1, "desktop"}}) {
    SCOPED_TRACE(source);
    // The finals of the stream after its first `from` results, joined, once the last result is one.
    const auto finals_after = [&](std::size_t from) -> std::optional<std::string> {
      const auto results = results_of(*host, stream);
      if (results.size() <= from || !results.back().contains("is_sentence_end")) return std::nullopt;
      std::string heard;
      for (std::size_t i = from; i < results.size(); ++i)
        if (results[i].contains("is_sentence_end")) heard += results[i].value("text", "") + " ";
      return heard;
    };
    // What the lane made of `audio` once it has heard it to its end. (The voice is the clean
    // sentence's: on the offset no sample is quiet.)
    const auto hear = [&](const std::vector<float>& audio) -> std::optional<std::string> {
      const std::size_t before = results_of(*host, stream).size();
      const std::size_t from = host->events().size();
      const std::int64_t began = wall_ms();
      if (push(stream, audio) != KAVREL_SDK_OK) return std::nullopt;
      Pushed end = pushed(audio, began);
      end.voiced_ms = pushed(clean, began).voiced_ms;
      if (!wait_until([&] { return heard_to_its_end(*host, stream, from, end); }, 60s)) return std::nullopt;
      return finals_after(before);
    };
    const std::optional<std::string> without = hear(clean);
    ASSERT_TRUE(without) << "not heard to its end without the offset: " << json(results_of(*host, stream)).dump();
    ASSERT_TRUE(says(*without, kFirst)) << "heard without the offset: \"" << *without << "\"";
    const std::size_t missed = word_distance(said, test::words_of(*without));
    const std::optional<std::string> with = hear(offset);
    ASSERT_TRUE(with) << "not heard to its end on the offset: " << json(results_of(*host, stream)).dump();
    EXPECT_LE(word_distance(said, test::words_of(*with)), missed)
        << "heard \"" << *with << "\" on the offset, \"" << *without << "\" without it";
  }
}

// Thirty-three clips of game audio without speech, shared between the lanes, each followed by a
// pause; then a spoken sentence on each lane. Nothing but that sentence is recognised, shown or translated.
TEST_F(SpokenLines, GameAudioWithoutSpeechMakesNoLineInterimOrTranslation) {
  const fs::path dir = home->path() / "clips";
  fs::create_directories(dir);
  const std::vector<Clip> clips = game_audio();
  ASSERT_GE(clips.size(), 30U);
  std::array<std::vector<float>, 2> lanes;
  for (std::size_t i = 0; i < clips.size(); ++i) {
    auto audio = make_clip(clips[i], dir);
    ASSERT_TRUE(audio) << audio.error();
    ASSERT_GE(audio->size(), kRate) << clips[i].name;
    ASSERT_LE(audio->size(), 31 * kRate) << clips[i].name;
    append(lanes[i % 2], *audio);
    append(lanes[i % 2], silence(800ms));
  }
  const std::string probe = kFirst;
  const std::vector<float> said = spoken(probe);
  for (auto& lane : lanes) {
    append(lane, said);
    append(lane, silence(2s));
  }
  const std::size_t from = host->events().size();
  const std::int64_t began = wall_ms();
  std::array<Pushed, 2> ends;
  std::thread desktop([&] {
    EXPECT_EQ(push(1, lanes[1]), KAVREL_SDK_OK);
    ends[1] = pushed(lanes[1], began);
  });
  EXPECT_EQ(push(0, lanes[0]), KAVREL_SDK_OK);
  ends[0] = pushed(lanes[0], began);
  desktop.join();
  // The speech of each lane is the sentence that ends it.
  for (Pushed& p : ends) p.voiced_ms = pushed(said, began).voiced_ms;

  // Each lane hears its audio to its end, the sentence that ends it last.
  ASSERT_TRUE(wait_until(
      [&] { return heard_to_its_end(*host, 0, from, ends[0]) && heard_to_its_end(*host, 1, from, ends[1]); }, 90s))
      << json(results_of(*host, 0)).dump() << "\n" << json(results_of(*host, 1)).dump();
  std::set<std::string> probes;
  for (int stream : {0, 1})
    if (auto id = final_saying(*host, stream, probe)) probes.insert(*id);
  ASSERT_EQ(probes.size(), 2U) << "each lane recognises the spoken sentence that ends it";
  for (int stream : {0, 1}) {
    for (const json& r : results_of(*host, stream)) {
      EXPECT_TRUE(probes.contains(r.value("utterance_id", ""))) << "heard in game audio: " << r.dump();
    }
  }
  for (const auto& e : host->events_named("translation-result")) {
    const json m = json::parse(e.payload).at("message");
    EXPECT_TRUE(probes.contains(m.value("utteranceId", ""))) << "translated from game audio: " << m.dump();
  }
}

// A short callout played on the game's lane, in the lane's language (espeak-ng's voice of it):
// the lane ends it in exactly one final line, in words, or, where the engine will not show words,
// without them (its translation error "held_back", which the page turns into a notice that speech
// was heard but not clearly enough to show). whisper-tiny hears each of these callouts as plausible
// words; judged by a sentence's confidence (its tokens' sureness times its chance of speech, which
// the silence a short callout's window is padded with lowers), "Achtung, Granate!" and "¡Granada!"
// were held back on this lane, and the others when decoded alone.
class ShortCallouts : public WhisperRoad {
 protected:
  // A session whose game lane hears `language`, translated into English.
  void start_in(const std::string& language) {
    start({"en", "en", language.c_str(), "gaming", nullptr, 0, 0, nullptr, nullptr});
  }
  // `text` in espeak-ng's voice of `language`, 16 kHz, then two seconds of quiet.
  std::vector<float> callout(const std::string& language, const std::string& text) {
    const fs::path dir = home->path() / ("callout-" + std::to_string(made_++));
    fs::create_directories(dir);
    auto wav = test::write_speech_wav(text, dir, language);
    EXPECT_TRUE(wav) << wav.error();
    if (!wav) return {};
    auto read = test::read_wav(*wav);
    EXPECT_TRUE(read) << read.error();
    if (!read) return {};
    std::vector<float> out = silence(330ms);
    append(out, read->samples);
    append(out, silence(2s));
    return out;
  }

  int made_ = 0;
};

// The game lane's final lines among the host's events from the `from`-th on, and whether an
// utterance it opened since ("Partial") is still open (no "Final" or closing of the stream yet).
struct LaneLines {
  std::vector<json> finals;
  bool open = false;
};
LaneLines game_lines_since(const TestHost& host, std::size_t from) {
  LaneLines out;
  std::set<std::string> open;
  const auto events = host.events();
  for (std::size_t i = from; i < events.size(); ++i) {
    const auto& e = events[i];
    const json payload = json::parse(e.payload);
    if (e.name == "finalize-current-messages" && payload.value("stream_id", -1) == 1) open.clear();
    if (e.name == "asr-result") {
      for (const auto& [kind, body] : payload.items()) {
        if (body.value("stream_id", -1) != 1) continue;
        if (kind == "Final") open.erase(body.value("utterance_id", ""));
        else open.insert(body.value("utterance_id", ""));
      }
    }
    if (e.name != "translation-result") continue;
    const json& m = payload.at("message");
    if (m.value("source", "") != "desktop" || !m.value("isFinal", false)) continue;
    // The final message of a line, once: a later one of the same id (its translation) replaces it.
    auto same = std::ranges::find_if(out.finals, [&](const json& f) { return f["id"] == m["id"]; });
    if (same == out.finals.end()) out.finals.push_back(m);
    else *same = m;
  }
  out.open = !open.empty();
  return out;
}

TEST_F(ShortCallouts, AShortCalloutOnTheGameLaneEndsInOneLineInWordsOrSayingItWasNotMadeOut) {
  const struct {
    const char* language;
    const char* text;
  } cases[] = {
      {"de", "Gegner hinter dir!"}, {"de", "Achtung, Granate!"}, {"fr", "Attention !"},
      {"es", "¡Granada!"},          {"es", "Necesito ayuda"},
  };
  std::size_t in_words = 0;
  std::string language;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + ": " + c.text);
    if (language != c.language) {
      ASSERT_NO_FATAL_FAILURE(start_in(c.language));
      language = c.language;
    }
    const std::vector<float> audio = callout(c.language, c.text);
    ASSERT_FALSE(audio.empty());
    const std::size_t from = host->events().size();
    ASSERT_EQ(push_in_real_time(*sdk, session, audio), KAVREL_SDK_OK);
    // Its line: the lane has closed what it opened and the line has its final message.
    ASSERT_TRUE(wait_until(
        [&] {
          const LaneLines l = game_lines_since(*host, from);
          return !l.open && !l.finals.empty();
        },
        60s))
        << "no line: " << json(results_of(*host, 1)).dump();
    // A line that came late would come within the lane's next decode.
    std::this_thread::sleep_for(1s);
    const LaneLines lines = game_lines_since(*host, from);
    ASSERT_EQ(lines.finals.size(), 1U) << json(lines.finals).dump();
    const json& line = lines.finals[0];
    const std::string words = line.value("originalText", "");
    std::printf("[short-callout] %s \"%s\": \"%s\" %s\n", c.language, c.text, words.c_str(),
                line.value("translationError", "").c_str());
    if (words.empty()) {
      EXPECT_EQ(line.value("translationError", ""), "held_back") << line.dump();
    } else {
      ++in_words;
    }
  }
  // The gate shows the callouts it heard as plausible words: each of these.
  EXPECT_EQ(in_words, std::size(cases));
}

}  // namespace
}  // namespace kavrel::testing
