#pragma once
// A test host that does what the application does with the engine library:
// dlopen the built libkavrel_sdk.so, bind its twenty exports by name, check
// the ABI, create engines with host callbacks, invoke, destroy. Events and log
// lines are recorded thread-safely; host calls go to a scriptable handler.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/capi/kavrel_sdk.h"

namespace kavrel::testing {

// The exports, bound by name from one loaded library.
struct SdkApi {
  decltype(&kavrel_sdk_abi_version) abi_version;
  decltype(&kavrel_sdk_version) version;
  decltype(&kavrel_sdk_engine_create) engine_create;
  decltype(&kavrel_sdk_engine_create_with) engine_create_with;
  decltype(&kavrel_sdk_engine_destroy) engine_destroy;
  decltype(&kavrel_sdk_engine_set_access_token) engine_set_access_token;
  decltype(&kavrel_sdk_engine_set_host_call) engine_set_host_call;
  decltype(&kavrel_sdk_engine_set_host_state) engine_set_host_state;
  decltype(&kavrel_sdk_invoke) invoke;
  decltype(&kavrel_sdk_invoke_async) invoke_async;
  decltype(&kavrel_sdk_last_error) last_error;
  decltype(&kavrel_sdk_string_free) string_free;
  decltype(&kavrel_sdk_process_main) process_main;
  decltype(&kavrel_sdk_session_start) session_start;
  decltype(&kavrel_sdk_session_stop) session_stop;
  decltype(&kavrel_sdk_session_destroy) session_destroy;
  decltype(&kavrel_sdk_session_is_running) session_is_running;
  decltype(&kavrel_sdk_session_push_mic) session_push_mic;
  decltype(&kavrel_sdk_session_push_desktop) session_push_desktop;
  decltype(&kavrel_sdk_session_set_profile) session_set_profile;

  // The last error of the calling thread as a copy ("" when none).
  std::optional<std::string> last_error_text() const;
};

// The real library (KAVREL_SDK_LIBRARY), loaded once per process. Fails the calling test (and
// returns null) when it cannot be loaded, an export is missing or the ABI is not 1.
const SdkApi* real_sdk();
// The test build of the library (KAVREL_SDK_TESTING_LIBRARY): the same code plus test-only
// operations under "test." (see test_ops.cpp).
const SdkApi* testing_sdk();
// Loads a library by path and binds the exports; the error text on failure.
const SdkApi* load_sdk(const std::string& path, std::string* error);

struct RecordedEvent {
  std::string name;
  std::string payload;
  std::thread::id thread;
  std::chrono::steady_clock::time_point at;  // when the callback was entered
};

struct RecordedLog {
  std::uint32_t level;
  std::string target;
  std::string message;
  std::chrono::steady_clock::time_point at;  // when the callback was entered
};

struct HostCallRequest {
  std::string name;
  std::string args;
  std::vector<std::uint8_t> bytes;
  std::uint64_t request_id;
  KavrelSdkHostReplyFn reply;
};

class TestHost {
 public:
  using HostCallHandler = std::function<std::int32_t(const HostCallRequest&)>;
  using EventHook = std::function<void(const RecordedEvent&)>;

  explicit TestHost(const SdkApi* api, bool with_log = true);
  TestHost(const TestHost&) = delete;
  TestHost& operator=(const TestHost&) = delete;
  ~TestHost();  // destroys the engine if it is still alive

  const SdkApi& api() const { return *api_; }
  KavrelSdkHostRecord record() const;

  // Creates the engine from record() (adjusted by `edit`) and the options document.
  KavrelSdkStatus create(const char* config_json = nullptr,
                         const std::function<void(KavrelSdkHostRecord&)>& edit = {});
  KavrelSdkEngine* engine() const { return engine_; }
  void destroy();
  // Forgets the engine without destroying it (a callback destroyed it).
  void forget_engine() { engine_ = nullptr; }

  struct Reply {
    KavrelSdkStatus status;
    std::optional<std::string> out;
    std::optional<std::string> last_error;
  };
  Reply invoke(const char* op, const char* args_json = nullptr);

  // Installs the host-call handler (and registers the host-call function with the engine).
  void on_host_call(HostCallHandler handler);
  // Runs inside the event callback, on the thread that delivers the event.
  void on_event(EventHook hook);

  std::vector<RecordedEvent> events() const;
  std::vector<RecordedLog> logs() const;
  std::vector<RecordedEvent> events_named(const std::string& name) const;
  // Waits until `count` events named `name` have arrived (false on time-out).
  bool wait_for_events(const std::string& name, std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  bool wait_for_log(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Waits until `count` log lines holding `needle` have arrived (false on time-out).
  bool wait_for_log_lines(const std::string& needle, std::size_t count,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  void clear();

 private:
  static void event_thunk(void* user, const char* name, const char* payload);
  static void log_thunk(void* user, std::uint32_t level, const char* target, const char* message);
  static std::int32_t host_call_thunk(void* user, const char* name, const char* args, const std::uint8_t* bytes,
                                      std::size_t len, std::uint64_t request_id, KavrelSdkHostReplyFn reply);

  const SdkApi* api_;
  bool with_log_;
  KavrelSdkEngine* engine_ = nullptr;
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<RecordedEvent> events_;
  std::vector<RecordedLog> logs_;
  HostCallHandler host_call_;
  EventHook event_hook_;
};

// A test with one engine created through a test host: on the shipped library,
// unless SetUp starts it on another (testing_sdk()).
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { start(real_sdk()); }
  void start(const SdkApi* api) {
    sdk = api;
    ASSERT_TRUE(sdk);
    host = std::make_unique<TestHost>(sdk);
    ASSERT_EQ(host->create(), KAVREL_SDK_OK);
  }
  const SdkApi* sdk = nullptr;
  std::unique_ptr<TestHost> host;
};

}  // namespace kavrel::testing
