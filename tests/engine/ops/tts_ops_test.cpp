// The speech-synthesis operations over a synthesis side with private voice folders and the
// service's idle worker (no synthesis engine): argument checks, replies and the defaults
// reported before the voice-out service starts.

#include "engine/ops/handlers/tts.h"

#include <atomic>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "engine/tts/requests/engine_synth.h"
#include "engine/tts/voice_out/voice_out_prefs.h"
#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::ops::tts {
namespace {

namespace fs = std::filesystem;
using json::Value;

// A mono 16-bit WAV file of `samples` at `rate`.
void write_wav(const fs::path& file, const std::vector<float>& samples, std::uint32_t rate) {
  // An ofstream creates the file but not its folders.
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  // Both helpers write the bytes as they lie in memory, which gives the little-endian fields of
  // WAV on a little-endian machine.
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  // Two bytes a sample: one second at 16000 Hz gives 32000.
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 36 bytes of remaining header plus the data, so
  // 32036 for that second.
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  // The format block is 16 bytes long: PCM, one channel, the sample rate, bytes per second (32000
  // at 16000 Hz), 2 bytes per frame and 16 bits per sample.
  u32(16);
  u16(1);
  u16(1);
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(data);
  // Samples must lie within -1 to 1, as nothing clamps them: 0.6 becomes 19660. The cast to
  // unsigned keeps the bits of negative values.
  for (float s : samples) u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(s * 32767.0F))));
}

// Short bursts of a tone over a faint floor: loud enough, with a wide level spread.
std::vector<float> bursts(double seconds, std::uint32_t rate) {
  std::vector<float> out(static_cast<std::size_t>(seconds * rate));
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    // Loud for the first 0.1 s of each half second, so a fifth of the time. The amplitudes 0.6 and
    // 0.004 are 150 to 1, about 44 dB apart.
    const bool loud = std::fmod(t, 0.5) < 0.1;
    out[i] = static_cast<float>((loud ? 0.6 : 0.004) * std::sin(2 * M_PI * 220.0 * t));
  }
  return out;
}

// Gives each test a synthesis side and a runtime of its own, with the voice folders inside a
// temporary directory. State carries over between the calls of one test, so their order matters,
// but not from one test to the next.
class TtsOps : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = kavrel::testing::TempDir::create("tts-ops-");
    // A fatal failure in SetUp keeps the test body from running, so no test sees an empty dir_.
    ASSERT_TRUE(dir) << dir.error();
    dir_.emplace(std::move(*dir));
    kavrel::tts::SynthHandles handles;
    handles.sources = {std::nullopt, voice_dir(), dir_->path() / "legacy"};
    handles.session_active = std::make_shared<std::atomic<bool>>(false);
    synth_ = kavrel::tts::EngineSynth::create(nullptr, std::move(handles), false);
    runtime::RuntimeOptions options;
    options.worker_threads = 2;
    runtime_ = std::move(*runtime::Runtime::create(std::move(options)));
  }
  // The explicit resets set the order. Left to the destructors, runtime_ would go first, being
  // declared last. dir_ is declared first and so outlives both, which keeps the folders in place
  // while the worker ends.
  void TearDown() override {
    synth_.reset();  // joins the voice-out worker when one was started
    runtime_.reset();
  }

  fs::path voice_dir() const { return dir_->path() / "voice"; }

  // Runs one operation through the handler, with a null synthesis side when with_synth is false.
  // The arguments and the context live on this frame, and block_on holds it until the task is
  // over, so the coroutine may refer to them.
  OpResult call(std::string_view name, const char* args, bool with_synth = true) {
    const Value value = Value::parse(args);
    Context context{with_synth ? synth_ : nullptr, runtime_.get()};
    auto done = runtime_->block_on(handle_with(value, context, name));
    // A lost task fails the test here and still yields an engine error, so callers always have a
    // result to read.
    EXPECT_TRUE(done) << name;
    return done ? std::move(*done) : std::unexpected(OpError::engine("the task failed"));
  }
  // The reply's compact text, or "{code}: {message}".
  std::string answer(std::string_view name, const char* args) {
    auto r = call(name, args);
    if (r) return r->dump();
    return std::string(to_word(r.error().code())) + ": " + r.error().message();
  }

  struct Case {
    const char* op;
    const char* args;
    const char* answer;
  };
  // The rows run in order on the same synthesis side. EXPECT lets the rest run after a wrong
  // answer, and the operation and arguments name the row that failed.
  void expect_answers(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(answer(c.op, c.args), c.answer) << c.op << " " << c.args;
  }

  std::optional<kavrel::testing::TempDir> dir_;
  std::shared_ptr<kavrel::tts::EngineSynth> synth_;
  std::unique_ptr<runtime::Runtime> runtime_;
};


