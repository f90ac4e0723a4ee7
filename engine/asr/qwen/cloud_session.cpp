#include "engine/asr/qwen/cloud_session.h"

#include <sys/socket.h>

#include <thread>


namespace kavrel::asr::qwen::cloud {

bool wait_connected(SessionState& session, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (!session.connected()) {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    if (now_ms >= session.nudge_due_ms()) (void)session.send_command(kNudgeCommand);
  }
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
