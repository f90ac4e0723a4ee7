#pragma once
// Shared pieces of the clip tests: a buffer on a temporary folder with an
// in-memory keychain, WAV-like bytes, tokens with a subject and a fake token holder.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/audio/audio_buffer.h"
#include "client/audio/clip_store.h"
#include "client/auth/account_tokens.h"
#include "platform/keychain/keychain.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::client::audio::testing {

// A token whose payload names `subject` (no signature checks anywhere here).
std::string token_for(const std::string& subject);

// Bytes that start like a WAV and are recognisable in files.
std::vector<std::uint8_t> wav_bytes(std::size_t n, char fill = 'w');

struct BufferFixture {
  kavrel::testing::TempDir dir = *kavrel::testing::TempDir::create("kavrel-clips-");
  std::shared_ptr<platform::keychain::MemoryKeychain> keychain = std::make_shared<platform::keychain::MemoryKeychain>();
  std::shared_ptr<UploaderSignals> signals = std::make_shared<UploaderSignals>(true);
  std::uint64_t clock = 1'700'000'000;
  std::optional<std::string> account = std::string("user-1");
  std::shared_ptr<AudioBuffer> buffer;

  explicit BufferFixture(std::uint64_t byte_cap = kClipByteCap);
  std::filesystem::path buffer_dir() const { return dir.path() / "audio_buffer"; }
  // Enqueues a clip owned by the current account at the current time, then advances the clock.
  void add(const std::string& ref, std::size_t bytes);
  std::vector<std::string> pending_refs();
};

class FakeTokens final : public auth::AccountTokens {
 public:
  std::optional<std::string> token;
  std::atomic<int> asked{0};
  std::optional<std::string> current_access_token() const override { return token; }
  std::optional<auth::UserSession> get_session() const override { return std::nullopt; }
  boost::asio::awaitable<std::expected<void, std::string>> refresh_access_token() override;
  boost::asio::awaitable<std::expected<std::string, std::string>> get_valid_token() override;
  bool expire_token_now(std::chrono::system_clock::time_point) override { return false; }
};

}  // namespace kavrel::client::audio::testing

namespace kavrel::client::audio::testing {
// Every log line of the process since the last clear (debug level and up).
std::vector<std::string> log_lines();
void clear_log();
bool logged(std::string_view part);
}  // namespace kavrel::client::audio::testing
