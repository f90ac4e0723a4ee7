// Engine creation and destruction, and the setters.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/endpoints/endpoints.h"
#include "core/http/client_identity.h"
#include "core/log/log.h"
#include "core/runtime/thread_name.h"
#include "engine/capi/api.h"
#include "engine/capi/args.h"
#include "engine/capi/create_config.h"
#include "engine/capi/guards.h"
#include "engine/capi/handle.h"
#include "engine/capi/last_error.h"
#include "engine/capi/log_forward.h"
#include "engine/capi/frame_source.h"
#include "engine/capi/ocr_host.h"
#include "engine/capi/pipeline_metrics.h"
#include "engine/capi/runtime.h"
#include "engine/auth/sign_in.h"
#include "engine/host/c_text.h"
#include "engine/host/clip_sink.h"
#include "engine/host/host_state.h"
#include "engine/storage/owned_slot.h"
#include "engine/host/runtime_handle.h"
#include "engine/startup.h"
#include "engine/auth/token_source.h"
#include "core/version.h"
#include "core/text/white_space.h"
#include "core/text/utf8.h"

namespace kavrel::capi {

namespace {

constexpr std::string_view kCreate = "kavrel_sdk_engine_create";
constexpr std::string_view kLibraryVersion = kEngineVersion;

// Held by destruction while it unregisters; the same thread may take it again.
std::recursive_mutex& registry_lock() {
  static auto* m = new std::recursive_mutex();
  return *m;
}

std::optional<http::Distribution> distribution_of(std::string_view word) {
  if (word == "standalone") return http::Distribution::Standalone;
  if (word == "steam") return http::Distribution::Steam;
  if (word == "steam-sideloaded") return http::Distribution::SteamSideloaded;
  return std::nullopt;
}

// '\n' for a line break, '\x7f' for other control bytes, the character itself otherwise.
std::string quoted_char(std::string_view text, std::size_t at) {
  auto c = static_cast<unsigned char>(text[at]);
  switch (c) {
    case '\n': return "'\\n'";
    case '\r': return "'\\r'";
    case '\t': return "'\\t'";
    case '\0': return "'\\0'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
    default: break;
  }
  if (c < 0x20 || c == 0x7F) {
    static constexpr char hex[] = "0123456789abcdef";
    return std::string("'\\u{") + (c >= 0x10 ? std::string(1, hex[c >> 4]) : std::string()) + hex[c & 0xF] + "}'";
  }
  // A multi-byte UTF-8 character: quote the whole sequence.
  std::size_t end = at + 1;
  while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  return "'" + std::string(text.substr(at, end - at)) + "'";
}

// client_version and install_id travel in HTTP headers: at most 128 bytes of printable ASCII.
std::optional<Failure> check_header_text(std::string_view text, std::string_view name) {
  if (text.size() > 128)
    return Failure{StatusCode::InvalidArgument, std::string(name) + " is longer than 128 bytes"};
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c > 0x7E)
      return Failure{StatusCode::InvalidArgument,
                     std::string(name) + " contains " + quoted_char(text, i) + ": only printable ASCII is allowed"};
  }
  return std::nullopt;
}

// How long the destruction of the last engine waits for the sign-in's background work to end
// (a stopped request ends within about a second).
constexpr std::chrono::milliseconds kSignInEndBound{5'000};

// With the last engine gone, nothing may keep running on the sign-in's behalf: work left running
// would reach into the library's state while the host unloads it or the process ends.
void release(KavrelSdkEngine* engine, bool last_engine) {
  delete engine;
  if (last_engine) (void)auth::service().end_background_work(kSignInEndBound);
}

void release_on_own_thread(KavrelSdkEngine* engine, bool last_engine) {
  std::thread([engine, last_engine] {
    runtime::set_current_thread_name("kavrel-sdk-release");
    release(engine, last_engine);
  }).detach();
}

}  // namespace

