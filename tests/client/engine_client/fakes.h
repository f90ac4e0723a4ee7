#pragma once
// Scriptable stand-ins for the services behind the host seams, recording what
// the host-call handler and the event router hand them.

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/engine_client/host_seams.h"
#include "core/runtime/notify.h"
#include "core/runtime/runtime.h"

namespace kavrel::client::engine_client::testing {

using json::Value;

inline runtime::RuntimeOptions app_runtime_options(const char* name, std::size_t workers) {
  runtime::RuntimeOptions o;
  o.name = name;
  o.worker_threads = workers;
  return o;
}

// Everything a fake was handed, as "service:call" lines.
struct Journal {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> lines;

  void add(std::string line) {
    std::lock_guard lock(m);
    lines.push_back(std::move(line));
    cv.notify_all();
  }
  std::vector<std::string> snapshot() {
    std::lock_guard lock(m);
    return lines;
  }
  bool wait_for(const std::string& line) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] {
      for (auto& l : lines)
        if (l == line) return true;
      return false;
    });
  }
};

class FakeTokens : public auth::AccountTokens {
 public:
  enum class Refresh { Succeeds, Fails, Hangs };
  explicit FakeTokens(Journal& j) : journal(j) {}

  std::optional<std::string> current_access_token() const override {
    std::lock_guard lock(m);
    return token;
  }
  std::optional<auth::UserSession> get_session() const override {
    std::lock_guard lock(m);
    return session;
  }
  boost::asio::awaitable<std::expected<void, std::string>> refresh_access_token() override {
    journal.add("tokens:refresh");
    if (refresh == Refresh::Hangs) co_await hang.notified();
    if (refresh == Refresh::Fails) co_return std::unexpected(std::string("refresh refused"));
    {
      std::lock_guard lock(m);
      if (refreshed_token) token = refreshed_token;
    }
    co_return std::expected<void, std::string>{};
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> get_valid_token() override {
    journal.add("tokens:get_valid_token");
    if (refresh == Refresh::Fails) co_return std::unexpected(std::string("refresh refused"));
    co_return std::string("fresh");
  }
  bool expire_token_now(std::chrono::system_clock::time_point now) override {
    std::lock_guard lock(m);
    if (!session) return false;
    token_expires_at = now;
    journal.add("tokens:expired");
    return true;
  }

  void sign_in(std::string user, std::string tok) {
    std::lock_guard lock(m);
    session.emplace();
    session->user_id = std::move(user);
    token = std::move(tok);
  }
  void sign_out() {
    std::lock_guard lock(m);
    session.reset();
    token.reset();
  }

  Journal& journal;
  mutable std::mutex m;
  std::optional<std::string> token;
  std::optional<auth::UserSession> session;
  std::chrono::system_clock::time_point token_expires_at{};
  std::optional<std::string> refreshed_token;
  Refresh refresh = Refresh::Succeeds;
  runtime::Notify hang;  // never notified
};

class FakeClipStore : public audio::AppClipStore {
 public:
  FakeClipStore(Journal& j, bool buffer)
      : AppClipStore(std::make_shared<audio::UploaderSignals>()), journal(j), buffer_(buffer) {}
  bool has_buffer() const override { return buffer_; }
  bool put(std::optional<std::string> owner, audio::AudioSample sample) override {
    journal.add("clips:put " + owner.value_or("<none>") + " " + sample.client_sample_ref + " " +
                std::to_string(sample.audio.size()));
    return true;
  }
  void remove_clip(std::string_view ref) override { journal.add("clips:remove " + std::string(ref)); }
  Journal& journal;

