// The tray on a real session bus (each case runs under its own display and bus,
// see with-display): a small StatusNotifier host in Python takes the item, reads
// its menu over com.canonical.dbusmenu and clicks items; the clicks must reach
// the application as the tray's events. Without a host the first build fails
// and the retry thread builds the tray once a host appears.

#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "client/tray/setup.h"
#include "platform/shell/tray/tray.h"
#include "tests/client/shell/fake_app.h"
#include "tests/support/common/captured_log.h"

namespace tray = kavrel::client::tray;
namespace ptray = kavrel::platform::shell::tray;
using Json = nlohmann::json;
using kavrel::client::testing::FakeApp;
using namespace std::chrono_literals;

namespace {

// Runs the default main context until `done` holds or `limit` passes.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Hands a job to the main context; a job the loop never runs is destroyed unrun.
void post_to_main(std::function<void()> job) {
  auto* held = new std::function<void()>(std::move(job));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// The Python host, spoken to over its stdin and stdout.
class TrayHost {
 public:
  TrayHost() {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const std::string script = std::string(KAVREL_SOURCE_DIR) + "/tests/client/tray/tray_host.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
    ::fcntl(from_, F_SETFL, O_NONBLOCK);
  }
  ~TrayHost() {
    if (to_ >= 0) {
      send("quit");
      ::close(to_);
    }
    if (pid_ > 0) {
      for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(5ms);
      }
      if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (from_ >= 0) ::close(from_);
  }

  void send(const std::string& line) {
    std::string l = line + "\n";
    [[maybe_unused]] auto n = ::write(to_, l.data(), l.size());
  }
  // The next line holding `key`, pumping the main context while waiting.
  std::optional<Json> next(const std::string& key, std::chrono::milliseconds limit = 30s) {
    std::optional<Json> found;
    pump_until(
        [&] {
          char chunk[4096];
          ssize_t n;
          while ((n = ::read(from_, chunk, sizeof chunk)) > 0) buffer_.append(chunk, static_cast<std::size_t>(n));
          std::size_t nl;
          while (!found && (nl = buffer_.find('\n')) != std::string::npos) {
            Json j = Json::parse(buffer_.substr(0, nl), nullptr, false);
            buffer_.erase(0, nl + 1);
            if (j.is_object() && j.contains(key)) found = j;
          }
          return found.has_value();
        },
        limit);
    return found;
  }
  std::optional<Json> ask(const std::string& command, const std::string& key) {
    send(command);
    return next(key);
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buffer_;
};

const Json* find_label(const Json& node, const std::string& label) {
  if (node["props"].value("label", "") == label) return &node;
  for (const auto& c : node["children"])
    if (const Json* f = find_label(c, label)) return f;
  return nullptr;
}

class TrayBus : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }

  tray::TrayServices services() {
    tray::TrayServices s;
    s.facility = ptray::make_indicator_tray();
    s.app = &app;
    s.post_to_main = post_to_main;
    s.on_main_thread = [main = std::this_thread::get_id()] { return std::this_thread::get_id() == main; };
    s.exit_app = [](int) {};
    s.overlay_visible = [] { return false; };
    static const std::vector<unsigned char> pixels = [] {
      std::vector<unsigned char> p(16 * 16 * 4);
      for (std::size_t i = 0; i < p.size(); i += 4) p[i] = 200, p[i + 1] = 40, p[i + 2] = 40, p[i + 3] = 255;
      return p;
    }();
    s.icon = ptray::Icon{16, 16, pixels};
    return s;
  }

  FakeApp app;
};

}  // namespace

