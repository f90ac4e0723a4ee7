#include "client/engine_binding/engine.h"

#include <nlohmann/json.hpp>

#include "core/json/io.h"
#include "core/text/utf8.h"

namespace kavrel::engine_binding {

// The host record as the engine reads it: the ABI number, 4 bytes of padding, six pointers.
static_assert(sizeof(void*) != 8 || sizeof(KavrelSdkHostRecord) == 56);

namespace detail {

std::expected<void, Error> check_status(const Sdk& sdk, std::int32_t status) {
  if (status == 0) return {};
  ErrorKind kind = ErrorKind::from_status(status);
  const char* last = sdk.api().last_error();
  return std::unexpected(Error::status(kind, last ? text::lossy_utf8(last) : std::string()));
}

std::expected<std::string, Error> c_text(std::string_view text) {
  if (auto at = text.find('\0'); at != std::string_view::npos)
    return std::unexpected(Error::nul_byte(std::string(text), at));
  return std::string(text);
}

std::string compact(const json::Value& value) {
  return value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

}  // namespace detail

namespace {

const char* or_null(const std::optional<std::string>& text) { return text ? text->c_str() : nullptr; }

std::expected<std::optional<std::string>, Error> optional_text(const std::optional<std::string>& text) {
  if (!text) return std::optional<std::string>();
  auto t = detail::c_text(*text);
  if (!t) return std::unexpected(t.error());
  return std::optional<std::string>(std::move(*t));
}

// An engine error body: an object with string "code" and "message", optional
// "detail"; nothing but white space after it.
std::optional<OpErrorBody> read_error_body(const std::string& text) {
  json::Value v = json::Value::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  auto code = v.find("code");
  auto message = v.find("message");
  if (code == v.end() || !code->is_string() || message == v.end() || !message->is_string()) return std::nullopt;
  OpErrorBody body{code->get<std::string>(), message->get<std::string>(), nullptr};
  if (auto d = v.find("detail"); d != v.end() && !d->is_null()) body.detail = std::make_shared<json::Value>(*d);
  return body;
}

}  // namespace

namespace detail {

std::expected<json::Value, Error> interpret_reply(std::int32_t status, std::optional<std::string> reply,
                                                  std::optional<std::string> last_error) {
  if (status == 0) {
    auto parsed = json::parse(reply ? *reply : std::string("null"));
    if (!parsed) return std::unexpected(Error::reply_not_json(parsed.error().text()));
    return std::move(*parsed);
  }
  ErrorKind kind = ErrorKind::from_status(status);
  if (reply) {
    if (auto body = read_error_body(*reply)) return std::unexpected(Error::op(std::move(*body), kind));
  }
  return std::unexpected(Error::status(kind, last_error.value_or(std::string())));
}

}  // namespace detail

std::expected<Engine, Error> Engine::create(const Sdk& sdk, const EngineOptions& options, EventHook event_hook,
                                            LogHook log_hook) {
  const bool has_event = static_cast<bool>(event_hook);
  const bool has_log = static_cast<bool>(log_hook);
  auto hooks = std::make_unique<Hooks>(std::move(event_hook), std::move(log_hook));
  auto api_base = optional_text(options.api_base);
  if (!api_base) return std::unexpected(api_base.error());
  auto client_version = optional_text(options.client_version);
  if (!client_version) return std::unexpected(client_version.error());
  auto install_id = optional_text(options.install_id);
  if (!install_id) return std::unexpected(install_id.error());

  KavrelSdkHostRecord record{};
  record.abi_version = kBindingAbi;
  record.user_data = hooks.get();
  record.on_event = has_event ? &detail::event_trampoline : nullptr;
  record.on_log = has_log ? &detail::log_trampoline : nullptr;
  record.api_base = or_null(*api_base);
  record.client_version = or_null(*client_version);
  record.install_id = or_null(*install_id);

  KavrelSdkEngine* raw = nullptr;
  std::int32_t status;
  if (auto doc = options.create_document()) {
    auto text = detail::c_text(detail::compact(*doc));
    if (!text) return std::unexpected(text.error());
    status = sdk.api().engine_create_with(&record, text->c_str(), &raw);
  } else {
    status = sdk.api().engine_create(&record, &raw);
  }
  if (auto ok = detail::check_status(sdk, status); !ok) return std::unexpected(ok.error());
  return Engine(&sdk, raw, std::move(hooks));
}

Engine::Engine(Engine&& other) noexcept
    : sdk_(other.sdk_), engine_(std::exchange(other.engine_, nullptr)), hooks_(std::move(other.hooks_)) {}

Engine& Engine::operator=(Engine&& other) noexcept {
  if (this != &other) {
    release();
    sdk_ = other.sdk_;
    engine_ = std::exchange(other.engine_, nullptr);
    hooks_ = std::move(other.hooks_);
  }
  return *this;
}

Engine::~Engine() { release(); }

void Engine::release() noexcept {
  if (engine_) sdk_->api().engine_destroy(std::exchange(engine_, nullptr));
  detail::dispose_hooks(std::move(hooks_));
}

std::expected<json::Value, Error> Engine::invoke(std::string_view op, const json::Value& args) const {
  auto name = detail::c_text(op);
  if (!name) return std::unexpected(name.error());
  auto args_text = detail::c_text(detail::compact(args));
  if (!args_text) return std::unexpected(args_text.error());
  char* out = nullptr;
  std::int32_t status = sdk_->api().invoke(engine_, name->c_str(), args_text->c_str(), &out);
  // Read the last error at once, before any other library call on this thread.
  std::optional<std::string> last;
  if (status != 0) {
    const char* e = sdk_->api().last_error();
    last = e ? text::lossy_utf8(e) : std::string();
  }
  std::optional<std::string> reply;
  if (out) {
    reply = text::lossy_utf8(out);
    sdk_->api().string_free(out);
  }
  return detail::interpret_reply(status, std::move(reply), std::move(last));
}

std::expected<void, Error> Engine::invoke_async(std::string_view op, const json::Value& args,
                                                std::uint64_t request_id) const {
  auto name = detail::c_text(op);
  if (!name) return std::unexpected(name.error());
  auto args_text = detail::c_text(detail::compact(args));
  if (!args_text) return std::unexpected(args_text.error());
  return detail::check_status(*sdk_,
                              sdk_->api().invoke_async(engine_, name->c_str(), args_text->c_str(), request_id));
}

std::expected<void, Error> Engine::set_access_token(const std::optional<std::string>& token) const {
  auto t = optional_text(token);
  if (!t) return std::unexpected(t.error());
  return detail::check_status(*sdk_, sdk_->api().engine_set_access_token(engine_, or_null(*t)));
}

std::expected<void, Error> Engine::set_host_state(const json::Value& state) const {
  auto text = detail::c_text(detail::compact(state));
  if (!text) return std::unexpected(text.error());
  return detail::check_status(*sdk_, sdk_->api().engine_set_host_state(engine_, text->c_str()));
}

std::expected<void, Error> Engine::set_host_call_with_reply(HostCallHandler handler) const {
  const bool present = static_cast<bool>(handler);
  std::shared_ptr<const HostCallHandler> shared;
  if (present) shared = std::make_shared<const HostCallHandler>(std::move(handler));
  {
    std::unique_lock lock(hooks_->handler_m);
    hooks_->handler.swap(shared);
  }
  shared.reset();  // the old handler goes when its last running call ends
  return detail::check_status(
      *sdk_, sdk_->api().engine_set_host_call(engine_, present ? &detail::host_call_trampoline : nullptr));
}

}  // namespace kavrel::engine_binding
