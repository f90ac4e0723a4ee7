/*
 * Loads engine libraries through dlopen, binds their C exports into function tables and drives one
 * engine per host object through them. A table is bound and ABI-checked once per path, then shared
 * until the process ends. The host passes its own address as user data, so the static callbacks
 * can find it again, record what arrives under one mutex and wake the waiting test. Test-supplied
 * hooks and handlers are copied under that mutex but run after it is released, so they may call
 * back into the host.
 */
#include "tests/support/engine_host/engine_host.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace kavrel::testing {

namespace {

template <class F>
bool bind(void* lib, const char* name, F& slot, std::string* error) {
  // The lookup goes through this library's handle, so two loaded libraries exporting the same
  // names each get their own table.
  void* sym = dlsym(lib, name);
  if (!sym) {
    *error = std::string("missing export ") + name;
    return false;
  }
  slot = reinterpret_cast<F>(sym);
  return true;
}

// ADD_FAILURE marks the test as failed but does not stop it, so callers still have to check for
// null.
const SdkApi* load_or_fail(const char* path) {
  std::string error;
  const SdkApi* api = load_sdk(path, &error);
  if (!api) ADD_FAILURE() << "cannot load " << path << ": " << error;
  return api;
}

}  // namespace

// The text is copied because the pointer belongs to the library. A null pointer becomes nullopt,
// which stays distinct from an empty text.
std::optional<std::string> SdkApi::last_error_text() const {
  const char* e = last_error();
  if (!e) return std::nullopt;
  return std::string(e);
}

const SdkApi* load_sdk(const std::string& path, std::string* error) {
  static std::mutex m;
  static std::map<std::string, std::unique_ptr<SdkApi>> loaded;
  // Held through the whole load: a second thread asking for the same path waits, then finds the
  // finished table instead of binding again.
  std::lock_guard lock(m);
  if (auto it = loaded.find(path); it != loaded.end()) return it->second.get();
  // Never closed: engines and their threads live until the process ends.
  void* lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    *error = dlerror();
    return nullptr;
  }
  auto api = std::make_unique<SdkApi>();
  // The chain stops at the first export that is missing, so the error names that one. Nothing is
  // cached on failure, and a later call tries again.
  bool ok = bind(lib, "kavrel_sdk_abi_version", api->abi_version, error) &&
            bind(lib, "kavrel_sdk_version", api->version, error) &&
            bind(lib, "kavrel_sdk_engine_create", api->engine_create, error) &&
            bind(lib, "kavrel_sdk_engine_create_with", api->engine_create_with, error) &&
            bind(lib, "kavrel_sdk_engine_destroy", api->engine_destroy, error) &&
            bind(lib, "kavrel_sdk_engine_set_access_token", api->engine_set_access_token, error) &&
            bind(lib, "kavrel_sdk_engine_set_host_call", api->engine_set_host_call, error) &&
            bind(lib, "kavrel_sdk_engine_set_host_state", api->engine_set_host_state, error) &&
            bind(lib, "kavrel_sdk_invoke", api->invoke, error) &&
            bind(lib, "kavrel_sdk_invoke_async", api->invoke_async, error) &&
            bind(lib, "kavrel_sdk_last_error", api->last_error, error) &&
            bind(lib, "kavrel_sdk_string_free", api->string_free, error) &&
            bind(lib, "kavrel_sdk_process_main", api->process_main, error) &&
            bind(lib, "kavrel_sdk_session_start", api->session_start, error) &&
            bind(lib, "kavrel_sdk_session_stop", api->session_stop, error) &&
            bind(lib, "kavrel_sdk_session_destroy", api->session_destroy, error) &&
            bind(lib, "kavrel_sdk_session_is_running", api->session_is_running, error) &&
            bind(lib, "kavrel_sdk_session_push_mic", api->session_push_mic, error) &&
            bind(lib, "kavrel_sdk_session_push_desktop", api->session_push_desktop, error) &&
            bind(lib, "kavrel_sdk_session_set_profile", api->session_set_profile, error);
  if (!ok) return nullptr;
  // Checked before the table is stored, so a library with another ABI never reaches a caller.
  if (api->abi_version() != 1) {
    *error = "library ABI " + std::to_string(api->abi_version()) + " is not 1";
    return nullptr;
  }
  // The map owns the table through a unique_ptr, so the returned address stays valid when further
  // libraries are added.
  return loaded.emplace(path, std::move(api)).first->second.get();
}

const SdkApi* real_sdk() { return load_or_fail(KAVREL_SDK_LIBRARY); }
const SdkApi* testing_sdk() { return load_or_fail(KAVREL_SDK_TESTING_LIBRARY); }

TestHost::TestHost(const SdkApi* api, bool with_log) : api_(api), with_log_(with_log) {}

TestHost::~TestHost() { destroy(); }

KavrelSdkHostRecord TestHost::record() const {
  KavrelSdkHostRecord r{};
  r.abi_version = 1;
  // The callbacks modify the host through this pointer, hence the const_cast. The host must keep
  // its address and outlive the engine.
  r.user_data = const_cast<TestHost*>(this);
  r.on_event = &TestHost::event_thunk;
  r.on_log = with_log_ ? &TestHost::log_thunk : nullptr;
  return r;
}

