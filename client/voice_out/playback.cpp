/*
 * Decides on the calling thread whether a chunk of speech may still play, and plays the admitted
 * ones on one thread of its own. A chunk is stamped with the stop generation on intake and checked
 * against it again before it plays, so a stop also catches what is already in the channel.
 * `Shared` is what both sides touch: its stop marks ids and empties queues at once, while a Stop
 * message clears the player's own clip. When a played clip ends, its sample count and queue lead
 * set the delay of a detached notice, which a moved finish token cancels.
 */
#include "client/voice_out/playback.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/audio/device_events.h"
#include "client/voice_out/echo.h"
#include "client/voice_out/events.h"
#include "client/voice_out/forward.h"
#include "client/voice_out/sink.h"
#include "core/log/log.h"
#include "core/runtime/thread_name.h"
#include "platform/audio/audio_host.h"

namespace kavrel::client::voice_out::playback {

// ---- shared state ----

bool Shared::admits(std::string_view id, std::uint64_t epoch) const {
  // An epoch equal to `min_epoch` passes: with a minimum of 5, 4 is refused and 5 goes on. While a
  // stop is unacknowledged, noted previews alone get through. A stopped id is refused until enough
  // newer ones push it off the list.
  if (!enabled.load()) return false;
  if (epoch < min_epoch.load()) return false;
  if (stopping.load() != 0 && !is_preview(id)) return false;
  std::lock_guard held(stopped.lock);
  return std::find(stopped.value.begin(), stopped.value.end(), id) == stopped.value.end();
}

void Shared::request_over(std::string_view id) {
  std::lock_guard held(active.lock);
  if (auto it = active.value.find(id); it != active.value.end()) active.value.erase(it);
}

void Shared::note_preview(std::string_view id, std::string text, std::string lang) {
  {
    std::lock_guard held(previews.lock);
    previews.value.emplace(id);
  }
  // Kept apart from the preview id, so `finish` can forget the preview and still look up its text.
  texts.put(id, Spoken{std::move(text), std::move(lang)});
}

void Shared::forget_preview(std::string_view id) {
  std::lock_guard held(previews.lock);
  if (auto it = previews.value.find(id); it != previews.value.end()) previews.value.erase(it);
}

bool Shared::is_preview(std::string_view id) const {
  std::lock_guard held(previews.lock);
  return previews.value.contains(id);
}

void Shared::register_queue(std::weak_ptr<ClearableQueue> queue) {
  std::lock_guard held(sink_queues.lock);
  sink_queues.value.push_back(std::move(queue));
}

void Shared::stop_now() {
  // Raised first, so `admits` already refuses ordinary chunks while the ids below change lists. It
  // is a count and not a flag: two stops need two acknowledgements.
  stopping.fetch_add(1);
  {
    std::scoped_lock held(active.lock, stopped.lock);  // active before stopped, everywhere
    for (auto& id : active.value) stopped.value.push_back(id);
    active.value.clear();
    while (stopped.value.size() > kStoppedKept) stopped.value.pop_front();
  }
  // Chunks still in the channel carry the old number and are dropped by the player. The finish
  // token moves too, so a clip waiting to report its end stays quiet.
  generation.fetch_add(1);
  advance_finish_token();
  {
    std::lock_guard held(previews.lock);
    previews.value.clear();
  }
  std::lock_guard held(sink_queues.lock);
  // The registry holds weak pointers and so does not keep a closed sink's queue alive. Entries
  // whose queue is gone are swept out here while the live ones are emptied.
  std::erase_if(sink_queues.value, [](const std::weak_ptr<ClearableQueue>& weak) {
    auto queue = weak.lock();
    if (!queue) return true;
    queue->clear();
    return false;
  });
}

void Shared::stop_acknowledged() {
  // A failed exchange reloads `n`, so the zero test runs on the fresh value and a surplus
  // acknowledgement cannot wrap the counter round to its maximum.
  auto n = stopping.load();
  while (n != 0 && !stopping.compare_exchange_weak(n, n - 1)) {
  }
}

void Shared::raise_min_epoch(std::uint64_t epoch) {
  // A failed exchange reloads `current`, so a higher value set meanwhile by another thread ends
  // the loop: with 7 stored, raising to 5 changes nothing.
  auto current = min_epoch.load();
  while (current < epoch && !min_epoch.compare_exchange_weak(current, epoch)) {
  }
}

std::uint64_t Shared::advance_finish_token() {
  std::uint64_t token = 0;
  {
    // The token moves under the lock that waiters test it with. Otherwise a waiter could read the
    // old value, miss the notification and sleep until its deadline.
    std::lock_guard held(finish_lock_);
    token = finish_token.fetch_add(1) + 1;
  }
  finish_moved_.notify_all();
  return token;
}

bool Shared::wait_finish_moved(std::uint64_t token, std::chrono::steady_clock::time_point until) {
  std::unique_lock held(finish_lock_);
  // The predicate is also tested before sleeping, so a token that moved before the call answers
  // true at once.
  return finish_moved_.wait_until(held, until, [&] { return finish_token.load() != token; });
}

// ---- intake ----

namespace {

const json::Value kStopReply = json::Value{{"stop", true}};

// A non-negative JSON integer, if `v` is one.
std::optional<std::uint64_t> non_negative(const json::Value& v) {
  // The library keeps signed and unsigned integers as separate types, so both are tried. -1, 3.0
  // and "3" all give none.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

const json::Value* member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool format_is_ours(const json::Value& payload) {
  // Refuses a format string other than f32le or a whole channel count other than 1. A missing
  // field, or one of another type, passes.
  if (auto* format = member(payload, "format"); format && format->is_string() && *format != "f32le") return false;
  if (auto* channels = member(payload, "channels")) {
    if (auto n = non_negative(*channels); n && *n != 1) return false;
  }
  return true;
}

std::vector<float> decode_f32le(std::span<const std::uint8_t> bytes) {
  // 10 bytes give 2 samples and the last 2 bytes are dropped. Building each word by shifts makes
  // the host's byte order irrelevant: bytes 00 00 80 3F become 0x3F800000, which is 1.0.
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t word = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
                         std::uint32_t{bytes[4 * i + 2]} << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
    out[i] = std::bit_cast<float>(word);
  }
  return out;
}

}  // namespace

json::Value accept(Shared& shared, const Sender* sender, const json::Value& payload,
                   std::span<const std::uint8_t> bytes) {
  auto refuse = [&] {
    shared.chunks_refused.fetch_add(1);
    return kStopReply;
  };
  const json::Value* id_value = payload.is_object() ? member(payload, "id") : nullptr;
  if (!id_value || !id_value->is_string()) return refuse();
  const auto& id = id_value->get_ref<const std::string&>();

  std::uint64_t epoch = 0;
  // A missing or malformed epoch counts as 0, which passes only while `min_epoch` is 0.
  if (auto* e = member(payload, "epoch")) epoch = non_negative(*e).value_or(0);
  // Read before `admits`: a stop that lands between the two leaves the chunk with the old
  // generation, and the player drops it. Read afterwards, the chunk could carry the new number and
  // play after the stop.
  const std::uint64_t generation = shared.generation.load(std::memory_order_acquire);
  if (!shared.admits(id, epoch)) return refuse();
  if (!format_is_ours(payload)) {
    KLOG_WARN("[TTS] tts_host.audio: unexpected format; stopping the request");
    return refuse();
  }
  if (!sender) return refuse();

  Chunk chunk;
  chunk.id = id;
  chunk.samples = decode_f32le(bytes);
  chunk.generation = generation;
  auto* last = member(payload, "last");
  chunk.last = last && last->is_boolean() && last->get<bool>();
  // An id stays active until its last chunk, which lets `stop_now` list it as stopped. After that,
  // the generation is what holds back its chunks still in the channel.
  if (chunk.last) {
    shared.request_over(id);
  } else {
    std::lock_guard held(shared.active.lock);
    shared.active.value.emplace(id);
  }
  if (auto* rate = member(payload, "sample_rate")) {
    // A rate whose low 32 bits are 0 would stall the resampler: it counts as absent.
    if (auto r = non_negative(*rate); r && static_cast<std::uint32_t>(*r) != 0)
      chunk.sample_rate = static_cast<std::uint32_t>(*r);
  }
  // The prefix alone is not enough: the id must also have been noted. The mark travels with the
  // chunk, so forgetting the preview later does not change how this chunk is treated.
  chunk.preview = std::string_view(id).starts_with(kPreviewPrefix) && shared.is_preview(id);
  if (!sender->send(PlayerMsg{std::move(chunk)})) return refuse();
  return json::Value::object();
}

// ---- end of the thread ----

void ThreadEnd::signal() {
  {
    // The flag stays set, so a `wait` that starts after the signal returns true at once.
    std::lock_guard held(lock_);
    ended_ = true;
  }
  cv_.notify_all();
}

bool ThreadEnd::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock held(lock_);
  return cv_.wait_for(held, timeout, [&] { return ended_; });
}

}  // namespace kavrel::client::voice_out::playback

