// The result loop of a run and the segment stages behind it, assembled from
// the pipeline's own cells and services.

#include <utility>

#include "engine/pipeline/core/run_extras.h"
#include "engine/pipeline/core/translation_pipeline.h"
#include "engine/pipeline/language/mismatch_results.h"
#include "engine/pipeline/npc/npc_stage.h"
#include "engine/pipeline/tasks/emit_final.h"
#include "engine/pipeline/tasks/llm_upgrade.h"
#include "engine/pipeline/translation/mt_client.h"

namespace kavrel::pipeline {

namespace {

// `ask` on the pipeline while it lives, else `fallback`.
template <class Anchor, class R, class F>
R while_alive(const std::shared_ptr<Anchor>& anchor, R fallback, F ask) {
  std::shared_lock lock(anchor->lock);
  return anchor->pipeline ? ask(*anchor->pipeline) : std::move(fallback);
}

}  // namespace

loop::LoopInputs TranslationPipeline::run_inputs(std::shared_ptr<host::EventSink> run_sink, StopFlag stopped) {
  const std::shared_ptr<host::TimeSource> time = services_.time ? services_.time : host::system_time();
  std::shared_ptr<translation::MtRouter> router = mt_router();
  if (!router) router = translation::unavailable_router();
  translation::MtClientOptions client_options;
  client_options.time = time;
  auto client = std::make_shared<translation::RouterMtClient>(router, std::move(client_options));
  std::shared_ptr<const SessionFlags> flags;
  {
    std::shared_lock lock(slots_lock_);
    flags = session_flags_;
  }
  const auto anchor = anchor_;
  // The run's tasks must not own the runtime they run on: dropping the last
  // owner on one of its own threads would leave it unable to stop. Only the
  // runtime's tasks (the result task) call these, so it outlives every call.
  runtime::Runtime* const rt = services_.runtime.get();

  stages::StageInputs st;
  st.host = run_sink;
  st.time = time;
  st.metrics = services_.asr_metrics;
  st.emission.metrics = services_.translation_metrics;
  st.finals.metrics = services_.translation_metrics;
  st.transcription_only = [languages = loop_languages_] { return languages->transcription_only.load(); };
  st.domain = [anchor]() -> std::optional<DomainContext> {
    return while_alive(anchor, std::optional<DomainContext>{}, [](const TranslationPipeline& p) {
      auto domain = p.domain();
      return domain ? std::optional(DomainContext{domain->category, domain->context}) : std::nullopt;
    });
  };
  st.stopped = stopped;
  // The set-up of every run starts with the notice clear.
  st.asr_only_notice = std::make_shared<tasks::PausedPairs>();
  st.client = client;
  st.launch = [rt](tasks::InterimTranslationJob job) { return stages::launch_on(*rt)(std::move(job)); };
  st.wall_ms = services_.wall_ms;
  st.flags = flags;
  st.recorder = recorder_;
  st.records = services_.records;
  st.finals.gaming = attached().gaming;
  st.finals.spawn = [rt](tasks::EmitFinalJob job) { return tasks::spawn_emit_final(*rt, std::move(job)); };
  st.finals.describe_route = [anchor](std::uint32_t stream, std::uint32_t speech_ms,
                                      std::span<const std::string> texts,
                                      std::string_view message_id) -> std::optional<tasks::RouteSpan> {
    return while_alive(anchor, std::optional<tasks::RouteSpan>{}, [&](const TranslationPipeline& p) {
      auto record = p.describe_mt_route(stream, speech_ms, texts, message_id);
      if (!record) return std::optional<tasks::RouteSpan>{};
      return std::optional(tasks::RouteSpan{
          record->id_hash_present ? std::optional(record->id_hash) : std::nullopt, record->total_chars,
          record->speech_ms, static_cast<std::uint8_t>(record->kind)});
    });
  };
  st.finals.term_mappings = [anchor](std::string_view source, std::string_view target) {
    return while_alive(anchor, std::optional<tasks::Glossary>{}, [&](const TranslationPipeline& p) {
      return p.term_mappings(source, target);
    });
  };
  st.finals.time = time;
  // Training samples go to the submission the host side attached (none: no samples).
  st.finals.samples = attached().training_samples;
  // Final desktop messages are watched for a language mismatch, whichever task emits them.
  const auto results = std::make_shared<lang_mismatch::MismatchResultContext>();
  st.emission.results = results;
  st.finals.results = results;
  // Finals translated with an upgrade fetch their improved translation through the same router.
  if (rt) {
    st.finals.upgrade = std::make_shared<tasks::RouterLlmUpgrade>(
        *rt, tasks::UpgradePorts{std::move(router), stopped, run_sink, results, tasks::TaskClock{time, nullptr}});
  }

  st.languages = loop_languages_;
  st.start_patcher = finalize_patcher(rt, services_.wall_ms, results);

  // Voice out: a session for the loop's run; finals and finished segments go to the host's
  // voice-out service through it.
  voice_out_lang::SessionPorts voice_ports;
  voice_ports.runtime = rt;
  voice_ports.client = client;
  voice_ports.queue = services_.voice_out_queue;
  voice_ports.quota_held = services_.quota_held;
  voice_ports.time = time;
  VoiceOutWiring voice =
      voice_out_wiring(voice_out_lang::VoiceOutHost{run_sink, services_.voice_out_service}, std::move(voice_ports));
  st.emission.voice_out.binding = voice.segments;
  st.emission.voice_out.time = time;
  st.finals.voice_out.binding = voice.segments;
  st.finals.voice_out.time = time;

  loop::LoopInputs in;
  in.metrics = services_.speech_metrics;
  in.contention = contention_ports(
      [anchor]() -> std::optional<GameSnapshot> {
        return while_alive(anchor, std::optional<GameSnapshot>{}, [](const TranslationPipeline& p) {
          const auto gaming = p.attached().gaming;
          return gaming && gaming->gaming_mode_on() ? gaming->current_game() : std::nullopt;
        });
      },
      asr_engine());
  in.start_voice_out = std::move(voice.start);
  in.host = std::move(run_sink);
  in.languages = loop_languages_;
  in.mismatch = mismatch_;
  in.recorder = recorder_;
  in.segmenters = services_.segmenters;
  // Recognised text is corrected to the dictionaries' display forms (none without them).
  if (auto hotwords = attached().hotwords) {
    in.corrector = [hotwords]() -> std::optional<loop::CorrectorBuild> {
      auto [corrector, rules] = hotwords->make_corrector();
      if (!corrector) return std::nullopt;
      return loop::CorrectorBuild{std::move(corrector), rules};
    };
  }
  auto segment_stages = std::make_shared<stages::SegmentStages>(std::move(st));
  in.later = segment_stages;
  npc::NpcInputs npc;
  npc.filter = services_.npc_filter;
  npc.stages = std::move(segment_stages);
  npc.languages = loop_languages_;
  npc.host = in.host;
  npc.recorder = recorder_;
  npc.runtime = rt;
  npc.time = time;
  npc.gaming = attached().gaming;
  npc.wall_ms = services_.wall_ms;
  in.check = std::make_shared<npc::NpcStage>(std::move(npc));
  in.time = time;
  in.wall_ms = services_.wall_ms;
  return in;
}

}  // namespace kavrel::pipeline
