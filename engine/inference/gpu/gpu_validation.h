#pragma once
// The GPU validation verdict: read once per process from "gpu_validation.json"
// in the application's data folder, trusted only while it belongs to this
// machine's runtime libraries and GPU, is fresh, and (for a fail) was recorded
// by this engine version. The engine never writes the file.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/json/io.h"

namespace kavrel::inference {

struct CachedVerdict {
  std::string key;  // 64 lower-case hex digits (current_cache_key at validation time)
  bool pass = false;
  std::int64_t delta_vram_mib = 0;
  std::uint64_t decode_ms = 0;
  std::optional<std::string> fail_reason;
  std::int64_t recorded_at_unix = 0;
  std::optional<std::string> app_version;
};

enum class VerdictState : std::uint8_t { fail = 0, pass = 1, no_verdict = 2 };

inline constexpr std::string_view kGpuValidationFile = "gpu_validation.json";
inline constexpr std::int64_t kVerdictMaxAgeSeconds = 30 * 86'400;

// Lower-case hex SHA-256 of the file's contents, or "absent" when it cannot be read.
std::string file_digest(const std::filesystem::path& file);

// "pass(delta=312MiB,decode=840ms,age=3d)" or "fail(reason:delta=0MiB,age=0d)"
// (reason "unknown" when none is given).
std::string describe_verdict(bool pass, const std::optional<std::string>& reason, std::int64_t delta_mib,
                             std::uint64_t decode_ms, std::int64_t age_days);

// SHA-256 (hex) of three library parts and the GPU figure as 8 bytes
// little-endian. Each library part is the digest of that library beside the
// executable, or its stand-in text when it is not there ("no-sherpa", "no-ort",
// "inbox"). `executable_dir` may be empty (nothing is beside an unknown executable).
std::string current_cache_key(const std::filesystem::path& executable_dir, std::uint64_t gpu_figure);

struct VerdictCheck {
  std::optional<std::string> file_text;  // none: no home folder or the file cannot be read
  std::string current_key;
  std::int64_t now_unix = 0;
  std::string_view engine_version;
};

// The description and state the rules give for one reading of the file
// ("none", "unreadable", "stale-key", "stale-fail-version", "expired", or the
// verdict's description), logging as it decides.
std::pair<std::string, VerdictState> evaluate_verdict(const VerdictCheck& check);

namespace gpu_validation {

// The process's verdict slot: its description and state, filled at most once.
struct VerdictSlot {
  std::mutex lock;
  std::optional<std::pair<std::string, VerdictState>> verdict;
};
VerdictSlot& cached_verdict_slot();
// Fills an empty slot by evaluating the file from the real data folder, executable and clock;
// returns at once when the slot holds a verdict. The caller holds the slot's lock.
void load_cached_verdict(VerdictSlot& slot);

}  // namespace gpu_validation

// The process's verdict: the slot's lock taken, the slot loaded, its verdict read. The same
// answer for the life of the process; the file is read at most once.
std::pair<std::string, VerdictState> cached_verdict();

}  // namespace kavrel::inference

KAVREL_JSON_DECLARE(kavrel::inference::CachedVerdict);
