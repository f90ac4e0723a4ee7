/*
 * Decides whether a recorded GPU validation verdict still counts for this process. cached_verdict
 * holds the slot's lock while load_cached_verdict gathers the file text, the key and the clock,
 * and evaluate_verdict then judges those inputs without touching files or the clock itself. The
 * checks run in a fixed order: file present, parsable, same key, same engine version for a fail,
 * young enough. The first that does not hold names the answer and gives no_verdict. The result
 * stays in the slot, so later changes to the file go unnoticed until the next process.
 */
#include "engine/inference/gpu/gpu_validation.h"

#include <array>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>

#include <openssl/evp.h>

#include "core/json/record.h"
#include "core/log/log.h"
#include "core/version.h"
#include "platform/paths/paths.h"

namespace kj = kavrel::json;
namespace ka = kavrel::inference;

// The strings are the names used in the JSON file and are independent of the C++ members, so a
// member can be renamed without changing the stored form.
template <>
struct kj::Describe<ka::CachedVerdict> {
  using T = ka::CachedVerdict;
  static constexpr std::string_view name = "CachedVerdict";
  static constexpr auto fields = std::tuple{
      field("key", &T::key),
      field("pass", &T::pass),
      field("delta_vram_mib", &T::delta_vram_mib),
      field("decode_ms", &T::decode_ms),
      field("fail_reason", &T::fail_reason),
      field("recorded_at_unix", &T::recorded_at_unix),
      field("app_version", &T::app_version),
  };
};
KAVREL_JSON_DEFINE(ka::CachedVerdict);

namespace kavrel::inference {
namespace fs = std::filesystem;
namespace {

// The runtime libraries whose digests make up the key, with the text that
// stands in for one that is not beside the executable. These are the Windows
// build's libraries; no Linux build places them beside its executable.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kKeyLibraries{{
    {"sherpa-onnx-c-api.dll", "no-sherpa"},
    {"onnxruntime.dll", "no-ort"},
    {"DirectML.dll", "inbox"},
}};

// Writes two digits per byte, high half first, so 0xA7 becomes "a7". If the digest call fails the
// result is an empty string.
std::string hex_sha256(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

// A file that cannot be opened gives none, while an empty file gives an empty string, so callers
// can tell the two apart.
std::optional<std::string> read_file(const fs::path& file) {
  std::ifstream in{file, std::ios::binary};
  if (!in) {
    return std::nullopt;
  }
  std::string bytes{std::istreambuf_iterator<char>{in}, {}};
  if (in.bad()) {
    return std::nullopt;
  }
  return bytes;
}

}  // namespace

// An empty file still gets a real digest, and "absent" is not a hex string of digest length, so
// the two cannot be confused.
std::string file_digest(const fs::path& file) {
  auto bytes = read_file(file);
  return bytes ? hex_sha256(*bytes) : "absent";
}

std::string current_cache_key(const fs::path& executable_dir, std::uint64_t gpu_figure) {
  std::string material;
  // The parts are joined in table order with no separators, so reordering the table changes the
  // key and makes stored verdicts stale.
  for (const auto& [library, stand_in] : kKeyLibraries) {
    std::error_code ec;
    const fs::path candidate = executable_dir / library;
    // The empty check matters because joining an empty folder with a name gives a relative path,
    // which would be looked up in the working directory. The error_code overload keeps a failed
    // lookup from throwing.
    if (!executable_dir.empty() && fs::is_regular_file(candidate, ec)) {
      material += file_digest(candidate);
    } else {
      material += stand_in;
    }
  }
  // Shifting fixes the byte order on any host: 0x0102 adds the bytes 02, 01 and then six zeros.
  for (int i = 0; i < 8; ++i) {
    material += static_cast<char>((gpu_figure >> (8 * i)) & 0xFF);
  }
  return hex_sha256(material);
}

