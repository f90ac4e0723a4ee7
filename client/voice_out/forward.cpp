/*
 * Carries microphone audio to the virtual-mic output. The thread made by start() ticks a
 * Forwarder, which holds a capture stream open while the bed is bound, armed and unmuted, and
 * replaces it when the device or settings change. The stream's callback hands float samples to
 * PassthroughBed::push_capture, which mixes them to mono, resamples them and queues them in a ring
 * that take() reads. An output must call bind_output first, because at rate zero both ends do
 * nothing. Rates, flags and counters are atomics; separate locks guard the channel levels, the
 * resampler and binding changes.
 */
#include "client/voice_out/forward.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include <unicode/uchar.h>

#include "core/log/log.h"
#include "core/runtime/thread_name.h"
#include "client/voice_out/targets.h"
#include "core/text/utf8.h"

namespace kavrel::client::voice_out {

namespace pa = platform::audio;

// ---------------------------------------------------------------- resampler

void LinearResampler::reset(std::uint32_t in_rate, std::uint32_t out_rate) {
  // Position 1 is the first sample of the next block and position 0 the last sample of the
  // previous one, so a fresh stream starts on real input and not on the zero in last_.
  pos_ = 1.0;
  in_rate_ = in_rate;
  out_rate_ = out_rate;
  last_ = 0.0F;
}

void LinearResampler::push(std::span<const float> input, std::vector<float>& out) {
  if (in_rate_ == 0 || out_rate_ == 0) return;
  const double step = static_cast<double>(in_rate_) / static_cast<double>(out_rate_);
  const std::size_t n = input.size();
  // x[0] is the previous block's last sample, x[k] = input[k - 1].
  auto x = [&](std::size_t k) { return k == 0 ? last_ : input[k - 1]; };
  while (pos_ <= static_cast<double>(n)) {
    const auto i = static_cast<std::size_t>(std::floor(pos_));
    const float a = x(i);
    // At i == n the fraction is 0, because the loop ends above n; reusing a avoids reading past
    // the block.
    const float b = i < n ? x(i + 1) : a;
    out.push_back(a + (b - a) * static_cast<float>(pos_ - static_cast<double>(i)));
    pos_ += step;
  }
  // The loop leaves pos_ above n, so it stays positive here and an empty block produces nothing.
  pos_ -= static_cast<double>(n);
  if (n > 0) last_ = input[n - 1];
}

std::vector<float> LinearResampler::push(std::span<const float> input) {
  std::vector<float> out;
  push(input, out);
  return out;
}

// ---------------------------------------------------------------- the bed

namespace {

// The product is taken in 64 bits so that it cannot overflow. At 48000 Hz, 120 ms is 5760 samples
// and 30 ms is 1440.
constexpr std::size_t ms_of(std::uint32_t rate, std::uint32_t ms) {
  return static_cast<std::size_t>(static_cast<std::uint64_t>(rate) * ms / 1000);
}
constexpr std::uint32_t kLimitMs = 120;  // more pending than this is overflow
constexpr std::uint32_t kKeepMs = 30;    // what overflow cuts back to, and the start threshold
// Share of the gap to the new block's energy that a channel level closes per block, so one loud or
// quiet block moves it by 5 %.
constexpr float kLevelFollow = 0.05F;
constexpr float kStayLive = 0.001F;    // a live channel stays live down to 0.1 % of the loudest
constexpr float kBecomeLive = 0.004F;  // a silent one must climb to 0.4 % to count again

}  // namespace

void PassthroughBed::condition(const float* samples, std::size_t count, std::uint16_t channels,
                               std::vector<float>& mono) {
  mono.clear();
  if (channels <= 1) {
    mono.insert(mono.end(), samples, samples + count);
    return;
  }
  const std::size_t n = channels;
  const std::size_t frames = count / n;
  thread_local std::vector<float> energy;
  energy.assign(n, 0.0F);
  for (std::size_t f = 0; f < frames; ++f) {
    for (std::size_t c = 0; c < n; ++c) {
      const float s = samples[f * n + c];
      energy[c] += s * s;
    }
  }
  // A block with no whole frame would otherwise divide by zero.
  const float divisor = frames < 2 ? 1.0F : static_cast<float>(frames);
  for (float& e : energy) e /= divisor;

  std::lock_guard held(conditioner_lock_);
  // A new channel count starts over: levels come straight from this block and all channels begin
  // live, so they face the lower bar first.
  if (levels_.size() != n) {
    levels_.assign(energy.begin(), energy.end());
    live_.assign(n, true);
  } else {
    for (std::size_t c = 0; c < n; ++c) levels_[c] += kLevelFollow * (energy[c] - levels_[c]);
  }
  const float peak = *std::max_element(levels_.begin(), levels_.end());
  std::size_t live_count = 0;
  for (std::size_t c = 0; c < n; ++c) {
    // The two bars keep a channel near the limit from flipping between blocks. With a peak of 1.0,
    // a level of 0.002 stays live if it was live and stays silent if it was silent.
    live_[c] = levels_[c] >= (live_[c] ? kStayLive : kBecomeLive) * peak;
    live_count += live_[c] ? 1 : 0;
  }
  // Among ordinary numbers the loudest channel meets its own bar; a NaN peak fails every
  // comparison. Using all channels then keeps the division below from being by zero.
  if (live_count == 0) {
    live_.assign(n, true);
    live_count = n;
  }
  mono.resize(frames);
  for (std::size_t f = 0; f < frames; ++f) {
    float sum = 0.0F;
    for (std::size_t c = 0; c < n; ++c) {
      if (live_[c]) sum += samples[f * n + c];
    }
    mono[f] = sum / static_cast<float>(live_count);
  }
}

// Runs in the capture callback. Audio is discarded before any work while the bed is unbound,
// disarmed or muted, so nothing stale waits in the ring for the next output.
void PassthroughBed::push_capture(const float* samples, std::size_t count, std::uint16_t channels,
                                  std::uint32_t rate) {
  const std::uint32_t out_rate = out_rate_.load(std::memory_order_relaxed);
  if (count == 0 || rate == 0 || out_rate == 0 || !armed() || mic_muted()) return;
  // The capture callback's own buffers: they grow to the largest block once, then stay.
  thread_local std::vector<float> mono;
  thread_local std::vector<float> converted;
  condition(samples, count, channels, mono);
  const std::size_t frames = mono.size();
  if (frames == 0) return;  // fewer samples than channels: not one whole frame

  // Counts captured time in microseconds: 480 frames at 48000 Hz add 10000. The previous total
  // being zero marks the first audio for the log.
  const std::uint64_t before = pushed_us_.fetch_add(frames * 1'000'000 / rate, std::memory_order_relaxed);
  if (before == 0) {
    log::info("[TTS] passthrough: first mic audio reached the virtual-mic output ({} ch, {} Hz -> {} Hz)",
              std::max<std::uint16_t>(channels, 1), rate, out_rate);
  }

  converted.clear();
  {
    std::lock_guard held(resampler_lock_);
    // A change of either rate restarts the resampler, since its position and last sample belong to
    // the old stream.
    if (resampler_.in_rate() != rate || resampler_.out_rate() != out_rate) resampler_.reset(rate, out_rate);
    resampler_.push(mono, converted);
  }

  // Read again because the output may have been released during mixing and resampling.
  const std::uint32_t bound = out_rate_.load(std::memory_order_relaxed);
  if (bound == 0) return;  // released meanwhile
  const std::size_t limit = std::min(ms_of(bound, kLimitMs), kRingCapacity - 1);
  const std::size_t keep = std::min(ms_of(bound, kKeepMs), limit);
  const std::size_t total = ring_.size() + converted.size();
  if (total <= limit) {
    ring_.push(converted);
    return;
  }
  // Overflow cuts the backlog to the newest 30 ms instead of to the limit, which brings the delay
  // down at once. At 48000 Hz, 5600 queued plus 480 new is 6080, above 5760: 4640 are dropped, 960
  // old samples stay and the 480 new ones make 1440.
  dropped_.fetch_add(total - keep, std::memory_order_relaxed);
  if (converted.size() >= keep) {
    ring_.clear();
    ring_.push(std::span<const float>(converted).last(keep));
  } else {
    ring_.keep_newest(keep - converted.size());
    ring_.push(converted);
  }
}

// Returns the generation that release_output needs. The ring is emptied before the new rate is
// published, as its samples were made for the previous rate.
std::uint64_t PassthroughBed::bind_output(std::uint32_t rate) {
  std::lock_guard held(bind_lock_);
  empty_ring();
  const std::uint64_t generation = generation_.fetch_add(1, std::memory_order_relaxed) + 1;
  out_rate_.store(rate, std::memory_order_relaxed);
  report_rate_.store(rate, std::memory_order_relaxed);
  return generation;
}

bool PassthroughBed::release_output(std::uint64_t generation) {
  std::lock_guard held(bind_lock_);
  std::uint64_t expected = generation;
  // Releases the output only if no later bind has taken over, so a late release from an old output
  // cannot silence its successor. Raising the generation also makes a second release with the same
  // number return false.
  if (!generation_.compare_exchange_strong(expected, generation + 1, std::memory_order_relaxed)) return false;
  // The rate goes to zero before the ring is emptied, so that new pushes and takes turn away
  // first. report_rate_ keeps its value for counters().
  out_rate_.store(0, std::memory_order_relaxed);
  empty_ring();
  return true;
}

// Returns how many samples were written, which may be fewer than asked. Playback starts once 30 ms
// are queued, 1440 samples at 48000 Hz, so that small timing differences between capture and
// output do not cause gaps.
std::size_t PassthroughBed::take(std::span<float> out) {
  const std::uint32_t rate = out_rate_.load(std::memory_order_relaxed);
  if (rate == 0 || out.empty()) return 0;
  auto reader = ring_.begin_read();
  if (!primed_.load(std::memory_order_relaxed)) {
    // The minimum of 1 matters where 30 ms rounds down to zero samples: an empty ring must not
    // count as primed. This early return has to close the read too.
    if (reader.available() < std::max<std::size_t>(ms_of(rate, kKeepMs), 1)) {
      ring_.end_read(reader);
      return 0;
    }
    primed_.store(true, std::memory_order_relaxed);
  }
  std::size_t n = 0;
  while (n < out.size() && reader.pop(out[n])) ++n;
  ring_.end_read(reader);
  if (n < out.size()) primed_.store(false, std::memory_order_relaxed);  // ran empty: wait for the threshold again
  return n;
}

// The gate can be extended but not shortened: with 5000 stored, a call with 4000 changes nothing.
// A failed exchange reloads seen, so the loop compares against the latest value before trying
// again.
void PassthroughBed::raise_gate(std::uint64_t until_ms) {
  std::uint64_t seen = gate_until_.load(std::memory_order_relaxed);
  while (seen < until_ms && !gate_until_.compare_exchange_weak(seen, until_ms, std::memory_order_relaxed)) {
  }
}

bool PassthroughBed::gated(std::uint64_t now_ms) const {
  const std::uint64_t until = gate_until();
  // Zero means no gate was set; the end time itself is already outside the gate.
  return until != 0 && now_ms < until;
}

void PassthroughBed::empty_ring() {
  ring_.clear();
  // Without this, take() would go on with whatever arrives first instead of waiting for the start
  // threshold.
  primed_.store(false, std::memory_order_relaxed);
}

void PassthroughBed::disarm() {
  // The flag is cleared before the ring, so that later capture blocks are refused rather than
  // refilling it.
  armed_.store(false, std::memory_order_relaxed);
  empty_ring();
}

void PassthroughBed::set_mic_muted(bool muted) {
  mic_muted_.store(muted, std::memory_order_relaxed);
  if (muted) empty_ring();
}

// The same conditions push_capture checks, so the Forwarder holds the microphone open only while
// its audio would be accepted.
bool PassthroughBed::active() const { return out_rate() != 0 && armed() && !mic_muted(); }

BedCounters PassthroughBed::counters() const {
  // Sample counts become milliseconds at the rate bound last, which remains known after a release.
  const std::uint32_t rate = report_rate_.load(std::memory_order_relaxed);
  const std::uint64_t dropped = dropped_.load(std::memory_order_relaxed);
  const std::uint64_t mixed = mixed_.load(std::memory_order_relaxed);
  return {pushed_us_.load(std::memory_order_relaxed), mixed, rate == 0 ? 0 : dropped * 1000 / rate,
          mixed * 1000 / std::max<std::uint32_t>(rate, 1), rate};
}

std::size_t PassthroughBed::ring_size() const { return ring_.size(); }

bool PassthroughBed::primed() const { return primed_.load(std::memory_order_relaxed); }

std::vector<float> PassthroughBed::channel_levels() const {
  std::lock_guard held(conditioner_lock_);
  return levels_;
}

std::vector<bool> PassthroughBed::live_channels() const {
  std::lock_guard held(conditioner_lock_);
  return live_;
}

PassthroughBed& passthrough_bed() {
  static auto* one = new PassthroughBed();  // never freed: capture callbacks may outlive static destruction
  return *one;
}

// ---------------------------------------------------------------- the forwarder

namespace forward {

// Entries must be lower case: is_loopback lowers the device name but not these, and looks for them
// anywhere in it.
const std::vector<std::string_view> loopback_patterns = {
    "stereo mix",      "stereomix",       "what u hear",      "what you hear",    "wave out mix",   "monitor of",
    "立体声混音",      "立體聲混音",      "ステレオ ミキサー", "ステレオミキサー", "스테레오 믹스", "mixage stéréo",
    "mezcla estéreo",  "missaggio stereo", "mixagem estéreo", "miks stereo",      "стерео микшер",
};

namespace {

constexpr std::string_view kOwnCableLower = "kavrel virtual audio cable";
constexpr auto kRetry = std::chrono::seconds(5);
constexpr auto kRescan = std::chrono::seconds(5);
constexpr auto kTick = std::chrono::milliseconds(250);

// Lowers one code point at a time, because the patterns include accented and Cyrillic letters that
// a bytewise ASCII conversion would miss.
std::string lower(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size();) {
    auto ch = text::decode_utf8_at(name, i);
    if (!ch) {  // malformed bytes are copied as they are
      out.push_back(name[i++]);
      continue;
    }
    text::append_utf8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(ch->code_point))));
    i += ch->length;
  }
  return out;
}