TEST_F(TrayBus, TheHostReadsTheMenuAndItsClicksReachTheApplication) {
  TrayHost host;
  ASSERT_TRUE(host.next("ready"));
  auto t = std::make_shared<tray::Tray>(services());
  auto built = t->setup();
  ASSERT_TRUE(built.has_value()) << built.error();
  ASSERT_TRUE(host.next("registered", 30s));

  auto props = host.ask("props", "props");
  ASSERT_TRUE(props);
  const Json& p = (*props)["props"];
  EXPECT_EQ(p.value("Id", ""), "kavrel-main");
  EXPECT_EQ(p.value("Title", ""), "Kavrel");
  const std::filesystem::path icon =
      std::filesystem::path(p.value("IconThemePath", "")) / (p.value("IconName", "") + ".png");
  EXPECT_TRUE(std::filesystem::exists(icon)) << icon;

  auto layout = host.ask("layout", "layout");
  ASSERT_TRUE(layout);
  const Json& root = (*layout)["layout"];
  std::vector<std::string> top;
  for (const auto& c : root["children"])
    top.push_back(c["props"].value("type", "") == "separator" ? "-" : c["props"].value("label", ""));
  EXPECT_EQ(top, (std::vector<std::string>{"Kavrel", "", "-", "Start Translation",
                                           "Stop Translation", "-", "Audio Source", "Their Language", "-", "Overlay",
                                           "-", "Open Kavrel", "Settings...", "-", "Check for Updates...",
                                           "About Kavrel", "-", "Quit"}));
  const Json* start = find_label(root, "Start Translation");
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["props"].value("enabled", true), false);
  const Json* languages = find_label(root, "Their Language");
  ASSERT_TRUE(languages);
  EXPECT_EQ((*languages)["props"].value("children-display", ""), "submenu");
  ASSERT_EQ((*languages)["children"].size(), 10u);
  EXPECT_EQ((*languages)["children"][0]["props"].value("label", ""), "English");
  EXPECT_EQ((*languages)["children"][0]["props"].value("toggle-type", ""), "checkmark");
  EXPECT_EQ((*languages)["children"][0]["props"].value("toggle-state", -1), 1);
  EXPECT_EQ((*languages)["children"][9]["props"].value("label", ""), "Portuguese");
  EXPECT_EQ((*languages)["children"][9]["props"].value("toggle-state", -1), 0);
  const Json* settings = find_label(root, "Settings...");
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["props"].value("shortcut", Json()), (Json::array({Json::array({"Control", "comma"})})));

  // A state and labels from another thread, while the main loop runs.
  std::atomic<bool> pushed{false};
  std::thread pusher([&] {
    kavrel::client::tray::TraySyncPayload state;
    state.is_running = true;
    state.mic_muted = true;
    state.partner_language = "ko";
    t->push_state(state);
    kavrel::client::tray::TrayLabels labels;
    labels.mic = "Mikrofon";
    t->push_labels(labels);
    t->push_lock_accelerator("Alt+L");
    pushed = true;
  });
  ASSERT_TRUE(pump_until([&] { return pushed.load(); }));
  pusher.join();
  layout = host.ask("layout", "layout");
  ASSERT_TRUE(layout);
  const Json& after = (*layout)["layout"];
  ASSERT_TRUE(find_label(after, "Kavrel - Translating"));
  ASSERT_TRUE(find_label(after, "KO -> ZH - Mic muted"));
  const Json* stop = find_label(after, "Stop Translation");
  ASSERT_TRUE(stop);
  EXPECT_EQ((*stop)["props"].value("enabled", true), true);
  const Json* mic = find_label(after, "Mikrofon");
  ASSERT_TRUE(mic);
  EXPECT_EQ((*mic)["props"].value("toggle-state", -1), 0);
  const Json* korean = find_label(after, "Korean");
  ASSERT_TRUE(korean);
  EXPECT_EQ((*korean)["props"].value("toggle-state", -1), 1);
  const Json* lock = find_label(after, "Lock Position");
  ASSERT_TRUE(lock);
  EXPECT_EQ((*lock)["props"].value("shortcut", Json()), (Json::array({Json::array({"Alt", "l"})})));
  props = host.ask("props", "props");
  ASSERT_TRUE(props);
  EXPECT_EQ((*props)["props"].value("Title", ""), "Kavrel - Translating KO -> ZH");

  // The application's own changes of the check marks are no clicks.
  {
    std::lock_guard g(app.mutex);
    EXPECT_TRUE(app.events.empty()) << app.events.front().name;
  }

  // Clicks from the host become the tray's events, one each.
  struct Click {
    const char* label;
    const char* event;
    const char* payload;
  };
  const Click clicks[] = {{"Mikrofon", "tray-toggle-mic-mute", "null"},
                          {"German", "tray-set-partner-language", "\"de\""},
                          {"Show Overlay", "tray-show-overlay", "null"}};
  for (const auto& c : clicks) {
    SCOPED_TRACE(c.label);
    const Json* item = find_label(after, c.label);
    ASSERT_TRUE(item);
    ASSERT_TRUE(host.ask("click " + std::to_string((*item)["id"].get<int>()), "clicked"));
    ASSERT_TRUE(pump_until([&] {
      std::lock_guard g(app.mutex);
      return !app.events.empty();
    }));
    pump_until([] { return false; }, 300ms);
    std::lock_guard g(app.mutex);
    EXPECT_EQ(app.events.size(), 1u);
    EXPECT_EQ(app.events.back().name, c.event);
    EXPECT_EQ(app.events.back().payload, c.payload);
    app.events.clear();
  }
  // A click does not flip the marks: the menu still shows the pushed state.
  layout = host.ask("layout", "layout");
  ASSERT_TRUE(layout);
  EXPECT_EQ((*find_label((*layout)["layout"], "Mikrofon"))["props"].value("toggle-state", -1), 0);
  EXPECT_EQ((*find_label((*layout)["layout"], "German"))["props"].value("toggle-state", -1), 0);
  EXPECT_EQ((*find_label((*layout)["layout"], "Korean"))["props"].value("toggle-state", -1), 1);
}

