#include "engine/engine.h"

#include <chrono>
#include <mutex>
#include <string_view>

#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"
#include "engine/inference/process_monitor.h"
#include "engine/auth/sign_in.h"
#include "engine/game/background.h"
#include "engine/game/game_change.h"
#include "engine/game/detection_service.h"
#include "engine/game/game_wiring.h"
#include "engine/game/gaming_context.h"
#include "engine/game/gaming_services.h"
#include "engine/game/registry.h"
#include "engine/session/dev_recording.h"
#include "engine/auth/token_source.h"
#include "engine/host/event_sink.h"
#include "engine/host/host_hooks.h"
#include "engine/asr/mode_selector.h"
#include "engine/audio/mute_state.h"
#include "engine/audio/playback/idle_forward.h"
#include "engine/audio/policy/app_capture.h"
#include "engine/host/network_monitor.h"
#include "engine/ocr/state/auto_ocr_state.h"
#include "engine/ocr/chat/chat_profiles.h"
#include "engine/ocr/frame/frame_chat.h"
#include "engine/ocr/frame/screen_preset.h"
#include "engine/resources/content_packs.h"
#include "engine/resources/installed_copies.h"
#include "engine/resources/resource_acquire.h"
#include "engine/resources/resource_manager_core.h"
#include "engine/tts/requests/engine_synth_wiring.h"
#include "engine/tts/requests/host_audio_sink.h"
#include "engine/tts/setup/setup_host.h"
#include "engine/tts/output/voice_out_passthrough.h"
#include "engine/tts/voice_out/voice_out_switches.h"
#include "platform/paths/paths.h"

