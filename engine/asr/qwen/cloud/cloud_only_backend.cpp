/*
 * Encodes speech on this machine and lets the gateway decode it, retrying inside a time budget
 * that runs from the start of the call. The public decode variants end in decode_with, which
 * checks permission and connection, encodes once and then repeats only the cloud attempt. The
 * final outcome of those attempts goes through count_success or count_failure, which update the
 * counters here and the attached watch, whose outage test depends on them. Refusals and encoder
 * errors are returned uncounted.
 */
#include "engine/asr/qwen/cloud/cloud_only_backend.h"

#include <algorithm>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "core/log/log.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/cloud/cloud_only.h"

namespace kavrel::asr::qwen::cloud {

namespace {

using SteadyClock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kSessionWait{1500};
constexpr milliseconds kMinAttemptLeft{200};
constexpr milliseconds kPollEvery{50};

// Never negative: a spent budget gives 0, so the result can be used directly as a sleep or wait
// limit.
milliseconds remaining(SteadyClock::time_point started, milliseconds budget) {
  const auto spent = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - started);
  return spent >= budget ? milliseconds{0} : budget - spent;
}

bool connected(const CloudRoute& route) { return route.session().status().connected.load(std::memory_order_acquire); }

// Connect is sent only once the session's own retry time has passed, so frequent decodes don't cut
// its waiting short.
void kick(const CloudRoute& route) {
  const SessionStatus& status = route.session().status();
  if (!status.connected.load() && now_ms() >= status.retry_at_ms.load()) (void)route.session().send(command::Connect{});
}

}  // namespace

// Retries don't include the first attempt: a final outside a bridge may try four times within its
// 8 s, a bridge interim just once.
CloudOnlyBudget cloud_only_budget(bool is_final, bool bridge) noexcept {
  if (bridge) return is_final ? CloudOnlyBudget{milliseconds{2000}, 1} : CloudOnlyBudget{milliseconds{1500}, 0};
  return is_final ? CloudOnlyBudget{milliseconds{8000}, 3} : CloudOnlyBudget{milliseconds{1500}, 1};
}

CloudOnlyBackend::CloudOnlyBackend(std::shared_ptr<CloudRoute> route, bool bridge, CloudOnlyHooks hooks)
    : route_(std::move(route)), bridge_(bridge), hooks_(std::move(hooks)), started_(SteadyClock::now()) {}

// Connect is requested at most once, on entry; after that the flag is polled every 50 ms. The flag
// is tested before the clock, so a limit of zero still succeeds on a connected session.
bool CloudOnlyBackend::wait_connected(milliseconds limit) const {
  const auto until = SteadyClock::now() + limit;
  kick(*route_);
  while (!connected(*route_)) {
    if (SteadyClock::now() >= until) return false;
    std::this_thread::sleep_for(kPollEvery);
  }
  return true;
}

void CloudOnlyBackend::attach_watch(std::shared_ptr<cloud_only::CloudOnlyWatch> watch) {
  std::lock_guard lock(watch_lock_);
  watch_ = std::move(watch);
}

// Returns a copy taken under the lock, so the caller's watch stays alive even if another is
// attached meanwhile. It is null until one is attached.
std::shared_ptr<cloud_only::CloudOnlyWatch> CloudOnlyBackend::watch() const {
  std::lock_guard lock(watch_lock_);
  return watch_;
}

// The hook takes precedence over the watch, and with neither the decode is just refused. The
// result of the request doesn't matter here: this decode fails either way.
DecodeResult CloudOnlyBackend::refused_off() {
  if (hooks_.bring_local_back) {
    hooks_.bring_local_back("cloud_disabled");
  } else if (const auto w = watch()) {
    cloud_only::bring_local_back(w, "cloud_disabled");
  }
  return std::unexpected(QwenError::not_ready("cloud assist is off"));
}

// Interim and final failures both advance the run that the outage test looks at; only finals reach
// the total, the second run and the log.
void CloudOnlyBackend::count_failure(bool is_final, const QwenError& error) {
  std::uint32_t in_a_row = 0;
  if (const auto w = watch()) cloud_only::note_decode_failed(*w);
  {
    std::lock_guard lock(counter_lock_);
    if (!failing_since_) failing_since_ = SteadyClock::now();
    ++consecutive_failures_;
    // Leaves with in_a_row still 0, which is fine because only the code for finals reads it.
    if (!is_final) return;
    in_a_row = ++consecutive_failed_finals_;
  }
  failed_finals_.fetch_add(1);
  // The watch logs the failure when there is one.
  if (const auto w = watch()) {
    cloud_only::report_decode_failure(*w, error.fmt());
  } else {
    log::warn("[ASR] cloud-only decode failed after retries ({} in a row): {}", in_a_row, error.fmt());
  }
}

// The exchange must stand first in its condition: it resets the shown notice to 0 even when
// query_state is false, and of several decodes succeeding at once only one sees the old value and
// emits Restored.
void CloudOnlyBackend::count_success() {
  successes_.fetch_add(1);
  if (const auto w = watch()) cloud_only::note_decode_ok(*w);
  {
    std::lock_guard lock(counter_lock_);
    failing_since_.reset();
    consecutive_failures_ = 0;
    consecutive_failed_finals_ = 0;
  }
  // A notice about the outage was shown: the cloud answers again.
  if (asr::cloud::notice::shown_notice().exchange(0) != 0 && tier_hook::query_state())
    asr::cloud::notice::emit_cloud_notice(asr::cloud::CloudNoticeKind::Restored);
}

std::uint32_t CloudOnlyBackend::consecutive_failures() const {
  std::lock_guard lock(counter_lock_);
  return consecutive_failures_;
}