TEST_F(TrayBus, WithoutAHostTheAppRunsOnAndTheRetryBuildsTheTrayLater) {
  kavrel::testing::CapturedLog log(kavrel::log::Level::info);
  auto s = services();
  // An icon whose pixels do not fit its size cannot be converted: the item goes without one.
  static const unsigned char short_pixels[10] = {};
  s.icon = ptray::Icon{16, 16, short_pixels};
  std::atomic<int> waits{0};
  // The retry's first wait lasts until the start-up has gone on (or, should the start-up wait
  // for the retries, until it gives up on it), and tells which it was.
  std::mutex m;
  std::condition_variable cv;
  bool started_up = false;
  std::atomic<bool> first_wait_saw_the_start_up{false};
  s.sleep = [&](std::chrono::milliseconds) {
    if (++waits == 1) {
      std::unique_lock lock(m);
      first_wait_saw_the_start_up = cv.wait_for(lock, 30s, [&] { return started_up; });
      return;
    }
    std::this_thread::sleep_for(50ms);
  };
  auto t = std::make_shared<tray::Tray>(std::move(s));
  t->setup_or_retry();
  {
    std::lock_guard lock(m);
    started_up = true;
  }
  cv.notify_all();
  // Never blocks the start-up: it went on while the retry still waited for its first turn.
  ASSERT_TRUE(pump_until([&] { return waits >= 2; }, 60s));
  EXPECT_TRUE(first_wait_saw_the_start_up);
  EXPECT_FALSE(t->controller());
  EXPECT_TRUE(log.contains("[TRAY] tray icon unavailable, starting without it: no tray host on the session bus"));
  kavrel::client::tray::TraySyncPayload state;
  state.pipeline_ready = true;
  t->push_state(state);  // kept while there is no tray
  ASSERT_TRUE(pump_until([&] { return waits >= 3; }));
  EXPECT_FALSE(t->controller());

  TrayHost host;
  ASSERT_TRUE(host.next("ready"));
  ASSERT_TRUE(pump_until([&] { return t->controller() != nullptr; }));
  ASSERT_TRUE(host.next("registered", 30s));
  EXPECT_TRUE(log.contains("[TRAY] tray icon created on retry "));
  auto layout = host.ask("layout", "layout");
  ASSERT_TRUE(layout);
  const Json* start = find_label((*layout)["layout"], "Start Translation");
  ASSERT_TRUE(start);
  EXPECT_EQ((*start)["props"].value("enabled", true), true);
  auto props = host.ask("props", "props");
  ASSERT_TRUE(props);
  EXPECT_EQ((*props)["props"].value("Title", ""), "Kavrel - Idle");
  EXPECT_EQ((*props)["props"].value("IconName", "?"), "");
  EXPECT_TRUE(log.contains("[TRAY] the icon could not be converted; the tray item has none"));
}
