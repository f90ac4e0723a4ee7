/*
 * Answers the "tts." operations: synthesis requests, voice listing and checking, voice learning,
 * status, and the speak-session and residency settings. handle takes the synthesis side and the
 * runtime from the engine, and handle_with picks the operation by name. Synthesis requests and
 * voice checks are coroutines because they do blocking work off the calling thread, and a voice
 * check may also wait for the synthesis worker; the others answer directly. Some operations start
 * the voice-out worker, while listing, status and forgetting only use one that already runs.
 */
#include "engine/ops/handlers/tts.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/contract/shared.h"
#include "core/contract/tts_records.h"
#include "core/runtime/blocking.h"
#include "core/runtime/cancellation.h"
#include "core/runtime/oneshot.h"
#include "engine/asr/cloud/gpu_memory_tight.h"
#include "engine/engine.h"
#include "engine/ops/args.h"
#include "engine/ops/handlers/handler.h"
#include "engine/tts/requests/engine_synth.h"
#include "engine/tts/service/status_documents.h"
#include "engine/tts/voiceprint/voice_learning.h"
#include "engine/tts/voice_out/voice_out_prefs.h"
#include "engine/tts/voice_out/voice_out_speaker.h"
#include "engine/tts/voiceprint/voice_quality.h"
#include "engine/tts/voiceprint/voice_recording.h"