// Each synthesis row is valid but for one thing, so the message can only come from that check:
// language codes are case-sensitive ("en" passes, "EN" does not), and 2.01 lies just above the
// speed limit.
TEST_F(TtsOps, SynthesisRefusals) {
  expect_answers(
      {
          {"tts.synthesize", R"({"id":"a","text":"hi"})", "invalid_args: missing field `lang`"},
          {"tts.synthesize", R"({"id":"a","text":"hi","lang":"EN"})", "invalid_args: lang: synthesis cannot speak 'EN'"},
          {"tts.synthesize", R"({"id":"utt-final","text":"hi","lang":"en"})",
           "invalid_args: id: ids ending in -seg-<n> or -final are reserved for tts.speak_session"},
          {"tts.synthesize", R"({"id":"a","text":"hi","lang":"en","speed":2.01})", "invalid_args: speed: 0.5 to 2.0"},
          {"tts.synthesize", R"({"id":"a","text":"hi","lang":"en","priority":"urgent"})",
           "invalid_args: unknown variant `urgent`, expected `normal` or `preview`"},
          {"tts.presynth", R"({"text":"hi","lang":"EN"})", "invalid_args: lang: synthesis cannot speak 'EN'"},
          {"tts.voices", R"({"all":true})", "invalid_args: unknown field `all`: this operation takes no arguments"},
          {"tts.status", R"([])", "invalid_args: arguments must be a JSON object, not an array"},
          {"tts.speak", "null", "unknown_op: unknown operation 'tts.speak'"},
      });
}

// Null arguments are valid for tts.status, so the refusal can only come from the missing synthesis
// side. The message starts with the operation's name.
TEST_F(TtsOps, WithoutASynthesisSideEveryOperationIsNotReady) {
  auto r = call("tts.status", "null", false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), OpErrorCode::NotReady);
  EXPECT_EQ(r.error().message(), "tts.status: speech synthesis is not ready in this engine");
}

// Residency "off" refuses synthesis as an engine failure, while a pre-render is only declined.
TEST_F(TtsOps, ResidencyOffRefusesSynthesis) {
  EXPECT_EQ(answer("tts.set_residency", R"({"mode":"off"})"), R"({"mode":"off","state":"unloaded"})");
  // An engine error rather than invalid_args shows that "pt-BR", a code with a region, passed the
  // language check first.
  EXPECT_EQ(answer("tts.synthesize", R"({"id":"a","text":"hello","lang":"pt-BR"})"),
            "engine: synthesis residency is off");
  EXPECT_EQ(answer("tts.presynth", R"({"text":"hello","lang":"en"})"), R"({"accepted":false})");
  // A null prewarm_on_speech is accepted like an absent one.
  EXPECT_EQ(answer("tts.set_residency", R"({"mode":"on_demand","prewarm_on_speech":null})"),
            R"({"mode":"on_demand","state":"unloaded"})");
  // Nothing of that started the voice-out worker.
  EXPECT_EQ(synth_->voice_out(), nullptr);
}

// No id, a null id and null arguments all mean cancel everything, and each raises the epoch by
// one; a given id leaves it alone. Starting from 7, the four calls answer 8, 8, 9 and 10.
TEST_F(TtsOps, CancelAllAdvancesTheEpochAndCancelOneKeepsIt) {
  const auto epoch = [&](const char* args) { return call("tts.cancel", args).value().at("epoch").get<std::uint64_t>(); };
  const std::uint64_t before = synth_->generation();
  EXPECT_EQ(epoch("{}"), before + 1);
  EXPECT_EQ(epoch(R"({"id":"a"})"), before + 1);
  EXPECT_EQ(epoch(R"({"id":null})"), before + 2);
  EXPECT_EQ(epoch("null"), before + 3);
}

