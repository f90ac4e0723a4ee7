#pragma once
// A game's text chat on the virtual display: an X window (ImageMagick's
// viewer) showing a chat box drawn with ImageMagick, placed where the test
// says. Showing new rows redraws the picture and replaces the file the viewer
// watches; it repaints within a second or two.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

namespace kavrel::testing {

class ChatWindow {
 public:
  // Draws `rows` into an 800 x 300 dark chat box under `dir` and opens it at (x, y).
  static std::expected<ChatWindow, std::string> open(const std::filesystem::path& dir, int x, int y,
                                                     const std::vector<std::string>& rows);
  ChatWindow(ChatWindow&& other) noexcept;
  ChatWindow& operator=(ChatWindow&&) = delete;
  // Closes the window.
  ~ChatWindow();

  // Draws `rows` and has the window show them.
  std::expected<void, std::string> show(const std::vector<std::string>& rows);

  int x() const { return x_; }
  int y() const { return y_; }
  static constexpr int kWidth = 800;
  static constexpr int kHeight = 300;
  // The picture the window shows now.
  const std::filesystem::path& picture() const { return shown_; }

 private:
  ChatWindow(std::filesystem::path dir, int x, int y) : dir_(std::move(dir)), x_(x), y_(y) {}
  std::filesystem::path dir_;
  std::filesystem::path shown_;
  int x_ = 0;
  int y_ = 0;
  int drawn_ = 0;
  pid_t viewer_ = -1;
};

}  // namespace kavrel::testing