// ---- the playback thread ----

namespace kavrel::client::voice_out::playback {

namespace {

namespace pa = platform::audio;
using Clock = std::chrono::steady_clock;
using sink::VoiceOutError;
using sink::VoiceOutSink;
using SinkPtr = std::unique_ptr<VoiceOutSink>;

constexpr auto kTick = std::chrono::milliseconds(250);
// This wait holds back new clips as well as housekeeping. The shorter one below is read by
// housekeeping alone, so a new clip tries the device at once.
constexpr auto kNoCableBackoff = std::chrono::seconds(60);
constexpr auto kOpenBackoff = std::chrono::seconds(5);
constexpr std::size_t kRecentKept = 16;
constexpr std::uint64_t kHeardTailMs = 150;

// What is known of the current clip from its first chunk to `finish`. `lead_ms` is the audio
// queued ahead of it, `samples` the total received so far, and `played` tells whether at least one
// output took a block.
struct ClipState {
  std::string id;
  Clock::time_point started;
  std::uint64_t lead_ms = 0;
  std::uint64_t samples = 0;
  std::uint32_t sample_rate = kDefaultSampleRate;
  bool preview = false;
  bool played = false;
};

// Negative values and NaN fail the test and give 0, since converting them to an unsigned integer
// would be undefined. 0.25 gives 250.
std::uint64_t whole_ms(float seconds) { return seconds > 0.0F ? static_cast<std::uint64_t>(seconds * 1000.0F) : 0; }

// After a clip that played: "voice-out-stopped" once it has been heard, unless
// a newer clip end or a stop moved the finish token meanwhile.
void start_clip_end(std::shared_ptr<Shared> shared, Emitter emitter, std::uint64_t delay_ms, std::uint64_t token) {
  try {
    // The thread owns its copies of the state pointer and the emitter, so it may outlast the
    // player. The emitter can therefore be called from here while the playback thread is calling
    // it too.
    std::thread([shared = std::move(shared), emitter = std::move(emitter), delay_ms, token] {
      runtime::set_current_thread_name("voice-out-clip-end");
      const auto until = Clock::now() + std::chrono::milliseconds(delay_ms);
      if (shared->wait_finish_moved(token, until)) return;  // superseded: it would not fire
      if (shared->finish_token.load() == token && emitter) emitter(kStoppedEvent, json::Value::object());
    }).detach();
  } catch (const std::system_error&) {
    // No thread for the notice: the front end's next event corrects it.
  }
}

// Built, run and destroyed on the playback thread, so the sinks, the clip and the retry times need
// no lock. Other threads reach it through messages and `Shared`.
class Player {
 public:
  Player(std::shared_ptr<Shared> shared, Emitter emitter, SuppressFn suppress, std::optional<std::string> device,
         SidetoneTarget sidetone, std::shared_ptr<pa::Host> host, PassthroughBed& bed)
      : device_(std::move(device)),
        sidetone_target_(std::move(sidetone)),
        started_(Clock::now()),
        shared_(std::move(shared)),
        emitter_(std::move(emitter)),
        suppress_(std::move(suppress)),
        host_(std::move(host)),
        bed_(bed),
        device_events_(audio::device_events::subscribe()) {}