namespace kavrel::engine {

namespace {

// Ends `task` (if it runs) and waits for it a while; `warning` is logged when it does not end.
void end_with_engine(runtime::JoinHandle<void>& task, std::string_view warning) {
  if (!task.valid()) return;
  task.abort();
  if (!task.wait_for(std::chrono::seconds(10))) log::warn("{}", warning);
}

// A process-monitor sample as the load sample "runtime.resource_status" answers, stamped in
// milliseconds since 1970. No VRAM figure or GPU name is known here.
LoadSample load_sample(const inference::runtime::ProcessSample& s, std::chrono::system_clock::time_point at) {
  LoadSample out;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  out.timestamp = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  out.gpu_utilization = s.load_b;
  out.cpu_utilization = s.load_a;
  out.memory_used_mb = s.used_mb;
  out.memory_total_mb = s.total_mb;
  return out;
}

EngineParts with_defaults(EngineParts parts) {
  if (!parts.resource_slot) parts.resource_slot = std::make_shared<resources::ResourceManagerSlot>();
  if (!parts.resource_start) parts.resource_start = std::make_shared<runtime::AsyncMutex<bool>>(false);
  if (!parts.dev_recording)
    parts.dev_recording = std::make_shared<session::dev_recording::DevRecording>(parts.options.dev_recording);
  namespace idle = audio::idle_forward;
  // One forwarder runs per process: its state is the process's, shared by every engine.
  if (!parts.idle_forward) parts.idle_forward = std::make_shared<idle::Services>();
  idle::Services& s = *parts.idle_forward;
  const idle::Services process = idle::process_services();
  if (!s.microphone) s.microphone = process.microphone;
  if (!s.session) s.session = process.session;
  if (!s.voice_out) s.voice_out = process.voice_out;
  // Gaming mode follows every switch of the gaming context: the host's sink reaches it, then it
  // turns on or off.
  if (parts.gaming_context && parts.gaming && parts.gaming_context->observers.snapshot().empty()) {
    parts.gaming_context->observers.add(
        game::gaming_mode_observer(parts.gaming, [weak = std::weak_ptr<host::EventSink>(parts.events)] {
          return weak.lock();
        }));
  }
  if (!parts.auto_ocr) {
    parts.auto_ocr = std::make_shared<auto_ocr::FrameShared>();
    parts.auto_ocr->state = std::make_shared<auto_ocr::AutoOcrState>();
    if (parts.events) parts.auto_ocr->state->sink().set(parts.events);
    // Chat profiles and screen presets come from the packs of the process's data folder.
    std::optional<std::filesystem::path> packs;
    if (const auto folders = resources::manager_folders(platform::PathEnv::from_process()); folders.kavrel_dir)
      packs = resources::packs::packs_folder(folders.kavrel_dir->parent_path());
    parts.auto_ocr->profiles = ocr::ChatProfiles::create(packs);
    parts.auto_ocr->presets = std::make_shared<ocr::ScreenPresets>(packs);
    // A captured application's game: the known game whose process it is.
    parts.auto_ocr->game_of_app = [](std::string_view exe) -> std::optional<std::string> {
      const auto* game = game::game_registry::shared().find_by_process(exe);
      if (!game) return std::nullopt;
      return game->id;
    };
  }
  if (!parts.synth) {
    parts.synth = make_synth(parts, parts.options.voice_output_host, parts.hooks);
  }
  if (!parts.voice_setup) parts.voice_setup = std::make_shared<tts::setup::SetupHostSlot>();
  if (!parts.app_capture) parts.app_capture = std::make_shared<audio::app_capture::Provider>();
  return parts;
}

}  // namespace

std::shared_ptr<tts::EngineSynth> make_synth(const EngineParts& parts, bool host_plays,
                                             std::shared_ptr<host::HostHooks> hooks) {
  std::shared_ptr<const tts::EventHook> host;
  if (parts.events) {
    host = std::make_shared<const tts::EventHook>(
        [events = parts.events](std::string_view name, const json::Value& payload) { host::emit(*events, name, payload); });
  }
  // Voice out decides when the idle microphone is forwarded to the virtual microphone: the
  // newest engine switches the forwarder (one listener per process; none once that engine is gone).
  std::weak_ptr<audio::idle_forward::Services> forwarder;
  if (parts.idle_forward) forwarder = parts.idle_forward;
  tts::voice_out::set_idle_forward_listener([forwarder](bool forward, bool /*drop_pending*/) {
    if (auto held = forwarder.lock(); held && held->voice_out) {
      held->voice_out->forward_enabled.store(forward, std::memory_order_release);
    }
  });
  // While the forwarder holds its stream, voice out's passthrough stays out of the cable.
  if (parts.idle_forward && parts.idle_forward->voice_out == audio::idle_forward::process_services().voice_out) {
    tts::voice_out::passthrough_block().other_forwarder.store(&parts.idle_forward->voice_out->forwarding);
  }
  tts::SynthHandles handles = tts::process_synth_handles(std::make_shared<std::atomic<bool>>(false));
  if (hooks) handles.host_audio = std::make_shared<tts::HostAudioSink>(std::move(hooks));
  return tts::EngineSynth::create(std::move(host), std::move(handles), host_plays);
}

Engine::Engine(EngineParts parts, runtime::Runtime& runtime)
    : parts_(with_defaults(std::move(parts))), runtime_(runtime) {
  if (parts_.process_monitor) {
    load_sampling_ = runtime_.spawn([monitor = parts_.process_monitor, load = &system_load_](
                                        runtime::CancellationToken stop) -> boost::asio::awaitable<void> {
      // The monitor samples at most every two seconds (the translation router asks it too); a
      // quarter of that keeps the engine's samples close to its period.
      runtime::Interval every(std::chrono::milliseconds(kLoadSampleIntervalMs / 4));
      while (!stop.is_cancelled()) {
        if (monitor->sample_if_due())
          load->push(load_sample(monitor->newest_sample(), std::chrono::system_clock::now()));
        if (!co_await every.tick(stop)) break;
      }
    });
  }
  // A data folder deleted while the engine runs is noticed within a look, so that the models it
  // had installed are downloaded again at once, not at the next start.
  copies_watch_ = runtime_.spawn([slot = std::weak_ptr(parts_.resource_slot), rt = &runtime_](
                                     runtime::CancellationToken stop) -> boost::asio::awaitable<void> {
    auto watching = resources::watch_installed_copies(slot, *rt, resources::kInstalledCopiesLook, std::move(stop));
    co_await std::move(watching);
  });
}

std::atomic<bool>& Engine::auto_dev_recording() const noexcept { return parts_.dev_recording->auto_record(); }

Engine::~Engine() {
  end_with_engine(copies_watch_, "[ENGINE] the watch of installed models did not end with its engine");
  // The load sampling reads system_load_: it ends first.
  end_with_engine(load_sampling_, "[ENGINE] the load sampling did not end with its engine");
  // A session of the automatic screen OCR ends with its engine: its run stops capturing.
  if (parts_.auto_ocr && parts_.auto_ocr->state) (void)parts_.auto_ocr->state->stop("app_exit");
  // The game-event wiring task and a voice-profile load in flight end with the engine.
  if (parts_.gaming_context) {
    std::lock_guard guard(parts_.gaming_context->wiring_lock);
    end_with_engine(parts_.gaming_context->wiring_task, "[GAMING] the game-event wiring did not end with its engine");
  }
  // So does the game detection loop.
  if (parts_.gaming_context) {
    std::shared_ptr<game::detection::GameDetectionService> detection;
    runtime::JoinHandle<void> reactions;
    {
      std::lock_guard guard(parts_.gaming_context->detection_lock);
      detection = parts_.gaming_context->detection;
      reactions = std::move(parts_.gaming_context->reaction_task);
    }
    if (detection) detection->cancel_and_join();
    end_with_engine(reactions, "[GAMING] the game-event reactions did not end with their engine");
  }
  // And the background work game changes started (downloads, pack syncs, the speaker encoder's
  // set-up): it reaches the engine's services.
  if (parts_.gaming_context && !game::wait_background_work(*parts_.gaming_context, std::chrono::seconds(30)))
    log::warn("[GAMING] background work of a game change did not end with its engine");
  if (parts_.gaming && parts_.gaming->profiles) parts_.gaming->profiles->cancel_ongoing_download();
  if (parts_.game_change && !parts_.game_change->wait_for_load(std::chrono::seconds(30)))
    log::warn("[PROFILE] a voice-profile load did not end with its engine");
  registry::release_owned(parts_.number);
}

bool Engine::set_access_token(std::optional<std::string> token) {
  return parts_.token_source && parts_.token_source->store(std::move(token));
}

std::optional<std::string> Engine::access_token() const {
  return parts_.token_source ? parts_.token_source->stored() : std::nullopt;
}

}  // namespace kavrel::engine
