/*
 * Talks to a PulseAudio server through libpulse's threaded main loop and offers its sinks and
 * sources as devices, streams and change notices. The host, its devices, streams and subscriptions
 * share one connection object, which lives as long as any of them holds it. Calls from outside
 * take the loop's lock, connect if needed, start an asynchronous operation and sleep until its
 * callback signals or a time limit passes. Sample data moves on the loop's thread between the
 * server's buffers and the client's callbacks. Change notices and stream errors run on a second
 * thread, where waiting is allowed.
 */
#include "platform/audio/pulse_host.h"

#include <pulse/pulseaudio.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "core/runtime/thread_name.h"

namespace kavrel::platform::audio {

namespace {

using namespace std::chrono_literals;

// Bounds on every wait for the server: a server that does not answer shows as an error.
constexpr std::chrono::milliseconds kConnectLimit = 3s;
// Counts for each question by itself. default_output_monitor() asks three in a row, so on a slow
// server it can take close to 15 s even when it succeeds.
constexpr std::chrono::milliseconds kAnswerLimit = 5s;
// The block size a stream gets when its config names none: 10 ms.
constexpr std::uint32_t kDefaultBlocksPerSecond = 100;

// Monotonic time does not jump when the wall clock is set. 12 s and 345678900 ns give 12345678;
// the rest below a microsecond is cut off.
std::uint64_t monotonic_us() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000U + static_cast<std::uint64_t>(ts.tv_nsec) / 1000U;
}

// check_config() turns nullopt into ConfigNotSupported before a stream is made, which is why
// open() can use the result without testing it.
std::optional<pa_sample_format_t> to_pulse(SampleFormat format) {
  switch (format) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16LE;
    case SampleFormat::I24: return PA_SAMPLE_S24LE;
    case SampleFormat::I32: return PA_SAMPLE_S32LE;
    case SampleFormat::F32: return PA_SAMPLE_FLOAT32LE;
    default: return std::nullopt;
  }
}

// Not an exact inverse of to_pulse(): 24 bits in a 32-bit word also read as I32. A stream opened
// with I32 asks for PA_SAMPLE_S32LE, and the server converts. Formats without a case, such as the
// big-endian ones, give nullopt.
std::optional<SampleFormat> from_pulse(pa_sample_format_t format) {
  switch (format) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_S16LE: return SampleFormat::I16;
    case PA_SAMPLE_S24LE: return SampleFormat::I24;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S24_32LE: return SampleFormat::I32;
    case PA_SAMPLE_FLOAT32LE: return SampleFormat::F32;
    default: return std::nullopt;
  }
}

// What the server told us about one sink or source.
struct DeviceInfo {
  // The server's own name for the device. Lookups by name and stream connections use it, while
  // `name` is the description shown to people.
  std::string id;
  std::string name;
  bool input = false;
  bool monitor = false;
  pa_sample_spec spec{};
  std::string monitor_source;  // sinks: the source that carries what they play
};

// The server's struct and its strings are valid only during the callback that delivers them, so
// everything kept is copied here.
DeviceInfo info_of(const pa_source_info& s) {
  return DeviceInfo{s.name, s.description != nullptr ? s.description : s.name, true,
                    s.monitor_of_sink != PA_INVALID_INDEX, s.sample_spec, {}};
}

DeviceInfo info_of(const pa_sink_info& s) {
  return DeviceInfo{s.name, s.description != nullptr ? s.description : s.name, false, false, s.sample_spec,
                    s.monitor_source_name != nullptr ? s.monitor_source_name : ""};
}

// Runs posted work (change notices, stream errors) in order on one thread of its own.
class NoticeThread {
 public:
  NoticeThread() : queue_(std::make_shared<Queue>()), thread_([queue = queue_] { run(*queue); }) {}
  // Runs what is queued, then ends the thread. When the last user lets go of
  // the host from inside a notice, the thread cannot wait for itself: what is
  // still queued is dropped and the thread ends on its own.
  ~NoticeThread() {
    const bool own_thread = std::this_thread::get_id() == thread_.get_id();
    {
      std::lock_guard g(queue_->mu);
      queue_->stop = true;
      if (own_thread) queue_->work.clear();
    }
    queue_->cv.notify_one();
    if (own_thread) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  NoticeThread(const NoticeThread&) = delete;
  NoticeThread& operator=(const NoticeThread&) = delete;

  // Only queues the work, so the loop's thread can report something without waiting for a client's
  // callback.
  void post(std::function<void()> work) {
    {
      std::lock_guard g(queue_->mu);
      queue_->work.push_back(std::move(work));
    }
    queue_->cv.notify_one();
  }

 private:
  struct Queue {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> work;
    bool stop = false;
  };

  static void run(Queue& queue) {
    runtime::set_current_thread_name("kavrel-pulse-ev");
    std::unique_lock lock(queue.mu);
    for (;;) {
      // A stop does not cut the queue short: with two items left when stop is set, both still run,
      // and the wait then returns with an empty queue, which is the one way out of the loop.
      queue.cv.wait(lock, [&] { return queue.stop || !queue.work.empty(); });
      if (queue.work.empty()) return;
      auto work = std::move(queue.work.front());
      queue.work.pop_front();
      lock.unlock();
      work();
      work = nullptr;  // what it holds goes here, outside the lock
      lock.lock();
    }
  }

  // Declared before thread_, whose initialiser copies it. After a detach the copy in the thread's
  // lambda is what keeps the queue alive.
  std::shared_ptr<Queue> queue_;
  std::thread thread_;
};

// The connection and its main loop, shared by the host, its devices and its streams.
class PulseCore : public std::enable_shared_from_this<PulseCore> {
 public:
  // Starts the loop's thread but contacts no server; the first call that needs one does that
  // through connect().
  explicit PulseCore(std::string server) : server_(std::move(server)), loop_(::pa_threaded_mainloop_new()) {
    ::pa_threaded_mainloop_set_name(loop_, "kavrel-pulse");
    ::pa_threaded_mainloop_start(loop_);
  }
  // The lock has to be released before the stop, which waits for the loop's thread to end.
  // notices_ is destroyed after this body; change notices still queued then find their weak
  // reference expired and do nothing.
  ~PulseCore() {
    ::pa_threaded_mainloop_lock(loop_);
    drop_context();
    ::pa_threaded_mainloop_unlock(loop_);
    ::pa_threaded_mainloop_stop(loop_);
    ::pa_threaded_mainloop_free(loop_);
  }
  PulseCore(const PulseCore&) = delete;
  PulseCore& operator=(const PulseCore&) = delete;