// The order matters: the refusals come first, while no worker exists and the session is off, and
// each later request builds on the settings the one before it left.
TEST_F(TtsOps, SpeakSessionChecksAndDefaults) {
  expect_answers(
      {
          {"tts.speak_session", R"({"enabled":true,"stream":"desktop"})",
           "invalid_args: stream: only \"mic\" (speaking the desktop lane back at the other party is a feedback loop)"},
          {"tts.speak_session", R"({"enabled":true,"language":"klingon"})",
           "invalid_args: language: \"follow\" or a language synthesis speaks, not 'klingon'"},
          {"tts.speak_session", R"({"enabled":true,"speed":2.5})", "invalid_args: speed: 0.5 to 2.0"},
          {"tts.speak_session", R"({"enabled":true,"voice":{"learned":"someone"}})",
           "invalid_args: voice.learned: the learned voice is \"my_voice\""},
          {"tts.speak_session", R"({"enabled":true,"voice":"preset"})",
           "invalid_args: invalid type: unit variant, expected newtype variant"},
          {"tts.speak_session", R"({"stream":"mic"})", "invalid_args: missing field `enabled`"},
      });
  // A refused request changed nothing and started nothing.
  EXPECT_EQ(synth_->voice_out(), nullptr);
  EXPECT_FALSE(synth_->session_settings().enabled);

  // With only "enabled" given, the reply shows the default of every other setting.
  EXPECT_EQ(answer("tts.speak_session", R"({"enabled":true})"),
            R"({"enabled":true,"language":"follow","presynth":true,"speed":1.0,"stream":"mic",)"
            R"("voice":{"preset":"serena"}})");
  EXPECT_NE(synth_->voice_out(), nullptr);  // speaking the session needs the worker

  // The language is trimmed and the whole number 2 comes back as 2.0. None of these values is a
  // default, so the switch-off below can show that they are kept.
  EXPECT_EQ(answer("tts.speak_session", R"({"enabled":true,"language":" de ","speed":2,"presynth":false})"),
            R"({"enabled":true,"language":"de","presynth":false,"speed":2.0,"stream":"mic",)"
            R"("voice":{"preset":"serena"}})");
  // Off keeps the rest; the arguments beside "enabled" are not even checked.
  EXPECT_EQ(answer("tts.speak_session", R"({"enabled":false,"stream":"desktop"})"),
            R"({"enabled":false,"language":"de","presynth":false,"speed":2.0,"stream":"mic",)"
            R"("voice":{"preset":"serena"}})");
}

// These operations must answer without starting the worker, which is checked after the listings.
// Comparing dumped text also pins the key order and the form of numbers, 0.0 and not 0.
TEST_F(TtsOps, StatusAndVoicesBeforeTheWorkerStarts) {
  auto status = call("tts.status", "null");
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(status->at("state"), "unloaded");
  EXPECT_EQ(status->at("engine"), "cosyvoice2");
  EXPECT_EQ(status->at("residency"), "on_demand");
  // Only the type is pinned for this list, as for gpu_constrained and local_languages, while
  // cloud_languages is fixed down to its order.
  EXPECT_TRUE(status->at("missing").is_array());
  EXPECT_TRUE(status->at("gpu_constrained").is_boolean());
  // The cloud voice is asked for every language but those only this computer's voice speaks.
  EXPECT_EQ(status->at("cloud_languages").dump(), R"(["de","it","pt","es","fr","ru"])");
  EXPECT_TRUE(status->at("local_languages").is_array());
  EXPECT_EQ(status->at("learning").dump(), R"({"enabled":false,"phase":"idle","progress":0.0,"ready":false})");
  EXPECT_EQ(status->at("counters").dump(),
            R"({"clips":0,"cloud_voice":0,"cloud_voice_misses":0,"language_unavailable":0,"mean_rtf":0.0,)"
            R"("runaways":0,"skipped_busy":0})");

  // With no recordings in the folder, the preset "serena" is offered. Once a preset file exists it
  // takes that place, and the learned voice follows it.
  EXPECT_EQ(answer("tts.voices", "null"), R"([{"label":"serena","ready":true,"voice":{"preset":"serena"}}])");
  // Both files appear in the next reply, so the folder is read again on each call. One second is
  // enough to be listed as ready, although tts.check_voice refuses a recording of two.
  write_wav(voice_dir() / "presets" / "nova.wav", bursts(1, 16000), 16000);
  write_wav(voice_dir() / "my_voice.wav", bursts(1, 16000), 16000);
  EXPECT_EQ(answer("tts.voices", "{}"),
            R"([{"label":"nova","ready":true,"voice":{"preset":"nova"}},)"
            R"({"label":"my_voice","ready":true,"voice":{"learned":"my_voice"}}])");
  EXPECT_EQ(synth_->voice_out(), nullptr);

  // Forgetting before the worker exists deletes the recording itself.
  EXPECT_EQ(answer("tts.forget_learned", "null"), R"({"removed":true})");
  // "removed" tells whether there was a recording to delete; asking again is not an error.
  EXPECT_FALSE(fs::exists(voice_dir() / "my_voice.wav"));
  EXPECT_EQ(answer("tts.forget_learned", "null"), R"({"removed":false})");
}

