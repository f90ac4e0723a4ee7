#pragma once
// The test-only control channel of the GTK host (built with KAVREL_TEST_CONTROL).
//
// One Unix socket (mode 0600; clients of another user are refused). A request
// is one line of JSON, the answer one line of JSON:
//   {"op":"eval","window":"main","script":"return 1 + 1"}
//       -> {"ok":true,"result":<the value as JSON>}   the script is an async function body
//   {"op":"screenshot","window":"main"}
//       -> {"ok":true,"size":N} followed by N bytes of PNG
//   any failure -> {"ok":false,"error":"..."}
#include <functional>
#include <memory>
#include <string>

namespace kavrel::platform::shell::detail {

inline constexpr const char* kTestControlEnv = "KAVREL_TEST_CONTROL_SOCKET";

// What the channel needs of the host. `post` may be called from any thread; the
// other two run on the main thread and call `done` there, once.
class ControlTarget {
 public:
  virtual ~ControlTarget() = default;
  virtual void post_job(std::function<void()> job) = 0;
  virtual void eval(const std::string& label, const std::string& body,
                    std::function<void(bool ok, std::string result)> done) = 0;
  virtual void snapshot(const std::string& label, std::function<void(bool ok, std::string png)> done) = 0;
};

class ControlServer {
 public:
  virtual ~ControlServer() = default;  // stops listening and waits for its thread
};

// None (logged) when the socket cannot be made.
std::unique_ptr<ControlServer> start_control_server(const std::string& path, ControlTarget& target);

}  // namespace kavrel::platform::shell::detail
