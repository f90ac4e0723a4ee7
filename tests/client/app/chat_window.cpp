/*
 * Draws rows of chat text as a PNG and keeps a child `display` process showing it. Both openers
 * hand a ChatWindow to start, which draws the first picture through show before it spawns the
 * viewer, so the file exists when the viewer looks for it. Later calls of show reach the running
 * viewer through that file alone, whose path stays the same while its modification time moves
 * forward. The object owns the viewer process until it is moved from or destroyed.
 */
#include "tests/client/app/chat_window.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

#include <chrono>
#include <system_error>
#include <utility>

#include "tests/support/chat_screens/chat_screens.h"

extern char** environ;

namespace kavrel::testing {

namespace stdfs = std::filesystem;
namespace cs = chat_screens;

std::expected<ChatWindow, std::string> ChatWindow::open(const stdfs::path& dir, int x, int y,
                                                        const std::vector<std::string>& rows) {
  return start(ChatWindow(dir, x, y), rows, x, y, "Game chat");
}

std::expected<ChatWindow, std::string> ChatWindow::open_game(const stdfs::path& dir, int x, int y,
                                                             const std::vector<std::string>& rows, int screen_width,
                                                             int screen_height) {
  ChatWindow game(dir, x, y);
  game.scene_width_ = screen_width;
  game.scene_height_ = screen_height;
  // The scene size has to be set by now, since start already draws the first picture. The window
  // goes to (0, 0); x and y only place the box inside the scene.
  auto opened = start(std::move(game), rows, 0, 0, "Game");
  if (!opened) return opened;
  // The viewer maps its window a moment after it starts.
  for (int i = 0; i < 200 && opened->window_id_ == 0; ++i) {
    // The anchored pattern passes over a window titled "Game chat". Ids come one per line and the
    // first is taken.
    auto found = cs::run_program({"/usr/bin/xdotool", "search", "--name", "^Game$"});
    if (found && !found->empty()) opened->window_id_ = std::stoul(found->substr(0, found->find('\n')));
    if (opened->window_id_ == 0) ::usleep(50'000);
  }
  // Returning the error destroys `opened`, which also ends the viewer.
  if (opened->window_id_ == 0) return std::unexpected("the game's window did not appear");
  return opened;
}

std::expected<ChatWindow, std::string> ChatWindow::start(ChatWindow window, const std::vector<std::string>& rows,
                                                         int at_x, int at_y, const std::string& title) {
  window.shown_ = window.dir_ / "chat-window.png";
  if (auto shown = window.show(rows); !shown) return std::unexpected(shown.error());
  // The viewer re-reads the picture when the file changes (checked every second).
  std::vector<std::string> args{"display", "-update", "1", "-geometry",
                                "+" + std::to_string(at_x) + "+" + std::to_string(at_y), "-title", title,
                                window.shown_.string()};
  std::vector<char*> argv;
  // argv points into the strings of args, so args must stay unchanged until the spawn has
  // returned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (int rc = ::posix_spawnp(&pid, "display", nullptr, nullptr, argv.data(), environ); rc != 0)
    return std::unexpected("cannot start ImageMagick's display: " + std::generic_category().message(rc));
  window.viewer_ = pid;
  return window;
}

std::expected<void, std::string> ChatWindow::bring_to_front() const {
  if (window_id_ == 0) return std::unexpected("no game window");
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  // xcb_connect gives a connection object even when it fails, and that still has to be released.
  if (xcb_connection_has_error(c)) {
    xcb_disconnect(c);
    return std::unexpected("cannot reach the X display");
  }
  const auto atom = [c](const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
    std::free(r);
    return a;
  };
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  const auto window = static_cast<xcb_window_t>(window_id_);
  const xcb_atom_t full = atom("_NET_WM_STATE_FULLSCREEN");
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32, 1, &full);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, 32, 1, &window);
  // A round trip: both changes are in place when this returns.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  // Read before the disconnect, which frees the connection.
  const bool broken = xcb_connection_has_error(c) != 0;
  xcb_disconnect(c);
  if (broken) return std::unexpected("the X display closed the connection");
  return {};
}

// The source is left with pid -1, so only one of the two objects ends the viewer.
ChatWindow::ChatWindow(ChatWindow&& other) noexcept
    : dir_(std::move(other.dir_)),
      shown_(std::move(other.shown_)),
      x_(other.x_),
      y_(other.y_),
      drawn_(other.drawn_),
      viewer_(std::exchange(other.viewer_, -1)),
      scene_width_(other.scene_width_),
      scene_height_(other.scene_height_),
      window_id_(other.window_id_) {}

ChatWindow::~ChatWindow() {
  // A pid of 0 or -1 would make kill signal a whole group of processes. After a real one is
  // signalled, waitpid reaps it so no zombie stays behind.
  if (viewer_ <= 0) return;
  ::kill(viewer_, SIGTERM);
  ::waitpid(viewer_, nullptr, 0);
}

std::expected<void, std::string> ChatWindow::show(const std::vector<std::string>& rows) {
  // The number grows with each call, even a failed one, so no two pictures of this object share a
  // name.
  const std::string name = "chat-" + std::to_string(++drawn_);
  auto drawn = cs::render(cs::plain_screen(name, rows, cs::Backdrop::Dark, kWidth, kHeight), dir_);
  if (!drawn) return std::unexpected(drawn.error());
  if (drawn->width != kWidth || drawn->height != kHeight)
    return std::unexpected("the chat box was drawn " + std::to_string(drawn->width) + "x" +
                           std::to_string(drawn->height));
  // Copied (or composed into the scene) beside it, then renamed over it: the viewer never reads half a file.
  const stdfs::path next = dir_ / (name + ".next.png");
  std::error_code ec;
  if (scene_width_ > 0) {
    auto composed = cs::run_program({"/usr/bin/convert", "-size", std::to_string(scene_width_) + "x" + std::to_string(scene_height_),
                         "gradient:#1d2b22-#3b3326", drawn->png.string(), "-geometry",
                         "+" + std::to_string(x_) + "+" + std::to_string(y_), "-composite", next.string()});
    if (!composed) return std::unexpected("cannot compose the game's scene: " + composed.error());
  } else {
    stdfs::copy_file(drawn->png, next, stdfs::copy_options::overwrite_existing, ec);
  }
  // The viewer keeps a picture until the file's modification time, in whole seconds, is later than
  // the time it last read it: a second picture within the same second as the one before stayed
  // unseen. Each picture is dated two seconds ahead, and later than the one it replaces.
  if (!ec) {
    using namespace std::chrono;
    const auto now = floor<seconds>(file_clock::now());
    auto stamp = now + seconds(2);
    const auto before = stdfs::last_write_time(shown_, ec);
    // Three pictures drawn within second 100 are dated 102, 103 and 104.
    if (!ec && stamp <= floor<seconds>(before)) stamp = floor<seconds>(before) + seconds(1);
    // On the first draw there is no earlier picture, so reading its time fails; that error must
    // not stop the rename.
    ec.clear();
    stdfs::last_write_time(next, stamp, ec);
  }
  // The rename comes after the dating and keeps the date, so the viewer meets the new picture and
  // its new time together.
  if (!ec) stdfs::rename(next, shown_, ec);
  if (ec) return std::unexpected("cannot show " + drawn->png.string() + ": " + ec.message());
  return {};
}

}  // namespace kavrel::testing