namespace kavrel::ops::tts {

namespace {

namespace T = kavrel::tts;
namespace R = kavrel::ops::records;
using json::Value;

// The longest time probe waits for the worker's answer before it reports a timeout.
constexpr std::chrono::seconds kProbeWait{120};

// ---- residency and speak-session settings between the records and the synthesis side ----

T::Residency to_engine(Residency residency) {
  // No default label, so a compiler can warn when a new enumerator is not handled. OnDemand leaves
  // the switch and shares the final return, which also covers a value outside the enumerators.
  switch (residency) {
    case Residency::Off: return T::Residency::Off;
    case Residency::Session: return T::Residency::Session;
    case Residency::OnDemand: break;
  }
  return T::Residency::OnDemand;
}

// The reply is filled by position, so this order must follow the member order of
// SpeakSessionReply.
R::SpeakSessionReply to_reply(const T::SpeakSessionSettings& s) {
  return {s.enabled, s.stream, s.language, s.voice, s.speed, s.presynth};
}

template <class A>
std::optional<OpError> refused(const std::expected<A, OpError>& read) {
  if (read) return std::nullopt;
  return read.error();
}

// Cuts ASCII white space from both ends. For " en\n" first is 1 and last is 2, so substr(1, 2)
// gives "en"; a text of white space alone gives an empty string.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return std::string(text.substr(first, last - first + 1));
}

// ---- the operations ----

boost::asio::awaitable<OpResult> synthesize(const Value& args, const Context& context) {
  auto read = read_args<R::SynthesizeArgs>(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // Filled by position as well. The priority is reduced to one flag, true only for Preview.
  T::SynthRequest request{read->id,   read->text,  read->lang, read->voice,
                          read->speed, read->split, read->priority == SynthPriority::Preview};
  // The closure gets its own shared_ptr, so the synthesis object stays alive while the blocking
  // work runs.
  std::shared_ptr<T::EngineSynth> synth = context.synth;
  // mutable lets the body move the captured request out, which means the closure can be run only
  // once.
  auto work = [synth, request = std::move(request)]() mutable {
    return T::synth::validate_request(*synth, std::move(request), false, std::nullopt, std::nullopt);
  };
  // Two results are nested here. The outer one fails when the blocking run itself did not
  // complete, which is an engine error; the inner one fails when the request was refused, and
  // to_op_error decides whose fault that is.
  auto ran = co_await runtime::run_blocking(*context.runtime, std::move(work), std::nullopt, "synthesis request");
  if (!ran) co_return std::unexpected(OpError::engine(std::move(ran.error().message)));
  if (!*ran) co_return std::unexpected(to_op_error(ran->error()));
  const T::AdmitReply& admitted = **ran;
  Value out = {{"id", admitted.id},
               {"queued", admitted.queued},
               {"epoch", admitted.generation},
               {"pieces", admitted.pieces}};
  // "reason" appears only when the request was skipped, so the host should test for the key.
  if (admitted.skip_reason) out["reason"] = *admitted.skip_reason;
  co_return reply(std::move(out));
}

OpResult presynth(const Value& args, T::EngineSynth& synth) {
  auto read = read_args<R::PresynthArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  const T::PresynthOutcome outcome =
      T::synth::validate_options(synth, read->text, read->lang, read->voice, read->speed);
  // Only outcome.error makes the operation fail. Without an error, done is reported as "accepted",
  // so false is a normal reply.
  if (outcome.error) return std::unexpected(to_op_error(*outcome.error));
  return reply(Value{{"accepted", outcome.done}});
}

OpResult cancel(const Value& args, T::EngineSynth& synth) {
  auto read = read_args<R::CancelArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  return reply(Value{{"epoch", synth.cancel(read->id)}});
}

OpResult voices(const Value& args, T::EngineSynth& synth) {
  if (auto no = expect_no_args(args); !no) return std::unexpected(std::move(no.error()));
  const auto& sources = synth.handles().sources;
  // Has three states: empty when no learned recording exists, true when the file exists and no
  // worker is running, and otherwise the running worker's own ready flag.
  std::optional<bool> learned_ready;
  std::error_code ec;
  // The error_code overload does not throw; a failed lookup returns false and counts as no
  // recording.
  if (std::filesystem::exists(T::service::learned_voice_wav(sources), ec)) {
    const auto service = synth.voice_out();
    learned_ready = !service || service->state().my_voice_ready.load();
  }
  return R::serialize_voice_list(R::voice_list(T::service::list_presets(sources), learned_ready));
}

// JSON has no NaN or infinity, so these become null just like a missing value. With one_decimal,
// 17.26 becomes 172.6, rounds to 173 and gives 17.3; the arithmetic is done in double, so the text
// does not show the digits of a float's rounding error.
Value finite_or_null(std::optional<float> v, bool one_decimal = false) {
  if (!v || !std::isfinite(*v)) return nullptr;
  if (one_decimal) return std::round(static_cast<double>(*v) * 10.0) / 10.0;
  return *v;
}

// Offers the recording to the synthesis worker's probe and waits for its answer: whether every
// probe render stopped cleanly.
boost::asio::awaitable<std::expected<bool, OpError>> probe(T::EngineSynth& synth, const std::string& path) {
  // The probe needs the worker, so this starts voice-out where listing and status would only look
  // for it.
  auto service = synth.start_voice_out();
  if (!service) co_return std::unexpected(OpError::engine("the synthesis worker stopped"));
  // The worker's answer travels as a plain record (an expected inside the channel's expected
  // trips g++ 12's uninitialised-use warning).
  struct Answer {
    bool clean = false;
    std::optional<std::string> failure;
  };
  auto [tx, rx] = runtime::oneshot<Answer>();
  // The sender is held through a shared_ptr so that the callback that captures it can be copied.
  auto sender = std::make_shared<decltype(tx)>(std::move(tx));
  T::command::CheckVoice check{path, [sender](std::expected<bool, std::string> answer) {
                                 Answer out;
                                 if (answer) out.clean = *answer;
                                 else out.failure = std::move(answer.error());
                                 // The send result is dropped on purpose: after a timeout the
                                 // receiver may be gone, and the late answer then has no one to
                                 // reach.
                                 static_cast<void>(sender->send(std::move(out)));
                               }};
  // try_send does not wait for space, so a full queue is reported at once and does not use up the
  // probe's waiting time.
  if (auto sent = (*service)->try_send(std::move(check)); !sent)
    co_return std::unexpected(OpError::engine("the synthesis queue is full"));
  // From here only the queued command holds the sender: a worker that drops it unanswered closes
  // the channel.
  sender.reset();
  // Without the reset above, this function's own sender would keep the channel open, and a command
  // dropped unanswered would be noticed only after the full 120 seconds.
  auto answer = co_await rx.recv(runtime::CancellationToken::timeout_after(kProbeWait));
  if (!answer) {
    // A closed channel means the command was dropped without an answer; other receive errors are
    // reported as a timeout.
    if (answer.error() == runtime::RecvError::Closed)
      co_return std::unexpected(OpError::engine("the synthesis worker stopped"));
    co_return std::unexpected(OpError::engine("the probe renders timed out"));
  }
  // A failure means the renders gave no verdict and becomes an error. A false answer is a verdict
  // and is returned as a value.
  if (answer->failure) co_return std::unexpected(OpError::engine(std::move(*answer->failure)));
  co_return answer->clean;
}

// The checks run in order of cost: the form of the path, its place in the voice folders, then
// reading and measuring the recording, and last the probe renders. A poor recording is still a
// successful reply, with "ok" false and its reasons listed; errors are kept for input that cannot
// be judged.
boost::asio::awaitable<OpResult> check_voice(const Value& args, const Context& context) {
  auto read = read_args<R::CheckVoiceArgs>(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  if (auto hint = T::synth::voice_field_hint(VoiceFile{read->path}))
    co_return std::unexpected(OpError::invalid_args(std::move(*hint)));
  // Only recordings inside the application's voice folders are read; whether a file exists
  // elsewhere is never told.
  auto resolved = T::synth::resolve_voice(VoiceFile{read->path}, context.synth->handles().sources);
  if (!resolved) {
    // Compares the exact text that resolve_voice returns, so the two must change together. The
    // message is reworded because the host's argument is called "path", not "voice.file".
    if (resolved.error() == "voice.file: no such file")
      co_return std::unexpected(OpError::invalid_args("path: no such file"));
    co_return std::unexpected(OpError::invalid_args(std::move(resolved.error())));
  }

  using Read = std::expected<T::service::RecordingAssessment, std::string>;
  // The path is captured by value, and reading, decoding and measuring all happen in the blocking
  // run, which keeps file access off the coroutine's thread.
  auto work = [path = resolved->path.value_or(read->path)]() -> Read {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string("cannot open the file"));
    // The extra parentheses around the first iterator are needed; without them C++ reads the line
    // as a function declaration.
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto wav = T::cosy::engine::decode_wav(bytes);
    if (!wav) return std::unexpected(std::move(wav.error()));
    return T::service::assess_recording(wav->samples, wav->rate);
  };
  auto ran = co_await runtime::run_blocking(*context.runtime, std::move(work), std::nullopt, "voice check");
  if (!ran) co_return std::unexpected(OpError::engine(std::move(ran.error().message)));
  // Failures from the closure are put down to the caller's file, for example "not a readable WAV:
  // cannot open the file".
  if (!*ran) co_return std::unexpected(OpError::invalid_args("not a readable WAV: " + ran->error()));
  T::service::RecordingAssessment assessment = std::move(**ran);

  // The probe runs only for a recording with no issues so far, so worker time is not spent on one
  // that already failed. It follows that "runaway" is always the only reason when it appears.
  if (assessment.issues.empty()) {
    auto probed = co_await probe(*context.synth, read->path);
    if (!probed) co_return std::unexpected(std::move(probed.error()));
    if (!*probed) assessment.issues.emplace_back("runaway");
  }
  Value reasons = Value::array();
  for (const auto& r : assessment.issues) reasons.push_back(r);
  // The quality scores are optional; without them "bak" and "sig" are still written, as null.
  const auto& q = assessment.quality;
  co_return reply(Value{{"ok", assessment.issues.empty()},
                        {"reasons", std::move(reasons)},
                        {"snr_db", finite_or_null(assessment.spread, true)},
                        {"bak", q ? finite_or_null(q->bak) : Value(nullptr)},
                        {"sig", q ? finite_or_null(q->sig) : Value(nullptr)}});
}

OpResult learning(const Value& args, T::EngineSynth& synth) {
  auto read = read_args<EnabledArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  // The worker is started when learning is switched off as well as on, because the request is
  // recorded in the running service's state.
  auto service = synth.start_voice_out();
  if (!service) return std::unexpected(OpError::engine(std::move(service.error())));
  // The use-my-voice choice is kept with the voice-out preferences.
  const T::service::PersistUseMyVoice persist = [](bool on) {
    // Only use_my_voice is changed; the other preferences stay as update_prefs hands them over.
    T::voice_out::update_prefs([on](T::voice_out::VoiceOutPrefs& prefs) { prefs.use_my_voice = on; });
  };
  return reply(T::service::set_learning_requested((*service)->state(), read->enabled, persist));
}

OpResult forget_learned(const Value& args, T::EngineSynth& synth) {
  if (auto no = expect_no_args(args); !no) return std::unexpected(std::move(no.error()));
  const auto service = synth.voice_out();
  // A running service has to forget through its own state, so that it does not go on with a voice
  // whose files are gone. With no service, only the files need removing, and none is started for
  // that.
  const bool removed = service ? T::service::forget_learned_voice(service->state())
                               : T::service::forget_learned_voice_files(synth.handles().sources);
  return reply(Value{{"removed", removed}});
}

OpResult status(const Value& args, T::EngineSynth& synth) {
  if (auto no = expect_no_args(args); !no) return std::unexpected(std::move(no.error()));
  const auto service = synth.voice_out();
  // With no worker running, the default of freshly made create options stands in for the choice,
  // so "engine" can always be named.
  const bool cosyvoice = service ? service->options().prefer_cosyvoice : T::TtsCreateOptions{}.prefer_cosyvoice;
  Value missing = Value::array();
  for (auto& id : T::service::engine_resource_ids(synth.handles().payloads)) missing.push_back(std::move(id));
  // The languages each voice speaks: this computer's from what is installed.
  Value local_languages = Value::array();
  // The source of installed languages is a callback that may be unset; "local_languages" is then
  // an empty array.
  if (const auto& installed = synth.handles().payloads.local_languages)
    for (auto& code : installed()) local_languages.push_back(std::move(code));
  Value cloud_languages = Value::array();
  for (auto& code : T::service::cloud_voice_languages()) cloud_languages.push_back(std::move(code));
  const auto voice_dir = T::service::learned_voice_wav(synth.handles().sources).parent_path();
  // The "learning" and "counters" members are present with or without a worker: when none runs,
  // default documents take their place.
  return reply(Value{
      {"state", synth.engine_state_label()},
      {"engine", cosyvoice ? "cosyvoice2" : "qwen3_tts"},
      {"residency", T::residency_name(synth.residency().residency)},
      {"missing", std::move(missing)},
      {"local_languages", std::move(local_languages)},
      {"cloud_languages", std::move(cloud_languages)},
      {"gpu_constrained", kavrel::asr::cloud::cloud_runtime::gpu_memory_tight()},
      {"learning", service ? T::service::learning_status(service->state())
                           : T::default_learning_status(std::nullopt, voice_dir)},
      {"counters", service ? service->status_counters() : T::default_counters(std::nullopt)}});
}

// The speak-session arguments checked into the settings to store.
std::expected<T::SpeakSessionSettings, OpError> session_settings(const R::SpeakSessionArgs& args,
                                                                 const T::SpeakSessionSettings& current) {
  // Starts from the stored settings so that switching off changes nothing but enabled. The early
  // return also skips the checks: with a stored speed of 1.2, {"enabled": false, "speed": 9} keeps
  // 1.2 and gives no error.
  T::SpeakSessionSettings out = current;
  out.enabled = args.enabled;
  if (!args.enabled) return out;
  // From here a missing argument takes its default and not the stored value: enabling without
  // "speed" after a session at 1.5 goes back to 1.0.
  out.stream = args.stream.value_or("mic");
  if (out.stream != "mic")
    return std::unexpected(OpError::invalid_args(
        "stream: only \"mic\" (speaking the desktop lane back at the other party is a feedback loop)"));
  // Trimmed before the comparison, so " follow " counts as "follow" and the stored code has no
  // white space around it.
  out.language = trimmed(args.language.value_or("follow"));
  if (out.language != "follow" && !T::speaks_language(out.language))
    return std::unexpected(OpError::invalid_args("language: \"follow\" or a language synthesis speaks, not '" +
                                                 out.language + "'"));
  out.voice = args.voice.value_or(default_voice_source());
  if (auto hint = T::synth::voice_field_hint(out.voice)) return std::unexpected(OpError::invalid_args(*hint));
  out.speed = args.speed.value_or(1.0F);
  // Both bounds are allowed. The isfinite test is needed for NaN, which compares false with either
  // bound and would otherwise pass.
  if (!std::isfinite(out.speed) || out.speed < 0.5F || out.speed > 2.0F)
    return std::unexpected(OpError::invalid_args("speed: 0.5 to 2.0"));
  out.presynth = args.presynth.value_or(true);
  return out;
}

OpResult speak_session(const Value& args, T::EngineSynth& synth) {
  auto read = read_args<R::SpeakSessionArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  // Checks the arguments against a copy, so a refused argument leaves the stored settings as they
  // were.
  auto settings = session_settings(*read, synth.session_settings());
  if (!settings) return std::unexpected(std::move(settings.error()));
  // Enabling needs a running worker, and it is started before the settings are stored; if that
  // fails, the session is not recorded as enabled. Disabling starts nothing.
  if (settings->enabled) {
    if (auto started = synth.start_voice_out(); !started) return std::unexpected(OpError::engine(started.error()));
  }
  return reply(to_reply(synth.store_session_settings(std::move(*settings))));
}

OpResult set_residency(const Value& args, T::EngineSynth& synth) {
  auto read = read_args<R::ResidencyArgs>(args);
  if (!read) return std::unexpected(std::move(read.error()));
  // The reply names the residency that the call returned, not the one asked for, and the state
  // label is read after the change.
  const T::Residency stored = synth.set_residency(to_engine(read->mode), read->prewarm_on_speech);
  return reply(Value{{"mode", T::residency_name(stored)}, {"state", synth.engine_state_label()}});
}

}  // namespace

// An Argument error is the caller's to correct and becomes invalid_args. Each other kind is
// reported as an engine error.
OpError to_op_error(const kavrel::tts::AdmitError& error) {
  if (error.kind == kavrel::tts::AdmitError::Kind::Argument) return OpError::invalid_args(error.message);
  return OpError::engine(error.message);
}

boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name) {
  static constexpr Domain kDomain{"tts.", {}, "speech synthesis"};
  if (!engine) co_return answer_not_installed(kDomain, name);
  // The context holds the runtime as a raw pointer. It stays valid because this coroutine's engine
  // parameter is kept until handle_with has finished.
  Context context{engine->synth(), &engine->runtime()};
  OpResult out = co_await handle_with(args, std::move(context), name);
  co_return out;
}

