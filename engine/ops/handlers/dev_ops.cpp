/*
 * Carries out the "dev." operations: `run` refuses arguments where none are expected and then
 * picks a body by name. A recording spans several calls and keeps its state in the object that
 * `recording_of` returns; the pipeline is attached after the start and detached before the finish.
 * The mock message is built from a fixed table indexed by `seq`, and a pack sync checks its id and
 * tags before it looks for a client. `Ports` supplies the clock, the path environment and the mock
 * delay, so a caller can replace them.
 */
#include "engine/ops/handlers/dev_ops.h"

#include <array>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/contract/shared.h"
#include "core/json/record.h"
#include "core/log/log.h"
#include "core/runtime/blocking.h"
#include "core/runtime/timer.h"
#include "engine/engine.h"
#include "engine/game/background.h"
#include "engine/game/gaming_context.h"
#include "engine/mt/local/canned.h"
#include "engine/ops/args.h"
#include "engine/ops/handlers/handler.h"
#include "engine/ops/handlers/pipeline_step.h"
#include "engine/pipeline/collect/dev_recorder.h"
#include "engine/pipeline/core/translation_pipeline.h"
#include "engine/resources/pack_sync.h"
#include "engine/session/dev_recording.h"

namespace kavrel::ops::dev {

// {"seq": unsigned number}
struct MockMessageArgs {
  std::uint64_t seq = 0;
};

// {"game_id": text, "langs": [text, ...] (optional)}
struct SyncPacksArgs {
  std::string game_id;
  std::optional<std::vector<std::string>> langs;
};

}  // namespace kavrel::ops::dev

// A specialization has to stand in a namespace that encloses the template's own, so `ops::dev` is
// closed above and reopened below. It must also come before the first `read_args` of this type.
template <>
struct kavrel::json::Describe<kavrel::ops::dev::MockMessageArgs> {
  using T = kavrel::ops::dev::MockMessageArgs;
  static constexpr std::string_view name = "MockMessageArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{json::field("seq", &T::seq)};
};
KAVREL_JSON_DECLARE(kavrel::ops::dev::MockMessageArgs);
KAVREL_JSON_DEFINE(kavrel::ops::dev::MockMessageArgs);

template <>
struct kavrel::json::Describe<kavrel::ops::dev::SyncPacksArgs> {
  using T = kavrel::ops::dev::SyncPacksArgs;
  static constexpr std::string_view name = "SyncPacksArgs";
  static constexpr bool refuse_unknown = true;
  static constexpr auto fields = std::tuple{json::field("game_id", &T::game_id), json::field("langs", &T::langs)};
};
KAVREL_JSON_DECLARE(kavrel::ops::dev::SyncPacksArgs);
KAVREL_JSON_DEFINE(kavrel::ops::dev::SyncPacksArgs);