std::optional<std::string> default_input_name(pa::Host& host) {
  auto device = host.default_input_device();
  if (!device) return std::nullopt;
  std::string name = device->name();
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace

bool is_own_cable(std::string_view name) { return lower(name).find(kOwnCableLower) != std::string::npos; }

bool is_loopback(std::string_view name) {
  const std::string low = lower(name);
  return std::ranges::any_of(loopback_patterns,
                             [&](std::string_view word) { return low.find(word) != std::string::npos; });
}

// True when recording this input would pick up voice output's own sound and loop it back. The
// application's cable counts even when the main output is unknown; otherwise the input must be
// that output's monitor or begin with the name of its paired microphone.
bool feeds_output(std::string_view input, const std::optional<std::string>& main_output) {
  if (is_own_cable(input)) return true;
  if (!main_output || main_output->empty()) return false;
  if (lower(input) == lower("monitor of " + *main_output)) return true;
  const auto paired = sink::paired_microphone_name(*main_output, sink::classify_output_target(*main_output));
  return paired && input.starts_with(*paired);
}

std::vector<std::string> input_names(pa::Host& host) {
  std::vector<std::string> names;
  auto devices = host.devices();
  // A failed listing looks the same as having no microphones, so check_current then treats the
  // open device as gone.
  if (!devices) return names;
  for (const auto& device : *devices) {
    if (!device || device->input_configs().empty()) continue;
    std::string name = device->name();
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

// Picks the configured microphone if present, else the system default, else none. The default is
// held to a stricter rule: "Stereo Mix" is accepted when configured by name but refused as a
// default.
std::optional<std::string> target_endpoint(const std::optional<std::string>& configured,
                                           const std::vector<std::string>& input_names,
                                           const std::optional<std::string>& default_input,
                                           const std::optional<std::string>& main_output) {
  // A configured device is used as named, loopback or not; never one that records voice out's output.
  if (configured && std::ranges::find(input_names, *configured) != input_names.end() &&
      !feeds_output(*configured, main_output))
    return configured;
  if (default_input && !feeds_output(*default_input, main_output) && !is_loopback(*default_input))
    return default_input;
  return std::nullopt;
}

// Opens and starts the first input device with exactly this name. The callback holds bed by
// reference, so bed must outlive the stream. The configured, main_output and target fields are
// left empty for try_open to fill.
std::expected<ForwardStream, std::string> open(pa::Host& host, std::string_view name, PassthroughBed& bed) {
  auto devices = host.devices();
  if (!devices) return std::unexpected(devices.error().message);
  std::shared_ptr<pa::Device> device;
  for (const auto& d : *devices) {
    if (d && !d->input_configs().empty() && d->name() == name) {
      device = d;
      break;
    }
  }
  if (!device) return std::unexpected(std::string("the microphone is not present"));
  auto config = device->default_input_config();
  if (!config) return std::unexpected(std::string("the microphone has no default input configuration"));
  const pa::SampleFormat format = config->format;
  if (format != pa::SampleFormat::I16 && format != pa::SampleFormat::U16 && format != pa::SampleFormat::F32)
    return std::unexpected(fmt::format("unsupported sample format {}", pa::format_name(format)));

  // Shared between the error callback and the returned stream: the callback only raises the flag,
  // and the Forwarder closes the stream on its next tick.
  auto failed = std::make_shared<std::atomic<bool>>(false);
  const std::uint32_t rate = config->sample_rate;
  auto data = [&bed, rate](const pa::InputBlock& block) {
    const std::size_t count = block.frames * std::max<std::uint16_t>(block.channels, 1);
    if (count == 0 || block.data == nullptr) return;
    if (block.format == pa::SampleFormat::F32) {
      bed.push_capture(static_cast<const float*>(block.data), count, block.channels, rate);
      return;
    }
    thread_local std::vector<float> converted;
    converted.resize(count);
    if (block.format == pa::SampleFormat::I16) {
      const auto* in = static_cast<const std::int16_t*>(block.data);
      // Scales to the range from -1 up to just below 1: -32768 gives -1 and 16384 gives 0.5.
      // Unsigned samples are first shifted so that 32768 becomes silence.
      for (std::size_t i = 0; i < count; ++i) converted[i] = static_cast<float>(in[i]) / 32768.0F;
    } else if (block.format == pa::SampleFormat::U16) {
      const auto* in = static_cast<const std::uint16_t*>(block.data);
      for (std::size_t i = 0; i < count; ++i) converted[i] = (static_cast<float>(in[i]) - 32768.0F) / 32768.0F;
    } else {
      return;
    }
    bed.push_capture(converted.data(), count, block.channels, rate);
  };
  auto error = [failed](const pa::LayerError& e) {
    log::warn("[VMIC] microphone stream error: {}", e.message);
    failed->store(true);
  };
  auto stream = device->build_input_stream(*config, std::move(data), std::move(error));
  if (!stream) return std::unexpected(stream.error().message);
  if (auto played = (*stream)->play(); !played) return std::unexpected(played.error().message);
  return ForwardStream{std::string(name), std::move(*stream), std::move(failed), std::nullopt, std::nullopt,
                       std::nullopt};
}

// retry_at_ begins at start, so the first tick may open a stream at once, while the first timed
// rescan comes five seconds later. The initialiser of bed_ reads deps_, so deps_ must be declared
// before it.
Forwarder::Forwarder(ForwardDeps deps, Clock::time_point start)
    : deps_(std::move(deps)), bed_(deps_.bed ? *deps_.bed : passthrough_bed()), last_scan_(start), retry_at_(start) {}

std::optional<std::string> Forwarder::device() const {
  if (!current_) return std::nullopt;
  return current_->device;
}

// Unset callbacks count as no value or no change. Settings are read once per pass, so the decision
// and the values stored with the stream agree.
void Forwarder::tick(Clock::time_point now) {
  const bool active = bed_.active();
  const std::optional<std::string> configured = deps_.configured_mic ? deps_.configured_mic() : std::nullopt;
  const std::optional<std::string> main_output = deps_.main_output ? deps_.main_output() : std::nullopt;
  const bool changed = deps_.devices_changed && deps_.devices_changed();
  // A stream closed in this pass is reopened in the next one.
  if (current_)
    check_current(now, active, configured, main_output, changed);
  else if (active && now >= retry_at_)
    try_open(now, configured, main_output);
}

// Keeps the stream or closes it. Settings are compared on each call, but listing devices waits for
// a change notice or five seconds since the last scan.
void Forwarder::check_current(Clock::time_point now, bool active, const std::optional<std::string>& configured,
                              const std::optional<std::string>& main_output, bool changed) {
  bool device_changed = false;
  if (changed || std::chrono::floor<std::chrono::seconds>(now - last_scan_) >= kRescan) {
    last_scan_ = now;
    const auto names = input_names(*deps_.host);
    const auto target = target_endpoint(configured, names, default_input_name(*deps_.host), main_output);
    // Compared with the chosen target, not the opened device. When a configured microphone could
    // not be opened and the default stands in, comparing the device would close the working stream
    // at every rescan.
    device_changed = std::ranges::find(names, current_->device) == names.end() || target != current_->target;
  }
  const bool failed = current_->failed->load();
  // A new main output matters even with the same microphone, because feeds_output may now rule
  // that microphone out.
  if (!failed && active && !device_changed && configured == current_->configured &&
      main_output == current_->main_output)
    return;
  current_.reset();  // stops the capture
  if (failed) {
    log::warn("[VMIC] microphone stream failed; reopening shortly");
    // Only a failure delays reopening; after a change the next tick may open the new device at
    // once.
    retry_at_ = now + kRetry;
  } else if (active) {
    log::info("[VMIC] microphone changed; reopening on the new one");
  } else {
    log::info("[VMIC] microphone forward stopped");
  }
}

// Both attempts below choose from the same device list and default, so a change between them
// cannot mix two views of the system.
void Forwarder::try_open(Clock::time_point now, const std::optional<std::string>& configured,
                         const std::optional<std::string>& main_output) {
  const auto fallback_default = default_input_name(*deps_.host);
  const auto names = input_names(*deps_.host);
  const auto target = target_endpoint(configured, names, fallback_default, main_output);
  if (!target) {
    retry_at_ = now + kRetry;
    return;
  }
  auto keep = [&](ForwardStream stream, std::optional<std::string> chosen) {
    stream.configured = configured;
    stream.main_output = main_output;
    stream.target = std::move(chosen);
    current_ = std::move(stream);
    log::info("[VMIC] forwarding the microphone to the virtual mic");
  };
  auto opened = open(*deps_.host, *target, bed_);
  if (opened) {
    keep(std::move(*opened), target);
    return;
  }
  if (configured && *target == *configured) {
    const auto fallback = target_endpoint(std::nullopt, names, fallback_default, main_output);
    // When the configured microphone is also the default, a second attempt would just open the
    // same device again.
    if (fallback && *fallback != *target) {
      log::info("[VMIC] configured microphone unavailable ({}); using the default", opened.error());
      auto second = open(*deps_.host, *fallback, bed_);
      if (second) {
        // Stores the configured name as the target although the default is open, which is what
        // check_current compares with.
        keep(std::move(*second), target);
        return;
      }
      // Replaces the first error, already logged, so the warning below tells why the last attempt
      // failed.
      opened = std::move(second);
    }
  }
  log::warn("[VMIC] could not open the microphone for forwarding: {}", opened.error());
  retry_at_ = now + kRetry;
}

// Returns at once; the detached thread has no exit, so the host and whatever the callbacks use
// must stay valid for the rest of the process. The Forwarder is built and ticked on that one
// thread. A thread that cannot be created is logged, and the microphone is then not forwarded.
void start(ForwardDeps deps) {
  try {
    std::thread([deps = std::move(deps)]() mutable {
      runtime::set_current_thread_name("vmic-forward");
      Forwarder forwarder(std::move(deps), Forwarder::Clock::now());
      for (;;) {
        std::this_thread::sleep_for(kTick);
        forwarder.tick(Forwarder::Clock::now());
      }
    }).detach();
  } catch (const std::system_error& e) {
    log::warn("[VMIC] could not start the microphone forward: {}", e.what());
  }
}

}  // namespace forward

}  // namespace kavrel::client::voice_out
