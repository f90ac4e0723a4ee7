#pragma once
// A helper program of a test spoken to one line at a time: commands on its
// stdin, one JSON answer a line on its stdout.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace kavrel::testing {

class LineChild {
 public:
  // Starts argv[0] (looked up on PATH) with the test's environment.
  explicit LineChild(std::vector<std::string> argv);
  // Sends "quit", waits up to 4 s, then kills.
  ~LineChild();
  LineChild(const LineChild&) = delete;
  LineChild& operator=(const LineChild&) = delete;

  bool started() const { return pid_ > 0; }
  void send(const std::string& line);
  // The next answer holding `key`; null after `bound` or when the program ended.
  nlohmann::json next(const std::string& key, std::chrono::milliseconds bound);
  nlohmann::json ask(const std::string& command, const std::string& key,
                     std::chrono::milliseconds bound = std::chrono::seconds(20));

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

}  // namespace kavrel::testing
