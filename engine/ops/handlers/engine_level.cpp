/*
 * Answers nine engine-level operations by name, turning the coarse ones into calls on the
 * recognition and speech handlers held in Ports. Control enters at handle, which walks a chain of
 * name tests. Quality and placement look their word up in a small table, send the row's values to
 * the recognition handler and finish with the same report that "engine.status" gives. The first
 * failing step ends an operation and its error becomes the reply; settings applied by earlier
 * steps stay in place.
 */
#include "engine/ops/handlers/engine_level.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "engine/engine.h"
#include "engine/ocr/auto/session.h"
#include "engine/ocr/state/auto_ocr_state.h"
#include "engine/ocr/frame/frame_chat.h"
#include "engine/models/engine_knowledge.h"
#include "engine/ops/args.h"
#include "engine/ops/handlers/handlers.h"
#include "engine/ops/handlers/timeline.h"
#include "engine/pipeline/collect/collection_session.h"

namespace kavrel::ops::engine_level {

namespace {

using json::Value;

// Read by serves alone. Each name also needs its branch in handle, or the two disagree about what
// is answered here. The 9 has to match the list: too large a size would leave an empty name that
// serves accepts.
constexpr std::array<std::string_view, 9> kNames = {
    "sdk.shutdown",       "runtime.resource_status", "speech.status",   "engine.status",           "engine.set_quality",
    "engine.set_placement", "timeline.record",       "timeline.snapshot", "collection.reset_session",
};

constexpr std::chrono::milliseconds kDefaultShutdownWait{1000};
constexpr std::chrono::milliseconds kMaxShutdownWait{10000};

// One placement word spread over two recognition settings: enabled and start_preference go out
// together in "asr.set_cloud_assist", cloud_audio separately in "asr.set_cloud_audio".
struct PlacementRow {
  std::string_view placement;
  bool enabled;
  std::string_view start_preference;
  std::string_view cloud_audio;
};

// "cloud" and "hybrid" differ in the last column alone: both enable cloud assist with a cloud
// start, but "hybrid" wants the audio choice "local".
constexpr std::array<PlacementRow, 4> kPlacements = {{
    {"auto", true, "default", "local"},
    {"local", false, "local", "local"},
    {"cloud", true, "cloud", "cloud"},
    {"hybrid", true, "cloud", "local"},
}};

struct QualityRow {
  std::string_view quality;
  std::string_view preference;
};

// The caller's word is not what the recognition handler receives: "high" goes out as the
// preference "auto", "standard" as "base".
constexpr std::array<QualityRow, 2> kQualities = {{{"standard", "base"}, {"high", "auto"}}};


// Accepts a value of any shape: a non-object and a missing key both give null, so lookups can be
// nested without a check between the levels. The result is a copy and does not depend on the
// object's lifetime.
Value member_or_null(const Value& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? Value(nullptr) : *it;
}

// The engine status after the recognition handler's two reports.
boost::asio::awaitable<OpResult> engine_status(std::shared_ptr<engine::Engine> engine, std::string_view name,
                                               const Ports& ports) {
  const Value none = nullptr;
  OpResult cloud_assist = co_await ports.asr(none, engine, "asr.cloud_assist");
  if (!cloud_assist) co_return cloud_assist;
  OpResult model = co_await ports.asr(none, engine, "asr.model");
  if (!model) co_return model;
  // Ports may be built without this function, so the pointer is tested before the call through it
  // below.
  if (ports.engine_status == nullptr) co_return std::unexpected(service_not_installed(name, "model status"));
  co_return ports.engine_status(*cloud_assist, *model);
}

boost::asio::awaitable<OpResult> set_quality(const Value& args, std::shared_ptr<engine::Engine> engine,
                                             std::string_view name, const Ports& ports) {
  auto read = read_args<QualityArgs>(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // The match is exact, so "High" is refused. An unknown word ends here, before the recognition
  // handler has been asked to change anything.
  const auto row = std::ranges::find(kQualities, std::string_view(read->quality), &QualityRow::quality);
  if (row == kQualities.end())
    co_return std::unexpected(OpError::invalid_args("unknown quality '" + read->quality + "' (standard|high)"));
  const Value set_model = {{"preference", std::string(row->preference)}};
  OpResult applied = co_await ports.asr(set_model, engine, "asr.set_model");
  if (!applied) co_return applied;
  // The reply is the status read after the change, not the reply to "asr.set_model". This is the
  // last use of engine, so it can be moved.
  OpResult status = co_await engine_status(std::move(engine), name, ports);
  co_return status;
}

boost::asio::awaitable<OpResult> set_placement(const Value& args, std::shared_ptr<engine::Engine> engine,
                                               std::string_view name, const Ports& ports) {
  auto read = read_args<PlacementArgs>(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  const auto row = std::ranges::find(kPlacements, std::string_view(read->placement), &PlacementRow::placement);
  if (row == kPlacements.end())
    co_return std::unexpected(
        OpError::invalid_args("unknown placement '" + read->placement + "' (local|hybrid|cloud|auto)"));

  const Value assist = {{"enabled", row->enabled}, {"start_preference", std::string(row->start_preference)}};
  OpResult applied = co_await ports.asr(assist, engine, "asr.set_cloud_assist");
  if (!applied) co_return applied;
  const Value none = nullptr;
  // Read after the cloud assist write, so the audio choice compared below is the one that holds
  // once that write is done.
  OpResult state = co_await ports.asr(none, engine, "asr.cloud_assist");
  if (!state) co_return state;

  // The cloud-audio choice is left alone when it already is the wanted one, or when none is
  // recorded and the wanted one is "local" (the default).
  const Value current = member_or_null(member_or_null(*state, "cloud_audio"), "choice");
  // With no choice recorded, "hybrid" wants "local" and sends nothing, while "cloud" sends
  // "cloud". With "cloud" recorded, "hybrid" differs and sends "local".
  const bool keep = current.is_string() ? current.get_ref<const std::string&>() == row->cloud_audio
                                        : row->cloud_audio == "local";
  if (!keep) {
    const Value audio = {{"choice", std::string(row->cloud_audio)}};
    OpResult set_audio = co_await ports.asr(audio, engine, "asr.set_cloud_audio");
    if (!set_audio) co_return set_audio;
  }
  OpResult status = co_await engine_status(std::move(engine), name, ports);
  co_return status;
}

// A missing engine is no error here: it gives the same zeroed SystemStats as an engine that has no
// sample yet.
OpResult resource_status(const Value& args, const std::shared_ptr<engine::Engine>& engine) {
  if (auto refused = expect_no_args(args); !refused) return std::unexpected(std::move(refused.error()));
  std::optional<engine::LoadSample> newest;
  if (engine) newest = engine->system_load().newest();
  return reply(newest ? *newest : SystemStats{});
}

OpResult model_status_document(const Value& cloud_assist, const Value& model) {
  return kavrel::models::engine_status(cloud_assist, model);
}

}  // namespace

// The initialisers follow the order of the fields in Ports. The first two have the same type, so
// swapping them would still compile.
Ports default_ports() { return Ports{&asr::handle, &tts::handle, &model_status_document}; }

bool serves(std::string_view name) noexcept {
  return std::ranges::find(kNames, name) != kNames.end();
}

std::chrono::milliseconds shutdown_wait_bound(const ShutdownArgs& args) noexcept {
  if (!args.wait_ms) return kDefaultShutdownWait;
  // The minimum is taken while both values are unsigned, before the cast to a signed type, so a
  // huge wait_ms cannot turn negative: 20000 becomes 10000, 250 stays 250 and 0 stays 0.
  const auto asked = std::min<std::uint64_t>(*args.wait_ms, static_cast<std::uint64_t>(kMaxShutdownWait.count()));
  return std::chrono::milliseconds(static_cast<std::int64_t>(asked));
}

Value speech_status_reply(const Value& tts_status) {
  const Value missing = member_or_null(tts_status, "missing");
  const Value counters = member_or_null(tts_status, "counters");
  Value out = Value::object();
  out["state"] = member_or_null(tts_status, "state");
  out["components_missing"] = missing.is_array() ? missing.size() : 0;
  out["gpu_constrained"] = member_or_null(tts_status, "gpu_constrained");
  out["learning"] = member_or_null(tts_status, "learning");
  // The three keys are written even when the source has no "counters"; each is then null.
  out["counters"] = Value{{"clips", member_or_null(counters, "clips")},
                          {"skipped_busy", member_or_null(counters, "skipped_busy")},
                          {"language_unavailable", member_or_null(counters, "language_unavailable")}};
  return out;
}

// ports is a by-value parameter and lives in this coroutine's frame, which lets the helpers take
// it by reference across their suspensions. args and name refer to the caller's data, which has to
// outlive the reply.
boost::asio::awaitable<OpResult> handle(const Value& args, std::shared_ptr<engine::Engine> engine,
                                        std::string_view name, Ports ports) {
  if (name == "sdk.shutdown") {
    auto read = read_args<ShutdownArgs>(args);
    if (!read) co_return std::unexpected(std::move(read.error()));
    // Tested after the arguments, so a malformed request is reported as such even without an
    // engine.
    if (!engine) co_return std::unexpected(service_not_installed(name, "automatic screen OCR"));
    auto stopping = auto_ocr::stop_session(*engine->auto_ocr()->state, shutdown_wait_bound(*read));
    const auto_ocr::Status stopped = co_await std::move(stopping);
    co_return reply(Value{{"screen_translation", auto_ocr::AutoOcrState::update_payload(stopped)}});
  }
  if (name == "runtime.resource_status") co_return resource_status(args, engine);
  if (name == "speech.status") {
    if (auto refused = expect_no_args(args); !refused) co_return std::unexpected(std::move(refused.error()));
    const Value none = nullptr;
    OpResult status = co_await ports.tts(none, engine, "tts.status");
    if (!status) co_return status;
    co_return reply(speech_status_reply(*status));
  }
  if (name == "engine.status") {
    if (auto refused = expect_no_args(args); !refused) co_return std::unexpected(std::move(refused.error()));
    OpResult status = co_await engine_status(std::move(engine), name, ports);
    co_return status;
  }
  if (name == "engine.set_quality") {
    OpResult result = co_await set_quality(args, std::move(engine), name, ports);
    co_return result;
  }
  if (name == "engine.set_placement") {
    OpResult result = co_await set_placement(args, std::move(engine), name, ports);
    co_return result;
  }
  if (name == "timeline.record") co_return ops::timeline_record(args);
  if (name == "timeline.snapshot" || name == "collection.reset_session") {
    if (auto refused = expect_no_args(args); !refused) co_return std::unexpected(std::move(refused.error()));
    if (name == "timeline.snapshot") co_return ops::timeline_snapshot();
    // Consent withdrawn: later utterance records name no collection session.
    pipeline::collection_session::clear();
    co_return reply(json::Value(true));
  }
  co_return std::unexpected(OpError::unknown_op(name));
}

}  // namespace kavrel::ops::engine_level