 private:
  bool buffer_;
};

class FakeCollector : public collection::Collector {
 public:
  FakeCollector(Journal& j, collection::OwnerSource owner, bool buffer,
                std::shared_ptr<const training_sample::Outlet> outlet)
      : Collector(std::move(owner), buffer, std::move(outlet)), journal(j) {}
  void note_npc_state(const Value&) override { journal.add("collector:npc_state"); }
  void note_asr_result(const Value&) override { journal.add("collector:asr_result"); }
  void note_translation(const Value&) override { journal.add("collector:translation"); }
  void note_session_phase(const Value&) override { journal.add("collector:session_phase"); }
  void on_audio(const Value&, std::span<const std::uint8_t> bytes) override {
    journal.add("collector:audio " + std::to_string(bytes.size()));
  }
  std::optional<std::pair<std::string, std::string>> on_record(const Value& payload) override {
    journal.add("collector:record");
    if (payload.contains("queue")) return std::pair<std::string, std::string>{"utt-1", "sample-1"};
    return std::nullopt;
  }
  Journal& journal;
};

class FakeOcrHost : public screen_capture::AppOcrHost {
 public:
  explicit FakeOcrHost(Journal& j) : journal(j) {}
  void capture_for_engine(const Value&, engine_binding::HostReply reply) override {
    journal.add("ocr:capture");
    const std::uint8_t pixels[4] = {9, 9, 9, 9};
    std::move(reply).send(Value{{"width", 1}}, pixels);
  }
  std::optional<Value> host_call(std::string_view name, const Value& args, std::span<const std::uint8_t>) override {
    {
      std::lock_guard lock(seen_m);
      last_args[std::string(name)] = args;
    }
    journal.add("ocr:host_call " + std::string(name));
    if (name == "ocr_host.monitors") return Value::array();
    return std::nullopt;
  }
  void on_engine_event(const Value& payload) override {
    {
      std::lock_guard lock(seen_m);
      session_events.push_back(payload);
    }
    journal.add("ocr:session_event");
  }
  void observe_frame(const Value&) override { journal.add("ocr:frame"); }
  // The arguments of the last host call of `name` (null when none came), and the session events so far.
  Value args_of(const std::string& name) {
    std::lock_guard lock(seen_m);
    auto found = last_args.find(name);
    return found == last_args.end() ? Value() : found->second;
  }
  std::vector<Value> sessions() {
    std::lock_guard lock(seen_m);
    return session_events;
  }
  Journal& journal;
  std::mutex seen_m;
  std::map<std::string, Value> last_args;
  std::vector<Value> session_events;
};

class FakeVoiceOut : public VoiceOutSeam {
 public:
  explicit FakeVoiceOut(Journal& j) : journal(j) {}
  Value accept(const Value&, std::span<const std::uint8_t> bytes) override {
    journal.add("voice:accept " + std::to_string(bytes.size()));
    return Value::object();
  }
  bool route_event(std::string_view name, const Value&) override {
    journal.add("voice:route " + std::string(name));
    return name.starts_with("tts-") || take_all;
  }
  Journal& journal;
  bool take_all = false;
};

class FakeTelemetry : public telemetry::EngineTelemetry {
 public:
  explicit FakeTelemetry(Journal& j) : journal(j) {}
  void read(const Value&) override { journal.add("telemetry:read"); }
  Journal& journal;
};

// Events that reached the webview, in order.
struct Webview {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> events;

  Emitter emitter() {
    return [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(m);
      events.emplace_back(name, payload);
      cv.notify_all();
    };
  }
  std::vector<std::pair<std::string, std::string>> snapshot() {
    std::lock_guard lock(m);
    return events;
  }
  bool wait_for(const std::string& name) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] {
      for (auto& e : events)
        if (e.first == name) return true;
      return false;
    });
  }
};

// A set of seams over the fakes and a two-worker runtime.
struct FakeSeams {
  explicit FakeSeams(bool clip_buffer = false, bool with_outlet = false) {
    auto rt = runtime::Runtime::create(app_runtime_options("test-app-rt", 2));
    runtime = std::shared_ptr<runtime::Runtime>(std::move(*rt));
    tokens = std::make_shared<FakeTokens>(journal);
    clips = std::make_shared<FakeClipStore>(journal, clip_buffer);
    if (with_outlet) {
      auto o = std::make_shared<training_sample::Outlet>();
      o->send = [this](const ops::records::PendingSample& sample) {
        journal.add("outlet:send " + sample.sample_id);
        return true;
      };
      outlet = o;
    }
    ocr = std::make_shared<FakeOcrHost>(journal);
    voice = std::make_shared<FakeVoiceOut>(journal);
    SeamServices services;
    services.ocr_host = ocr;
    services.voice_out = voice;
    services.telemetry = std::make_shared<FakeTelemetry>(journal);
    services.device_changed = [this] { journal.add("devices:notify"); };
    services.make_collector = [this](collection::OwnerSource owner, bool buffer,
                                     std::shared_ptr<const training_sample::Outlet> o) {
      return std::make_shared<FakeCollector>(journal, std::move(owner), buffer, std::move(o));
    };
    seams = HostSeams::create(tokens, clips, outlet, runtime, std::move(services));
  }

  Journal journal;
  std::shared_ptr<runtime::Runtime> runtime;
  std::shared_ptr<FakeTokens> tokens;
  std::shared_ptr<FakeClipStore> clips;
  std::shared_ptr<training_sample::Outlet> outlet;
  std::shared_ptr<FakeOcrHost> ocr;
  std::shared_ptr<FakeVoiceOut> voice;
  std::shared_ptr<HostSeams> seams;
};

}  // namespace kavrel::client::engine_client::testing