  // Holds the main loop's lock (not needed, and not taken, on the loop's own thread).
  class Lock {
   public:
    // Callbacks on the loop's thread run with the lock already held, and libpulse does not allow
    // taking it there.
    explicit Lock(PulseCore& core) : loop_(core.in_loop_thread() ? nullptr : core.loop_) {
      if (loop_ != nullptr) ::pa_threaded_mainloop_lock(loop_);
    }
    ~Lock() {
      if (loop_ != nullptr) ::pa_threaded_mainloop_unlock(loop_);
    }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  bool in_loop_thread() const { return ::pa_threaded_mainloop_in_thread(loop_) != 0; }
  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  void signal() { ::pa_threaded_mainloop_signal(loop_, 0); }
  NoticeThread& notices() { return notices_; }

  // Waits (lock held) until `done` or `limit` passes; answers done().
  template <class Done>
  bool wait(Done done, std::chrono::milliseconds limit) {
    // The lock is released while this sleeps and is held again on return, so callbacks can run
    // meanwhile. A signal wakes waiters without saying what happened, so each wake-up only means
    // that done() is worth asking again.
    if (done()) return true;
    // The loop's wait has no time limit of its own. A timer event on the same loop sets `expired`
    // and signals, which ends the sleep when no answer comes.
    struct Timer {
      pa_threaded_mainloop* loop;
      bool expired = false;
    } timer{loop_};
    timeval at{};
    ::pa_gettimeofday(&at);
    ::pa_timeval_add(&at, static_cast<pa_usec_t>(limit.count()) * PA_USEC_PER_MSEC);
    pa_mainloop_api* api = ::pa_threaded_mainloop_get_api(loop_);
    pa_time_event* event = api->time_new(
        api, &at,
        [](pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
          auto* t = static_cast<Timer*>(user);
          t->expired = true;
          ::pa_threaded_mainloop_signal(t->loop, 0);
        },
        &timer);
    while (!done() && !timer.expired) ::pa_threaded_mainloop_wait(loop_);
    // The event points at `timer` on this stack frame, so it has to be freed before returning.
    // done() is asked once more because the answer may arrive together with the time-out.
    api->time_free(event);
    return done();
  }

  // Waits (lock held) for an operation whose callback sets `finished`; cancels it on time-out.
  std::expected<void, LayerError> finish(pa_operation* op, const bool& finished, const char* what) {
    // A null operation means the request was never issued, so no callback will come and waiting
    // would only run into the limit.
    if (op == nullptr) return std::unexpected(pulse_error(::pa_context_errno(context_), what));
    const bool done = wait([&] { return finished; }, kAnswerLimit);
    // After the cancel libpulse no longer calls the callback. Callers depend on that: `finished`
    // and the query around it live on their stack.
    if (!done) ::pa_operation_cancel(op);
    ::pa_operation_unref(op);
    if (!done) return std::unexpected(pulse_error(PA_ERR_TIMEOUT, what));
    return {};
  }

  // Connects when there is no working connection (lock held).
  std::expected<void, LayerError> connect() {
    // Waiting on the loop's own thread would never end, since that thread is the one that delivers
    // the answers.
    if (in_loop_thread()) {
      return std::unexpected(LayerError{LayerError::Kind::InvalidArgument, "called on the audio thread"});
    }
    // A ready context is reused. One that failed or was ended cannot be revived, so it is dropped
    // and a new one takes its place.
    if (context_ != nullptr && ::pa_context_get_state(context_) == PA_CONTEXT_READY) return {};
    drop_context();
    pa_proplist* props = ::pa_proplist_new();
    ::pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Kavrel");
    ::pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "kavrel");
    context_ = ::pa_context_new_with_proplist(::pa_threaded_mainloop_get_api(loop_), "Kavrel", props);
    ::pa_proplist_free(props);
    if (context_ == nullptr) return std::unexpected(LayerError{LayerError::Kind::Other, "cannot create a client"});
    ::pa_context_set_state_callback(
        context_, [](pa_context*, void* user) { static_cast<PulseCore*>(user)->signal(); }, this);
    // A null name leaves the choice of server to libpulse's own environment and configuration.
    const char* server = server_.empty() ? nullptr : server_.c_str();
    if (::pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      // The code has to be read before drop_context(), which releases the context that holds it.
      const int code = ::pa_context_errno(context_);
      drop_context();
      return std::unexpected(pulse_error(code, "cannot reach the sound server"));
    }
    const bool settled = wait(
        [&] {
          // Success and failure both end the wait, so a refused connection is reported at once and
          // not after the full limit.
          const auto state = ::pa_context_get_state(context_);
          return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        kConnectLimit);
    if (!settled || ::pa_context_get_state(context_) != PA_CONTEXT_READY) {
      const int code = settled ? ::pa_context_errno(context_) : PA_ERR_TIMEOUT;
      drop_context();
      return std::unexpected(pulse_error(code, "cannot reach the sound server"));
    }
    return watch();
  }

