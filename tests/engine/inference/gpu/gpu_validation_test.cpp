// The GPU validation verdict: key, version and age rules, the texts and log
// lines they give, and the cache key's parts.

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "core/log/init.h"
#include "engine/inference/gpu/gpu_validation.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::inference {
namespace {

namespace fs = std::filesystem;

// The checks get this moment as an argument, so ages are exact and do not depend on the machine's
// clock.
constexpr std::int64_t kNow = 1'800'000'000;
// 64 characters, the length of a SHA-256 digest written in hex, which is the form
// current_cache_key gives.
const std::string kKey(64, 'a');

// The text has no app_version unless extra supplies one. extra goes in just before the closing
// brace, so it must start with a comma to keep the JSON valid.
std::string verdict_json(bool pass, std::int64_t recorded, const std::string& extra = "") {
  return R"({"key": ")" + kKey + R"(", "pass": )" + (pass ? "true" : "false") +
         R"(, "delta_vram_mib": 312, "decode_ms": 41, "recorded_at_unix": )" + std::to_string(recorded) + extra + "}";
}

// Runs one evaluation with a log sink attached. The verdict goes out through the parameter because
// the return value carries the lines.
std::vector<std::string> logged_lines(const VerdictCheck& check, std::pair<std::string, VerdictState>& out) {
  std::mutex mutex;
  std::vector<std::string> lines;
  auto handle = log::add_callback_sink([&](log::Level, std::string_view line) {
    // Guards the list in case lines arrive from more than one thread.
    std::lock_guard lock(mutex);
    lines.emplace_back(line);
  });
  out = evaluate_verdict(check);
  // The sink holds references to the local mutex and list, so it has to be removed before they are
  // destroyed on return.
  handle.reset();
  return lines;
}

TEST(GpuVerdict, RulesGiveTheirTextsStatesAndLogLines) {
  struct Case {
    const char* what;
    // No value means there is no file, which gives "none". A file that exists but cannot be used
    // gives "unreadable".
    std::optional<std::string> text;
    std::string description;
    VerdictState state;
    std::string log;  // the one line logged; empty: nothing
  };
  // The key is judged before the age: the "other key" entry dates from second 1, yet it gives
  // stale-key and not expired. The version matters only for a fail, so a pass by 0.0.1 still
  // counts. Age is in whole days: 30 * 86400 seconds is expired, one second less divides down to
  // 29 and passes, and a time 500 seconds ahead is shown as 0 days.
  const Case cases[] = {
      {"no file", std::nullopt, "none", VerdictState::no_verdict, ""},
      {"empty object", "{}", "unreadable", VerdictState::no_verdict, ""},
      {"negative decode_ms", R"({"key": ")" + kKey + R"(", "pass": true, "delta_vram_mib": 1, "decode_ms": -1,
         "recorded_at_unix": 1})", "unreadable", VerdictState::no_verdict, ""},
      {"trailing text", verdict_json(true, kNow) + " x", "unreadable", VerdictState::no_verdict, ""},
      {"other key", R"({"key": "b", "pass": true, "delta_vram_mib": 1, "decode_ms": 1, "recorded_at_unix": 1})",
       "stale-key", VerdictState::no_verdict,
       "[EP] gpu_validation cache key mismatch (DLL/adapter changed) - revalidation required"},
      {"fail by another version", verdict_json(false, kNow, R"(, "app_version": "0.1.9")"), "stale-fail-version",
       VerdictState::no_verdict,
       "[EP] gpu_validation fail verdict was recorded by app v0.1.9 (now v0.1.11) - revalidation required"},
      {"fail without version", verdict_json(false, kNow), "stale-fail-version", VerdictState::no_verdict,
       "[EP] gpu_validation fail verdict was recorded by app v<pre-0.10.2> (now v0.1.11) - revalidation required"},
      {"pass by another version, 2 days", verdict_json(true, kNow - 2 * 86'400, R"(, "app_version": "0.0.1")"),
       "pass(delta=312MiB,decode=41ms,age=2d)", VerdictState::pass, "[EP] gpu_validation cached verdict: pass=true"},
      {"exactly 30 days", verdict_json(true, kNow - 30 * 86'400), "expired", VerdictState::no_verdict,
       "[EP] gpu_validation verdict expired (30d) - revalidation required"},
      {"one second younger", verdict_json(true, kNow - 30 * 86'400 + 1), "pass(delta=312MiB,decode=41ms,age=29d)",
       VerdictState::pass, "[EP] gpu_validation cached verdict: pass=true"},
      {"future", verdict_json(true, kNow + 500), "pass(delta=312MiB,decode=41ms,age=0d)", VerdictState::pass,
       "[EP] gpu_validation cached verdict: pass=true"},
      {"fresh fail with reason", verdict_json(false, kNow, R"(, "app_version": "0.1.11", "fail_reason": "oom")"),
       "fail(oom:delta=312MiB,age=0d)", VerdictState::fail, "[EP] gpu_validation cached verdict: pass=false (reason=oom)"},
      {"fresh fail without reason", verdict_json(false, kNow, R"(, "app_version": "0.1.11", "extra": 1)"),
       "fail(unknown:delta=312MiB,age=0d)", VerdictState::fail, "[EP] gpu_validation cached verdict: pass=false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::pair<std::string, VerdictState> result;
    const auto lines = logged_lines({c.text, kKey, kNow, "0.1.11"}, result);
    EXPECT_EQ(result.first, c.description);
    EXPECT_EQ(result.second, c.state);
    if (c.log.empty()) {
      EXPECT_TRUE(lines.empty());
    } else {
      // Comparing with a one-element list checks the number of lines and their exact text
      // together.
      EXPECT_EQ(lines, std::vector<std::string>{c.log});
    }
  }
}

// Works out the expected digest directly with OpenSSL, apart from the code under test. Each byte
// becomes two lowercase digits, high half first, so 0xAF gives "af" and 32 bytes give 64
// characters.
std::string sha256_hex(const std::string& bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 0xF];
  }
  return out;
}

// The hashed text is a sherpa part, an onnxruntime part, "inbox" and then the GPU figure as eight
// bytes. A library that is not there is replaced by its "no-" word, so adding one later changes
// the key.
TEST(GpuVerdict, CacheKeyHashesLibraryPartsAndGpuFigure) {
  auto created = kavrel::testing::TempDir::create("gpu-verdict-");
  ASSERT_TRUE(created.has_value());
  const fs::path dir = created->path();
  // Built by count, because a literal of zero bytes would end at the first one when converted to a
  // string.
  const std::string zeros(8, '\0');
  EXPECT_EQ(current_cache_key(dir, 0), sha256_hex("no-sherpano-ortinbox" + zeros));
  // An empty path gives the same key as a folder that holds neither library.
  EXPECT_EQ(current_cache_key({}, 0), sha256_hex("no-sherpano-ortinbox" + zeros));
  // The figure is hashed lowest byte first, so 0x0102030405060708 starts with 08. Every byte
  // differs, which would reveal a wrong order.
  EXPECT_EQ(current_cache_key(dir, 0x0102030405060708ULL),
            sha256_hex(std::string{"no-sherpano-ortinbox"} + "\x08\x07\x06\x05\x04\x03\x02\x01"));

  // The temporary stream closes at the end of this statement, so the bytes are in the file before
  // file_digest reads it.
  std::ofstream{dir / "onnxruntime.dll", std::ios::binary} << "runtime bytes";
  EXPECT_EQ(file_digest(dir / "onnxruntime.dll"), sha256_hex("runtime bytes"));
  EXPECT_EQ(file_digest(dir / "missing.dll"), "absent");
  EXPECT_EQ(current_cache_key(dir, 0), sha256_hex("no-sherpa" + sha256_hex("runtime bytes") + "inbox" + zeros));
}

// The slot is filled once: an empty one is evaluated from the data folder (the tests' own, which
// holds no file: no verdict), a filled one is left as it is.
TEST(GpuVerdict, TheSlotIsLoadedOnlyWhileEmpty) {
  gpu_validation::VerdictSlot slot;
  {
    // The caller takes the slot's lock around the load, here and for the second load below.
    std::lock_guard lock(slot.lock);
    gpu_validation::load_cached_verdict(slot);
  }
  ASSERT_TRUE(slot.verdict.has_value());
  EXPECT_EQ(*slot.verdict, (std::pair<std::string, VerdictState>{"none", VerdictState::no_verdict}));
  // A pass could not come from a folder without a verdict file, so if it survives the second load,
  // the slot was not evaluated again.
  slot.verdict = {"pass(delta=1MiB,decode=2ms,age=0d)", VerdictState::pass};
  {
    std::lock_guard lock(slot.lock);
    gpu_validation::load_cached_verdict(slot);
  }
  EXPECT_EQ(slot.verdict->second, VerdictState::pass);
  EXPECT_EQ(cached_verdict(), cached_verdict());
}

}  // namespace
}  // namespace kavrel::inference