std::pair<std::string, VerdictState> evaluate_verdict(const VerdictCheck& check) {
  if (!check.file_text) {
    return {"none", VerdictState::no_verdict};
  }
  auto verdict = json::from_text<CachedVerdict>(*check.file_text);
  if (!verdict) {
    return {"unreadable", VerdictState::no_verdict};
  }
  if (verdict->key != check.current_key) {
    log::info("[EP] gpu_validation cache key mismatch (DLL/adapter changed) - revalidation required");
    return {"stale-key", VerdictState::no_verdict};
  }
  // A pass survives an engine update, but a fail holds only for the version that recorded it. A
  // record without app_version compares unequal to every version, so such a fail is stale too.
  if (!verdict->pass && verdict->app_version != check.engine_version) {
    const std::string recorded = verdict->app_version.value_or("").empty() ? "<pre-0.10.2>" : *verdict->app_version;
    log::info("[EP] gpu_validation fail verdict was recorded by app v{} (now v{}) - revalidation required", recorded,
              check.engine_version);
    return {"stale-fail-version", VerdictState::no_verdict};
  }
  // The limit is inclusive: 2,592,000 seconds is 30 days and expires, while one second less is
  // kept and shown as 29 days because the division drops the remainder.
  const std::int64_t age = check.now_unix - verdict->recorded_at_unix;
  const std::int64_t days = age / 86'400;
  if (age >= kVerdictMaxAgeSeconds) {
    log::info("[EP] gpu_validation verdict expired ({}d) - revalidation required", days);
    return {"expired", VerdictState::no_verdict};
  }
  log::info("[EP] gpu_validation cached verdict: pass={}{}", verdict->pass ? "true" : "false",
            verdict->fail_reason ? " (reason=" + *verdict->fail_reason + ")" : std::string{});
  return {describe_verdict(verdict->pass, verdict->fail_reason, verdict->delta_vram_mib, verdict->decode_ms, days),
          verdict->pass ? VerdictState::pass : VerdictState::fail};
}

std::string describe_verdict(bool pass, const std::optional<std::string>& reason, std::int64_t delta_mib,
                             std::uint64_t decode_ms, std::int64_t age_days) {
  const std::string age = ",age=" + std::to_string(age_days) + "d";
  if (pass) {
    return "pass(delta=" + std::to_string(delta_mib) + "MiB,decode=" + std::to_string(decode_ms) + "ms" + age + ")";
  }
  return "fail(" + reason.value_or("unknown") + ":delta=" + std::to_string(delta_mib) + "MiB" + age + ")";
}

namespace gpu_validation {

VerdictSlot& cached_verdict_slot() {
  static VerdictSlot slot;
  return slot;
}

void load_cached_verdict(VerdictSlot& slot) {
  // A stored no_verdict also counts as filled, so a missing file is not looked for again.
  if (slot.verdict) return;
  const platform::PathEnv env = platform::PathEnv::from_process();
  VerdictCheck check;
  check.engine_version = kEngineVersion;
  if (auto paths = platform::resolve_paths(env)) {
    check.file_text = read_file(paths->data_dir / kGpuValidationFile);
  }
  // Without file text evaluate_verdict returns before it looks at the key or the time, so hashing
  // the libraries is skipped.
  if (check.file_text) {
    // The GPU figure is 0 until a probe for NVIDIA adapters exists in this build.
    check.current_key = current_cache_key(env.executable.parent_path(), 0);
    check.now_unix =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  }
  slot.verdict = evaluate_verdict(check);
}

}  // namespace gpu_validation

std::pair<std::string, VerdictState> cached_verdict() {
  auto& slot = gpu_validation::cached_verdict_slot();
  // Held through the load, so threads that arrive during the first evaluation wait for it and get
  // the same answer.
  std::lock_guard lock(slot.lock);
  gpu_validation::load_cached_verdict(slot);
  return *slot.verdict;
}

}  // namespace kavrel::inference