  // Every source (`input`) or sink, or only the one named `id`.
  std::expected<std::vector<DeviceInfo>, LayerError> list(bool input, const std::string* id = nullptr) {
    DeviceQuery q{this, {}, nullptr};
    return ask(input, id, q);
  }

  // The device named `id`, or none when the server knows no such device.
  std::expected<std::optional<DeviceInfo>, LayerError> find(const std::string& id, bool input) {
    auto found = list(input, &id);
    if (!found) {
      // An unknown name comes back as PA_ERR_NOENTITY, which pulse_error() maps to
      // DeviceNotAvailable. Here that is an answer and not a failure; other errors are passed on.
      if (found.error().kind == LayerError::Kind::DeviceNotAvailable) return std::nullopt;
      return std::unexpected(found.error());
    }
    if (found->empty()) return std::nullopt;
    return std::move(found->front());
  }

  struct Defaults {
    std::string sink;
    std::string source;
  };
  std::expected<Defaults, LayerError> defaults() {
    // Lives on this stack frame. That works because finish() returns only when the callback has
    // run or has been cancelled.
    struct Query {
      PulseCore* core;
      Defaults out;
      bool finished = false;
    } q{this, {}, false};
    pa_operation* op = ::pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* user) {
          auto* q = static_cast<Query*>(user);
          if (info != nullptr) {
            // An empty string stands for "no default"; the callers test for it before looking the
            // device up.
            q->out.sink = info->default_sink_name != nullptr ? info->default_sink_name : "";
            q->out.source = info->default_source_name != nullptr ? info->default_source_name : "";
          }
          q->finished = true;
          q->core->signal();
        },
        &q);
    if (auto ok = finish(op, q.finished, "cannot read the server's defaults"); !ok) return std::unexpected(ok.error());
    return std::move(q.out);
  }

  // ---- change notices ----
  std::uint64_t add_subscriber(ChangeCallback callback) {
    std::lock_guard g(subscribers_mu_);
    const auto id = next_subscriber_++;
    subscribers_[id] = std::move(callback);
    return id;
  }
  // After it returns the subscriber's callback is not running and never runs again.
  void remove_subscriber(std::uint64_t id) {
    // Waits for a delivery under way on the notice thread, which holds this mutex throughout. From
    // inside a callback the recursive mutex lets the call through at once, and publish() then
    // skips the erased id for the rest of the round.
    std::lock_guard g(subscribers_mu_);
    subscribers_.erase(id);
  }

 private:
  void drop_context() {
    // Needs the loop's lock. The callbacks are cleared before the disconnect, so the teardown
    // itself reports nothing. Pending events go too: their answers belonged to this context, and
    // leftovers would be paired with the answers of the next one.
    if (context_ == nullptr) return;
    ::pa_context_set_state_callback(context_, nullptr, nullptr);
    ::pa_context_set_subscribe_callback(context_, nullptr, nullptr);
    ::pa_context_disconnect(context_);
    ::pa_context_unref(context_);
    context_ = nullptr;
    pending_.clear();
  }

