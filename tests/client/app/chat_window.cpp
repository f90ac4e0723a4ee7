#include "tests/client/app/chat_window.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <system_error>
#include <utility>

#include "tests/support/chat_screens/chat_screens.h"

extern char** environ;

namespace kavrel::testing {

namespace stdfs = std::filesystem;
namespace cs = chat_screens;

std::expected<ChatWindow, std::string> ChatWindow::open(const stdfs::path& dir, int x, int y,
                                                        const std::vector<std::string>& rows) {
  ChatWindow window(dir, x, y);
  window.shown_ = dir / "chat-window.png";
  if (auto shown = window.show(rows); !shown) return std::unexpected(shown.error());
  // The viewer re-reads the picture when the file changes (checked every second).
  std::vector<std::string> args{"display", "-update", "1", "-geometry",
                                "+" + std::to_string(x) + "+" + std::to_string(y), "-title", "Game chat",
                                window.shown_.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (int rc = ::posix_spawnp(&pid, "display", nullptr, nullptr, argv.data(), environ); rc != 0)
    return std::unexpected("cannot start ImageMagick's display: " + std::generic_category().message(rc));
  window.viewer_ = pid;
  return window;
}

ChatWindow::ChatWindow(ChatWindow&& other) noexcept
    : dir_(std::move(other.dir_)),
      shown_(std::move(other.shown_)),
      x_(other.x_),
      y_(other.y_),
      drawn_(other.drawn_),
      viewer_(std::exchange(other.viewer_, -1)) {}

ChatWindow::~ChatWindow() {
  if (viewer_ <= 0) return;
  ::kill(viewer_, SIGTERM);
  ::waitpid(viewer_, nullptr, 0);
}

std::expected<void, std::string> ChatWindow::show(const std::vector<std::string>& rows) {
  const std::string name = "chat-" + std::to_string(++drawn_);
  auto drawn = cs::render(cs::plain_screen(name, rows, cs::Backdrop::Dark, kWidth, kHeight), dir_);
  if (!drawn) return std::unexpected(drawn.error());
  if (drawn->width != kWidth || drawn->height != kHeight)
    return std::unexpected("the chat box was drawn " + std::to_string(drawn->width) + "x" +
                           std::to_string(drawn->height));
  // Copied beside it, then renamed over it: the viewer never reads half a file.
  const stdfs::path next = dir_ / (name + ".next.png");
  std::error_code ec;
  stdfs::copy_file(drawn->png, next, stdfs::copy_options::overwrite_existing, ec);
  if (!ec) stdfs::rename(next, shown_, ec);
  if (ec) return std::unexpected("cannot show " + drawn->png.string() + ": " + ec.message());
  return {};
}

}  // namespace kavrel::testing