  void run(runtime::Receiver<PlayerMsg>& rx) {
    // Housekeeping runs at least every tick, also while messages keep coming
    // (a run of chunks would otherwise keep a failed stream open for good).
    auto next_housekeeping = Clock::now() + kTick;
    for (;;) {
      const auto now = Clock::now();
      if (now >= next_housekeeping) {
        housekeeping();
        next_housekeeping = Clock::now() + kTick;
        // Goes round to read the clock again, because housekeeping takes time and the wait below
        // is computed from `now`.
        continue;
      }
      auto msg = rx.recv_blocking(next_housekeeping - now);
      if (!msg) {
        if (msg.error() == runtime::RecvError::Closed) break;
        continue;  // the tick passed: housekeeping is due
      }
      std::visit([this](auto& m) { handle(m); }, *msg);
    }
    // Members are destroyed in reverse order of declaration, which would let go of `host_` before
    // the sinks. Closing them here puts the sinks first.
    main_.reset();
    sidetone_.reset();
    preview_.reset();
  }

 private:
  // ---- messages ----
  void handle(Wake&) { housekeeping(); }
  void handle(SetDevice& m) {
    // The old sink goes at once, even in mid-clip, and the no-cable wait is lifted because it
    // belonged to the previous choice.
    device_ = std::move(m.device);
    main_.reset();
    no_cable_retry_at_.reset();
    housekeeping();
  }
  void handle(SetSidetone& m) {
    // Both sinks depend on the target, since a preview also plays on a named device. They open
    // again when a new clip starts, so the rest of a current clip goes without them.
    sidetone_target_ = std::move(m.target);
    sidetone_.reset();
    preview_.reset();
  }
  void handle(Stop&) {
    // `stop_now` can empty the queues while a chunk is half handled here, so what that chunk still
    // pushed is cleared as well. The streams stay open, and the clip is dropped without `finish`:
    // it counts neither as played nor as failed.
    for (auto* s : {main_.get(), sidetone_.get(), preview_.get()})
      if (s) s->clear();
    clip_.reset();
    echo::announce(suppress_, echo_.on_stop(now_ms()));
  }
  void handle(Done& m) {
    // A clip that has already finished was reported then; its late Done would announce a second
    // stop.
    if (std::find(recent_.begin(), recent_.end(), m.id) != recent_.end()) return;
    if (clip_ && clip_->id == m.id) {
      // The current clip got no chunk marked last, so the flush and the finish happen here
      // instead.
      for (auto* s : {main_.get(), sidetone_.get(), preview_.get()})
        if (s) (void)s->flush();
      finish();
      return;
    }
    // No clip is open under this id, so the front end is told at once, with no delay for queued
    // audio.
    shared_->forget_preview(m.id);
    if (!m.ok && !m.stopped_by_host) shared_->requests_failed.fetch_add(1);
    emit(kStoppedEvent, json::Value::object());
  }
  void handle(Chunk& c);