  // Subscribes to device and server changes and learns the names behind the
  // server's indices, so that a removal (which carries only an index) can be named.
  std::expected<void, LayerError> watch() {
    // Indices mean something only within one connection to one server, so what was learned earlier
    // is forgotten.
    sink_names_.clear();
    source_names_.clear();
    auto known = defaults();
    if (!known) return std::unexpected(known.error());
    // The baseline that on_server_info() compares with; without it the first server event would be
    // announced as a change of defaults.
    defaults_ = std::move(*known);
    ::pa_context_set_subscribe_callback(context_, &PulseCore::on_event, this);
    struct Query {
      PulseCore* core;
      bool finished = false;
      int ok = 0;
    } q{this, false, 0};
    pa_operation* op = ::pa_context_subscribe(
        context_,
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                            PA_SUBSCRIPTION_MASK_SERVER),
        [](pa_context*, int success, void* user) {
          auto* q = static_cast<Query*>(user);
          q->ok = success;
          q->finished = true;
          q->core->signal();
        },
        &q);
    // The indices are read after subscribing, so no arrival falls between the two.
    if (auto ok = finish(op, q.finished, "cannot watch the devices"); !ok) return std::unexpected(ok.error());
    // finish() tells only that an answer came; `ok` tells whether the server agreed.
    if (q.ok == 0) return std::unexpected(pulse_error(::pa_context_errno(context_), "cannot watch the devices"));
    return index_names();
  }

  std::expected<void, LayerError> index_names() {
    // Run for its side effect: with a map given, collect() fills it and leaves the list of devices
    // empty.
    DeviceQuery sources{this, {}, &source_names_};
    if (auto ok = ask(true, nullptr, sources); !ok) return std::unexpected(ok.error());
    DeviceQuery sinks{this, {}, &sink_names_};
    if (auto ok = ask(false, nullptr, sinks); !ok) return std::unexpected(ok.error());
    return {};
  }

  struct DeviceQuery {
    PulseCore* core;
    std::vector<DeviceInfo> out;
    std::map<std::uint32_t, std::string>* names = nullptr;  // when set: learn index → name instead
    bool finished = false;
    int error = 0;
  };

  template <class Info>
  static void collect(pa_context* c, const Info* info, int eol, void* user) {
    auto* q = static_cast<DeviceQuery*>(user);
    // Called once per device with eol 0, then a last time without a device: eol above zero ends
    // the list, below zero reports an error.
    if (eol == 0 && info != nullptr) {
      if (q->names != nullptr) {
        (*q->names)[info->index] = info->name;
      } else {
        q->out.push_back(info_of(*info));
      }
      return;
    }
    // Read here, while the context still holds this answer's error; a later operation may
    // overwrite it.
    q->error = eol < 0 ? ::pa_context_errno(c) : 0;
    q->finished = true;
    q->core->signal();
  }

  std::expected<std::vector<DeviceInfo>, LayerError> ask(bool input, const std::string* id, DeviceQuery& q) {
    pa_operation* op = nullptr;
    if (input) {
      op = id != nullptr ? ::pa_context_get_source_info_by_name(context_, id->c_str(), &collect<pa_source_info>, &q)
                         : ::pa_context_get_source_info_list(context_, &collect<pa_source_info>, &q);
    } else {
      op = id != nullptr ? ::pa_context_get_sink_info_by_name(context_, id->c_str(), &collect<pa_sink_info>, &q)
                         : ::pa_context_get_sink_info_list(context_, &collect<pa_sink_info>, &q);
    }
    if (auto ok = finish(op, q.finished, "cannot list the devices"); !ok) return std::unexpected(ok.error());
    if (q.error != 0) return std::unexpected(pulse_error(q.error, "cannot list the devices"));
    return std::move(q.out);
  }

  // One device event waiting for the server's answer about it. Answers come in
  // the order of the questions, so the queue's front is always the one answered.
  struct PendingEvent {
    DeviceChange::Kind kind;
    bool input;
    std::uint32_t index;
    std::string name;
  };

  static void on_event(pa_context* c, pa_subscription_event_type_t type, std::uint32_t index, void* user) {
    auto* core = static_cast<PulseCore*>(user);
    const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    const auto what = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
    // A server event does not say what changed, so the defaults are fetched and on_server_info()
    // decides whether there is anything to tell.
    if (facility == PA_SUBSCRIPTION_EVENT_SERVER) {
      pa_operation* op = ::pa_context_get_server_info(c, &PulseCore::on_server_info, core);
      if (op != nullptr) ::pa_operation_unref(op);
      return;
    }
    if (facility != PA_SUBSCRIPTION_EVENT_SINK && facility != PA_SUBSCRIPTION_EVENT_SOURCE) return;
    const bool input = facility == PA_SUBSCRIPTION_EVENT_SOURCE;
    const auto kind = what == PA_SUBSCRIPTION_EVENT_NEW      ? DeviceChange::Kind::Added
                      : what == PA_SUBSCRIPTION_EVENT_REMOVE ? DeviceChange::Kind::Removed
                                                             : DeviceChange::Kind::Changed;
    // Asked for removals as well, although the device is gone. The failed answer takes its place
    // in the queue, so a removal cannot overtake an earlier question about the same device.
    pa_operation* op = input ? ::pa_context_get_source_info_by_index(c, index, &PulseCore::on_source_info, core)
                             : ::pa_context_get_sink_info_by_index(c, index, &PulseCore::on_sink_info, core);
    if (op == nullptr) return;
    ::pa_operation_unref(op);
    // Queued only after the question was issued, so there is no entry without an answer to come.
    // The answer cannot arrive earlier, because this runs on the thread that would deliver it.
    core->pending_.push_back(PendingEvent{kind, input, index, {}});
  }

  static void on_source_info(pa_context*, const pa_source_info* info, int eol, void* user) {
    static_cast<PulseCore*>(user)->answered(info != nullptr ? info->name : nullptr, eol);
  }
  static void on_sink_info(pa_context*, const pa_sink_info* info, int eol, void* user) {
    static_cast<PulseCore*>(user)->answered(info != nullptr ? info->name : nullptr, eol);
  }

  void answered(const char* name, int eol) {
    // For a device that exists this is called twice: eol 0 with the name, then a positive eol that
    // ends the question. For one that is gone there is a single call with a negative eol. A new
    // sink 7 named "usb" first sets names[7] and event.name, and the second call publishes it as
    // Added.
    if (pending_.empty()) return;
    auto& event = pending_.front();
    auto& names = event.input ? source_names_ : sink_names_;
    if (eol == 0) {
      if (name != nullptr) {
        event.name = name;
        names[event.index] = name;
      }
      return;
    }
    // Moved out before the pop, which leaves `event` dangling. `names` refers to a member map and
    // stays valid.
    PendingEvent done = std::move(event);
    pending_.pop_front();
    if (done.kind == DeviceChange::Kind::Removed) {
      const auto it = names.find(done.index);
      // The index was never learned, so there is no name to report and the removal is passed over.
      if (it == names.end()) return;
      done.name = it->second;
      names.erase(it);
    } else if (done.name.empty()) {
      return;  // gone again before we asked; its removal follows
    }
    publish(DeviceChange{done.kind, done.input, std::move(done.name)});
  }

  static void on_server_info(pa_context*, const pa_server_info* info, void* user) {
    auto* core = static_cast<PulseCore*>(user);
    if (info == nullptr) return;
    Defaults now{info->default_sink_name != nullptr ? info->default_sink_name : "",
                 info->default_source_name != nullptr ? info->default_source_name : ""};
    // Server events come for other reasons too; a notice goes out only when one of the two default
    // names differs.
    if (now.sink == core->defaults_.sink && now.source == core->defaults_.source) return;
    core->defaults_ = std::move(now);
    core->publish(DeviceChange{DeviceChange::Kind::DefaultsChanged, false, {}});
  }

  void publish(DeviceChange change) {
    // The notice keeps the connection alive while it runs: a callback may let go of the host.
    notices_.post([weak = weak_from_this(), change = std::move(change)] {
      // Declared before the guard so that it is released after it: if this is the last reference,
      // the core and its mutex are destroyed only once the mutex is unlocked.
      const auto core = weak.lock();
      if (!core) return;
      std::lock_guard g(core->subscribers_mu_);
      // Copied: a callback may end its own subscription or start another.
      const auto subscribers = core->subscribers_;
      for (const auto& [id, callback] : subscribers) {
        if (core->subscribers_.contains(id)) callback(change);
      }
    });
  }

  std::string server_;
  pa_threaded_mainloop* loop_;
  pa_context* context_ = nullptr;
  // Touched on the loop thread or with the loop's lock held.
  std::map<std::uint32_t, std::string> sink_names_;
  std::map<std::uint32_t, std::string> source_names_;
  std::deque<PendingEvent> pending_;
  Defaults defaults_;
  // Held while notices are delivered, so ending a subscription waits for a delivery under way.
  std::recursive_mutex subscribers_mu_;
  // Independent of the context, so subscriptions carry over when connect() replaces a lost
  // connection.
  std::map<std::uint64_t, ChangeCallback> subscribers_;
  std::uint64_t next_subscriber_ = 1;
  NoticeThread notices_;  // last: stopped first
};

