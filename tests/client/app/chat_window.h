#pragma once
// A game's text chat on the virtual display: an X window (ImageMagick's
// viewer) showing a chat box drawn with ImageMagick, placed where the test
// says. Showing new rows redraws the picture and replaces the file the viewer
// watches; it repaints within a few seconds.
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
  // A game in front, as a full-screen game is: a window of `screen_width` x
  // `screen_height` at (0, 0) showing a dark scene with the chat box at (x, y),
  // its X window id known (`window_id`).
  static std::expected<ChatWindow, std::string> open_game(const std::filesystem::path& dir, int x, int y,
                                                          const std::vector<std::string>& rows, int screen_width,
                                                          int screen_height);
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
  // Tells the display that the game's window is in front and full screen, as
  // a window manager would (the test display runs none).
  std::expected<void, std::string> bring_to_front() const;
  // The viewer's X window, once open_game found it (0 otherwise).
  unsigned long window_id() const { return window_id_; }

 private:
  ChatWindow(std::filesystem::path dir, int x, int y) : dir_(std::move(dir)), x_(x), y_(y) {}
  // Draws the rows and starts the viewer with its window at (at_x, at_y).
  static std::expected<ChatWindow, std::string> start(ChatWindow window, const std::vector<std::string>& rows,
                                                      int at_x, int at_y, const std::string& title);
  std::filesystem::path dir_;
  std::filesystem::path shown_;
  int x_ = 0;
  int y_ = 0;
  int drawn_ = 0;
  pid_t viewer_ = -1;
  int scene_width_ = 0;   // a full-screen scene around the box when not 0
  int scene_height_ = 0;
  unsigned long window_id_ = 0;
};

}  // namespace kavrel::testing
