// The helper-process entry and the session exports. This build starts no
// helper process and runs no session: the helper modes refuse to run, and a
// session start reports that sessions are not available.

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/capi/api.h"
#include "engine/capi/args.h"
#include "engine/capi/guards.h"
#include "engine/capi/last_error.h"
#include "engine/host/c_text.h"
#include "core/text/utf8.h"

namespace kavrel::capi {

namespace {

std::atomic<bool> g_not_a_helper{false};

bool is_helper_mode(std::string_view arg) { return arg == "--vulkan-validate" || arg == "--gpu-golden-validate"; }

// The helper-process dispatcher: nothing when this process is no helper, else the exit code.
std::optional<std::int32_t> helper_main(const std::vector<std::string>& args) {
  if (args.size() < 2 || !is_helper_mode(args[1])) {
    g_not_a_helper.store(true);
    return std::nullopt;
  }
  // Helper modes are started by the engine itself, with its own arguments; this build starts none.
  std::fprintf(stderr, "%s: refused, this mode is started by the engine only\n", args[1].c_str());
  return 2;
}

std::optional<Failure> check_profile(std::string_view profile) {
  if (profile == "gaming" || profile == "meeting" || profile == "noisy") return std::nullopt;
  return Failure{StatusCode::InvalidArgument, "profile '" + std::string(profile) + "' is not gaming, meeting or noisy"};
}

}  // namespace

std::int32_t process_main(std::int32_t argc, const char* const* argv) {
  std::vector<std::string> args;
  if (argc > 0 && argv) {
    for (std::int32_t i = 0; i < argc; ++i) {
      if (argv[i]) args.push_back(text::lossy_utf8(argv[i]));
    }
  }
  const bool helper_mode = args.size() >= 2 && is_helper_mode(args[1]);
  try {
    return helper_main(args).value_or(-1);
  } catch (...) {
    return helper_mode ? 101 : -1;
  }
}

StatusCode session_start(KavrelSdkEngine* engine, const KavrelSdkSessionConfig* config, KavrelSdkSession** out) {
  if (auto f = require_ptr(out, "out")) return fail(std::move(*f));
  *out = nullptr;
  if (auto f = require_ptr(engine, "engine")) return fail(std::move(*f));
  if (auto f = require_ptr(config, "config")) return fail(std::move(*f));
  if (auto f = check_blocking_call("kavrel_sdk_session_start")) return fail(std::move(*f));
  for (auto [text, name] : {std::pair{config->native, "native"}, std::pair{config->mic, "mic"},
                            std::pair{config->desktop, "desktop"}}) {
    if (auto r = read_c_str(text, name); !r) return fail(std::move(r.error()));
  }
  auto profile = read_opt_c_str(config->profile, "profile");
  if (!profile) return fail(std::move(profile.error()));
  if (*profile) {
    if (auto f = check_profile(**profile)) return fail(std::move(*f));
  }
  for (auto [text, name] : {std::pair{config->recognition_languages, "recognition_languages"},
                            std::pair{config->asr_model_id, "asr_model_id"},
                            std::pair{config->mt_model_id, "mt_model_id"}}) {
    if (auto r = read_opt_c_str(text, name); !r) return fail(std::move(r.error()));
  }
  return fail({StatusCode::NotReady, "kavrel_sdk_session_start: sessions are not available in this build"});
}

// No session can exist in this build, so a non-null session pointer never comes from this
// library; the functions below only apply their argument rules.

StatusCode session_stop(KavrelSdkSession* session) {
  if (auto f = require_ptr(session, "session")) return fail(std::move(*f));
  return ok();  // not running: nothing to stop
}

void session_destroy(KavrelSdkSession*) { clear_last_error(); }

bool session_is_running(const KavrelSdkSession*) { return false; }

StatusCode session_push(KavrelSdkSession* session, ops::Lane /*lane*/, const float* samples, std::size_t count) {
  if (auto f = require_ptr(session, "session")) return fail(std::move(*f));
  if (count == 0) return ok();
  if (auto f = require_ptr(samples, "samples")) return fail(std::move(*f));
  if (reinterpret_cast<std::uintptr_t>(samples) % alignof(float) != 0)
    return fail({StatusCode::InvalidArgument, "samples is not aligned for float"});
  if (count > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(float))
    return fail({StatusCode::InvalidArgument, "len is larger than PTRDIFF_MAX / sizeof(float)"});
  return fail({StatusCode::Stopped, "session stopped"});
}

StatusCode session_set_profile(KavrelSdkSession* session, const char* profile) {
  if (auto f = require_ptr(session, "session")) return fail(std::move(*f));
  auto text = read_c_str(profile, "profile");
  if (!text) return fail(std::move(text.error()));
  if (auto f = check_profile(*text)) return fail(std::move(*f));
  if (auto f = check_host_call("kavrel_sdk_session_set_profile")) return fail(std::move(*f));
  return ok();
}

}  // namespace kavrel::capi
