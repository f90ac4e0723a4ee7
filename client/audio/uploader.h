#pragma once
// The deferred clip uploader: one background task that writes every consented
// clip into the buffer at once and uploads later, one clip at a time, when the
// engine has been quiet for 20 s (looked at every 15 s), when a translation
// session stops (drain request), when the clip channel closes, and once more in
// the exit work. At most 10 clips per pass and 120 upload starts per 60 s;
// server refusals pause every upload path for a while.

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "client/audio/audio_buffer.h"
#include "client/audio/clip_store.h"
#include "client/audio/clip_upload.h"
#include "client/auth/account_tokens.h"
#include "network/http_client.h"

namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::client::audio {

inline constexpr std::size_t kClipsPerPass = 10;
inline constexpr std::size_t kUploadsPerWindow = 120;
inline constexpr std::chrono::seconds kUploadWindow{60};
inline constexpr std::uint32_t kMaxLinkAttempts = 2;
// A clip the service keeps answering in a form that cannot be read is given up
// at this count, so that it cannot hold the buffer up for ever.
inline constexpr std::uint32_t kMaxAnswerFailures = 8;

struct UploaderOptions {
  UploadSettings upload;
  bool pace_uploads = true;  // false for the exit flush
  // The shared API client (client headers); http::api_client() when empty.
  std::function<network::Client()> api_client;
  std::chrono::seconds tick{15};
  std::uint64_t quiet_secs = 20;
  std::uint64_t auth_pause_secs = 3600;
  std::chrono::milliseconds drain_limit{8000};
  // Clocks: wall-clock seconds (now_secs) and the monotonic clock of the slot window.
  std::function<std::uint64_t()> wall_secs;
  std::function<std::chrono::steady_clock::time_point()> mono_now;

  // The application's settings over `api_base` (the endpoint configuration's,
  // read once when the uploader is built): storage on the service domain, the
  // shared client builder and the shared API client.
  static UploaderOptions for_app(std::string api_base);
};

class AudioUploader : public std::enable_shared_from_this<AudioUploader> {
 public:
  using ReceiverHolder = runtime::AsyncMutex<std::optional<ClipReceiver>>;

  AudioUploader(std::shared_ptr<AudioBuffer> buffer, std::shared_ptr<auth::AccountTokens> tokens,
                std::shared_ptr<UploaderSignals> signals, runtime::Runtime& rt, UploaderOptions options);

  // The task: ends when the clip channel closes (after one gated drain), or at
  // once without a buffer or when another task took the receiver.
  static boost::asio::awaitable<void> run(std::shared_ptr<AudioBuffer> buffer,
                                          std::shared_ptr<ReceiverHolder> receiver,
                                          std::shared_ptr<auth::AccountTokens> tokens,
                                          std::shared_ptr<UploaderSignals> signals, runtime::Runtime& rt,
                                          UploaderOptions options);

  // One pass when consent is on and no pause holds, within the drain limit.
  boost::asio::awaitable<void> drain();
  // One pass.
  boost::asio::awaitable<void> drain_batch();
  // Intake of one clip (blocking: file writes).
  void on_capture(CapturedClip clip);
  // The periodic gate.
  bool should_upload() const;
  // One start of the per-minute ceiling.
  bool take_clip_slot();
  // `clips` without other accounts' clips (those are deleted when they can be claimed).
  std::vector<BufferedClip> drop_foreign_clips(std::vector<BufferedClip> clips, std::string_view subject);

 private:
  boost::asio::awaitable<void> pass(std::optional<std::chrono::steady_clock::time_point> deadline);
  void upload_clips(const std::vector<BufferedClip>& clips, const std::string& token,
                    std::optional<std::chrono::steady_clock::time_point> deadline);
  bool gates_open() const;
  std::uint64_t wall() const;
  std::chrono::steady_clock::time_point mono() const;

  std::shared_ptr<AudioBuffer> buffer_;
  std::shared_ptr<auth::AccountTokens> tokens_;
  std::shared_ptr<UploaderSignals> signals_;
  runtime::Runtime& rt_;
  UploaderOptions options_;
  std::mutex slots_m_;
  std::deque<std::chrono::steady_clock::time_point> slots_;
};

}  // namespace kavrel::client::audio
