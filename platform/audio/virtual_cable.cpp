/*
 * Finds, loads and unloads the two modules of the cable through libpulse. Connection turns
 * libpulse's callbacks into blocking calls: a request starts an operation whose callback fills a
 * struct on the caller's stack, finish() drives a private main loop until that struct is marked
 * finished, and the answer comes back as std::expected. connect() has to succeed before the other
 * requests are made. state(), install() and remove() each open a Connection and decide from
 * read_state(). The last two hold change_mutex() until they return, so no other install or removal
 * in this process changes the cable between their look and their change.
 */
#include "platform/audio/virtual_cable.h"

#include "platform/audio/pulse_host.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <mutex>
#include <thread>

namespace kavrel::platform::audio::cable {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Bounds on every wait for the server.
constexpr std::chrono::milliseconds kConnectLimit = 3s;
// Applies to one operation, not to a whole call: read_state() makes two requests, so it may wait
// up to twice this long.
constexpr std::chrono::milliseconds kAnswerLimit = 5s;

// Installs and removals of this process, one at a time.
std::mutex& change_mutex() {
  // A function-local static is built on first use, and the language makes that thread-safe.
  static std::mutex mu;
  return mu;
}

// A device's properties argument naming it `description` (the value may hold blanks).
std::string described(std::string_view key, std::string_view description) {
  // The double quotes keep the property list one module argument and the single quotes keep the
  // blanks inside one value: "sink_properties" and "My Cable" give
  // sink_properties="device.description='My Cable'". Nothing is escaped, so the description must
  // hold no quotes of its own.
  return std::string(key) + "=\"device.description='" + std::string(description) + "'\"";
}

// One connection on a main loop of its own, driven by the calling thread.
class Connection {
 public:
  Connection() : loop_(::pa_mainloop_new()) {}
  // The context works through the loop's API, so it is disconnected and released before the loop
  // is freed. It is still null when connect() was never called or could not create it.
  ~Connection() {
    if (context_ != nullptr) {
      ::pa_context_disconnect(context_);
      ::pa_context_unref(context_);
    }
    ::pa_mainloop_free(loop_);
  }
  // Both pointers are owned, so a copy would free them twice.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  std::expected<void, LayerError> connect(const std::string& server) {
    pa_proplist* props = ::pa_proplist_new();
    ::pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Kavrel");
    ::pa_proplist_sets(props, PA_PROP_APPLICATION_ID, "kavrel");
    // The context takes its own copy of the property list, which is why the list can be freed
    // straight away.
    context_ = ::pa_context_new_with_proplist(::pa_mainloop_get_api(loop_), "Kavrel cable", props);
    ::pa_proplist_free(props);
    if (context_ == nullptr) return std::unexpected(LayerError{LayerError::Kind::Other, "cannot create a client"});
    // Success here only starts the handshake; the loop below carries it through.
    // PA_CONTEXT_NOAUTOSPAWN keeps a mere query from starting a sound daemon.
    if (::pa_context_connect(context_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) <
        0) {
      return std::unexpected(pulse_error(::pa_context_errno(context_), "cannot reach the sound server"));
    }
    const bool settled = run_until(
        [&] {
          const auto state = ::pa_context_get_state(context_);
          // Ready and failed both end the wait, so a refused connection is reported at once
          // instead of after the full limit. The check after the wait tells the two apart.
          return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        kConnectLimit);
    if (!settled) return std::unexpected(pulse_error(PA_ERR_TIMEOUT, "cannot reach the sound server"));
    if (::pa_context_get_state(context_) != PA_CONTEXT_READY) {
      return std::unexpected(pulse_error(::pa_context_errno(context_), "cannot reach the sound server"));
    }
    return {};
  }