StatusCode engine_create(const KavrelSdkHostRecord* host, const char* config_json, KavrelSdkEngine** out) {
  // 1. The options document.
  if (out) *out = nullptr;
  CreateConfig config;
  if (config_json) {
    std::string_view text(config_json);
    if (!text::is_valid_utf8(text)) return fail({StatusCode::InvalidUtf8, "config_json is not UTF-8"});
    if (!text::is_blank(text)) {
      // The record reader also takes a record written as an array; the options are an object only.
      if (text[text.find_first_not_of(" \t\r\n")] == '[')
        return fail({StatusCode::InvalidArgument, "config_json: invalid type: sequence, expected struct CreateConfig"});
      auto read = json::from_text<CreateConfig>(text);
      if (!read) return fail({StatusCode::InvalidArgument, "config_json: " + read.error().text()});
      config = std::move(*read);
    }
  }
  // 2.-4. Out-parameter, guards, nested creation.
  if (auto f = require_ptr(out, "out")) return fail(std::move(*f));
  if (auto f = check_blocking_call(kCreate)) return fail(std::move(*f));
  CreateFlag create_flag;
  if (auto f = create_flag.acquire()) return fail(std::move(*f));
  // 5.-7. Host record, ABI, distribution.
  if (auto f = require_ptr(host, "options")) return fail(std::move(*f));
  if (host->abi_version != KAVREL_SDK_ABI)
    return fail({StatusCode::AbiMismatch, "host ABI " + std::to_string(host->abi_version) + " != library ABI 1"});
  startup::EngineBuilder builder;
  engine::CreateChoices& options = builder.options;
  if (config.distribution) {
    auto d = distribution_of(*config.distribution);
    if (!d)
      return fail({StatusCode::InvalidArgument,
                   "distribution '" + *config.distribution + "' is not standalone, steam or steam-sideloaded"});
    options.distribution = *d;
  }
  // 8. Options and settings.
  if (config.settings) builder.set_settings(std::move(*config.settings));
  options.persist_audio_mute = config.persist_audio_mute;
  options.desktop_exclude_host = config.desktop_exclude_host;
  options.dev_recording = config.dev_recording == records::DevRecordingMode::Auto;
  options.voice_output_host = config.voice_output == OutputSide::Host;
  options.frame_source_host = config.frame_source == OutputSide::Host;
  // 9. Owned slots.
  if (config.owned_slots) {
    for (const auto& slot : *config.owned_slots) {
      if (auto refusal = storage::parse_owned_slot(slot))
        return fail({StatusCode::InvalidArgument, "owned_slots: " + *refusal});
    }
  }
  options.owned_slots = std::move(config.owned_slots);
  // 10. API base.
  auto api_base = read_opt_c_str(host->api_base, "api_base");
  if (!api_base) return fail(std::move(api_base.error()));
  if (*api_base) {
    auto set = SdkEndpoints::try_for_api_base(**api_base);
    if (!set) return fail({StatusCode::InvalidArgument, std::move(set.error())});
    options.api_base = set->api_base;
    // A loopback base of a build made for the stand-in brings the stand-in's speech gateway.
    builder.set_endpoints(endpoint::with_stand_in_gateway(std::move(*set)));
  }
  // 11. Client version and installation id.
  auto client_version = read_opt_c_str(host->client_version, "client_version");
  if (!client_version) return fail(std::move(client_version.error()));
  auto install_id = read_opt_c_str(host->install_id, "install_id");
  if (!install_id) return fail(std::move(install_id.error()));
  if (*client_version) {
    if (auto f = check_header_text(**client_version, "client_version")) return fail(std::move(*f));
  }
  if (*install_id) {
    if (auto f = check_header_text(**install_id, "install_id")) return fail(std::move(*f));
  }
  options.client_version =
      *client_version && !(*client_version)->empty() ? std::string(**client_version) : std::string(kLibraryVersion);
  // The installation identity is kept as the host gave it, also when empty.
  if (*install_id) options.install_id = std::string(**install_id);
  builder.identity = http::ClientIdentity{options.client_version, options.install_id, options.distribution};

  // The engine's task runtime, created with the first engine.
  auto rt = ensure_runtime();
  if (!rt) return fail({StatusCode::Engine, std::move(rt.error())});
  builder.runtime = *rt;
  auto hooks = std::make_shared<host::HostHooks>(host->user_data, host->on_event, host->on_log);
  const bool has_log = host->on_log != nullptr;
  builder.hooks = hooks;
  builder.token_source = std::make_shared<auth::HostTokenSource>(hooks, **rt, auth::service());
  if (options.frame_source_host) builder.frame_source = std::make_shared<HookedFrameSource>(hooks);
  builder.clip_sink = std::make_shared<host::ClipSink>(hooks);

  // 12. Registration, then the engine's services. A failure from here on (an exception, reported
  // at the boundary) undoes the registration.
  host::hooks_registry::register_hooks(hooks);
  struct Unregister {
    const host::HostHooks* hooks;
    bool armed = true;
    ~Unregister() {
      if (armed) host::hooks_registry::unregister_hooks(hooks);
    }
  } unregister{hooks.get()};
  if (has_log) install_log_forwarding();
  install_pipeline_metrics();
  install_ocr_host();
  auto handle = std::make_unique<KavrelSdkEngine>();
  handle->hooks = hooks;
  handle->core = startup::init_session_services(std::move(builder));
  auth::register_token_source(handle->core->token_source());
  auth::register_service_token_provider(handle->core->token_source());
  unregister.armed = false;

  log::info("[ENGINE] engine {} created", handle->core->id());
  *out = handle.release();
  return ok();
}

