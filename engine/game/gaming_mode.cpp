/*
 * Keeps gaming mode's flag, current game, NPC filter and published state, and judges audio lines
 * with that filter. A game start stores the game, builds its filter, requests a capture rewire,
 * moves the state and then sends the events; a stop undoes this. The two judge_ methods apply
 * their length limits and share judge, which runs the filter and counts. State events are emitted
 * after the locks are released, because emit takes game_lock_ itself to read the sink.
 */
#include "engine/game/gaming_mode.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "core/log/log.h"
#include "engine/host/event_sink.h"
#include "engine/npc/filter_events.h"
#include "engine/npc/data_paths.h"
#include "engine/npc/fingerprint_db.h"
#include "engine/npc/npc_filter.h"
#include "engine/npc/npc_matcher.h"

namespace kavrel::game {

namespace {

// A fingerprint database's file name: a dot that is not its first character, then exactly "kfp".
bool is_kfp_name(const std::string& name) {
  // The last dot decides and case counts: "a.b.kfp" passes, while ".kfp", "a.KFP" and "a.kfp.bak"
  // do not.
  const auto dot = name.rfind('.');
  return dot != std::string::npos && dot > 0 && name.compare(dot + 1, std::string::npos, "kfp") == 0;
}

std::string join_langs(const std::vector<std::string>& langs) {
  std::string out;
  for (const auto& l : langs) out += (out.empty() ? "\"" : ", \"") + l + "\"";
  return "[" + out + "]";
}

// The fingerprint database of a game: the first requested language whose file exists, else the
// first database file of the game's folder in listing order (logged as a fall-back).
std::optional<std::filesystem::path> choose_fingerprint_file(std::string_view game_id,
                                                             const std::vector<std::string>& langs) {
  std::error_code ec;
  for (const auto& lang : langs) {
    // An error while testing for the file counts as "does not exist", so the search moves on to
    // the next language instead of throwing.
    const auto path = npc::paths::fingerprint_db_path(game_id, lang);
    if (path && std::filesystem::exists(*path, ec)) return path;
  }
  // The "x" is a placeholder language: the path is used just for its parent folder, which is then
  // listed for any database.
  const auto probe = npc::paths::fingerprint_db_path(game_id, "x");
  if (!probe) return std::nullopt;
  // A missing or unreadable folder sets `ec`, so the loop body does not run and the caller gets no
  // file. Listing order is unspecified, so with several databases the one picked may differ
  // between machines.
  for (std::filesystem::directory_iterator it(probe->parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    if (is_kfp_name(it->path().filename().string())) {
      KLOG_INFO("[GAMING] requested fingerprint langs {} not installed for {}, falling back to {}", join_langs(langs),
                game_id, it->path().string());
      return it->path();
    }
  }
  return std::nullopt;
}

// A line's length: its 16 kHz samples in whole milliseconds.
std::uint32_t line_ms(std::span<const float> samples) {
  // Multiplying before dividing keeps the part below a second: 24000 samples give 1500 ms, and 15
  // samples round down to 0. The cap keeps a huge length from wrapping round to a small one.
  return static_cast<std::uint32_t>(std::min<std::size_t>(samples.size() * 1000 / 16000, UINT32_MAX));
}

// Equal states: the same kind with the same details.
bool same_state(const npc::NpcFilterState& a, const npc::NpcFilterState& b) {
  // This test must come first: std::get on `b` throws if it holds another kind than `a`. Kinds
  // without a branch below have no details compared and are equal by kind alone.
  if (a.index() != b.index()) return false;
  if (const auto* x = std::get_if<npc::filter_state::EnabledGameActive>(&a))
    return x->loading == std::get<npc::filter_state::EnabledGameActive>(b).loading;
  if (const auto* x = std::get_if<npc::filter_state::EnabledFiltering>(&a))
    return x->npc_count == std::get<npc::filter_state::EnabledFiltering>(b).npc_count;
  return true;
}

// The NPC filter strategy of this process (one, the chain of fingerprint and spectral checks),
// decided and logged at the first voice line decided.
void note_filter_mode() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // line is logged once per process.
  [[maybe_unused]] static const bool decided = [] {
    KLOG_INFO("[GAMING] NPC filter mode: Chain");
    return true;
  }();
}

}  // namespace

GamingModeManager::GamingModeManager(std::shared_ptr<LineChecks> checks, GamingModeSettings settings)
    : checks_(std::move(checks)),
      settings_(settings),
      events_(runtime::broadcast<GameEvent>(kGameEventCapacity).first) {}

void GamingModeManager::emit(const npc::NpcFilterEvent& event) const {
  if (auto sink = event_sink()) npc::emit_npc_filter_event(*sink, event);
}

// Hands back the replaced state, so that the caller can compare it and emit the change after the
// lock is gone.
npc::NpcFilterState GamingModeManager::replace_mode_state(npc::NpcFilterState next) {
  std::unique_lock w(mode_lock_);
  return std::exchange(mode_state_, std::move(next));
}

npc::NpcFilterState GamingModeManager::mode_state() const {
  std::shared_lock r(mode_lock_);
  return mode_state_;
}

// The flag and the published state change together under the state's lock, so that a switch
// racing another never leaves a state that contradicts the flag.
bool GamingModeManager::enable() {
  npc::NpcFilterState old;
  {
    std::unique_lock w(mode_lock_);
    // The exchange answers the former flag, so enabling twice returns false the second time and
    // emits nothing.
    if (state_.gaming_mode_on.exchange(true)) return false;
    old = std::exchange(mode_state_, npc::filter_state::EnabledNoGame{});
  }
  emit(npc::filter_event::Enabled{});
  emit(npc::filter_event::StateChanged{std::move(old), npc::filter_state::EnabledNoGame{}});
  KLOG_INFO("Gaming mode enabled");
  {
    // A game may have started while gaming mode was off, when on_game_started asked for no game
    // capture; the request is made up for here if its pid is known and not 0. capture_lock_ is
    // taken inside game_lock_ here, so code needing both must keep that order.
    std::shared_lock r(game_lock_);
    if (current_game_ && current_game_->pid.value_or(0) != 0) request_capture_rewire(true, *current_game_->pid);
  }
  return true;
}

bool GamingModeManager::disable() {
  npc::NpcFilterState old;
  {
    std::unique_lock w(mode_lock_);
    // The held game and its filter are left alone, so a later enable still finds the pid to rewire
    // to.
    if (!state_.gaming_mode_on.exchange(false)) return false;
    old = std::exchange(mode_state_, npc::filter_state::Disabled{});
  }
  emit(npc::filter_event::Disabled{});
  emit(npc::filter_event::StateChanged{std::move(old), npc::filter_state::Disabled{}});
  KLOG_INFO("Gaming mode disabled");
  request_capture_rewire(false, 0);
  return true;
}

void GamingModeManager::publish_state(std::uint32_t npc_count) {
  const npc::NpcFilterState next = npc::filter_state::EnabledFiltering{npc_count};
  auto old = replace_mode_state(next);
  // Publishing a count of 12 twice emits one change; going from 12 to 13 emits another.
  if (!same_state(old, next)) emit(npc::filter_event::StateChanged{std::move(old), next});
}

void GamingModeManager::on_game_started(DetectedGame game) {
  // The id, name and pid are copied first because `game` is moved away below and the events still
  // need them.
  const std::string id = game.game_id;
  const std::string display = game.display_name;
  const std::uint32_t pid = game.pid.value_or(0);
  bool again = false;
  {
    std::unique_lock w(game_lock_);
    again = current_game_ && current_game_->game_id == id;
    // The game must be stored before setup_npc_filter runs, which installs a filter just for the
    // game held at that moment. The lock must also be released by then, since that method takes it
    // itself.
    current_game_ = std::move(game);
  }
  // The game already held: its names are refreshed, its filter and its start stand.
  if (!again) setup_npc_filter(id);
  // With gaming mode off or an unknown pid this sends pid 0, which also takes the capture off a
  // previous game.
  request_capture_rewire(pid != 0 && enabled(), pid);
  std::optional<npc::NpcFilterState> old;
  npc::NpcFilterState next = npc::filter_state::EnabledGameActive{true};
  {
    std::unique_lock w(mode_lock_);
    // The flag is read under the state's lock, so a racing disable cannot be followed by an
    // enabled state. `old` stays empty when nothing changed, and then no StateChanged goes out.
    if (enabled() && !same_state(mode_state_, next)) old = std::exchange(mode_state_, next);
  }
  emit(npc::filter_event::GameDetected{id, display});
  if (old) emit(npc::filter_event::StateChanged{std::move(*old), std::move(next)});
  // A repeated start still emits GameDetected above but sends no Started, so the listeners of the
  // game channel do not set the game up twice.
  if (again) return;
  KLOG_INFO("Game started, gaming mode state updated");
  send_game_event(game_events::Started{id, display});
}

void GamingModeManager::on_game_stopped(std::string_view game_id) {
  std::string display(game_id);
  {
    std::unique_lock w(game_lock_);
    // The name must be read before the reset destroys it. If the held game has another id, or none
    // is held, the id serves as the name.
    if (current_game_ && current_game_->game_id == game_id) display = current_game_->display_name;
    current_game_.reset();
    filter_.reset();
  }
  request_capture_rewire(false, 0);
  npc::NpcFilterState next;
  npc::NpcFilterState old;
  {
    std::unique_lock w(mode_lock_);
    next = enabled() ? npc::NpcFilterState(npc::filter_state::EnabledNoGame{})
                     : npc::NpcFilterState(npc::filter_state::Disabled{});
    old = std::exchange(mode_state_, next);
  }
  emit(npc::filter_event::ProfileUnloaded{std::string(game_id)});
  // Comparing kinds is enough here, because neither state that `next` can be carries details.
  if (old.index() != next.index()) emit(npc::filter_event::StateChanged{std::move(old), std::move(next)});
  KLOG_INFO("Game stopped, NPC profile unloaded");
  send_game_event(game_events::Stopped{std::string(game_id), std::move(display)});
}

std::optional<DetectedGame> GamingModeManager::current_game() const {
  std::shared_lock r(game_lock_);
  return current_game_;
}

// The channel's answer is ignored, so a start or stop completes whether or not the event could be
// sent.
void GamingModeManager::send_game_event(GameEvent event) const { (void)events_.send(std::move(event)); }

void GamingModeManager::set_event_sink(std::shared_ptr<host::EventSink> sink) {
  std::unique_lock w(game_lock_);
  sink_ = std::move(sink);
}

std::shared_ptr<host::EventSink> GamingModeManager::event_sink() const {
  std::shared_lock r(game_lock_);
  return sink_;
}

void GamingModeManager::set_npc_profile_language(std::string_view language) {
  std::optional<std::string> game;
  {
    std::unique_lock w(game_lock_);
    // An unchanged language returns early and spares reading the fingerprint database again.
    if (profile_language_ == language) return;
    profile_language_ = std::string(language);
    if (current_game_) game = current_game_->game_id;
  }
  // Called after the lock is released, because setup_npc_filter takes game_lock_ itself and may
  // spend a while reading a file.
  if (game) setup_npc_filter(*game);
}

std::string GamingModeManager::npc_profile_language() const {
  std::shared_lock r(game_lock_);
  return profile_language_;
}

bool GamingModeManager::on_host_game_audio(bool audio_off) {
  // Answers whether the flag changed: turning the audio off twice returns true, then false, though
  // the state is logged both times.
  const bool was = state_.game_audio_off.exchange(audio_off);
  if (!audio_off) {
    KLOG_INFO("[GAMING] Game audio heard again");
  } else if (state_.exclusion_needs_isolation.load() && !state_.source_isolation_active.load()) {
    KLOG_INFO("[GAMING] Game audio turned off by the host but still heard (the audio cannot keep it out): NPC "
              "filtering stays");
  } else {
    KLOG_INFO("[GAMING] Game audio turned off by the host: no NPC filtering");
  }
  return was != audio_off;
}

std::shared_ptr<npc::NpcFilter> GamingModeManager::npc_filter() const {
  std::shared_lock r(game_lock_);
  return filter_;
}

void GamingModeManager::setup_npc_filter(std::string_view game_id) {
  // The whole filter is built without a lock, so lines can still be judged with the old one while
  // the database loads.
  auto filter = std::make_shared<npc::NpcFilter>(npc::load_filter_profile(game_id));
  // The profile's languages, else the language the game's voices are heard in.
  std::vector<std::string> langs = filter->profile().fingerprint_langs;
  if (langs.empty()) langs.push_back(npc_profile_language());
  const auto file = choose_fingerprint_file(game_id, langs);
  if (!file) {
    KLOG_INFO("[GAMING] no fingerprint DB installed for {} (langs {}) \u2014 keep-rule only", game_id, join_langs(langs));
  } else {
    const auto started = std::chrono::steady_clock::now();
    auto db = npc::fingerprint::read_db(*file);
    if (db) {
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
      KLOG_INFO("[GAMING] fingerprint DB loaded in {:.1f}s: {}", took.count(), file->string());
      // The database is attached before the filter is published below, so no other thread sees it
      // half set up. If reading fails, the filter is still installed, without a database.
      filter->set_fingerprint_db(std::make_shared<const npc::FingerprintDb>(std::move(*db)));
    } else {
      KLOG_WARN("[GAMING] fingerprint DB load failed ({}): {}", file->string(), db.error().message);
    }
  }
  std::unique_lock w(game_lock_);
  // A game stopped or changed meanwhile keeps its own filter.
  if (current_game_ && current_game_->game_id == game_id) filter_ = std::move(filter);
}

void GamingModeManager::set_source_isolation(bool on) {
  const bool was = state_.source_isolation_active.exchange(on);
  if (was == on) return;
  KLOG_INFO("[GAMING] Game-audio source isolation {}", on ? "ACTIVE (NPC checks bypassed)" : "inactive");
}

void GamingModeManager::set_session_record(std::optional<audio::capture::AudioCaptureHandle> capture) {
  std::unique_lock w(capture_lock_);
  capture_ = std::move(capture);
}

void GamingModeManager::settle_game_audio() { set_source_isolation(false); }

void GamingModeManager::request_capture_rewire(bool active, std::uint32_t pid) const {
  std::shared_lock r(capture_lock_);
  // Without a session's capture the request is dropped, not queued for the next session.
  if (!capture_) return;
  const std::string shown = active ? fmt::format("Some({})", pid) : std::string("None");
  KLOG_INFO("[GAMING] requesting mid-session capture rewire (game pid {})", shown);
  // An inactive request carries pid 0 whatever pid was passed. A failed send is logged and does
  // not stop the switch that asked for it.
  if (auto sent = capture_->send_command(audio::capture::RewireCapture{active ? pid : 0U}); !sent) {
    KLOG_WARN("[GAMING] capture rewire command failed: {}", sent.error());
  }
}

void GamingModeManager::set_matcher(std::shared_ptr<npc::NpcMatcher> matcher) {
  std::unique_lock w(matcher_lock_);
  matcher_ = std::move(matcher);
}

std::optional<std::string> GamingModeManager::current_game_id() const {
  std::shared_lock r(game_lock_);
  if (!current_game_) return std::nullopt;
  return current_game_->game_id;
}

std::shared_ptr<npc::SpeakerEncoder> GamingModeManager::speaker_encoder() const {
  std::shared_lock r(encoder_lock_);
  return speaker_encoder_;
}

void GamingModeManager::set_speaker_encoder(std::shared_ptr<npc::SpeakerEncoder> encoder) {
  std::unique_lock w(encoder_lock_);
  speaker_encoder_ = std::move(encoder);
}

LineCheck GamingModeManager::check_game_stream_line(std::span<const float> samples, std::uint32_t duration_ms,
                                                    bool flag) {
  // Unlike check_voice_line, this does not look at source isolation: the game's own stream is
  // checked even while isolation is active.
  if (!checks_ || !state_.gaming_mode_on.load()) return {};
  return checks_->check_game_stream_line(state_, samples, duration_ms, flag);
}

LineCheck GamingModeManager::check_voice_line(std::span<const float> samples, std::uint32_t duration_ms, bool flag) {
  note_filter_mode();
  if (!checks_ || !state_.gaming_mode_on.load() || state_.source_isolation_active.load()) return {};
  return checks_->check_voice_line(state_, samples, duration_ms, flag);
}

std::optional<npc::NpcVerdict> GamingModeManager::judge(std::span<const float> samples, bool final_segment,
                                                        bool game_stream) {
  // The shared pointer keeps this filter alive through evaluate, even if the game stops or its
  // filter is replaced meanwhile, and no lock is held during the work.
  const auto filter = npc_filter();
  if (!filter) return std::nullopt;
  const auto started = std::chrono::steady_clock::now();
  npc::NpcVerdict verdict = filter->evaluate(samples, final_segment, game_stream);
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started);
  // Lines count here once a filter has judged them; those refused for their length or for want of
  // a filter do not. Segments and latency grow together, so their quotient is the mean time per
  // judged line.
  counters_.total_segments.fetch_add(1);
  counters_.total_latency_us.fetch_add(static_cast<std::uint64_t>(took.count()));
  if (std::holds_alternative<npc::DropVerdict>(verdict)) counters_.npc_detected.fetch_add(1);
  return verdict;
}