  // ---- outputs ----
  void open_user_side(SinkPtr& slot, bool preview);
  void ensure_main();
  void notify_no_cable();
  std::optional<std::string> user_output_name() const;
  void housekeeping();
  void finish();

  std::uint64_t now_ms() const {
    auto elapsed = Clock::now() - started_;
    return elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  }
  void emit(std::string_view name, const json::Value& payload) const {
    if (emitter_) emitter_(name, payload);
  }
  void keep_queue(const VoiceOutSink& s) { shared_->register_queue(s.queue()); }

  SinkPtr main_;
  SinkPtr sidetone_;
  SinkPtr preview_;
  std::deque<std::string> recent_;
  std::optional<std::string> device_;
  std::optional<ClipState> clip_;
  SidetoneTarget sidetone_target_;
  Clock::time_point started_;
  std::optional<Clock::time_point> no_cable_retry_at_;
  std::optional<Clock::time_point> open_retry_at_;
  std::shared_ptr<Shared> shared_;
  Emitter emitter_;
  SuppressFn suppress_;
  std::shared_ptr<pa::Host> host_;
  PassthroughBed& bed_;
  audio::device_events::Receiver device_events_;
  echo::EchoWindows echo_;
};

std::optional<std::string> Player::user_output_name() const {
  // An empty name counts as none. With the sidetone off the user's output is still answered,
  // because previews need it.
  if (sidetone_target_.kind == SidetoneTarget::Kind::Device)
    return sidetone_target_.device.empty() ? std::nullopt : std::optional(sidetone_target_.device);
  std::lock_guard held(shared_->user_output.lock);
  const auto& name = shared_->user_output.value;
  return name && !name->empty() ? name : std::nullopt;
}

// The sidetone (or, for a preview, the preview sink) for a new clip: kept while
// it still sits on the user's output, reopened when that output moved.
void Player::open_user_side(SinkPtr& slot, bool preview) {
  const auto name = user_output_name();
  if (slot) {
    auto current = sink::current_output_name(*host_, name);
    // When the current output cannot be named, the open sink is kept.
    if (current && *current != slot->device_name()) {
      if (!preview) KLOG_INFO("[TTS] sidetone follows the user's output");
      slot.reset();
    }
  }
  if (slot) return;
  auto opened = sink::open_user_output(*host_, name);
  // On failure the slot stays empty and the clip goes on without it; the next clip tries again. A
  // preview's error is also stored in `last_open_error`.
  if (!opened) {
    auto text = opened.error().message();
    if (preview) {
      {
        std::lock_guard held(shared_->last_open_error.lock);
        shared_->last_open_error.value = text;
      }
      KLOG_WARN("[TTS] preview output open failed: {}", text);
    } else {
      KLOG_WARN("[TTS] sidetone open failed: {}", text);
    }
    return;
  }
  slot = std::move(*opened);
  keep_queue(*slot);
}

void Player::ensure_main() {
  if (main_) return;
  // A named device skips this wait. Without one, a missing cable is not looked for again until the
  // time passes or a device event or new choice clears it.
  if (!device_ && no_cable_retry_at_ && *no_cable_retry_at_ > Clock::now()) {
    notify_no_cable();
    return;
  }
  auto opened = VoiceOutSink::open_main(*host_, device_);
  if (!opened) {
    if (opened.error().kind == VoiceOutError::Kind::NoCable) {
      KLOG_DEBUG("[TTS] no Kavrel cable: no to-teammates output");
      no_cable_retry_at_ = Clock::now() + kNoCableBackoff;
      notify_no_cable();
      return;
    }
    auto text = opened.error().message();
    {
      std::lock_guard held(shared_->last_open_error.lock);
      shared_->last_open_error.value = text;
    }
    KLOG_WARN("[TTS] voice output open failed: {}", text);
    open_retry_at_ = Clock::now() + kOpenBackoff;
    return;
  }
  main_ = std::move(*opened);
  KLOG_INFO("[TTS] voice output on '{}'", main_->device_name());
  keep_queue(*main_);
  // The cable notice is given once per loss, so a successful open arms it again.
  shared_->no_cable_notified.store(false);
  no_cable_retry_at_.reset();
}

void Player::notify_no_cable() {
  // Tested before the exchange, so a call while `enabled` is false does not use up the one notice.
  if (!shared_->enabled.load()) return;
  if (shared_->no_cable_notified.exchange(true)) return;
  KLOG_WARN("[TTS] no Kavrel microphone: translated speech is not reaching teammates");
  emit(kNoCableEvent, json::Value::object());
}

void Player::housekeeping() {
  // A device change may have brought the missing output back, so both waits end early.
  if (audio::device_events::drain(device_events_)) {
    no_cable_retry_at_.reset();
    open_retry_at_.reset();
  }
  for (auto* slot : {&main_, &sidetone_, &preview_}) {
    if (*slot && (*slot)->failed()) {
      KLOG_INFO("[TTS] an output stream failed; reopening on demand");
      slot->reset();
    }
  }
  const bool passthrough = shared_->passthrough.load();
  // Between clips the main output is opened for the passthrough, or when `enabled` and
  // `enabled_pref` are both false. With the preference alone set, it waits for the next clip.
  const bool carries_mic =
      passthrough || (!shared_->enabled.load() && !shared_->enabled_pref.load());
  if (carries_mic && !main_ && !(open_retry_at_ && *open_retry_at_ > Clock::now())) ensure_main();
}

void Player::handle(Chunk& c) {
  // A chunk stamped 3 is dropped here once a stop has moved the generation to 4.
  if (c.generation != shared_->generation.load()) return;
  if (!c.preview && !shared_->enabled.load()) return;
  // A new id ends the previous clip even if its last chunk never came, so at most one clip is
  // open.
  if (clip_ && clip_->id != c.id) finish();
  if (!clip_) {
    if (!c.preview) {
      if (sidetone_target_.kind == SidetoneTarget::Kind::Off) sidetone_.reset();
      else open_user_side(sidetone_, false);
    } else {
      open_user_side(preview_, true);
    }
    ensure_main();
    clip_ = ClipState{c.id, Clock::now(), 0, 0, c.sample_rate, c.preview, false};
  }
  // Looks at samples and not chunks, so an empty first chunk leaves the lead to be measured with
  // the next one.
  const bool first = clip_->samples == 0;

  VoiceOutSink* user = nullptr;
  if (c.preview) {
    // Ordinary speech skips the sidetone when it sits on the main output's device, where it would
    // sound twice.
    user = preview_.get();
  } else if (sidetone_ && !(main_ && main_->device_name() == sidetone_->device_name())) {
    user = sidetone_.get();
  }

  std::optional<std::uint64_t> lead;
  bool played_ok = false;
  bool main_failed = false;
  bool user_ok = false;
  std::uint64_t echo_ms = 0;
  auto play_user = [&] {
    // Read before `play`, so this block is not part of its own lead. The main output's lead wins
    // unless it is 0: with nothing queued there and 0.25 s on the user's side, the lead becomes
    // 250.
    if (first && (!lead || *lead == 0)) lead = whole_ms(user->queued_seconds());
    if (user->play(c.samples, c.sample_rate)) {
      user_ok = played_ok = true;
      echo_ms = whole_ms(user->queued_seconds());
    }
  };
  if (main_) {
    if (user && user->device_name() == main_->device_name()) {
      play_user();  // a preview on the cable's own device: played once
    } else {
      if (first) lead = whole_ms(main_->queued_seconds());
      if (auto played = main_->play(c.samples, c.sample_rate); played) {
        played_ok = true;
      } else {
        KLOG_WARN("[TTS] voice output play failed: {}", played.error().message());
        main_failed = true;
      }
      if (user) play_user();
    }
  } else if (user) {
    play_user();
  }

  if (c.last) {
    if (main_) (void)main_->flush();
    else if (user) (void)user->flush();
    if (main_ && user) (void)user->flush();
  }
  // Closed only now, because the branches above still use the sink. The next clip, or
  // housekeeping, opens it again.
  if (main_failed) main_.reset();
  // The echo windows follow what the user's output took; a block that reached the main output
  // alone does not extend them.
  if (user_ok) {
    const bool named = sidetone_target_.kind == SidetoneTarget::Kind::Device;
    echo::announce(suppress_, echo_.after_block(now_ms(), echo_ms, shared_->desktop_capture_active.load(), named,
                                                bed_, echo::wall_clock_ms()));
  }
  if (lead) clip_->lead_ms = *lead;
  // Samples count whether or not an output took them; `played` records that separately.
  clip_->samples += c.samples.size();
  clip_->sample_rate = c.sample_rate;
  clip_->played = clip_->played || played_ok;
  if (c.last) finish();
}

void Player::finish() {
  // Needs an open clip. It is moved out and cleared first, and its id is remembered before any
  // event goes out.
  ClipState clip = std::move(*clip_);
  clip_.reset();
  if (clip.preview) shared_->forget_preview(clip.id);
  recent_.push_back(clip.id);
  while (recent_.size() > kRecentKept) recent_.pop_front();
  const Spoken spoken = shared_->texts.get(clip.id).value_or(Spoken{});
  // Nothing was heard, so the stop is reported at once and the finish token stays where it is.
  if (!clip.played) {
    shared_->requests_failed.fetch_add(1);
    emit(kStoppedEvent, json::Value::object());
    return;
  }
  // 36000 samples at 24000 give 1500 ms. The lower bound of 1 keeps a zero rate from dividing by
  // zero.
  const std::uint64_t duration_ms = clip.samples * 1000 / std::max<std::uint32_t>(clip.sample_rate, 1);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - clip.started).count();
  // The time since the clip started has already used up part of its lead: 400 ms with 150 elapsed
  // leaves 250, and 900 elapsed leaves 0 without wrapping below it.
  const std::uint64_t remaining_lead =
      elapsed < 0 ? clip.lead_ms : clip.lead_ms - std::min<std::uint64_t>(clip.lead_ms, elapsed);
  shared_->clips_played.fetch_add(1);
  shared_->ms_played.fetch_add(duration_ms);
  shared_->degraded_notified.store(false);
  emit(kSpeakingEvent, events::speaking(spoken.text, spoken.lang, duration_ms, remaining_lead));
  // Moving the token silences the previous clip's pending notice. With 1500 ms of audio and 250 ms
  // of lead, this clip's own notice fires after 1900 ms, tail included.
  const auto token = shared_->advance_finish_token();
  start_clip_end(shared_, emitter_, duration_ms + remaining_lead + kHeardTailMs, token);
}

}  // namespace