boost::asio::awaitable<OpResult> handle_with(const json::Value& args, Context context, std::string_view name) {
  // This test comes before the name is looked at, so an unknown operation is also answered with
  // not_ready while synthesis is missing. The dereference below depends on it.
  if (!context.synth || !context.runtime)
    co_return std::unexpected(OpError::not_ready(std::string(name) + ": speech synthesis is not ready in this engine"));
  T::EngineSynth& synth = *context.synth;
  if (name == "tts.synthesize") {
    OpResult out = co_await synthesize(args, context);
    co_return out;
  }
  if (name == "tts.check_voice") {
    OpResult out = co_await check_voice(args, context);
    co_return out;
  }
  // From here on the operations are plain functions that finish without suspending.
  if (name == "tts.presynth") co_return presynth(args, synth);
  if (name == "tts.cancel") co_return cancel(args, synth);
  if (name == "tts.voices") co_return voices(args, synth);
  if (name == "tts.learning") co_return learning(args, synth);
  if (name == "tts.forget_learned") co_return forget_learned(args, synth);
  if (name == "tts.status") co_return status(args, synth);
  if (name == "tts.speak_session") co_return speak_session(args, synth);
  if (name == "tts.set_residency") co_return set_residency(args, synth);
  co_return std::unexpected(OpError::unknown_op(name));
}

}  // namespace kavrel::ops::tts
