#pragma once
// Engine: the application's owning handle on one engine of the loaded
// library, with typed calls over the C conventions (texts, JSON documents,
// statuses, the per-thread last error, library-owned replies).

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/engine_binding/error.h"
#include "client/engine_binding/hooks.h"
#include "client/engine_binding/sdk.h"
#include "core/contract/engine_options.h"
#include "core/json/value_fwd.h"

namespace kavrel::engine_binding {

// The creation options (api_base, client_version, install_id, distribution,
// settings, extra, persist_audio_mute) and their creation document.
using ops::EngineOptions;

class Engine {
 public:
  // Creates an engine in `sdk` with the given hooks (either may be empty).
  static std::expected<Engine, Error> create(const Sdk& sdk, const EngineOptions& options, EventHook event_hook,
                                             LogHook log_hook);

  Engine(Engine&& other) noexcept;
  Engine& operator=(Engine&& other) noexcept;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  // Destroys the engine; callbacks running on this thread keep their hooks
  // until they return.
  ~Engine();

  // Blocks until the engine answers. JSON null when the engine gave no reply text.
  std::expected<json::Value, Error> invoke(std::string_view op, const json::Value& args) const;
  // Starts the operation; its outcome arrives as the event "sdk-op-result".
  std::expected<void, Error> invoke_async(std::string_view op, const json::Value& args,
                                          std::uint64_t request_id) const;
  std::expected<void, Error> set_access_token(const std::optional<std::string>& token) const;
  std::expected<void, Error> set_host_state(const json::Value& state) const;
  // Installs (or with an empty handler removes) the host-call handler. A
  // refusal by the engine leaves the handler installed in the cell.
  std::expected<void, Error> set_host_call_with_reply(HostCallHandler handler) const;

  const Sdk& sdk() const noexcept { return *sdk_; }
  KavrelSdkEngine* raw() const noexcept { return engine_; }

 private:
  Engine(const Sdk* sdk, KavrelSdkEngine* engine, std::unique_ptr<Hooks> hooks)
      : sdk_(sdk), engine_(engine), hooks_(std::move(hooks)) {}
  void release() noexcept;

  const Sdk* sdk_;
  KavrelSdkEngine* engine_;
  std::unique_ptr<Hooks> hooks_;
};

namespace detail {
// The status rule: 0 is success; otherwise the kind and the thread's last error.
std::expected<void, Error> check_status(const Sdk& sdk, std::int32_t status);
// The text as a NUL-terminated buffer, or the NulByte error.
std::expected<std::string, Error> c_text(std::string_view text);
// The outcome of kavrel_sdk_invoke from its status, its copied reply text and
// the copied last error: the parsed reply (no text: null), the engine's error
// body, or the status with the last error.
std::expected<json::Value, Error> interpret_reply(std::int32_t status, std::optional<std::string> reply,
                                                  std::optional<std::string> last_error);
// Compact JSON text, keys in ascending byte order.
std::string compact(const json::Value& value);
}  // namespace detail

}  // namespace kavrel::engine_binding