KavrelSdkStatus TestHost::create(const char* config_json, const std::function<void(KavrelSdkHostRecord&)>& edit) {
  KavrelSdkHostRecord r = record();
  // The edit runs last and can override any field, including user_data. The callbacks cast
  // user_data back to TestHost, so replace it only together with them.
  if (edit) edit(r);
  KavrelSdkEngine* e = nullptr;
  KavrelSdkStatus s = api_->engine_create_with(&r, config_json, &e);
  if (s == KAVREL_SDK_OK) {
    engine_ = e;
    std::lock_guard lock(m_);
    // A handler installed before the engine existed was only stored; this is where it gets
    // registered.
    if (host_call_) api_->engine_set_host_call(engine_, &TestHost::host_call_thunk);
  }
  return s;
}

void TestHost::destroy() {
  // The exchange empties engine_ before the library call starts, so a repeated destroy, or the
  // destructor after an explicit one, does nothing.
  if (engine_) api_->engine_destroy(std::exchange(engine_, nullptr));
}

TestHost::Reply TestHost::invoke(const char* op, const char* args_json) {
  char* out = nullptr;
  Reply r;
  r.status = api_->invoke(engine_, op, args_json, &out);
  if (out) {
    r.out = std::string(out);
    // The library allocated the string, so it goes back through the library's own free function
    // once copied.
    api_->string_free(out);
  }
  // Read on the thread that made the call, since the error is kept per thread.
  r.last_error = api_->last_error_text();
  return r;
}

void TestHost::on_host_call(HostCallHandler handler) {
  {
    std::lock_guard lock(m_);
    host_call_ = std::move(handler);
  }
  // The registered function is the same each time and looks up the handler per call, so replacing
  // the handler later takes effect at once.
  if (engine_) api_->engine_set_host_call(engine_, &TestHost::host_call_thunk);
}

void TestHost::on_event(EventHook hook) {
  std::lock_guard lock(m_);
  event_hook_ = std::move(hook);
}

std::vector<RecordedEvent> TestHost::events() const {
  std::lock_guard lock(m_);
  return events_;
}

std::vector<RecordedLog> TestHost::logs() const {
  std::lock_guard lock(m_);
  return logs_;
}

std::vector<RecordedEvent> TestHost::events_named(const std::string& name) const {
  std::lock_guard lock(m_);
  std::vector<RecordedEvent> out;
  for (const auto& e : events_)
    if (e.name == name) out.push_back(e);
  return out;
}

bool TestHost::wait_for_events(const std::string& name, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  // Counts recorded events, including those that came before the wait; call clear() first to wait
  // for new ones only. With events a, b, a and the name a, n is 2.
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t n = 0;
    for (const auto& e : events_) n += e.name == name;
    return n >= count;
  });
}

bool TestHost::wait_for_log(const std::string& needle, std::chrono::milliseconds timeout) const {
  return wait_for_log_lines(needle, 1, timeout);
}

bool TestHost::wait_for_log_lines(const std::string& needle, std::size_t count,
                                  std::chrono::milliseconds timeout) const {
  std::unique_lock lock(m_);
  return cv_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    for (const auto& l : logs_)
      if (l.message.find(needle) != std::string::npos && ++seen >= count) return true;
    return false;
  });
}

void TestHost::clear() {
  std::lock_guard lock(m_);
  events_.clear();
  logs_.clear();
}

void TestHost::event_thunk(void* user, const char* name, const char* payload) {
  auto* self = static_cast<TestHost*>(user);
  // Built before locking, so the time stamp does not include a wait for the mutex. Name and
  // payload must not be null, as they become std::string.
  RecordedEvent e{name, payload, std::this_thread::get_id(), std::chrono::steady_clock::now()};
  EventHook hook;
  {
    std::lock_guard lock(self->m_);
    self->events_.push_back(e);
    hook = self->event_hook_;
  }
  // Waiters are woken before the hook runs, so a test can see the event while its hook is still
  // pending.
  self->cv_.notify_all();
  if (hook) hook(e);
}

void TestHost::log_thunk(void* user, std::uint32_t level, const char* target, const char* message) {
  auto* self = static_cast<TestHost*>(user);
  const auto at = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(self->m_);
    self->logs_.push_back(RecordedLog{level, target, message, at});
  }
  self->cv_.notify_all();
}

std::int32_t TestHost::host_call_thunk(void* user, const char* name, const char* args, const std::uint8_t* bytes,
                                       std::size_t len, std::uint64_t request_id, KavrelSdkHostReplyFn reply) {
  auto* self = static_cast<TestHost*>(user);
  HostCallHandler handler;
  {
    std::lock_guard lock(self->m_);
    handler = self->host_call_;
  }
  // Without a handler the call is answered with 1 and reply is not used.
  if (!handler) return 1;
  // Everything is copied, so a handler may keep the request and reply after this function has
  // returned. Null bytes give an empty vector whatever len says.
  HostCallRequest req{name, args, bytes ? std::vector<std::uint8_t>(bytes, bytes + len) : std::vector<std::uint8_t>{},
                      request_id, reply};
  return handler(req);
}

}  // namespace kavrel::testing
