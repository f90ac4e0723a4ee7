#pragma once
// Session telemetry: one statistics record per translation session (speech
// seconds per lane, translations out and in, whether both directions were
// active within 60 s of each other, the game profile, where translation ran,
// cloud-assisted recognition time and per-stage latency), turned into a
// SessionSummary when the session ends and queued for upload. It holds no
// user text: no recognised speech, translation, chat or name reaches it.
//
// The process-wide state is set once by init(); until then, and while the
// player's "session statistics" setting is off, nothing is recorded.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "client/records/session_summary.h"
#include "client/telemetry/sessions/latency.h"

namespace kavrel::client::sessions {

inline constexpr std::chrono::seconds kBidirectionalWindow{60};
inline constexpr std::chrono::seconds kFinishDelay{5};

struct SessionRecord {
  std::string session_id;
  std::string started_at;
  LatencyAccumulator latency;
  Clock::time_point start;
  std::optional<Clock::time_point> last_outbound;
  std::optional<Clock::time_point> last_inbound;
  std::optional<Clock::time_point> closing;
  std::map<std::string, std::uint32_t> profile_counts;
  std::uint64_t speech_ms_mic = 0;
  std::uint64_t speech_ms_desktop = 0;
  std::uint64_t cloud_assist_ms = 0;
  std::uint32_t outbound = 0;
  std::uint32_t inbound = 0;
  bool bidirectional = false;
  bool local = false;
  bool cloud = false;
};

// The normalised profile key of a domain or game id: trimmed, ASCII letters
// lower-cased, the part after the last ':' trimmed again; empty: none.
std::optional<std::string> profile_key(std::string_view profile);

class SessionTelemetryCollector {
 public:
  using Now = std::function<Clock::time_point()>;
  using WallNow = std::function<std::chrono::system_clock::time_point()>;
  // Clocks: the steady and system clocks when empty (tests pass their own).
  explicit SessionTelemetryCollector(Now now = {}, WallNow wall = {});

  // Opens a new record; answers the summary of the previous one when it was closed.
  std::optional<SessionSummary> begin(const std::string& client_version);
  // Freezes the duration of the open record; answers its id (none without a record).
  std::optional<std::string> close();
  std::optional<SessionSummary> finish_closed(const std::string& session_id, const std::string& client_version);
  std::optional<SessionSummary> finish_any(const std::string& client_version);
  void abandon();

  void record_translation(bool inbound, std::optional<std::string_view> processing_mode,
                          std::optional<std::string_view> profile);
  void record_speech(bool desktop, std::uint32_t ms);
  void record_cloud_assist(std::uint32_t speech_ms, std::uint32_t decode_ms);
  void record_voice_out(std::uint32_t synth_ms);
  void record_trigger_to_mt(std::uint32_t ms);
  void record_asr_final(std::string_view utterance_id, std::uint32_t asr_ms, std::uint32_t endpoint_ms);
  void record_mt(bool local, std::uint32_t rtt_ms, bool has_server, std::uint32_t server_ms);
  void record_final_emitted(std::string_view utterance_id);
  void record_rendered(std::string_view utterance_id);

  bool has_record() const;

 private:
  SessionSummary finalize(SessionRecord record, const std::string& client_version) const;

  Now now_;
  WallNow wall_;
  mutable std::mutex mutex_;
  std::optional<SessionRecord> record_;
};

struct Config {
  std::filesystem::path dir;  // the "sessions" queue folder
  std::string endpoint;       // API base + "/api/v1/telemetry/sessions"
  std::string client_version;
  bool enabled = true;
  // Runs `job` after `delay` on the application's runtime; empty: the end of
  // a session is queued at once.
  std::function<void(std::chrono::seconds delay, std::function<void()> job)> schedule;
};

// Sets the process-wide session telemetry; the first call stays. Returns whether it was taken.
bool init(Config config);
// Set up and switched on.
bool is_active() noexcept;
// The privacy switch: off abandons the open record (the caller purges the queues).
void set_enabled(bool on);
// The collector once init() ran, else null.
SessionTelemetryCollector* collector() noexcept;
// The configuration once init() ran, else null.
const Config* config() noexcept;

// When a run starts with a source on: opens a record, queuing the summary of a closed one.
void on_session_started();
// Closes the open record and queues its summary after kFinishDelay (at once without a scheduler).
void on_session_ended();
// At exit: finishes whatever record is open and queues it.
void finish_at_exit();

void record_asr_final(std::string_view utterance_id, std::uint64_t asr_ms, std::uint32_t endpoint_ms);
void record_mt(bool local, std::uint64_t rtt_ms, bool has_server, std::uint32_t server_ms);
// The profile is the trimmed domain when given, else the tracked game.
void record_translation(std::uint32_t stream_id, std::optional<std::string_view> processing_mode,
                        std::optional<std::string_view> domain);
void record_rendered(std::string_view utterance_id);

}  // namespace kavrel::client::sessions
