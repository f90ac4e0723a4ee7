#include "client/obs_bridge/streaming.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "client/config/files.h"
#include "client/config/write_back.h"
#include "client/obs_bridge/broker.h"
#include "core/contract/events.h"
#include "core/fs/atomic_write.h"
#include "core/fs/private_dir.h"
#include "core/fs/read_file.h"
#include "core/log/log.h"
#include "core/runtime/runtime.h"
#include "core/runtime/timer.h"

namespace kavrel::client::obs_bridge {

using namespace std::chrono_literals;

namespace auth {

std::optional<std::string> generate_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

}  // namespace auth

namespace persist {

namespace {

// Far above any real file (three members); a larger file counts as corrupt.
constexpr std::size_t kMaxPrefsBytes = 64 * 1024;

// The data folder holds the bridge token: created private, a failure ignored
// (the write that follows reports it).
void ensure_dir(const std::filesystem::path& dir) { (void)fs::create_dirs_private(dir); }

std::expected<StreamingPrefs, std::string> fresh() {
  auto token = auth::generate_token();
  if (!token) return std::unexpected(std::string("the system's random source gave no bytes for a bridge token"));
  StreamingPrefs prefs;
  prefs.token = std::move(*token);
  return prefs;
}

std::expected<StreamingPrefs, std::string> fresh_saved(const std::filesystem::path& dir) {
  auto prefs = fresh();
  if (prefs) (void)save(dir, *prefs);
  return prefs;
}

std::optional<StreamingPrefs> parse(const std::string& text) {
  // The record layer also reads arrays; the file holds an object.
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || text[first] != '{') return std::nullopt;
  auto prefs = json::from_text<StreamingPrefs>(text);
  if (!prefs || prefs->token.empty()) return std::nullopt;
  return std::move(*prefs);
}

}  // namespace

std::filesystem::path prefs_path(const std::filesystem::path& data_dir) { return data_dir / "streaming.json"; }

std::string file_text(const StreamingPrefs& prefs) {
  // The port first: it is the address in the streamer's browser sources, and a file cut short
  // (a full disk, a crash of the editor) most often keeps its first members.
  std::string out = "{\n  \"port\": ";
  out += prefs.port ? std::to_string(*prefs.port) : std::string("null");
  out += ",\n  \"enabled\": ";
  out += prefs.enabled ? "true" : "false";
  out += ",\n  \"token\": \"";
  for (char c : prefs.token) {
    // Tokens are hex digits; anything else is escaped so the file stays JSON.
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) < 0x20) continue;
    out += c;
  }
  out += "\"\n}";
  return out;
}

namespace {

// What a damaged file still says: the top-level "enabled" and "port" members that read whole
// before the damage, each given once.
struct Readable {
  std::optional<bool> enabled;
  std::optional<std::uint16_t> port;
};

Readable readable_members(std::string_view text) {
  // The parser reports each member as it reads it, so the members before the
  // damage are known even when the document as a whole is not.
  struct Reader final : nlohmann::json_sax<json::Value> {
    enum class At { other, enabled, port };
    int depth = 0;
    At at = At::other;  // the top-level member whose value is being read
    int enabled_seen = 0;
    int port_seen = 0;
    std::optional<bool> enabled;
    std::optional<std::uint64_t> port;
    // The port was the last value read: where the text ends right after its digits, the
    // number may have been cut short.
    bool port_last = false;

    bool value_read(std::optional<bool> flag, std::optional<std::uint64_t> number = std::nullopt) {
      if (at == At::enabled) enabled = flag;
      if (at == At::port) port = number;
      port_last = at == At::port;
      at = At::other;
      return true;
    }
    bool null() override { return value_read(std::nullopt); }
    bool boolean(bool v) override { return value_read(v); }
    bool number_integer(number_integer_t) override { return value_read(std::nullopt); }
    bool number_unsigned(number_unsigned_t v) override { return value_read(std::nullopt, v); }
    bool number_float(number_float_t, const string_t&) override { return value_read(std::nullopt); }
    bool string(string_t&) override { return value_read(std::nullopt); }
    bool binary(binary_t&) override { return value_read(std::nullopt); }
    bool start_object(std::size_t) override {
      (void)value_read(std::nullopt);
      ++depth;
      return true;
    }
    bool key(string_t& k) override {
      port_last = false;
      if (depth != 1) return true;
      if (k == "enabled") {
        at = At::enabled;
        ++enabled_seen;
      } else if (k == "port") {
        at = At::port;
        ++port_seen;
      }
      return true;
    }
    bool end_object() override {
      port_last = false;
      --depth;
      return true;
    }
    bool start_array(std::size_t) override {
      (void)value_read(std::nullopt);
      // A document that is an array holds no member at all.
      return ++depth > 1;
    }
    bool end_array() override {
      --depth;
      return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }
  } reader;
  (void)json::Value::sax_parse(text.begin(), text.end(), &reader);
  Readable out;
  // Given twice, the file does not say which one it meant.
  if (reader.enabled_seen == 1) out.enabled = reader.enabled;
  const bool cut_in_number = reader.port_last && !text.empty() && text.back() >= '0' && text.back() <= '9';
  if (reader.port_seen == 1 && reader.port && *reader.port >= 1 && *reader.port <= 65535 && !cut_in_number)
    out.port = static_cast<std::uint16_t>(*reader.port);
  return out;
}

}  // namespace

