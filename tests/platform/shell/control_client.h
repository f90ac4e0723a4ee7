#pragma once
// The test side of the host's control socket (platform/shell/test_control.h).
#include <chrono>
#include <expected>
#include <string>

namespace kavrel::test {

class ControlClient {
 public:
  ControlClient() = default;
  ~ControlClient();
  ControlClient(const ControlClient&) = delete;
  ControlClient& operator=(const ControlClient&) = delete;

  // Tries until the host listens or `bound` has passed.
  bool connect(const std::string& path, std::chrono::milliseconds bound);
  // Runs `script` (an async function body) in the window; the result as JSON text.
  std::expected<std::string, std::string> eval(const std::string& window, const std::string& script);
  // The window's picture as PNG bytes.
  std::expected<std::string, std::string> screenshot(const std::string& window);
  // Evaluates `script` until it returns true or `bound` has passed. With `last`, what the last call
  // brought when it never did: its answer, or why the call failed.
  bool wait_true(const std::string& window, const std::string& script, std::chrono::milliseconds bound,
                 std::string* last = nullptr);

 private:
  std::expected<std::string, std::string> request(const std::string& line, std::string* bytes);
  bool read_line(std::string& line);
  int fd_ = -1;
  std::string buffer_;
};

// What a command line run by the shell printed ("" when it could not run):
// the X tools (xprop, xwininfo, import) that read windows back.
std::string run_tool(const std::string& command);

}  // namespace kavrel::test