// What a stream shares with the notice thread.
struct StreamShared {
  std::recursive_mutex lock;  // held while the error callback runs
  bool closed = false;
  bool ready = false;
  bool failed = false;
  ErrorCallback error;
};

class PulseStream final : public Stream {
 public:
  PulseStream(std::shared_ptr<PulseCore> core, const StreamConfig& config, InputCallback in, OutputCallback out,
              ErrorCallback error)
      : core_(std::move(core)),
        config_(config),
        in_(std::move(in)),
        out_(std::move(out)),
        frame_bytes_(format_bytes(config.format) * config.channels),
        shared_(std::make_shared<StreamShared>()) {
    shared_->error = std::move(error);
  }

  ~PulseStream() override {
    {
      // Waits for an error callback that is running on the notice thread, and none starts
      // afterwards. The mutex is recursive so that the callback itself may drop the stream. It is
      // released before the loop's lock is taken, because on_state() acquires the two in the
      // opposite order.
      std::lock_guard g(shared_->lock);
      shared_->closed = true;
    }
    PulseCore::Lock lock(*core_);
    close();
  }

  // Connects to the device `id` (lock held); answers once the stream runs or failed.
  std::expected<void, LayerError> open(const std::string& id, bool input) {
    // Relies on check_config(): the format has a PulseAudio counterpart and the channel count fits
    // into 8 bits.
    const pa_sample_spec spec{*to_pulse(config_.format), config_.sample_rate,
                              static_cast<std::uint8_t>(config_.channels)};
    pa_channel_map map{};
    ::pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);
    stream_ = ::pa_stream_new(core_->context(), input ? "Kavrel capture" : "Kavrel playback", &spec, &map);
    if (stream_ == nullptr) return std::unexpected(pulse_error(::pa_context_errno(core_->context()), "cannot open"));
    ::pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    // At 48000 Hz without a size in the config this gives 480 frames, and with 2 channels of F32
    // (8 bytes a frame) a block of 3840 bytes. The lower bound of 1 matters for rates under 100,
    // where the division gives 0.
    const std::uint32_t frames = config_.buffer_frames.value_or(
        std::max<std::uint32_t>(1, config_.sample_rate / kDefaultBlocksPerSecond));
    const auto block = static_cast<std::uint32_t>(frames * frame_bytes_);
    pa_buffer_attr attr{};
    // The largest 32-bit value asks the server for its own default. The fields that matter for the
    // direction are overwritten below.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // The stream stays on its device: when the device goes, the stream fails
    // instead of moving silently to another one.
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY |
                                                      PA_STREAM_DONT_MOVE | PA_STREAM_AUTO_TIMING_UPDATE |
                                                      PA_STREAM_INTERPOLATE_TIMING);
    int rc = 0;
    if (input) {
      // For capture the fragment size is how much arrives at a time, so one block per read is
      // requested.
      attr.fragsize = block;
      ::pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
      rc = ::pa_stream_connect_record(stream_, id.c_str(), &attr, flags);
    } else {
      // Playback aims at two blocks in the server's buffer with refills of at least one: 7680 and
      // 3840 bytes for the 10 ms stereo F32 case. One block can then play while the next is being
      // filled.
      attr.tlength = 2 * block;
      attr.minreq = block;
      ::pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
      rc = ::pa_stream_connect_playback(stream_, id.c_str(), &attr, flags, nullptr, nullptr);
    }
    if (rc < 0) return std::unexpected(pulse_error(::pa_context_errno(core_->context()), "cannot open " + id));
    // on_state() signals on every change of state, which wakes this wait.
    const bool settled = core_->wait(
        [&] {
          const auto state = ::pa_stream_get_state(stream_);
          return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        kAnswerLimit);
    if (!settled) return std::unexpected(pulse_error(PA_ERR_TIMEOUT, "cannot open " + id));
    if (::pa_stream_get_state(stream_) != PA_STREAM_READY) {
      return std::unexpected(pulse_error(::pa_context_errno(core_->context()), "cannot open " + id));
    }
    // The loop's lock is still held, so no state callback can slip in between the check above and
    // this. From here on a failure goes to the error callback and no longer to the caller of
    // open().
    std::lock_guard g(shared_->lock);
    shared_->ready = true;
    return {};
  }

  // Streams are opened corked, so no samples flow until this is called.
  std::expected<void, LayerError> play() override { return cork(false); }
  std::expected<void, LayerError> pause() override { return cork(true); }
  const StreamConfig& config() const override { return config_; }

 private:
  void close() {
    // Clearing the callbacks first keeps the disconnect from being reported as a failure, and
    // keeps the loop from calling into an object that is being destroyed. A stream that never got
    // as far as being created has nothing to close.
    if (stream_ == nullptr) return;
    ::pa_stream_set_state_callback(stream_, nullptr, nullptr);
    ::pa_stream_set_read_callback(stream_, nullptr, nullptr);
    ::pa_stream_set_write_callback(stream_, nullptr, nullptr);
    if (PA_STREAM_IS_GOOD(::pa_stream_get_state(stream_))) ::pa_stream_disconnect(stream_);
    ::pa_stream_unref(stream_);
    stream_ = nullptr;
  }

  std::expected<void, LayerError> cork(bool paused) {
    PulseCore::Lock lock(*core_);
    // The answer to the request would arrive on this very thread, so waiting for it here could not
    // end. A client calling play() or pause() from its data callback gets this error.
    if (core_->in_loop_thread()) {
      return std::unexpected(LayerError{LayerError::Kind::InvalidArgument, "called on the audio thread"});
    }
    if (stream_ == nullptr || ::pa_stream_get_state(stream_) != PA_STREAM_READY) {
      // Prefers the reason recorded when the stream failed, so a late call tells more than that
      // nothing is running.
      return std::unexpected(failed_with_.value_or(LayerError{LayerError::Kind::DeviceNotAvailable, "the stream is not running"}));
    }
    struct Query {
      PulseCore* core;
      bool finished = false;
      int ok = 0;
    } q{core_.get(), false, 0};
    pa_operation* op = ::pa_stream_cork(
        stream_, paused ? 1 : 0,
        [](pa_stream*, int success, void* user) {
          auto* q = static_cast<Query*>(user);
          q->ok = success;
          q->finished = true;
          q->core->signal();
        },
        &q);
    if (auto ok = core_->finish(op, q.finished, paused ? "cannot pause" : "cannot play"); !ok) return ok;
    if (q.ok == 0) return std::unexpected(failure(stream_));
    return {};
  }

  // Why the stream stopped; asked from its state callback, while it still knows its connection.
  static LayerError failure(pa_stream* s) {
    // The connection is checked first: when it is lost its streams fail as well, and the cause is
    // then the server and not the device.
    pa_context* context = ::pa_stream_get_context(s);
    if (context == nullptr || ::pa_context_get_state(context) != PA_CONTEXT_READY) {
      return LayerError{LayerError::Kind::BackendUnavailable, "the sound server went away"};
    }
    const int code = ::pa_context_errno(context);
    if (code == PA_ERR_KILLED || code == PA_ERR_NOENTITY) {
      return LayerError{LayerError::Kind::DeviceNotAvailable, "the device was removed"};
    }
    return pulse_error(code, "the stream failed");
  }

  static void on_state(pa_stream* s, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    self->core_->signal();
    if (PA_STREAM_IS_GOOD(::pa_stream_get_state(s))) return;
    // Kept for later calls to play() and pause(), which run under the loop's lock and so see a
    // complete value.
    self->failed_with_ = failure(s);
    // The notice captures this and not `self`, since the stream may be destroyed before the notice
    // thread gets to it.
    auto shared = self->shared_;
    {
      std::lock_guard g(shared->lock);
      if (!shared->ready || shared->failed) return;  // a failure while opening is answered by open()
      shared->failed = true;
    }
    // Posted instead of called, because an error callback may want to query the host or open
    // another stream, and both are refused on the loop's thread.
    self->core_->notices().post([shared, error = *self->failed_with_] {
      std::lock_guard g(shared->lock);
      if (!shared->closed && shared->error) shared->error(error);
    });
  }

  // Real-time: hands the server's buffers to the callback without copying.
  static void on_read(pa_stream* s, std::size_t, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    while (::pa_stream_readable_size(s) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      // Zero bytes means the buffer is empty, and then there is no fragment to drop. A hole has a
      // size but no data; it skips the callback and still reaches the drop below, without which
      // the next peek would return it again.
      if (::pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0) return;
      if (data != nullptr && self->in_) {  // null data: a hole, nothing was captured there
        const std::size_t frames = bytes / self->frame_bytes_;
        const std::uint64_t now = monotonic_us();
        pa_usec_t age = 0;
        int negative = 0;
        // The latency is unknown until the first timing data has arrived, and it can be negative.
        // The length of the block then serves as its age: 480 frames at 48000 Hz count as 10000
        // microseconds.
        if (::pa_stream_get_latency(s, &age, &negative) < 0 || negative != 0) {
          age = frames * 1'000'000ULL / self->config_.sample_rate;
        }
        // The time stamp is when the block was captured and not when it was read. Both values are
        // unsigned, so an age beyond `now` gives 0 instead of wrapping round to a huge number.
        const InputBlock block{data, frames, self->config_.channels, self->config_.format,
                               now > age ? now - age : 0};
        self->in_(block);
      }
      ::pa_stream_drop(s);
    }
  }

  // Real-time: the callback fills the server's own buffer.
  static void on_write(pa_stream* s, std::size_t wanted, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    // One request may take several rounds, as the buffer offered can be smaller than what is
    // wanted. With 8-byte frames, 7684 wanted and 4100 offered, the first round writes 4096. The
    // second has 3588 left and writes at most 3584, and the last 4 bytes are no whole frame and
    // end the loop.
    while (wanted >= self->frame_bytes_) {
      void* data = nullptr;
      std::size_t bytes = wanted;
      if (::pa_stream_begin_write(s, &data, &bytes) < 0 || data == nullptr) return;
      // The server may offer more than was asked for. The size is capped first and then cut to
      // whole frames, so channels cannot get out of step between two writes.
      bytes = std::min(bytes, wanted);
      bytes -= bytes % self->frame_bytes_;
      // A write that was begun has to be either written or cancelled before returning.
      if (bytes == 0) {
        ::pa_stream_cancel_write(s);
        return;
      }
      // Treating the buffer as floats is right because check_config() admits only F32 for output.
      // 4096 bytes become 1024 samples.
      std::span<float> out(static_cast<float*>(data), bytes / sizeof(float));
      // Server memory may hold old data; clearing it makes silence of whatever the callback does
      // not fill.
      std::fill(out.begin(), out.end(), 0.0F);
      if (self->out_) self->out_(out, self->config_.channels);
      ::pa_stream_write(s, data, bytes, nullptr, 0, PA_SEEK_RELATIVE);
      wanted -= bytes;
    }
  }

  std::shared_ptr<PulseCore> core_;
  StreamConfig config_;
  InputCallback in_;
  OutputCallback out_;
  std::size_t frame_bytes_;
  std::shared_ptr<StreamShared> shared_;
  pa_stream* stream_ = nullptr;
  std::optional<LayerError> failed_with_;  // set on the loop thread when the stream fails
};