std::optional<bool> readable_enabled(std::string_view text) { return readable_members(text).enabled; }

std::optional<std::uint16_t> readable_port(std::string_view text) { return readable_members(text).port; }

std::expected<StreamingPrefs, std::string> load(const std::filesystem::path& data_dir,
                                                std::optional<Replaced>* replaced,
                                                std::optional<std::uint16_t> known_port) {
  ensure_dir(data_dir);
  const auto path = prefs_path(data_dir);
  auto text = fs::read_file(path, kMaxPrefsBytes);
  if (!text && text.error().code == fs::FsErrc::not_found) return fresh_saved(data_dir);
  std::optional<StreamingPrefs> prefs;
  if (text) prefs = parse(*text);
  if (prefs) return std::move(*prefs);

  KLOG_WARN("[OBS-BRIDGE] streaming prefs missing/corrupt; regenerating");
  Replaced what;
  if (text) {
    const Readable still = readable_members(*text);
    what.enabled = still.enabled;
    what.port = still.port;
  }
  if (!what.port) what.port = known_port;
  if (what.enabled)
    KLOG_INFO("[OBS-BRIDGE] the unreadable streaming prefs still say enabled={}; kept", *what.enabled ? "true" : "false");
  if (what.port) KLOG_INFO("[OBS-BRIDGE] the browser-source address keeps its port {}", *what.port);
  // The old file may be all a streamer's browser sources know: keep it. When it
  // cannot be moved, the fresh preferences stay in memory and it is not overwritten.
  // The streamer is told, at launch or later, with the words of what follows.
  what.kept_aside = config::keep_aside(path, text ? "not streaming preferences" : text.error().message(),
                                       notice_of(what), notice_id_of(what));
  auto renewed = fresh();
  if (renewed) {
    renewed->enabled = what.enabled.value_or(false);
    renewed->port = what.port;
    if (what.kept_aside) (void)save(data_dir, *renewed);
  }
  if (replaced) *replaced = std::move(what);
  return renewed;
}

std::string notice_of(const Replaced& replaced) {
  // What happened, the same whatever follows; then what the streamer does next.
  std::string told = replaced.port ? "Your streaming settings could not be read, so the OBS browser source's address "
                                     "has a new access token. "
                                   : "Your streaming settings could not be read, so the OBS browser source has a new "
                                     "address and access token. ";
  if (replaced.enabled == true)
    told += "Copy the new address into your browser source.";
  else if (replaced.enabled == false)
    told += "When you turn it on in Settings → Overlay, copy the new address into your browser source.";
  else
    told += "It is off: turn it on again in Settings → Overlay and copy the new address into your browser source.";
  return told;
}

std::string_view notice_id_of(const Replaced& replaced) {
  return replaced.enabled == true ? kAddressChangedNotice : kKeptAsideNotice;
}

std::optional<Replaced> check_at_launch(const std::filesystem::path& data_dir) {
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(prefs_path(data_dir), ec))) return std::nullopt;
  std::optional<Replaced> replaced;
  (void)load(data_dir, &replaced);
  return replaced;
}

std::optional<StreamingPrefs> read(const std::filesystem::path& data_dir) {
  auto text = fs::read_file(prefs_path(data_dir), kMaxPrefsBytes);
  if (!text) return std::nullopt;
  return parse(*text);
}

std::expected<void, std::string> save(const std::filesystem::path& data_dir, const StreamingPrefs& prefs) {
  ensure_dir(data_dir);
  // Whole-file replacement: a crash mid-write leaves the old token and port.
  if (auto written = fs::write_json_atomic(prefs_path(data_dir), file_text(prefs)); !written)
    return std::unexpected(written.error().message());
  config::write_back::written();
  return {};
}

}  // namespace persist