  // A device by name: whether it exists and the module that owns it.
  struct Found {
    bool exists = false;
    // Stays empty when the server reports PA_INVALID_INDEX, meaning that no module owns the
    // device.
    std::optional<std::uint32_t> owner;
  };
  std::expected<Found, LayerError> find(bool source, std::string_view name) {
    Query q;
    // libpulse wants a zero-terminated name, which a string_view does not promise.
    const std::string id(name);
    pa_operation* op = source ? ::pa_context_get_source_info_by_name(context_, id.c_str(), &collect<pa_source_info>, &q)
                              : ::pa_context_get_sink_info_by_name(context_, id.c_str(), &collect<pa_sink_info>, &q);
    if (auto ok = finish(op, q.finished, "cannot read the devices"); !ok) return std::unexpected(ok.error());
    // An unknown name is an answer, not a failure.
    if (q.error != 0 && q.error != PA_ERR_NOENTITY) return std::unexpected(pulse_error(q.error, "cannot read the devices"));
    // For an unknown name the callback never saw a device, so this is the default Found: exists is
    // false and there is no owner.
    return q.found;
  }

  // The name of module `index` (empty when the server knows none).
  std::expected<std::string, LayerError> module_name(std::uint32_t index) {
    // Hides the class's own Query inside this method, because the answer here is a name and not a
    // device.
    struct Query {
      std::string name;
      bool finished = false;
      int error = 0;
    } q;
    pa_operation* op = ::pa_context_get_module_info(
        context_, index,
        [](pa_context* c, const pa_module_info* info, int eol, void* user) {
          auto* q = static_cast<Query*>(user);
          if (eol == 0 && info != nullptr) {
            // The info struct is valid only during the callback, so the name is copied. The end of
            // the list arrives as a separate call with eol above zero, and that call sets
            // finished.
            q->name = info->name != nullptr ? info->name : "";
            return;
          }
          if (eol < 0) q->error = ::pa_context_errno(c);
          q->finished = true;
        },
        &q);
    if (auto ok = finish(op, q.finished, "cannot read the modules"); !ok) return std::unexpected(ok.error());
    if (q.error != 0 && q.error != PA_ERR_NOENTITY) return std::unexpected(pulse_error(q.error, "cannot read the modules"));
    return q.name;
  }

  std::expected<std::uint32_t, LayerError> load(std::string_view module, const std::string& arguments) {
    struct Query {
      // Starts out as the failure value, so only a real index from the callback counts as success.
      std::uint32_t index = PA_INVALID_INDEX;
      bool finished = false;
    } q;
    const std::string name(module);
    pa_operation* op = ::pa_context_load_module(
        context_, name.c_str(), arguments.c_str(),
        [](pa_context*, std::uint32_t index, void* user) {
          auto* q = static_cast<Query*>(user);
          // Unlike the info queries, a load is answered by a single callback with no end-of-list
          // call, so finished is set right here.
          q->index = index;
          q->finished = true;
        },
        &q);
    const std::string what = "cannot load " + name;
    if (auto ok = finish(op, q.finished, what.c_str()); !ok) return std::unexpected(ok.error());
    if (q.index == PA_INVALID_INDEX) return std::unexpected(pulse_error(::pa_context_errno(context_), what));
    return q.index;
  }

  // Success means that the server accepted the request; the devices may still be listed for a
  // moment, which is why remove() polls afterwards.
  std::expected<void, LayerError> unload(std::uint32_t index) {
    struct Query {
      int success = 0;
      bool finished = false;
    } q;
    pa_operation* op = ::pa_context_unload_module(
        context_, index,
        [](pa_context*, int success, void* user) {
          auto* q = static_cast<Query*>(user);
          q->success = success;
          q->finished = true;
        },
        &q);
    const std::string what = "cannot unload module " + std::to_string(index);
    if (auto ok = finish(op, q.finished, what.c_str()); !ok) return std::unexpected(ok.error());
    if (q.success == 0) return std::unexpected(pulse_error(::pa_context_errno(context_), what));
    return {};
  }

 private:
  struct Query {
    Found found;
    bool finished = false;
    int error = 0;
  };
  // One callback for sinks and sources alike, since both info structs have an owner_module field.
  // It runs once per device with eol at 0, then once more with eol above zero at the end or below
  // zero on an error.
  template <class Info>
  static void collect(pa_context* c, const Info* info, int eol, void* user) {
    auto* q = static_cast<Query*>(user);
    if (eol == 0 && info != nullptr) {
      q->found.exists = true;
      if (info->owner_module != PA_INVALID_INDEX) q->found.owner = info->owner_module;
      return;
    }
    if (eol < 0) q->error = ::pa_context_errno(c);
    q->finished = true;
  }

