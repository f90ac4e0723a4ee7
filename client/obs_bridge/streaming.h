#pragma once
// The OBS bridge's lifecycle: the settings file "streaming.json" (whether the
// user wants the bridge, its access token, the last bound port), the token,
// starting the server on 127.0.0.1 (the remembered port first, else a free
// one) and stopping it, the status every streaming command answers, and the
// auto-start that the account flows run after sign-in, restore and sign-out.
//
// The bridge is off at launch; only the commands and auto_start start it.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "client/obs_bridge/server.h"
#include "client/records/streaming_prefs.h"
#include "client/records/streaming_status.h"
#include "core/runtime/async_mutex.h"
#include "core/runtime/join_handle.h"
#include "core/runtime/oneshot.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::client::obs_bridge {

namespace auth {
// 16 bytes of the system's random source shaped as a version-4 UUID, as 32
// lower-case hex digits; nothing when the random source fails.
std::optional<std::string> generate_token();
}  // namespace auth

namespace persist {
// `data_dir`/streaming.json
std::filesystem::path prefs_path(const std::filesystem::path& data_dir);
// The file's text: two-space indentation, keys "port", "enabled", "token", no final newline.
std::string file_text(const StreamingPrefs& prefs);
// What a load found when the file could not be used and was replaced.
struct Replaced {
  // Where the old file was kept; none when it could not be moved (it is then
  // left in place and the fresh preferences are not written over it).
  std::optional<std::filesystem::path> kept_aside;
  // The on/off choice as far as the old file still said it (a file cut short
  // after its "enabled" member); none when it said nothing readable.
  std::optional<bool> enabled;
  // The port the fresh preferences keep: the old file's, read up to the damage,
  // else the one the caller knew; none when neither is known.
  std::optional<std::uint16_t> port;
};
// The on/off choice that a damaged file still states: the value of a
// top-level "enabled" member that reads whole before the damage, given once.
std::optional<bool> readable_enabled(std::string_view text);
// The port that a damaged file still states: a top-level "port" member (1 to
// 65535) that reads whole before the damage, given once; none for digits the
// text ends in, which may have been cut short.
std::optional<std::uint16_t> readable_port(std::string_view text);
// The stored preferences. A missing file is created with fresh preferences; an
// unreadable or corrupt one (or an empty token) is kept aside as
// "streaming.json.corrupt-<time>" and replaced with a warning by fresh
// preferences (a new token) that keep the on/off choice and the port the old
// file still states, or `known_port` where it no longer states one.
// Fails only when no token can be made for fresh preferences. What was
// replaced goes to `replaced` when given (left alone when nothing was).
std::expected<StreamingPrefs, std::string> load(const std::filesystem::path& data_dir,
                                                std::optional<Replaced>* replaced = nullptr,
                                                std::optional<std::uint16_t> known_port = std::nullopt);
// At launch: an existing file that cannot be used is kept aside and replaced
// now, as load() replaces it (a new token, the port it still states); what was
// replaced, so that the streamer can be told. Nothing happens without a file.
std::optional<Replaced> check_at_launch(const std::filesystem::path& data_dir);
// What the streamer is told of a replaced file: the token is new (and the port
// too when it was not kept), and whether the bridge is off or keeps the old
// file's choice. The one wording of it: the main page's notice and the OBS
// settings' note (the status's "replaced") both say these words.
std::string notice_of(const Replaced& replaced);
// The id of that notice: kAddressChangedNotice while the bridge keeps on with
// its new address (the main page offers to copy it), else kKeptAsideNotice.
inline constexpr std::string_view kAddressChangedNotice = "streaming-address-changed";
inline constexpr std::string_view kKeptAsideNotice = "streaming-kept-aside";
std::string_view notice_id_of(const Replaced& replaced);
// The stored preferences as they are, when the file reads; nothing is written.
std::optional<StreamingPrefs> read(const std::filesystem::path& data_dir);
// Replaces the file atomically (core/fs), readable by the user only (it holds the token).
std::expected<void, std::string> save(const std::filesystem::path& data_dir, const StreamingPrefs& prefs);
}  // namespace persist

