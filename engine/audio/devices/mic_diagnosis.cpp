#include "engine/audio/devices/mic_diagnosis.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/contract/events.h"
#include "core/contract/system_notice.h"
#include "core/log/log.h"
#include "engine/audio/devices/capture_health.h"
#include "engine/audio/devices/device_snapshot.h"
#include "engine/host/event_sink.h"

namespace kavrel::audio::devices {

namespace pa = platform::audio;

float LevelMeter::peak() const noexcept { return std::bit_cast<float>(peak_bits.load(std::memory_order_relaxed)); }

namespace mic_diagnosis {

namespace {

constexpr std::array<std::string_view, 8> kNoiseProcessing = {
    "nvidia broadcast", "rtx voice", "krisp", "sonar", "voicemod", "noise cancel", "noise suppress", "noise reduction"};
constexpr double kVoicedRms = 0.01;
constexpr float kHearsSomething = 0.0001f;
constexpr std::uint32_t kVoicedNeeded = 12;

bool meterable(pa::SampleFormat f) {
  using F = pa::SampleFormat;
  return f == F::F32 || f == F::F64 || f == F::I8 || f == F::I16 || f == F::I32 || f == F::U8 || f == F::U16;
}

// One interleaved sample as a float in -1..1.
float sample_at(const void* data, std::size_t i, pa::SampleFormat f) {
  const auto* bytes = static_cast<const unsigned char*>(data) + i * pa::format_bytes(f);
  switch (f) {
    case pa::SampleFormat::F32: { float v; std::memcpy(&v, bytes, 4); return v; }
    case pa::SampleFormat::F64: { double v; std::memcpy(&v, bytes, 8); return static_cast<float>(v); }
    case pa::SampleFormat::I8: { std::int8_t v; std::memcpy(&v, bytes, 1); return static_cast<float>(v) / 128.0f; }
    case pa::SampleFormat::I16: { std::int16_t v; std::memcpy(&v, bytes, 2); return static_cast<float>(v) / 32768.0f; }
    case pa::SampleFormat::I32: {
      std::int32_t v;
      std::memcpy(&v, bytes, 4);
      return static_cast<float>(static_cast<double>(v) / 2147483648.0);
    }
    case pa::SampleFormat::U8: return (static_cast<float>(*bytes) - 128.0f) / 128.0f;
    case pa::SampleFormat::U16: {
      std::uint16_t v;
      std::memcpy(&v, bytes, 2);
      return (static_cast<float>(v) - 32768.0f) / 32768.0f;
    }
    default: return 0.0f;
  }
}

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool noise_processing(std::string_view name) {
  const std::string low = lowered(name);
  return std::any_of(kNoiseProcessing.begin(), kNoiseProcessing.end(),
                     [&](std::string_view n) { return low.find(n) != std::string::npos; });
}

}  // namespace

std::optional<LevelProbe> open_probe(pa::Host& device_layer, const std::string& name) {
  auto devices = device_layer.devices();
  if (!devices) return std::nullopt;
  std::shared_ptr<pa::Device> device;
  for (const auto& d : *devices)
    if (d && !d->input_configs().empty() && d->name() == name) {
      device = d;
      break;
    }
  if (!device) return std::nullopt;
  const auto config = device->default_input_config();
  if (!config || !meterable(config->format)) return std::nullopt;
  const std::size_t block =
      std::max<std::size_t>(1, static_cast<std::size_t>(config->sample_rate) * config->channels / 50);
  auto meter = std::make_shared<LevelMeter>();
  // The running sum and the partial block carry over between callbacks; callbacks of one stream
  // never overlap.
  auto on_block = [meter, block, sum = 0.0, filled = std::size_t{0}](const pa::InputBlock& in) mutable {
    const std::size_t n = in.frames * in.channels;
    float largest = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
      const float v = sample_at(in.data, i, in.format);
      sum += static_cast<double>(v) * v;
      largest = std::max(largest, std::fabs(v));
      if (++filled == block) {
        if (std::sqrt(sum / static_cast<double>(block)) >= kVoicedRms)
          meter->voiced_blocks.fetch_add(1, std::memory_order_relaxed);
        sum = 0.0;
        filled = 0;
      }
    }
    meter->peak_bits.fetch_or(std::bit_cast<std::uint32_t>(largest), std::memory_order_relaxed);
  };
  auto stream = device->build_input_stream(*config, std::move(on_block), [](const pa::LayerError&) {});
  if (!stream) return std::nullopt;
  if (!(*stream)->play()) return std::nullopt;
  return LevelProbe{std::move(*stream), std::move(meter)};
}

std::optional<MicFinding> check(const DeviceView& devices, const std::string& device, bool enabled,
                                const DiagnosisSleep& sleep) {
  if (!enabled || noise_processing(device)) return std::nullopt;
  const auto default_input = default_input_name(*devices.device_layer);
  std::vector<std::string> candidates;
  for (const auto& name : input_device_names(*devices.device_layer)) {
    if (candidates.size() == kMaxCandidates) break;
    if (devices.kind_of && devices.kind_of(name) == kKindPhysical && !same_device_name(name, device))
      candidates.push_back(name);
  }
  if (candidates.empty()) return std::nullopt;
  auto configured = open_probe(*devices.device_layer, device);
  if (!configured) return std::nullopt;

  struct Heard {
    std::string name;
    float peak;
    std::uint32_t voiced;
  };
  std::vector<Heard> heard;
  for (const auto& name : candidates) {
    auto probe = open_probe(*devices.device_layer, name);
    if (!probe) continue;
    sleep(kCandidateListen);
    heard.push_back({name, probe->meter->peak(), probe->meter->voiced_blocks.load(std::memory_order_relaxed)});
  }
  if (configured->meter->peak() >= kHearsSomething) return std::nullopt;

  const Heard* best = nullptr;
  for (const auto& h : heard) {
    if (h.voiced < kVoicedNeeded) continue;
    if (!best || h.voiced > best->voiced || (h.voiced == best->voiced && h.peak >= best->peak)) best = &h;
  }
  if (!best) return std::nullopt;
  return MicFinding{device, best->name, default_input && same_device_name(best->name, *default_input)};
}

void notify(host::EventSink* sink, const MicFinding& finding) {
  const json::Value params{{"device", finding.device}, {"alternative", finding.alternative}};
  log::warn("[MIC-CHECK] {}: {}", "mic_voice_elsewhere", params.dump());
  session_stats::update([](AudioSessionStats& s) { ++s.mic_voice_elsewhere; });
  if (!sink) return;
  host::emit(*sink, events::kSystemNotification,
             system_notice::payload({
                 .id = "mic-voice-elsewhere",
                 .timestamp = system_notice::now_ms(),
                 .type = system_notice::Type::Warning,
                 .message = "mic_voice_elsewhere",
                 .detail = "mic_voice_elsewhere_detail",
                 .detail_params = params,
                 .audio_fix = json::Value{{"kind", "switch_device"},
                                          {"stream", "mic"},
                                          {"device", finding.alternative},
                                          {"isDefault", finding.alternative_is_default}},
                 .dismiss_after_ms = 15000,
             }));
}

void run(const DeviceView& devices, const DiagnosisInputs& inputs, const DiagnosisSleep& sleep) {
  const auto finding = check(devices, inputs.device, inputs.enabled, sleep);
  const bool suppressed = inputs.suppress && inputs.suppress->load();
  if (finding && !suppressed && (!inputs.warned_once || !inputs.warned_once->exchange(true)))
    notify(inputs.sink.get(), *finding);
  if (inputs.running) inputs.running->store(false);
}

}  // namespace mic_diagnosis

}  // namespace kavrel::audio::devices