// Every channel count, rate and format the server accepts for a device: it
// converts from the device's own format, which is listed first.
std::vector<ConfigRange> ranges_of(const pa_sample_spec& spec, bool output) {
  // The device's own count leads and is not repeated: a stereo device gives 2, 1 and a six-channel
  // one 6, 1, 2.
  std::vector<std::uint16_t> channels{spec.channels};
  for (std::uint16_t c : {1, 2})
    if (c != spec.channels) channels.push_back(c);
  std::vector<SampleFormat> formats;
  if (!output) {
    // A device format without a counterpart is left out, and the list then starts with F32.
    if (auto own = from_pulse(spec.format)) formats.push_back(*own);
    for (auto f : {SampleFormat::F32, SampleFormat::I16, SampleFormat::I32, SampleFormat::I24, SampleFormat::U8})
      if (std::ranges::find(formats, f) == formats.end()) formats.push_back(f);
  } else {
    formats.push_back(SampleFormat::F32);  // output callbacks fill f32
  }
  std::vector<ConfigRange> out;
  // A stereo I16 source gives 5 formats times 2 channel counts, so 10 ranges, with I16 stereo
  // first. A stereo sink gives 2.
  for (auto f : formats)
    for (auto c : channels) out.push_back(ConfigRange{c, 1, PA_RATE_MAX, f});
  return out;
}