std::expected<Sender, std::string> spawn(std::shared_ptr<Shared> shared, Emitter emitter, SuppressFn suppress,
                                         std::optional<std::string> device, SidetoneTarget sidetone,
                                         SpawnOptions options) {
  auto [sender, receiver] = runtime::unbounded_channel<PlayerMsg>();
  auto host = options.host ? std::move(options.host) : pa::default_host();
  // Held as a plain pointer, so a bed passed in must outlive the detached thread.
  PassthroughBed* bed = options.bed ? options.bed : &passthrough_bed();
  try {
    std::thread([rx = std::move(receiver), shared = std::move(shared), emitter = std::move(emitter),
                 suppress = std::move(suppress), device = std::move(device), sidetone = std::move(sidetone),
                 host = std::move(host), bed, ended = std::move(options.ended)]() mutable {
      runtime::set_current_thread_name("voice-out-playback");
      {
        // The inner scope destroys the player before `ended` is signalled, so whoever waits on it
        // finds the sinks closed.
        Player player(std::move(shared), std::move(emitter), std::move(suppress), std::move(device),
                      std::move(sidetone), std::move(host), *bed);
        player.run(rx);
      }
      if (ended) ended->signal();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string(e.what()));  // the receiver went with the lambda: the channel is closed
  }
  return std::move(sender);
}

}  // namespace kavrel::client::voice_out::playback