namespace {

std::string address_of(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// A server whose task has ended without a stop (it failed) serves nothing any more.
void forget_ended(StreamingState& state) {
  if (state.running && state.running->task.is_finished()) {
    KLOG_WARN("[OBS-BRIDGE] streaming server on http://{} is no longer running", address_of(state.running->port));
    state.running.reset();
  }
}

// The bridge's preferences; a file found unusable and replaced is noted for the status. A file
// gone while the application runs (its data folder deleted) is written back from what the
// bridge holds, instead of new preferences with a new token.
std::expected<StreamingPrefs, std::string> load_prefs(Bridge& bridge) {
  if (auto held = bridge.held()) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(persist::prefs_path(bridge.data_dir()), ec))) {
      KLOG_WARN("[OBS-BRIDGE] streaming prefs were gone; written back from what the bridge holds");
      (void)bridge.persist_held();
      return bridge.held().value_or(std::move(*held));
    }
  }
  // A file damaged while the application runs: the port the bridge holds is the streamer's
  // address, kept when the damaged text no longer says it.
  std::optional<std::uint16_t> held_port;
  if (auto held = bridge.held()) held_port = held->port;
  std::optional<persist::Replaced> replaced;
  auto prefs = persist::load(bridge.data_dir(), &replaced, held_port);
  if (replaced) bridge.note_replaced(*replaced);
  if (prefs) bridge.hold(*prefs);
  return prefs;
}

// Saves the bridge's preferences and holds them.
void save_prefs(Bridge& bridge, const StreamingPrefs& prefs) { (void)bridge.hold_and_save(prefs); }

StreamingStatus status_of(const StreamingState& state, const std::optional<persist::Replaced>& replaced) {
  StreamingStatus st;
  if (replaced) {
    // Told as the bridge is now: on, or off until the streamer turns it on; its address keeps
    // the old port only while it listens there (or, off, will try it first).
    persist::Replaced now;
    now.enabled = state.running.has_value();
    if (replaced->port && (!state.running || state.running->port == *replaced->port)) now.port = replaced->port;
    st.replaced = persist::notice_of(now);
  }
  if (!state.running) return st;
  const std::string addr = address_of(state.running->port);
  st.running = true;
  st.address = "http://" + addr;
  st.url = "http://" + addr + "/obs?token=" + *state.running->token;
  st.token = *state.running->token;
  return st;
}

}  // namespace


Bridge::Bridge(runtime::Runtime& rt, std::filesystem::path data_dir, Emit emit)
    : rt_(rt), data_dir_(std::move(data_dir)), emit_(std::move(emit)) {}

std::optional<StreamingPrefs> Bridge::held() const {
  std::lock_guard g(held_lock_);
  return held_;
}

void Bridge::hold(StreamingPrefs prefs) {
  std::lock_guard g(held_lock_);
  held_ = std::move(prefs);
}

std::expected<void, std::string> Bridge::hold_and_save(StreamingPrefs prefs) {
  std::lock_guard g(held_lock_);
  held_ = std::move(prefs);
  return persist::save(data_dir_, *held_);
}

bool Bridge::persist_held() const {
  std::lock_guard g(held_lock_);
  if (!held_) return false;
  auto saved = persist::save(data_dir_, *held_);
  if (!saved) KLOG_WARN("[OBS-BRIDGE] streaming prefs could not be written back: {}", saved.error());
  return saved.has_value();
}

void Bridge::note_replaced(const persist::Replaced& replaced) {
  std::lock_guard g(held_lock_);
  replaced_ = replaced;
}

void Bridge::clear_replaced() {
  std::lock_guard g(held_lock_);
  replaced_.reset();
}

std::optional<persist::Replaced> Bridge::replaced() const {
  std::lock_guard g(held_lock_);
  return replaced_;
}

void Bridge::hold_file() {
  if (auto prefs = persist::read(data_dir_)) hold(std::move(*prefs));
}

std::expected<server::Listener, std::string> bind_preferred(runtime::Runtime& rt, std::optional<std::uint16_t> port) {
  if (port) {
    auto preferred = server::Listener::bind(rt, *port);
    if (preferred) return preferred;
    KLOG_WARN("[OBS-BRIDGE] preferred port {} unavailable ({}); falling back to ephemeral", *port, preferred.error());
  }
  return server::Listener::bind(rt, 0);
}

std::expected<Started, std::string> start_with_prefs(Bridge& bridge, StreamingPrefs prefs, StreamingState& state) {
  auto events = Broker::instance().sender();
  auto token = std::make_shared<const std::string>(prefs.token);
  auto listener = bind_preferred(bridge.runtime(), prefs.port);
  if (!listener) return std::unexpected(std::move(listener.error()));
  const std::uint16_t port = listener->port();
  if (!prefs.port || *prefs.port != port) {
    prefs.port = port;
    save_prefs(bridge, prefs);
  }
  auto [shutdown, stop] = runtime::oneshot<server::Stop>();
  auto task = bridge.runtime().spawn(server::router(std::move(*listener), token, std::move(events), std::move(stop)));
  state.running.emplace(RunningServer{std::move(shutdown), port, token, std::move(task)});
  KLOG_INFO("[OBS-BRIDGE] streaming server started on http://{}", address_of(port));
  return Started{*token, port};
}