// Walks through the checks by giving each path a different defect. The recording outside the
// folder is a real WAV file, so only its location can refuse it.
TEST_F(TtsOps, CheckVoiceReadsOnlyRecordingsOfTheVoiceFolder) {
  write_wav(dir_->path() / "elsewhere" / "me.wav", bursts(5, 16000), 16000);
  kavrel::testing::write_file(voice_dir() / "notes.wav", "these are not samples");
  write_wav(voice_dir() / "short.wav", bursts(2, 16000), 16000);
  const std::string outside = (dir_->path() / "elsewhere" / "me.wav").string();
  // The answer for this path is "no such file", so an upper-case extension does not stop it before
  // the look at the disk.
  const std::string missing = (voice_dir() / "GONE.WAV").string();
  const std::string not_wav = (voice_dir() / "notes.wav").string();
  const std::string short_one = (voice_dir() / "short.wav").string();
  // Building the arguments as JSON escapes whatever quotes or backslashes the path holds.
  const auto args = [](const std::string& path) { return Value{{"path", path}}.dump(); };

  EXPECT_EQ(answer("tts.check_voice", R"({"path":"me.wav"})"),
            "invalid_args: voice.file: an absolute path on a local drive");
  EXPECT_EQ(answer("tts.check_voice", "{}"), "invalid_args: missing field `path`");
  EXPECT_EQ(answer("tts.check_voice", args(outside).c_str()),
            "invalid_args: voice.file: only recordings in the application's voice folder");
  EXPECT_EQ(answer("tts.check_voice", args(missing).c_str()), "invalid_args: path: no such file");
  const std::string refused = answer("tts.check_voice", args(not_wav).c_str());
  // Only the start is compared; the rest is the WAV reader's own reason.
  EXPECT_TRUE(refused.starts_with("invalid_args: not a readable WAV: ")) << refused;

  // Too short: refused from the analysis alone, without asking the worker.
  auto short_check = call("tts.check_voice", args(short_one).c_str());
  ASSERT_TRUE(short_check) << short_check.error().message();
  // A poor recording is a successful reply with "ok" false and its reasons, unlike a bad path or
  // an unreadable file, which fail the operation.
  EXPECT_EQ(short_check->at("ok"), false);
  ASSERT_FALSE(short_check->at("reasons").empty());
  EXPECT_EQ(short_check->at("reasons")[0], "duration");
  EXPECT_TRUE(short_check->at("snr_db").is_number() || short_check->at("snr_db").is_null());
  EXPECT_EQ(synth_->voice_out(), nullptr);
}

// A recording that passes the analysis is offered to the worker's probe; the worker of this
// build cannot render, and says so.
TEST_F(TtsOps, CheckVoiceAsksTheWorkerToProbeAGoodRecording) {
  // Six seconds get past the analysis where the two of the test above do not.
  write_wav(voice_dir() / "good.wav", bursts(6, 16000), 16000);
  const std::string args = Value{{"path", (voice_dir() / "good.wav").string()}}.dump();
  // An engine error, not a reply with reasons, shows that the request got as far as the worker.
  EXPECT_EQ(answer("tts.check_voice", args.c_str()), "engine: voice checks: no synthesis worker is installed in this engine");
  EXPECT_NE(synth_->voice_out(), nullptr);
}

// Switching learning starts the worker, answers the learning state and keeps the choice in the
// voice-out preferences of the data folder.
TEST_F(TtsOps, LearningKeepsTheChoiceInThePreferences) {
  // load_prefs() takes no path and finds the data folder through this variable, so it must be set
  // before the first switch; otherwise the test would touch the user's own preferences.
  const kavrel::testing::ScopedEnv data("XDG_DATA_HOME", (dir_->path() / "data").string());
  auto on = call("tts.learning", R"({"enabled":true})");
  ASSERT_TRUE(on) << on.error().message();
  EXPECT_EQ(on->at("enabled"), true);
  EXPECT_EQ(on->at("ready"), false);
  EXPECT_NE(synth_->voice_out(), nullptr);
  // Read straight after the reply, so the choice must be stored by the time the operation answers.
  EXPECT_TRUE(kavrel::tts::voice_out::load_prefs().use_my_voice);

  auto off = call("tts.learning", R"({"enabled":false})");
  ASSERT_TRUE(off) << off.error().message();
  EXPECT_EQ(off->at("enabled"), false);
  EXPECT_EQ(off->at("phase"), "idle");
  EXPECT_FALSE(kavrel::tts::voice_out::load_prefs().use_my_voice);
  EXPECT_EQ(answer("tts.learning", "{}"), "invalid_args: missing field `enabled`");
  // TearDown would be too late for this, since the local variable above is destroyed when the test
  // body ends.
  synth_.reset();  // the worker ends before the data folder's variable is restored
}

}  // namespace
}  // namespace kavrel::ops::tts