// One running server.
struct RunningServer {
  runtime::OneshotSender<server::Stop> shutdown;
  std::uint16_t port = 0;  // on 127.0.0.1
  std::shared_ptr<const std::string> token;
  runtime::JoinHandle<void> task;
};

struct StreamingState {
  std::optional<RunningServer> running;
};

// The reply of the streaming commands and the payload of "streaming-status-changed".
using client::StreamingStatus;

// The bridge of one process: its state behind one asynchronous lock held
// across every start, stop and token change, and what it needs of the application.
class Bridge {
 public:
  using Emit = std::function<std::expected<void, std::string>(std::string_view name, std::string_view payload)>;

  // `rt` runs the server task and must outlive the bridge. `data_dir` holds
  // streaming.json. `emit` delivers "streaming-status-changed" to the webview
  // windows (empty: the event is not delivered and a warning is logged).
  Bridge(runtime::Runtime& rt, std::filesystem::path data_dir, Emit emit = {});

  runtime::Runtime& runtime() const { return rt_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  runtime::AsyncMutex<StreamingState>& state() { return state_; }
  const Emit& emit() const { return emit_; }

  // The settings file was found unusable and replaced in this run, so the
  // browser-source address and token are new; the status says so, in the
  // words the main page's notice of it uses, until the user takes a new token.
  void note_replaced(const persist::Replaced& replaced);
  void clear_replaced();
  std::optional<persist::Replaced> replaced() const;

  // The preferences this bridge last read or wrote: written back when the
  // file is gone while the application runs, so that browser sources keep
  // their address and token and the on/off choice stays.
  std::optional<StreamingPrefs> held() const;
  void hold(StreamingPrefs prefs);
  // Holds `prefs` and writes them, as one step under the lock the write-back below writes under.
  std::expected<void, std::string> hold_and_save(StreamingPrefs prefs);
  // Writes what it holds (false when it holds nothing or the write failed, which is logged):
  // under the lock a change holds while it writes, so a change made meanwhile is not
  // overwritten by the preferences held before it.
  bool persist_held() const;
  // Holds what the file says now, when it reads.
  void hold_file();

 private:
  runtime::Runtime& rt_;
  std::filesystem::path data_dir_;
  Emit emit_;
  mutable std::mutex held_lock_;
  std::optional<persist::Replaced> replaced_;
  std::optional<StreamingPrefs> held_;
  runtime::AsyncMutex<StreamingState> state_;
};

// Binds 127.0.0.1 at the preferred port, falling back to a free one with a
// warning; with no preferred port, a free one at once.
std::expected<server::Listener, std::string> bind_preferred(runtime::Runtime& rt, std::optional<std::uint16_t> port);

// Starts a server with `prefs` (the caller holds the state's lock and no
// server is recorded); remembers a newly bound port in the file; records the
// server. The token and port, or the system's description of the failed step.
struct Started {
  std::string token;
  std::uint16_t port = 0;
};
std::expected<Started, std::string> start_with_prefs(Bridge& bridge, StreamingPrefs prefs, StreamingState& state);

// Signals the recorded server to stop and waits for it at most 500 ms, then
// aborts it. Nothing when none is recorded.
boost::asio::awaitable<void> stop_internal(StreamingState& state);

namespace streaming {

// The status under the bridge's lock. A recorded server whose task has ended
// (after a failure) is dropped and reported as not running.
boost::asio::awaitable<StreamingStatus> build_status(Bridge& bridge);
boost::asio::awaitable<StreamingStatus> status(Bridge& bridge);

// The four commands' bodies: the status, or "Failed to start streaming
// server: {e}" / "Failed to regenerate token: {e}".
boost::asio::awaitable<std::expected<StreamingStatus, std::string>> start(Bridge& bridge);
boost::asio::awaitable<StreamingStatus> stop(Bridge& bridge);
boost::asio::awaitable<std::expected<StreamingStatus, std::string>> regenerate_token(Bridge& bridge);

// Starts the bridge when the user left it enabled, then emits
// "streaming-status-changed" with the status.
boost::asio::awaitable<void> auto_start(Bridge& bridge);

// The application's bridge, for the command bodies and the account flows;
// null until installed.
void install(std::shared_ptr<Bridge> bridge);
std::shared_ptr<Bridge> installed();

}  // namespace streaming

}  // namespace kavrel::client::obs_bridge
