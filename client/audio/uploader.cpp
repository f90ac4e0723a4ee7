/*
 * Stores captured clips in the buffer as they arrive and uploads them later in bounded passes.
 * run() is the loop: it waits for a clip, a tick, a drain request or the channel's end, sends
 * clips through on_capture and starts passes. A pass reads the buffer, gets a token, deletes other
 * accounts' clips and uploads the rest one by one. File and network work runs as jobs on the
 * runtime's pool, awaited by the coroutine. The shared signals carry consent and the two pause
 * times, which the gates read and upload_clips sets after a refusal.
 */
#include "client/audio/uploader.h"

#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "client/collection/collection_owner.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"
#include "network/api_client.h"

namespace kavrel::client::audio {

namespace {

namespace owner = collection::collection_owner;
using Kind = UploadError::Kind;
using SteadyPoint = std::chrono::steady_clock::time_point;

// Waits for one drain request while `wait` lasts; a request sets `flag` and ends the wait.
boost::asio::awaitable<void> watch_drain(runtime::Notify drain, runtime::CancellationToken wait,
                                         std::shared_ptr<std::atomic<bool>> flag) {
  // The token is shared with the clip receive in run(): a request cancels it and so ends that
  // receive early. A wait that ends without a request leaves the flag alone.
  auto got = co_await drain.notified(wait);
  if (got) {
    flag->store(true);
    wait.cancel();
  }
}

// A blocking job on the runtime's pool, awaited.
template <class F>
boost::asio::awaitable<void> on_pool(runtime::Runtime& rt, F f) {
  // The caller stays suspended until the job has ended, so a job may hold references to locals of
  // the awaiting coroutine, as those in pass() and run() do.
  auto handle = rt.spawn_blocking(std::move(f));
  auto joined = co_await handle.async_join();
  (void)joined;
}

}  // namespace

UploaderOptions UploaderOptions::for_app(std::string api_base) {
  UploaderOptions o;
  o.upload.api_base = std::move(api_base);
  o.upload.storage_domains = default_storage_domains();
  o.upload.storage_builder = [] { return network::client_builder(); };
  o.api_client = [] { return http::api_client(); };
  return o;
}

AudioUploader::AudioUploader(std::shared_ptr<AudioBuffer> buffer, std::shared_ptr<auth::AccountTokens> tokens,
                             std::shared_ptr<UploaderSignals> signals, runtime::Runtime& rt, UploaderOptions options)
    : buffer_(std::move(buffer)),
      tokens_(std::move(tokens)),
      signals_(std::move(signals)),
      rt_(rt),
      options_(std::move(options)) {}

std::uint64_t AudioUploader::wall() const { return options_.wall_secs ? options_.wall_secs() : now_secs(); }

// Serves the slot window only; pass deadlines read steady_clock directly, so a replaced clock does
// not move them.
SteadyPoint AudioUploader::mono() const {
  return options_.mono_now ? options_.mono_now() : std::chrono::steady_clock::now();
}

// Both pause fields hold the wall-clock second from which uploads may start again, so equality
// counts as open: a 3600 s pause set at 1000 closes the gate up to 4599 and opens it at 4600.
bool AudioUploader::gates_open() const {
  const auto now = wall();
  return signals_->consent.load() && now >= signals_->auth_backoff_until.load() &&
         now >= signals_->rate_limited_until.load();
}

bool AudioUploader::should_upload() const {
  if (!gates_open()) return false;
  const auto now = wall();
  const auto last = signals_->last_activity.load();
  // The subtraction is unsigned. If the clock was set back, now = 100 and last = 105 would wrap to
  // a huge quiet time and open the gate; the test gives 0 instead.
  const std::uint64_t quiet = now > last ? now - last : 0;
  return quiet >= options_.quiet_secs;
}

// A sliding window of start times. A slot is spent when an upload starts and is not given back
// when it fails.
bool AudioUploader::take_clip_slot() {
  std::lock_guard lock(slots_m_);
  // Times are appended under the lock in rising order, so only the front can have expired. The
  // comparison is strict: a start at 0 s still counts at exactly 60 s and frees its place just
  // after.
  const auto now = mono();
  while (!slots_.empty() && now - slots_.front() > kUploadWindow) slots_.pop_front();
  if (slots_.size() >= kUploadsPerWindow) return false;
  slots_.push_back(now);
  return true;
}

void AudioUploader::on_capture(CapturedClip clip) {
  if (!signals_->consent.load()) return;
  if (signals_->take_discarded(clip.sample_ref)) {
    KLOG_DEBUG("[AUDIO-UP] skipping discarded clip {}", clip.sample_ref);
    return;
  }
  auto stored = buffer_->enqueue_for(clip.owner, clip.sample_ref, clip.wav, clip.language, clip.confidence);
  if (!stored) {
    KLOG_WARN("[AUDIO-UP] failed to buffer clip: {}", stored.error().message());
    return;
  }
  // Asked a second time because the discard may arrive while the clip is being written, after the
  // first check has already let it through.
  if (signals_->take_discarded(clip.sample_ref)) {
    (void)buffer_->remove(clip.sample_ref);
    KLOG_DEBUG("[AUDIO-UP] removed late-discarded clip {}", clip.sample_ref);
  }
}

std::vector<BufferedClip> AudioUploader::drop_foreign_clips(std::vector<BufferedClip> clips, std::string_view subject) {
  std::vector<BufferedClip> own;
  std::vector<BufferedClip> foreign;
  const std::optional<std::string> account{std::string(subject)};
  for (auto& c : clips) {
    // Any answer other than Own puts the clip on the foreign side, so a clip is uploaded only when
    // it is positively matched to the token's account.
    if (owner::ownership(c.owner, account) == owner::Ownership::Own) {
      own.push_back(std::move(c));
    } else {
      foreign.push_back(std::move(c));
    }
  }
  if (!foreign.empty()) KLOG_INFO("[AUDIO-UP] dropping {} clip(s) captured under another account", foreign.size());
  for (const auto& c : foreign) {
    // The claim lives until the end of the if statement and so covers the removal. A clip claimed
    // elsewhere is left where it is.
    if (auto claim = buffer_->claim(c.sample_ref)) (void)buffer_->remove(c.sample_ref);
  }
  return own;
}

// Neither this nor pass() looks at the pauses, so the caller must check them first; upload_clips
// rechecks consent alone. There is no time limit on this path.
boost::asio::awaitable<void> AudioUploader::drain_batch() {
  co_await pass(std::nullopt);
}

// The limit starts before the buffer is read and the token fetched, so both count against it.
// upload_clips tests it between clips and also hands it on in the upload settings.
boost::asio::awaitable<void> AudioUploader::drain() {
  if (!gates_open()) co_return;
  // A real time limit: the requests it bounds run on the real clock.
  co_await pass(std::chrono::steady_clock::now() + options_.drain_limit);
}

boost::asio::awaitable<void> AudioUploader::pass(std::optional<SteadyPoint> deadline) {
  // Keeps the uploader alive across the suspensions and inside the pool jobs.
  auto self = shared_from_this();
  std::vector<BufferedClip> clips;
  // Named jobs: g++ 12 mishandles temporaries inside co_await expressions.
  auto read_pending = [self, &clips] { clips = self->buffer_->pending(); };
  co_await on_pool(rt_, std::move(read_pending));
  // Tested before the token is requested, so an empty buffer costs no token work.
  if (clips.empty()) co_return;
  auto token = co_await tokens_->get_valid_token();
  if (!token) {
    KLOG_DEBUG("[AUDIO-UP] no valid token, skipping: {}", token.error());
    co_return;
  }
  const std::string access = std::move(*token);
  auto upload = [self, &clips, &access, deadline] {
    // The account comes from the very token the uploads will use, so the clips kept and the
    // credentials sent belong together even if the user has switched accounts meanwhile.
    auto subject = owner::token_subject(access);
    if (!subject) {
      KLOG_DEBUG("[AUDIO-UP] token carries no account, skipping");
      return;
    }
    auto own = self->drop_foreign_clips(std::move(clips), *subject);
    self->upload_clips(own, access, deadline);
  };
  co_await on_pool(rt_, std::move(upload));
}

// Runs on a pool thread. In the loop, continue means the fault lies with this clip and the next
// may be tried; return ends the pass and leaves the remaining clips in the buffer.
void AudioUploader::upload_clips(const std::vector<BufferedClip>& clips, const std::string& token,
                                 std::optional<SteadyPoint> deadline) {
  if (clips.empty()) return;
  const network::Client api = options_.api_client ? options_.api_client() : http::api_client();
  UploadSettings settings = options_.upload;
  settings.deadline = deadline;
  const std::size_t n = std::min(clips.size(), kClipsPerPass);
  for (std::size_t i = 0; i < n; ++i) {
    const BufferedClip& clip = clips[i];
    const std::string& ref = clip.sample_ref;
    // Fetched anew for each clip. The same token goes into the upload and is asked again
    // afterwards, to tell a withdrawal from an ordinary failure.
    const std::stop_token withdrawn = signals_->upload_stop();
    if (!signals_->consent.load()) return;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return;
    // Claimed before a slot is taken, so a clip already in flight elsewhere does not use up the
    // ceiling. The claim is held to the end of the iteration, past any removal below.
    auto claim = buffer_->claim(ref);
    if (!claim) {
      KLOG_DEBUG("[AUDIO-UP] clip {} already in flight elsewhere, skipping", ref);
      continue;
    }
    if (!take_clip_slot()) {
      KLOG_DEBUG("[AUDIO-UP] per-minute upload ceiling reached ({}), resuming next tick", kUploadsPerWindow);
      return;
    }
    auto outcome = upload_one(settings, *buffer_, options_.pace_uploads, api, token, clip, withdrawn);
    // Tested before the error kind: a request cut off by the withdrawal would otherwise be handled
    // as a failure, and could be kept for a retry.
    if (!outcome && withdrawn.stop_requested()) {
      // Consent went while the clip was on its way: its requests were cut off
      // and the clip goes as the withdrawal says.
      (void)buffer_->remove(ref);
      KLOG_INFO("[AUDIO-UP] consent withdrawn, upload of clip {} abandoned", ref);
      return;
    }
    if (outcome) {
      (void)buffer_->remove(ref);
      KLOG_INFO("[AUDIO-UP] uploaded clip {}", ref);
      continue;
    }
    const UploadError& e = outcome.error();
    switch (e.kind) {
      case Kind::Transient: {
        // A clip whose answers cannot be read waits behind the others and is given up
        // in the end (a clip no longer indexed counts the largest number: left alone).
        const std::uint32_t unreadable = e.unreadable_answer ? buffer_->bump_answer_failures(ref) : 0;
        // With a limit of 8, the seventh unreadable answer keeps the clip and ends the pass; the
        // eighth removes it and goes on to the next clip.
        if (unreadable >= kMaxAnswerFailures && unreadable != std::numeric_limits<std::uint32_t>::max()) {
          (void)buffer_->remove(ref);
          KLOG_WARN("[AUDIO-UP] clip answered unreadably {} times, discarding {}: {}", unreadable, ref, e.message);
          continue;
        }
        KLOG_WARN("[AUDIO-UP] upload failed ({}), will retry: {}", ref, e.message);
        return;
      }
      case Kind::AuthConsent:
        // Every later gate check reads this time, so the pause holds for the ticks, the drain
        // requests and the final drain alike.
        signals_->auth_backoff_until.store(wall() + options_.auth_pause_secs);
        KLOG_WARN("[AUDIO-UP] auth/consent rejection ({}), pausing uploads for {}s: {}", ref, options_.auth_pause_secs,
                  e.message);
        return;
      case Kind::RateLimit:
        signals_->rate_limited_until.store(wall() + e.seconds);
        KLOG_INFO("[AUDIO-UP] server rate limit hit ({}), pausing uploads for {}s: {}", ref, e.seconds, e.message);
        return;
      case Kind::Discard:
        (void)buffer_->remove(ref);
        KLOG_WARN("[AUDIO-UP] clip rejected by server, discarding {}: {}", ref, e.message);
        continue;
      case Kind::LinkFailed: {
        const std::uint32_t attempts = buffer_->bump_link_attempts(ref);
        // With a limit of 2, the first failure counts 1 and keeps the clip, and the second counts
        // 2 and removes it. Either way the pass goes on.
        if (attempts < kMaxLinkAttempts) {
          KLOG_WARN("[AUDIO-UP] link-sample failed ({}, attempt {}/{}), deprioritized behind fresh clips: {}", ref,
                    attempts, kMaxLinkAttempts, e.message);
        } else {
          (void)buffer_->remove(ref);
          KLOG_WARN(
              "[AUDIO-UP] link-sample failed {} times, dropping local copy of {} (bytes are in R2; server reconciles "
              "the link): {}",
              attempts, ref, e.message);
        }
        continue;
      }
    }
  }
}

namespace {

// Takes every clip already waiting, without waiting for more.
void take_waiting(ClipReceiver& rx, std::vector<CapturedClip>& out) {
  for (;;) {
    auto got = rx.try_recv();
    // An empty and a closed channel end the loop alike; run() learns of the closing from its next
    // recv.
    if (!got) return;
    out.push_back(std::move(*got));
  }
}

}  // namespace

boost::asio::awaitable<void> AudioUploader::run(std::shared_ptr<AudioBuffer> buffer,
                                                std::shared_ptr<ReceiverHolder> receiver,
                                                std::shared_ptr<auth::AccountTokens> tokens,
                                                std::shared_ptr<UploaderSignals> signals, runtime::Runtime& rt,
                                                UploaderOptions options) {
  if (!buffer || !receiver) co_return;
  std::optional<ClipReceiver> taken;
  {
    auto guard = co_await receiver->lock();
    // Leaves nullopt behind, so a second run() with the same holder finds nothing and ends. The
    // guard is released before the loop starts.
    taken = std::exchange(*guard, std::nullopt);
  }
  if (!taken) co_return;
  ClipReceiver rx = std::move(*taken);
  options.pace_uploads = true;
  // Copied before options is moved into the uploader. signals is likewise passed by copy there,
  // because the loop goes on using it.
  const auto tick_period = options.tick;
  auto self = std::make_shared<AudioUploader>(std::move(buffer), std::move(tokens), signals, rt, std::move(options));
  runtime::Interval interval(tick_period, runtime::MissedTicks::Skip, runtime::FirstTick::Immediate);
  auto drain_flag = std::make_shared<std::atomic<bool>>(false);
  const auto executor = co_await boost::asio::this_coro::executor;
  KLOG_INFO("[AUDIO-UP] deferred uploader started");

  for (;;) {
    // Reads and clears in one step, so a request that arrives during the drain sets the flag again
    // and gets a round of its own.
    if (drain_flag->exchange(false)) {
      std::vector<CapturedClip> waiting;
      // Clips still in the channel are stored first, so the drain also covers those captured just
      // before the request.
      take_waiting(rx, waiting);
      auto intake = [self, &waiting] {
        for (auto& clip : waiting) self->on_capture(std::move(clip));
      };
      co_await on_pool(rt, std::move(intake));
      // The gates are read one by one here so that the log can name the one that held the drain
      // back.
      const auto now = self->wall();
      const bool consent = signals->consent.load();
      const bool auth_paused = now < signals->auth_backoff_until.load();
      const bool rate_limited = now < signals->rate_limited_until.load();
      if (consent && !auth_paused && !rate_limited) {
        KLOG_INFO("[AUDIO-UP] draining on request (session stop)");
        co_await self->drain_batch();
      } else {
        KLOG_INFO("[AUDIO-UP] drain requested but gated (consent={}, auth_backoff={}, rate_limited={})", consent,
                  auth_paused, rate_limited);
      }
      continue;
    }
    // An overdue tick gives a negative time, raised to zero so that the wait ends at once.
    const auto until_tick = interval.next_due() - std::chrono::steady_clock::now();
    auto wait = runtime::CancellationToken::timeout_after(std::max(until_tick, runtime::Clock::duration::zero()));
    auto watcher = watch_drain(signals->drain_request, wait, drain_flag);
    // The watcher runs detached and owns its token and flag, so it may outlive this round of the
    // loop.
    boost::asio::co_spawn(executor, std::move(watcher), boost::asio::detached);
    auto got = co_await rx.recv(wait);
    // Ends this round's watcher; otherwise it would linger until the timeout beside the watcher of
    // the next round.
    wait.cancel();
    if (got) {
      auto clip = std::make_shared<CapturedClip>(std::move(*got));
      auto intake = [self, clip] { self->on_capture(std::move(*clip)); };
      co_await on_pool(rt, std::move(intake));
      continue;
    }
    if (got.error() == runtime::RecvError::Closed) {
      co_await self->drain();
      KLOG_INFO("[AUDIO-UP] deferred uploader stopped");
      co_return;
    }
    // When a drain request ended the wait, the tick is not taken and stays due; the top of the
    // loop serves the request first.
    if (got.error() == runtime::RecvError::TimedOut && !drain_flag->load()) {
      (void)co_await interval.tick();
      if (self->should_upload()) co_await self->drain_batch();
    }
  }
}

}  // namespace kavrel::client::audio
