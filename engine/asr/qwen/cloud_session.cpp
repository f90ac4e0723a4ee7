/*
 * Picks the model a gateway URL stands for, waits for a session to connect and readies a socket
 * for a reset close. The wait sees the session only through SessionState and keeps nothing between
 * calls.
 */
#include "engine/asr/qwen/cloud_session.h"

#include <sys/socket.h>

#include <thread>

#include "core/url/url.h"

namespace kavrel::asr::qwen::cloud {

const QwenModelSpec& model_for_gateway_url(std::string_view url) {
  const auto parsed = kavrel::url::parse(url);
  if (!parsed) return QWEN3_ASR_0_6B;
  const std::string_view path = parsed->path();
  if (path.ends_with(QWEN3_ASR_1_7B.stream_path) || path.ends_with(QWEN3_ASR_1_7B.audio_path)) return QWEN3_ASR_1_7B;
  return QWEN3_ASR_0_6B;
}

bool wait_connected(SessionState& session, std::chrono::milliseconds timeout) {
  // The deadline runs on the steady clock, so a wall-clock change cannot stretch or cut the wait;
  // system time serves only the nudge test, because nudge_due_ms counts from the Unix epoch.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!session.connected()) {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    if (now_ms >= session.nudge_due_ms()) (void)session.send_command(kNudgeCommand);
  }
  // Connection is tested before the deadline, so even a zero timeout yields true for a connected
  // session.
  while (!session.connected()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // sleep_for resumes after a signal until the whole pause has passed.
    std::this_thread::sleep_for(kConnectPoll);
  }
  return true;
}

void set_abortive_linger(boost::asio::ip::tcp::socket& socket) noexcept {
  if (!socket.is_open()) return;
  const ::linger off_at_once{1, 0};
  (void)::setsockopt(socket.native_handle(), SOL_SOCKET, SO_LINGER, &off_at_once, sizeof off_at_once);
}

}  // namespace kavrel::asr::qwen::cloud
