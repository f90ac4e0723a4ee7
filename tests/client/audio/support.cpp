#include "tests/client/audio/support.h"

#include <gtest/gtest.h>

namespace kavrel::client::audio::testing {

namespace {
std::string b64url(std::string_view s) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (unsigned char c : s) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += t[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += t[(acc << (6 - bits)) & 63];
  return out;
}
}  // namespace

std::string token_for(const std::string& subject) {
  return "eyJhbGciOiJub25lIn0." + b64url(R"({"sub":")" + subject + R"(","exp":4102444800})") + ".sig";
}

std::vector<std::uint8_t> wav_bytes(std::size_t n, char fill) {
  std::vector<std::uint8_t> out(n, static_cast<std::uint8_t>(fill));
  const char head[] = "RIFFxxxxWAVEfmt ";
  for (std::size_t i = 0; i < n && i < sizeof head - 1; ++i) out[i] = static_cast<std::uint8_t>(head[i]);
  return out;
}

BufferFixture::BufferFixture(std::uint64_t byte_cap) {
  AudioBuffer::Options options;
  options.byte_cap = byte_cap;
  options.keychain = keychain;
  options.now_secs = [this] { return clock; };
  auto made = AudioBuffer::create(buffer_dir(), std::shared_ptr<const std::atomic<bool>>(signals, &signals->consent),
                                  options);
  if (!made) {
    ADD_FAILURE() << made.error().message();
    return;
  }
  buffer = *made;
  buffer->set_account_provider([this] { return account; });
}

void BufferFixture::add(const std::string& ref, std::size_t bytes) {
  auto r = buffer->enqueue_for(account, ref, wav_bytes(bytes), "en", 0.9F);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  ++clock;
}

std::vector<std::string> BufferFixture::pending_refs() {
  std::vector<std::string> out;
  for (const auto& c : buffer->pending()) out.push_back(c.sample_ref);
  return out;
}

boost::asio::awaitable<std::expected<void, std::string>> FakeTokens::refresh_access_token() {
  co_return std::unexpected(std::string("no refresh here"));
}

boost::asio::awaitable<std::expected<std::string, std::string>> FakeTokens::get_valid_token() {
  ++asked;
  if (!token) co_return std::unexpected(std::string("not signed in"));
  co_return *token;
}

}  // namespace kavrel::client::audio::testing

#include <mutex>

#include "core/log/init.h"

namespace kavrel::client::audio::testing {
namespace {
std::mutex g_log_m;
std::vector<std::string> g_lines;

class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    log::LogOptions o;
    o.default_filter = "debug";
    o.filter_env = "KAVREL_TEST_LOG_UNUSED";
    o.to_stderr = std::getenv("CLIPS_TEST_LOG") != nullptr;
    o.callback = [](log::Level, std::string_view line) {
      std::lock_guard lock(g_log_m);
      g_lines.emplace_back(line);
    };
    (void)log::init(o);
  }
};
[[maybe_unused]] const auto* const g_env = ::testing::AddGlobalTestEnvironment(new LogEnvironment);
}  // namespace

std::vector<std::string> log_lines() {
  std::lock_guard lock(g_log_m);
  return g_lines;
}
void clear_log() {
  std::lock_guard lock(g_log_m);
  g_lines.clear();
}
bool logged(std::string_view part) {
  std::lock_guard lock(g_log_m);
  for (const auto& l : g_lines)
    if (l.find(part) != std::string::npos) return true;
  return false;
}
}  // namespace kavrel::client::audio::testing