  // Drives the loop until `done` or `limit` passes; answers done().
  template <class Done>
  bool run_until(Done done, std::chrono::milliseconds limit) {
    // The deadline is fixed once, so a stream of unrelated events cannot stretch the wait.
    const auto until = Clock::now() + limit;
    while (!done()) {
      // pa_mainloop_prepare takes its timeout in microseconds as an int; the longest limit used
      // here, 5 s, is 5000000 and fits. The value shrinks on each round, so poll never sleeps past
      // the deadline.
      const auto left = std::chrono::duration_cast<std::chrono::microseconds>(until - Clock::now());
      if (left.count() <= 0) return false;
      if (::pa_mainloop_prepare(loop_, static_cast<int>(left.count())) < 0) return false;
      if (::pa_mainloop_poll(loop_) < 0) return false;
      if (::pa_mainloop_dispatch(loop_) < 0) return false;
    }
    return true;
  }

  // Waits for an operation whose callback sets `finished`; cancels it on time-out.
  std::expected<void, LayerError> finish(pa_operation* op, const bool& finished, const char* what) {
    // libpulse returns no operation when it could not even send the request; there is nothing to
    // wait for or release then.
    if (op == nullptr) return std::unexpected(pulse_error(::pa_context_errno(context_), what));
    // A connection that dies also ends the wait, because the callback may then never come.
    const bool done = run_until(
        [&] { return finished || !PA_CONTEXT_IS_GOOD(::pa_context_get_state(context_)); }, kAnswerLimit);
    // The callback writes into a struct on the stack of the calling method. Without the cancel, a
    // late answer dispatched by a later request on this connection would write into a dead frame.
    if (!finished) ::pa_operation_cancel(op);
    ::pa_operation_unref(op);
    if (!done) return std::unexpected(pulse_error(PA_ERR_TIMEOUT, what));
    // Here the wait ended because the connection broke, so the context's own error is more exact
    // than a time-out.
    if (!finished) return std::unexpected(pulse_error(::pa_context_errno(context_), what));
    return {};
  }

  pa_mainloop* loop_;
  pa_context* context_ = nullptr;
};

// Two requests one after the other, not one snapshot: another client may change the devices
// between them.
std::expected<CableState, LayerError> read_state(Connection& conn) {
  auto sink = conn.find(false, kCableSinkId);
  if (!sink) return std::unexpected(sink.error());
  auto source = conn.find(true, kCableSourceId);
  if (!source) return std::unexpected(source.error());
  return CableState{sink->exists, source->exists, sink->owner, source->owner};
}

// Connection can be neither copied nor moved, so the caller owns it and passes it in. The callers
// use the result only to test for an error.
std::expected<Connection*, LayerError> open(Connection& conn, const std::string& server) {
  if (auto ok = conn.connect(server); !ok) return std::unexpected(ok.error());
  return &conn;
}

}  // namespace

std::string_view outcome_name(InstallOutcome outcome) noexcept {
  // Whatever is not Installed gets the second name, so a new enumerator needs its own case here.
  return outcome == InstallOutcome::Installed ? "installed" : "already_installed";
}

std::string_view outcome_name(RemoveOutcome outcome) noexcept {
  return outcome == RemoveOutcome::Removed ? "removed" : "not_installed";
}

std::string sink_arguments() {
  return "sink_name=" + std::string(kCableSinkId) + " " + described("sink_properties", kCableName);
}

std::string source_arguments() {
  // PulseAudio names a sink's monitor after the sink with ".monitor" added, so the master is
  // kavrel_cable.monitor. That sink has to exist by the time this module is loaded.
  return "source_name=" + std::string(kCableSourceId) + " master=" + std::string(kCableSinkId) + ".monitor " +
         described("source_properties", kCableName);
}

// Takes no lock, so during an install on another thread it may report the sink without the source.
std::expected<CableState, LayerError> state(const std::string& server) {
  Connection conn;
  if (auto ok = open(conn, server); !ok) return std::unexpected(ok.error());
  return read_state(conn);
}