namespace kavrel::ops::dev {

namespace {

using json::Value;
using pipeline::TranslationPipeline;

constexpr std::size_t kMaxLangs = 16;

// The order matters: `mock_message` picks by position, so inserting or moving an entry changes
// which sentence a given `seq` yields.
constexpr std::array kSamples = {
    SampleSentence{"Yes! We got him!", "en", "microphone"},
    SampleSentence{"Thank you for watching", "en", "microphone"},
    SampleSentence{"哇，金光！", "zh", "desktop"},
    SampleSentence{"すみません", "ja", "desktop"},
    SampleSentence{"よろしくお願いします", "ja", "desktop"},
    SampleSentence{"감사합니다", "ko", "desktop"},
};

// Indexed by the same remainder as the speaker's number, so the length has to match the 3 used in
// `mock_message`.
constexpr std::array<std::string_view, 3> kSpeakerColors = {"#FF6B6B", "#4ECDC4", "#FFE66D"};

// Plain ASCII ranges, unlike std::isalpha, which depends on the locale and must not be given a
// negative char.
bool ascii_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

OpResult failed(OpError error) { return std::unexpected(std::move(error)); }

std::uint64_t system_wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// ---------------------------------------------------------------- recording

// The engine's development recording; without an engine, one of the process's own.
kavrel::session::dev_recording::DevRecording& recording_of(const std::shared_ptr<engine::Engine>& engine) {
  // One static object for all calls without an engine, so a start and a later stop meet the same
  // recording.
  static kavrel::session::dev_recording::DevRecording engineless;
  return engine ? *engine->dev_recording() : engineless;
}

OpResult recording_status(const std::shared_ptr<engine::Engine>& engine) {
  const auto id = recording_of(engine).session_id();
  // The automatic flag lives in the engine, so without one it reads as false.
  const bool auto_recording = engine && engine->auto_dev_recording().load();
  return reply(Value{{"recording", id.has_value()}, {"session_id", id ? Value(*id) : Value()}, {"auto", auto_recording}});
}

// Runs in three steps: collect the details from the pipeline, start the recording, attach the
// pipeline to it. Without a pipeline callback the details stay empty and the recording can still
// start.
boost::asio::awaitable<OpResult> start_recording(std::shared_ptr<engine::Engine> engine, const Ports& ports) {
  kavrel::session::dev_recording::SessionDetails details;
  std::function<void(TranslationPipeline&)> describe = [&details](TranslationPipeline& p) {
    const auto snapshot = p.router_snapshot();
    details.mic_device = snapshot.mic_device;
    details.desktop_device = snapshot.desktop_device;
    details.asr_model = p.active_asr_model();
  };
  co_await with_translation_pipeline(engine, std::move(describe));

  auto& recording = recording_of(engine);
  kavrel::audio::DevRecorder::Options options;
  // Without a port the recorder's options keep their own default environment.
  if (ports.env) options.env = ports.env();
  // Started first, attached to the running pipeline after (under the pipeline's slot).
  auto started = recording.start(std::move(details), nullptr, std::move(options));
  // The result has two layers: an outer error means the start failed, an empty inner value means a
  // recording is already running, and a filled one is the new session's id.
  if (!started) co_return failed(OpError::engine(std::move(started.error())));
  if (!*started) {
    co_return failed(OpError::engine("a development recording is already in progress: " +
                                     recording.session_id().value_or("")));
  }
  const std::string id = **started;
  std::function<void(TranslationPipeline&)> attach = [&recording](TranslationPipeline& p) {
    recording.attach(&p);
  };
  co_await with_translation_pipeline(engine, std::move(attach));
  log::info("[DEV MODE] Recording started: {}", id);
  co_return reply(Value{{"session_id", id}});
}

// Stopping when nothing is being recorded succeeds with a null path, so a repeated stop does no
// harm.
boost::asio::awaitable<OpResult> stop_recording(std::shared_ptr<engine::Engine> engine) {
  auto& recording = recording_of(engine);
  if (!recording.session_id()) co_return reply(Value{{"path", nullptr}});
  std::function<void(TranslationPipeline&)> detach = [&recording](TranslationPipeline& p) { recording.detach(&p); };
  // Detached before the finish, the mirror image of the start, so the pipeline is no longer tied
  // to the recording when its files are written.
  co_await with_translation_pipeline(engine, std::move(detach));
  // Finishing drains the writer thread and writes the files: on the blocking pool when there is
  // an engine to lend one.
  auto finish = [&recording] { return recording.finish(nullptr); };
  kavrel::session::dev_recording::FinishResult finished;
  if (engine) {
    // The error of `ran` belongs to the blocking pool, not to the recording; the recording's own
    // outcome is inside and is looked at below.
    auto ran = co_await runtime::run_blocking(engine->runtime(), std::move(finish));
    if (!ran) co_return failed(OpError::engine(std::move(ran.error().message)));
    finished = std::move(*ran);
  } else {
    finished = finish();
  }
  // May be empty although an id was present above, since another stop can finish the recording
  // while this one is suspended. The answer is then the same null path.
  if (!finished) co_return reply(Value{{"path", nullptr}});
  if (!*finished) co_return failed(OpError::engine(std::move(finished->error())));
  const std::string path = (*finished)->string();
  log::info("[DEV MODE] Recording stopped: {}", path);
  co_return reply(Value{{"path", path}});
}

OpResult set_auto_recording(const Value& args, const std::shared_ptr<engine::Engine>& engine) {
  auto read = read_args<EnabledArgs>(args);
  if (!read) return failed(std::move(read.error()));
  if (!engine) return failed(OpError::not_ready("dev.set_auto_recording: no engine"));
  // Just sets the flag that `recording_status` reports as "auto"; a recording in progress is
  // neither started nor stopped here.
  engine->auto_dev_recording().store(read->enabled);
  log::info("[DEV MODE] Auto dev recording: {}", read->enabled ? "ON" : "OFF");
  return reply(Value(read->enabled));
}

// ---------------------------------------------------------------- mock message

boost::asio::awaitable<OpResult> mock_message(const Value& args, const Ports& ports) {
  auto read = read_args<MockMessageArgs>(args);
  if (!read) co_return failed(std::move(read.error()));
  // Zero counts as 1. Otherwise `s - 1` would wrap around to the largest unsigned value and pick
  // an arbitrary sample.
  const std::uint64_t s = read->seq == 0 ? 1 : read->seq;
  const auto samples = sample_sentences();
  // With seven samples, `seq` 1 gives index 0, 7 gives index 6, 8 starts over at 0 and 9 gives
  // "Thank you for watching".
  const SampleSentence& sample = samples[(s - 1) % samples.size()];

  co_await runtime::sleep(ports.mock_delay);
  // The pause stands for the mock translator's delay without blocking a worker of the runtime.
  const std::string translated = kavrel::mt::MockTranslator(std::string(sample.language), "en").lookup(sample.text);
  // Depends on `seq` alone, so repeating a `seq` repeats the id; a caller that wants separate
  // messages has to count up.
  const std::string id = "mock-" + std::to_string(s);
  Value message = Value::object();
  message["id"] = id;
  message["utteranceId"] = id;
  message["timestamp"] = ports.wall_ms ? ports.wall_ms() : system_wall_ms();
  message["source"] = std::string(sample.stream);
  // For `s` = 1 the remainder is 1, giving "Speaker 2" and "#4ECDC4"; for `s` = 3 it is 0, giving
  // "Speaker 1" and "#FF6B6B". A speaker thus keeps one color.
  message["speaker"] = "Speaker " + std::to_string(s % 3 + 1);
  message["speakerColor"] = std::string(kSpeakerColors[s % 3]);
  message["originalText"] = std::string(sample.text);
  message["originalLanguage"] = std::string(sample.language);
  message["translatedText"] = translated;
  message["targetLanguage"] = "en";
  message["isFinal"] = true;
  message["asrFinal"] = true;
  message["confidence"] = 0.95;
  co_return reply(std::move(message));
}

// ---------------------------------------------------------------- pack sync

// Syncs the game's packs now through the engine's pack client and answers the sync's report.
boost::asio::awaitable<OpResult> sync_packs(const Value& args, std::shared_ptr<engine::Engine> engine,
                                            const Ports& ports) {
  auto read = read_args<SyncPacksArgs>(args);
  if (!read) co_return failed(std::move(read.error()));
  if (!is_game_registry_id(read->game_id))
    co_return failed(OpError::invalid_args("game_id is not a game registry id"));
  // An absent list skips the checks and is later passed on as an empty one, so leaving `langs` out
  // and sending [] have the same effect.
  if (read->langs) {
    bool good = read->langs->size() <= kMaxLangs;
    for (const auto& tag : *read->langs) good = good && is_language_tag(tag);
    if (!good) {
      co_return failed(
          OpError::invalid_args("langs must be at most " + std::to_string(kMaxLangs) + " language tags"));
    }
  }
  const platform::PathEnv env = ports.env ? ports.env() : platform::PathEnv::from_process();
  // Only whether the paths can be resolved matters here; the result itself is dropped.
  if (!platform::resolve_paths(env)) co_return failed(OpError::not_ready("this machine has no user data directory"));
  // The engine, its context, the background hooks and the client's getter may each be missing.
  // Each gap leads to a null `client` and so to the single refusal below.
  const auto context = engine ? engine->gaming_context() : nullptr;
  const auto hooks = context ? context->background : nullptr;
  std::shared_ptr<const resources::packs::PackClient> client;
  if (hooks && hooks->pack_client) client = co_await hooks->pack_client();
  if (!client)
    co_return failed(OpError::not_ready("dev.sync_packs: no content-pack client (the resource store is not initialised)"));
  // `engine` can be dereferenced here because a non-null `client` is obtained only through it.
  auto report = co_await resources::packs::sync_game_packs(engine->runtime(), *client, read->game_id,
                                                           read->langs.value_or(std::vector<std::string>{}));
  co_return reply(report.to_value());
}

}  // namespace

// Sets just the clock; an `env` left empty makes `sync_packs` read the process's environment.
Ports default_ports() {
  Ports ports;
  ports.wall_ms = &system_wall_ms;
  return ports;
}

std::span<const SampleSentence> sample_sentences() noexcept { return kSamples; }

// Accepts 1 to 64 characters of a-z, 0-9 and underscore, starting with a letter or digit.
// "my_game2" passes, while "My_game" and "_other" fail; "_common" has to be let through first
// because of its leading underscore.
bool is_game_registry_id(std::string_view id) noexcept {
  if (id == "_common") return true;
  // The empty check also protects `front()` below, which is undefined on an empty view.
  if (id.empty() || id.size() > 64) return false;
  const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || ascii_digit(c); };
  if (!lower_or_digit(id.front())) return false;
  for (const char c : id) {
    if (!lower_or_digit(c) && c != '_') return false;
  }
  return true;
}