std::optional<npc::NpcVerdict> GamingModeManager::judge_game_stream_line(std::span<const float> samples,
                                                                        bool final_segment) {
  // The game's own stream has no upper bound: a long character line is still judged.
  if (line_ms(samples) < settings_.min_line_ms) return std::nullopt;
  auto verdict = judge(samples, final_segment, true);
  if (!verdict) return verdict;
  if (const auto* partial = std::get_if<npc::KeepExceptVerdict>(&*verdict)) {
    // Spans from 0 to 400 and from 900 to 1500 are logged as "0-400,900-1500".
    std::string spans;
    for (const auto& s : partial->spans)
      spans += (spans.empty() ? "" : ",") + std::to_string(s.start_ms) + "-" + std::to_string(s.end_ms);
    KLOG_INFO("[GAMING] game-stream KEEP-PARTIAL: spans [{}]ms line={}", spans, partial->name.value_or(""));
  } else if (const auto* drop = std::get_if<npc::DropVerdict>(&*verdict); drop && drop->name) {
    KLOG_INFO("[GAMING] game-stream voice line filtered: line={}", *drop->name);
  }
  return verdict;
}

std::optional<npc::NpcVerdict> GamingModeManager::judge_voice_line(std::span<const float> samples,
                                                                  bool final_segment) {
  note_filter_mode();
  const std::uint32_t ms = line_ms(samples);
  // Both limits are inclusive: a line of exactly min_line_ms or max_line_ms is judged. No verdict
  // means "not judged", which callers can tell apart from a keep.
  if (ms < settings_.min_line_ms || ms > settings_.max_line_ms) return std::nullopt;
  if (!current_game()) {
    // Once per stretch without a game.
    if (!no_game_logged_.exchange(true))
      KLOG_WARN("[GAMING] NPC filter skipped: no current game set in GamingModeManager");
    return std::nullopt;
  }
  // Arms the warning again, so the next stretch without a game logs it once more.
  no_game_logged_.store(false);
  auto verdict = judge(samples, final_segment, false);
  if (!verdict) return verdict;
  // Only the game's own stream keeps part of a line: here a partly matched line is a player's.
  if (const auto* partial = std::get_if<npc::KeepExceptVerdict>(&*verdict))
    return npc::KeepVerdict{partial->votes, partial->feature_votes, npc::KeepReason::NotGameStream};
  if (const auto* drop = std::get_if<npc::DropVerdict>(&*verdict)) {
    // The confidence is the fingerprint's votes, or the spectral rules' for a line they decided.
    const float confidence = static_cast<float>(drop->reason == npc::DropReason::Fingerprint ? drop->votes
                                                                                              : drop->feature_votes);
    // Voice-line drops alone add to this sum, while npc_detected, raised in judge, also counts
    // drops from the game's own stream.
    counters_.sum_npc_confidence.fetch_add(static_cast<double>(confidence));
    if (drop->name) KLOG_INFO("[GAMING] voice line filtered: line={}", *drop->name);
    emit(npc::filter_event::NpcDetected{confidence, "Game voice line filtered"});
  }
  return verdict;
}

void GamingModeManager::count_translated() { counters_.translated.fetch_add(1); }
void GamingModeManager::count_bypassed() { counters_.bypassed.fetch_add(1); }

npc::NpcFilterStats GamingModeManager::stats() const {
  // The counters are loaded one by one while lines may still be judged, so the figures can be a
  // line apart from each other.
  npc::NpcFilterStats out;
  out.total_segments = counters_.total_segments.load();
  out.npc_detected = counters_.npc_detected.load();
  out.noise_skipped = counters_.noise_skipped.load();
  out.translated = counters_.translated.load();
  out.bypassed = counters_.bypassed.load();
  out.total_latency_us = counters_.total_latency_us.load();
  out.sum_npc_confidence = counters_.sum_npc_confidence.load();
  out.current_game = current_game_id();
  // Taken after current_game_id has returned, so matcher_lock_ and game_lock_ are not held
  // together. Without a matcher, the count and the loaded flag keep their defaults.
  std::shared_lock r(matcher_lock_);
  if (matcher_) {
    out.loaded_npc_count = static_cast<std::uint32_t>(matcher_->loaded_npc_count());
    out.profile_loaded = out.loaded_npc_count > 0;
  }
  return out;
}

}  // namespace kavrel::game