std::expected<InstallOutcome, LayerError> install(const std::string& server) {
  std::lock_guard guard(change_mutex());
  Connection conn;
  if (auto ok = open(conn, server); !ok) return std::unexpected(ok.error());
  auto before = read_state(conn);
  if (!before) return std::unexpected(before.error());
  if (before->installed()) return InstallOutcome::AlreadyInstalled;

  // A load that fails because another client got there first still leaves a cable.
  auto appeared = [&](bool source) {
    auto now = conn.find(source, source ? kCableSourceId : kCableSinkId);
    return now.has_value() && now->exists;
  };
  // Set only when this call loaded the sink itself, so the rollback below never unloads a sink
  // that was there before or came from another client.
  std::optional<std::uint32_t> loaded_sink;
  if (!before->sink) {
    auto sink = conn.load(kSinkModule, sink_arguments());
    if (!sink && !appeared(false)) return std::unexpected(sink.error());
    if (sink) loaded_sink = *sink;
  }
  if (!before->source) {
    auto source = conn.load(kSourceModule, source_arguments());
    if (!source && !appeared(true)) {
      // The unload's own result is dropped so that the caller gets the error that stopped the
      // install.
      if (loaded_sink) (void)conn.unload(*loaded_sink);
      return std::unexpected(source.error());
    }
  }
  return InstallOutcome::Installed;
}

std::expected<RemoveOutcome, LayerError> remove(const std::string& server) {
  std::lock_guard guard(change_mutex());
  Connection conn;
  if (auto ok = open(conn, server); !ok) return std::unexpected(ok.error());
  auto now = read_state(conn);
  if (!now) return std::unexpected(now.error());
  if (!now->sink && !now->source) return RemoveOutcome::NotInstalled;

  // Only the cable's own kinds of module are unloaded: a device of that name
  // made some other way stays, and the removal says why.
  auto unload_half = [&](bool present, const std::optional<std::uint32_t>& owner, std::string_view module,
                         std::string_view device) -> std::expected<void, LayerError> {
    // A half that is not there needs no work, so a lone sink or a lone source can be removed too.
    if (!present) return {};
    if (!owner) {
      return std::unexpected(LayerError{LayerError::Kind::InvalidArgument,
                                        std::string(device) + " belongs to no module; it was not unloaded"});
    }
    auto name = conn.module_name(*owner);
    if (!name) return std::unexpected(name.error());
    if (name->empty()) return {};  // gone meanwhile
    if (*name != module) {
      return std::unexpected(LayerError{LayerError::Kind::InvalidArgument,
                                        std::string(device) + " is made by " + *name + ", not by " +
                                            std::string(module) + "; it was not unloaded"});
    }
    // Reached only after the owner's name matched, because unloading a module takes down
    // everything it made.
    return conn.unload(*owner);
  };
  // The source records the sink's monitor: it goes first.
  if (auto ok = unload_half(now->source, now->source_module, kSourceModule, kCableSourceId); !ok) {
    return std::unexpected(ok.error());
  }
  // If one module owned both devices, the unload above already took the sink with it and its index
  // must not be unloaded again. With no source, both owners can be empty and thus equal, so the
  // second test still sends the sink through unload_half, which then reports the missing owner.
  if (now->sink_module != now->source_module || !now->source) {
    if (auto ok = unload_half(now->sink, now->sink_module, kSinkModule, kCableSinkId); !ok) {
      return std::unexpected(ok.error());
    }
  }
  // The sound server acknowledges an unload before it carries it out (on its own loop, later):
  // the removal is over once neither device is listed any more, so that whoever lists the
  // devices next no longer finds the cable.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Asks again every 20 ms over the same connection, with the change mutex still held, so an
  // install waiting in this process starts only after this call has returned.
  while (std::chrono::steady_clock::now() < until) {
    auto after = read_state(conn);
    if (!after) return std::unexpected(after.error());
    if (!after->sink && !after->source) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return RemoveOutcome::Removed;
}

}  // namespace kavrel::platform::audio::cable