// Accepts a primary part of 2 or 3 letters and at most one further part of 2 to 8 letters or
// digits. "en" and "zh-Hans" pass; "en-" fails on the empty rest, and "zh-Hant-TW" fails because
// the second dash is neither letter nor digit.
bool is_language_tag(std::string_view tag) noexcept {
  const auto dash = tag.find('-');
  // Without a dash, `dash` is npos and `substr` returns the whole tag.
  const std::string_view primary = tag.substr(0, dash);
  if (primary.size() < 2 || primary.size() > 3) return false;
  for (const char c : primary) {
    if (!ascii_alpha(c)) return false;
  }
  if (dash == std::string_view::npos) return true;
  const std::string_view rest = tag.substr(dash + 1);
  if (rest.size() < 2 || rest.size() > 8) return false;
  for (const char c : rest) {
    if (!ascii_alpha(c) && !ascii_digit(c)) return false;
  }
  return true;
}

// `args`, `name` and `ports` are borrowed across suspensions and must outlive the awaitable. A
// temporary `Ports` in the awaiting expression is enough, since it lives until that expression
// ends.
boost::asio::awaitable<OpResult> run(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                     std::string_view name, const Ports& ports) {
  // Checked in one place for the three names that take nothing; the other bodies read their own
  // arguments.
  const bool no_args = name == "dev.recording" || name == "dev.start_recording" || name == "dev.stop_recording";
  if (no_args) {
    if (auto accepted = expect_no_args(args); !accepted) co_return failed(std::move(accepted.error()));
  }
  if (name == "dev.recording") co_return recording_status(engine);
  if (name == "dev.start_recording") {
    OpResult result = co_await start_recording(std::move(engine), ports);
    co_return result;
  }
  if (name == "dev.stop_recording") {
    OpResult result = co_await stop_recording(std::move(engine));
    co_return result;
  }
  if (name == "dev.set_auto_recording") co_return set_auto_recording(args, engine);
  if (name == "dev.mock_message") {
    OpResult result = co_await mock_message(args, ports);
    co_return result;
  }
  if (name == "dev.sync_packs") {
    OpResult result = co_await sync_packs(args, std::move(engine), ports);
    co_return result;
  }
  co_return failed(OpError::unknown_op(name));
}

}  // namespace kavrel::ops::dev