std::optional<LayerError> check_config(const StreamConfig& config, bool output) {
  // Runs before anything is sent to the server. open() builds on these limits when it narrows the
  // channel count and converts the format.
  if (config.channels == 0 || config.channels > PA_CHANNELS_MAX || config.sample_rate == 0 ||
      config.sample_rate > PA_RATE_MAX) {
    return LayerError{LayerError::Kind::ConfigNotSupported,
                      std::to_string(config.channels) + " channels at " + std::to_string(config.sample_rate) +
                          " Hz is not supported"};
  }
  if (!to_pulse(config.format) || (output && config.format != SampleFormat::F32)) {
    return LayerError{LayerError::Kind::ConfigNotSupported,
                      "sample format " + std::string(format_name(config.format)) + " is not supported"};
  }
  if (config.buffer_frames && *config.buffer_frames == 0) {
    return LayerError{LayerError::Kind::InvalidArgument, "a block of 0 frames"};
  }
  return std::nullopt;
}

// Keeps what the server said when the device was looked up. Later changes do not show here, and a
// device removed since is noticed when a stream is opened on it.
class PulseDevice final : public Device {
 public:
  PulseDevice(std::shared_ptr<PulseCore> core, DeviceInfo info) : core_(std::move(core)), info_(std::move(info)) {}
  std::string id() const override { return info_.id; }
  std::string name() const override { return info_.name; }
  bool is_monitor() const override { return info_.monitor; }
  std::vector<ConfigRange> input_configs() const override {
    return info_.input ? ranges_of(info_.spec, false) : std::vector<ConfigRange>{};
  }
  std::vector<ConfigRange> output_configs() const override {
    return info_.input ? std::vector<ConfigRange>{} : ranges_of(info_.spec, true);
  }
  std::optional<StreamConfig> default_input_config() const override {
    if (!info_.input) return std::nullopt;
    return StreamConfig{info_.spec.channels, info_.spec.rate, from_pulse(info_.spec.format).value_or(SampleFormat::F32),
                        std::nullopt};
  }
  std::optional<StreamConfig> default_output_config() const override {
    if (info_.input) return std::nullopt;
    return StreamConfig{info_.spec.channels, info_.spec.rate, SampleFormat::F32, std::nullopt};
  }
  std::expected<std::unique_ptr<Stream>, LayerError> build_input_stream(const StreamConfig& config, InputCallback data,
                                                                         ErrorCallback error) override {
    if (!info_.input) return std::unexpected(LayerError{LayerError::Kind::InvalidArgument, "not an input device"});
    return build(config, std::move(data), {}, std::move(error));
  }
  std::expected<std::unique_ptr<Stream>, LayerError> build_output_stream(const StreamConfig& config,
                                                                          OutputCallback data,
                                                                          ErrorCallback error) override {
    if (info_.input) return std::unexpected(LayerError{LayerError::Kind::InvalidArgument, "not an output device"});
    return build(config, {}, std::move(data), std::move(error));
  }

 private:
  std::expected<std::unique_ptr<Stream>, LayerError> build(const StreamConfig& config, InputCallback in,
                                                          OutputCallback out, ErrorCallback error) {
    if (auto bad = check_config(config, !info_.input)) return std::unexpected(*bad);
    // Declared outside the locked block: when connecting or opening fails, the lock is released
    // first and then the stream's destructor takes it for itself.
    auto stream = std::make_unique<PulseStream>(core_, config, std::move(in), std::move(out), std::move(error));
    {
      PulseCore::Lock lock(*core_);
      if (auto ok = core_->connect(); !ok) return std::unexpected(ok.error());
      if (auto ok = stream->open(info_.id, info_.input); !ok) return std::unexpected(ok.error());
    }
    return stream;
  }

  std::shared_ptr<PulseCore> core_;
  DeviceInfo info_;
};