boost::asio::awaitable<void> stop_internal(StreamingState& state) {
  if (!state.running) co_return;
  RunningServer server = std::move(*state.running);
  state.running.reset();
  (void)server.shutdown.send(server::Stop{});
  const auto deadline = std::chrono::steady_clock::now() + 500ms;
  while (!server.task.is_finished() && std::chrono::steady_clock::now() < deadline) co_await runtime::sleep(5ms);
  if (!server.task.is_finished()) server.task.abort();
  server.task.detach();
  KLOG_INFO("[OBS-BRIDGE] streaming server stopped");
}

namespace streaming {

boost::asio::awaitable<StreamingStatus> build_status(Bridge& bridge) {
  auto guard = co_await bridge.state().lock();
  forget_ended(*guard);
  co_return status_of(*guard, bridge.replaced());
}

boost::asio::awaitable<StreamingStatus> status(Bridge& bridge) {
  StreamingStatus st = co_await build_status(bridge);
  co_return st;
}

boost::asio::awaitable<std::expected<StreamingStatus, std::string>> start(Bridge& bridge) {
  {
    auto guard = co_await bridge.state().lock();
    forget_ended(*guard);
    if (!guard->running) {
      auto prefs = load_prefs(bridge);
      if (!prefs) co_return std::unexpected("Failed to start streaming server: " + prefs.error());
      if (!prefs->enabled) {
        prefs->enabled = true;
        save_prefs(bridge, *prefs);
      }
      auto started = start_with_prefs(bridge, std::move(*prefs), *guard);
      if (!started) co_return std::unexpected("Failed to start streaming server: " + started.error());
    }
  }
  StreamingStatus st = co_await status(bridge);
  co_return st;
}

boost::asio::awaitable<StreamingStatus> stop(Bridge& bridge) {
  {
    auto guard = co_await bridge.state().lock();
    co_await stop_internal(*guard);
    if (auto prefs = load_prefs(bridge); prefs && prefs->enabled) {
      prefs->enabled = false;
      save_prefs(bridge, *prefs);
    }
  }
  StreamingStatus st = co_await status(bridge);
  co_return st;
}

boost::asio::awaitable<std::expected<StreamingStatus, std::string>> regenerate_token(Bridge& bridge) {
  {
    auto guard = co_await bridge.state().lock();
    forget_ended(*guard);
    const bool was_running = guard->running.has_value();
    auto prefs = load_prefs(bridge);
    if (!prefs) co_return std::unexpected("Failed to regenerate token: " + prefs.error());
    auto token = auth::generate_token();
    if (!token) co_return std::unexpected(std::string("Failed to regenerate token: no random bytes for a new token"));
    prefs->token = std::move(*token);
    save_prefs(bridge, *prefs);
    // A token the user asked for: the address is theirs again.
    bridge.clear_replaced();
    if (was_running) {
      co_await stop_internal(*guard);
      auto started = start_with_prefs(bridge, std::move(*prefs), *guard);
      if (!started) co_return std::unexpected("Failed to regenerate token: " + started.error());
    }
  }
  StreamingStatus st = co_await status(bridge);
  co_return st;
}

boost::asio::awaitable<void> auto_start(Bridge& bridge) {
  {
    auto guard = co_await bridge.state().lock();
    forget_ended(*guard);
    if (!guard->running) {
      auto prefs = load_prefs(bridge);
      if (!prefs) {
        KLOG_WARN("[OBS-BRIDGE] auto-start failed: {}", prefs.error());
      } else if (prefs->enabled) {
        auto started = start_with_prefs(bridge, std::move(*prefs), *guard);
        if (started) KLOG_INFO("[OBS-BRIDGE] auto-started from persisted enabled=true");
        else KLOG_WARN("[OBS-BRIDGE] auto-start failed: {}", started.error());
      }
    }
  }
  StreamingStatus st = co_await build_status(bridge);
  constexpr std::string_view kEvent = events::kStreamingStatusChanged;
  if (!bridge.emit()) {
    KLOG_WARN("Failed to emit '{}': {}", kEvent, "no webview shell to deliver it");
    co_return;
  }
  if (auto sent = bridge.emit()(kEvent, st.serialize()); !sent) KLOG_WARN("Failed to emit '{}': {}", kEvent, sent.error());
}

namespace {
std::mutex& installed_lock() {
  static std::mutex m;
  return m;
}
std::shared_ptr<Bridge>& installed_slot() {
  static std::shared_ptr<Bridge> b;
  return b;
}
}  // namespace

void install(std::shared_ptr<Bridge> bridge) {
  std::lock_guard lock(installed_lock());
  installed_slot() = std::move(bridge);
}

std::shared_ptr<Bridge> installed() {
  std::lock_guard lock(installed_lock());
  return installed_slot();
}

}  // namespace streaming

}  // namespace kavrel::client::obs_bridge
