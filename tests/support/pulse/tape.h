#pragma once
// What an input of the test sound server hears: mono f32 samples of a capture
// stream (the first channel), kept for the test to measure levels and times.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/audio/audio_host.h"

namespace kavrel::testing {

class Tape {
 public:
  static constexpr std::uint32_t kRate = 16000;

  // Starts recording the input whose id (the server's name) is `id`, e.g. "kavrel_cable.monitor".
  static std::expected<std::unique_ptr<Tape>, std::string> record(platform::audio::Host& host, std::string_view id) {
    auto inputs = host.input_devices();
    if (!inputs) return std::unexpected("input devices: " + inputs.error().message);
    for (const auto& d : *inputs) {
      if (d->id() != id) continue;
      auto tape = std::unique_ptr<Tape>(new Tape);
      auto* t = tape.get();
      auto stream = d->build_input_stream(
          {1, kRate, platform::audio::SampleFormat::F32, std::nullopt},
          [t](const platform::audio::InputBlock& b) {
            const auto* data = static_cast<const float*>(b.data);
            std::lock_guard lock(t->m_);
            for (std::size_t i = 0; i < b.frames; ++i) t->samples_.push_back(data[i * b.channels]);
          },
          {});
      if (!stream) return std::unexpected("record " + std::string(id) + ": " + stream.error().message);
      if (auto played = (*stream)->play(); !played) return std::unexpected("record: " + played.error().message);
      tape->stream_ = std::move(*stream);
      return tape;
    }
    return std::unexpected("no input " + std::string(id));
  }

  ~Tape() { stream_.reset(); }  // no callback runs after this

  std::vector<float> copy() const {
    std::lock_guard lock(m_);
    return samples_;
  }
  std::size_t size() const {
    std::lock_guard lock(m_);
    return samples_.size();
  }

  // The RMS level of samples [from, to).
  static double rms(const std::vector<float>& s, std::size_t from, std::size_t to) {
    to = std::min(to, s.size());
    double sum = 0;
    for (std::size_t i = from; i < to; ++i) sum += double(s[i]) * s[i];
    return to > from ? std::sqrt(sum / double(to - from)) : 0.0;
  }
  // The start of the first 100 ms window from `from` whose RMS is above `level`
  // (with `loud` false: below it), if any.
  static std::optional<std::size_t> window_from(const std::vector<float>& s, std::size_t from, double level,
                                                bool loud = true) {
    const std::size_t window = kRate / 10;
    for (std::size_t at = from; at + window <= s.size(); at += window / 4)
      if ((rms(s, at, at + window) > level) == loud) return at;
    return std::nullopt;
  }
  // The pitch of a tone in [from, from + count) at `rate`: the median period between its rising
  // zero crossings (placed between samples). A crossing counts only after the signal went below
  // -`arm`, so the cable's dither floor adds none; the median keeps one long period (the server or
  // the feeder running dry for a moment) or one short one (a cut) from moving the result, while a
  // tone played at the wrong rate moves every period.
  static double pitch(const std::vector<float>& s, std::size_t from, std::size_t count, std::uint32_t rate = kRate,
                      float arm = 0.05F) {
    std::vector<double> periods;
    std::optional<double> last;
    bool armed = false;
    for (std::size_t i = from + 1; i < std::min(s.size(), from + count); ++i) {
      if (s[i] < -arm) armed = true;
      if (!armed || !(s[i - 1] < 0 && s[i] >= 0)) continue;
      const double at = double(i - 1) + double(s[i - 1]) / double(s[i - 1] - s[i]);
      if (last) periods.push_back(at - *last);
      last = at;
      armed = false;
    }
    if (periods.empty()) return 0.0;
    std::ranges::nth_element(periods, periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2));
    return double(rate) / periods[periods.size() / 2];
  }
  // The largest magnitude in [from, to).
  static float peak(const std::vector<float>& s, std::size_t from, std::size_t to) {
    float p = 0;
    for (std::size_t i = from; i < std::min(to, s.size()); ++i) p = std::max(p, std::abs(s[i]));
    return p;
  }

 private:
  Tape() = default;
  mutable std::mutex m_;
  std::vector<float> samples_;
  std::unique_ptr<platform::audio::Stream> stream_;
};

// Polls `done` every 10 ms until it holds or `limit` passed (a bound for a stuck server, not a timing).
template <class Done>
bool wait_until(Done done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace kavrel::testing