// Keeps the connection alive, so notices go on even after the host itself has been let go. Its
// destructor can block until a callback under way has returned.
class PulseSubscription final : public Subscription {
 public:
  PulseSubscription(std::shared_ptr<PulseCore> core, std::uint64_t id) : core_(std::move(core)), id_(id) {}
  ~PulseSubscription() override { core_->remove_subscriber(id_); }

 private:
  std::shared_ptr<PulseCore> core_;
  std::uint64_t id_;
};

class PulseHost final : public Host {
 public:
  explicit PulseHost(std::string server) : core_(std::make_shared<PulseCore>(std::move(server))) {}
  std::string_view name() const override { return "pulseaudio"; }

  std::expected<std::vector<std::shared_ptr<Device>>, LayerError> devices() override {
    PulseCore::Lock lock(*core_);
    if (auto ok = core_->connect(); !ok) return std::unexpected(ok.error());
    auto inputs = listed(true);
    if (!inputs) return inputs;
    auto outputs = listed(false);
    if (!outputs) return outputs;
    inputs->insert(inputs->end(), outputs->begin(), outputs->end());
    return inputs;
  }
  std::expected<std::vector<std::shared_ptr<Device>>, LayerError> input_devices() override {
    PulseCore::Lock lock(*core_);
    if (auto ok = core_->connect(); !ok) return std::unexpected(ok.error());
    return listed(true);
  }
  std::expected<std::vector<std::shared_ptr<Device>>, LayerError> output_devices() override {
    PulseCore::Lock lock(*core_);
    if (auto ok = core_->connect(); !ok) return std::unexpected(ok.error());
    return listed(false);
  }

  std::shared_ptr<Device> default_input_device() override {
    return default_device([](const PulseCore::Defaults& d) { return std::pair{d.source, true}; });
  }
  std::shared_ptr<Device> default_output_device() override {
    return default_device([](const PulseCore::Defaults& d) { return std::pair{d.sink, false}; });
  }
  std::shared_ptr<Device> default_output_monitor() override {
    // Follows three answers in turn: the default sink's name, that sink's monitor source, then the
    // source itself. A failure at any step gives null, the same as having no default.
    PulseCore::Lock lock(*core_);
    if (!core_->connect()) return nullptr;
    auto known = core_->defaults();
    if (!known || known->sink.empty()) return nullptr;
    auto sink = core_->find(known->sink, false);
    if (!sink || !*sink || (*sink)->monitor_source.empty()) return nullptr;
    auto monitor = core_->find((*sink)->monitor_source, true);
    if (!monitor || !*monitor) return nullptr;
    return std::make_shared<PulseDevice>(core_, std::move(**monitor));
  }

  std::expected<std::unique_ptr<Subscription>, LayerError> subscribe(ChangeCallback callback) override {
    {
      PulseCore::Lock lock(*core_);
      if (auto ok = core_->connect(); !ok) return std::unexpected(ok.error());
    }
    // The connection was made first, so the events are already being watched. The loop's lock is
    // no longer held here: a callback being delivered holds the subscribers' mutex and may itself
    // be waiting for the loop's lock, so nesting the two could deadlock.
    return std::make_unique<PulseSubscription>(core_, core_->add_subscriber(std::move(callback)));
  }

 private:
  std::expected<std::vector<std::shared_ptr<Device>>, LayerError> listed(bool inputs) {
    // The caller must hold the loop's lock and have connected, since list() uses the context as it
    // is.
    auto infos = core_->list(inputs);
    if (!infos) return std::unexpected(infos.error());
    std::vector<std::shared_ptr<Device>> out;
    out.reserve(infos->size());
    for (auto& info : *infos) out.push_back(std::make_shared<PulseDevice>(core_, std::move(info)));
    return out;
  }

  template <class Pick>
  std::shared_ptr<Device> default_device(Pick pick) {
    // `pick` chooses the name and tells whether to look among sources or sinks. A failed
    // connection, no default and a default that has just gone all answer null, so the caller
    // cannot tell them apart.
    PulseCore::Lock lock(*core_);
    if (!core_->connect()) return nullptr;
    auto known = core_->defaults();
    if (!known) return nullptr;
    const auto [id, input] = pick(*known);
    if (id.empty()) return nullptr;
    auto info = core_->find(id, input);
    if (!info || !*info) return nullptr;
    return std::make_shared<PulseDevice>(core_, std::move(**info));
  }

  std::shared_ptr<PulseCore> core_;
};

}  // namespace

// The kind is what callers act on, and find() depends on PA_ERR_NOENTITY becoming
// DeviceNotAvailable. Time-outs made up by finish() and connect() come through here as
// PA_ERR_TIMEOUT and read as an unavailable backend. Codes without a case stay Other, with the
// server's text in the message.
LayerError pulse_error(int code, const std::string& what) {
  LayerError::Kind kind = LayerError::Kind::Other;
  switch (code) {
    case PA_ERR_ACCESS: kind = LayerError::Kind::AccessDenied; break;
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_INVALIDSERVER:
    case PA_ERR_TIMEOUT:
    case PA_ERR_NODATA: kind = LayerError::Kind::BackendUnavailable; break;
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED: kind = LayerError::Kind::DeviceNotAvailable; break;
    case PA_ERR_NOTSUPPORTED: kind = LayerError::Kind::ConfigNotSupported; break;
    case PA_ERR_INVALID: kind = LayerError::Kind::InvalidArgument; break;
    default: break;
  }
  return LayerError{kind, what + ": " + ::pa_strerror(code)};
}

std::shared_ptr<Host> make_pulse_host(std::string server) { return std::make_shared<PulseHost>(std::move(server)); }

std::shared_ptr<Host> pulse_host() {
  // Made on the first call, which C++ guarantees to happen once even with several threads, and
  // kept until the program ends.
  static const std::shared_ptr<Host> host = make_pulse_host();
  return host;
}

}  // namespace kavrel::platform::audio
