#include "engine/asr/recognizers/hotword_staging.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

namespace kavrel::asr::hotwords {
namespace {

std::mutex g_staged_mutex;
std::set<std::string> g_staged;

}  // namespace

StagedFile::~StagedFile() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  std::lock_guard lock{g_staged_mutex};
  g_staged.erase(path_.native());
}

std::expected<StagedFile, std::string> stage_file(const std::shared_ptr<const std::string>& text) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(ec.message());
  std::string pattern = (dir / ("kavrel-hw-" + std::to_string(::getpid()) + "-XXXXXX")).native();
  const int fd = ::mkstemp(pattern.data());
  if (fd < 0) return std::unexpected(std::string{"cannot create a hotwords file: "} + std::strerror(errno));
  StagedFile staged{pattern};
  const std::string& body = text ? *text : std::string{};
  std::size_t written = 0;
  while (written < body.size()) {
    const ssize_t n = ::write(fd, body.data() + written, body.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string err = std::strerror(errno);
      ::close(fd);
      return std::unexpected("cannot write the hotwords file: " + err);
    }
    written += static_cast<std::size_t>(n);
  }
  ::close(fd);
  std::lock_guard lock{g_staged_mutex};
  g_staged.insert(pattern);
  return staged;
}

}  // namespace kavrel::asr::hotwords