DecodeResult CloudOnlyBackend::decode_with(std::span<const float> samples, std::uint32_t,
                                           std::optional<std::string_view>, std::span<const std::string> candidates,
                                           std::uint64_t stream_word) {
  const auto started = SteadyClock::now();
  // The word 0x1'0000'0003 means stream 3, final; 1 << 32, as the plain decodes pass it, means
  // stream 0, final. Bits from 40 up are ignored.
  const auto stream = static_cast<std::uint32_t>(stream_word & 0xFFFF'FFFFU);
  const bool is_final = ((stream_word >> 32) & 0xFFU) != 0;
  const CloudOnlyBudget budget = cloud_only_budget(is_final, bridge_);
  // A missing hook counts as enabled.
  auto enabled = [&] { return !hooks_.cloud_enabled || hooks_.cloud_enabled(); };

  if (!enabled()) return refused_off();
  if (!connected(*route_)) {
    // An interim fails at once, since waiting would hold up the results after it; a final waits up
    // to 1.5 s for the session.
    if (!is_final || !wait_connected(kSessionWait)) {
      // For an interim this is the only request to connect; for a final the retry time may have
      // come during the wait.
      kick(*route_);
      QwenError error = QwenError::not_ready("cloud session not connected");
      count_failure(is_final, error);
      return std::unexpected(std::move(error));
    }
  }
  // An encoder error says nothing about the cloud, so it isn't counted towards an outage. Audio
  // that yields no rows gives an empty transcript without any request.
  auto encoded = encode_utterance(*route_, samples);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  if (!*encoded) return QwenTranscript{};

  // Candidates of the call replace the route's default codes, they aren't merged. The copy is made
  // once, so all attempts use the same hints.
  const std::vector<std::string> hints =
      candidates.empty() ? route_->default_hint_codes() : std::vector<std::string>(candidates.begin(), candidates.end());
  for (std::uint32_t retry = 0;; ++retry) {
    // Each attempt gets the original start, so the transcript's total time includes encoding,
    // failed attempts and pauses.
    DecodeResult out = hooks_.decode ? hooks_.decode(*route_, **encoded, hints, stream, is_final, started)
                                     : decode_utterance(*route_, **encoded, hints, stream, is_final, started);
    if (out) {
      count_success();
      return out;
    }
    // The budget is checked between attempts and doesn't interrupt one. A final whose attempt
    // fails after 7850 ms has 150 ms left, under the 200 ms minimum, so it ends with that
    // attempt's error.
    const milliseconds left = remaining(started, budget.total);
    if (retry >= budget.retries || left < kMinAttemptLeft) {
      count_failure(is_final, out.error());
      return out;
    }
    // Cloud use may have been switched off during the attempt, and then no further request may go
    // out.
    if (!enabled()) return refused_off();
    retries_.fetch_add(1);
    // The pauses are 100, 200 and 300 ms, cut to what is left of the budget.
    std::this_thread::sleep_for(std::min(left, milliseconds{100} * (retry + 1)));
    // The result isn't needed: if the session is still down, the default decode returns not ready
    // and the loop ends through the budget or the retry count.
    if (!connected(*route_)) wait_connected(std::min(remaining(started, budget.total), kSessionWait));
  }
}

DecodeResult CloudOnlyBackend::decode(std::span<const float> samples, std::uint32_t sample_rate,
                                      std::optional<std::string_view> context) {
  return decode_with(samples, sample_rate, context, {}, std::uint64_t{1} << 32);
}

DecodeResult CloudOnlyBackend::decode_with_candidates(std::span<const float> samples, std::uint32_t sample_rate,
                                                      std::optional<std::string_view> context,
                                                      std::span<const std::string> candidates) {
  return decode_with(samples, sample_rate, context, candidates, std::uint64_t{1} << 32);
}

DecodeResult CloudOnlyBackend::decode_with_context(std::span<const float> samples, std::uint32_t sample_rate,
                                                   std::optional<std::string_view> context,
                                                   std::span<const std::string> candidates) {
  return decode_with(samples, sample_rate, context, candidates, std::uint64_t{1} << 32);
}

// True even when the route finds the terms unchanged and sends nothing.
bool CloudOnlyBackend::set_biasing(std::string_view biasing_text) {
  route_->set_biasing_text(biasing_text);
  return true;
}

bool CloudOnlyBackend::set_language_candidates(std::span<const std::string> codes) {
  route_->set_default_hint_codes(std::vector<std::string>(codes.begin(), codes.end()));
  return true;
}

std::string CloudOnlyBackend::engine_id() const { return std::string(asr::cloud::kCloudOnlyModelId); }
std::string CloudOnlyBackend::model_id() const { return std::string(asr::cloud::kCloudOnlyModelId); }
std::optional<std::string> CloudOnlyBackend::model_name() const { return std::string(cloud_model_name(*route_)); }

void CloudOnlyBackend::set_decoder_mb(std::optional<std::uint64_t> mb) {
  std::lock_guard lock(counter_lock_);
  decoder_mb_ = mb;
}

// The lock covers only decoder_mb; the counters are read one after another, so the line may mix
// values from just before and just after a decode that is ending.
std::string CloudOnlyBackend::status_line() const {
  std::optional<std::uint64_t> mb;
  {
    std::lock_guard lock(counter_lock_);
    mb = decoder_mb_;
  }
  const auto for_s = std::chrono::duration_cast<std::chrono::seconds>(SteadyClock::now() - started_).count();
  return fmt::format("route=cloud_only cloud={} fail={} retries={} decoder_mb={} for_s={} model={}", successes_.load(),
                     failed_finals_.load(), retries_.load(), mb ? std::to_string(*mb) : std::string("-"), for_s,
                     cloud_model_name(*route_));
}

}  // namespace kavrel::asr::qwen::cloud