void engine_destroy(KavrelSdkEngine* engine) {
  if (!engine) {
    clear_last_error();
    return;
  }
  bool last_engine = false;
  {
    std::lock_guard lock(registry_lock());
    host::hooks_registry::unregister_hooks(engine->hooks.get());
    last_engine = host::hooks_registry::current() == nullptr;
  }
  const std::uint64_t id = engine->core->id();
  engine::registry::release_owned(id);
  engine->hooks->close();
  log::debug("[ENGINE] engine {} closed", id);
  // Inside a callback the calling thread may be one the sign-in's work runs on: end it elsewhere.
  if (host::in_any_callback())
    release_on_own_thread(engine, last_engine);
  else
    release(engine, last_engine);
  clear_last_error();
}

StatusCode set_access_token(KavrelSdkEngine* engine, const char* token) {
  if (auto f = require_ptr(engine, "engine")) return fail(std::move(*f));
  auto text = read_opt_c_str(token, "token");
  if (!text) return fail(std::move(text.error()));
  std::optional<std::string> value;
  if (*text && !(*text)->empty()) value = std::string(**text);
  const bool cleared = !value;
  const bool changed = engine->core->set_access_token(std::move(value));
  // The sign-in checks its session against the new token (in the background).
  if (cleared || changed) auth::service().on_access_token_changed();
  return ok();
}

StatusCode set_host_call(KavrelSdkEngine* engine, KavrelSdkHostCallFn fn) {
  if (auto f = require_ptr(engine, "engine")) return fail(std::move(*f));
  engine->hooks->set_host_call(fn);
  return ok();
}

StatusCode set_host_state(KavrelSdkEngine* engine, const char* state_json) {
  if (auto f = require_ptr(engine, "engine")) return fail(std::move(*f));
  auto text = read_c_str(state_json, "state_json");
  if (!text) return fail(std::move(text.error()));
  auto state = host::read_host_state(*text);
  if (!state) return fail({StatusCode::InvalidArgument, "state_json: " + state.error()});
  // One host state per process: the last setter on any engine decides for all.
  host::host_state::set(std::move(*state));
  return ok();
}

}  // namespace kavrel::capi
