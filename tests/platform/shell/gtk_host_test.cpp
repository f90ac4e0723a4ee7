// The GTK/WebKit host on a virtual display: real windows and pages, driven
// through the host's own interface and its test control socket.
#include "platform/shell/gtk_host.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <fstream>
#include <functional>
#include <map>
#include <malloc.h>
#include <mutex>
#include <thread>

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/shape.h>

#include <nlohmann/json.hpp>

#include "tests/platform/shell/control_client.h"

namespace kavrel::platform::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kBound = 60s;  // how long a stuck test waits, never a timing

const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; connect-src 'self'; "
    "img-src 'self' data: blob:; font-src 'self' data:";

const char* kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>shell test</title>
<script type="module" src="/assets/page.js"></script>
<style>body { background: #1d6fd8; color: #fff; font: 40px sans-serif; margin: 40px; }</style>
</head><body><h1 id="title">loading</h1><p id="label"></p>
<script>window.inlineRan = true;</script>
</body></html>
)";

const char* kPageScript = R"(
window.received = [];
window.others = [];
window.closeRequests = [];
const ipc = window.__KAVREL_IPC__;
ipc.listen('tick', (e) => { window.received.push(e.payload.n); });
ipc.listen('odd', (e) => { window.others.push(e.payload); });
ipc.listen('window-close-requested', (e) => { window.closeRequests.push(e.payload); });
window.bulkCount = 0;
window.bulkInOrder = true;
ipc.listen('bulk', (e) => {
  if (e.payload.n !== window.bulkCount || e.payload.s.length === 0) window.bulkInOrder = false;
  window.bulkCount++;
});
document.getElementById('title').textContent = 'Kavrel shell: ready';
document.getElementById('label').textContent = location.pathname;
window.pageReady = true;
)";

AssetLookup test_assets(std::string policy) {
  return [policy](std::string_view path) -> std::optional<AssetResponse> {
    if (path == "/assets/page.js") return AssetResponse{kPageScript, "text/javascript", policy};
    if (path.starts_with("/assets/")) return std::nullopt;
    return AssetResponse{kIndex, "text/html", policy};  // every route is the index page
  };
}

WindowSpec window(std::string label, bool visible = true) {
  WindowSpec spec;
  spec.label = label;
  spec.url = "/" + label;
  spec.title = "Kavrel " + label;
  spec.size = {640, 400};
  spec.visible = visible;
  return spec;
}

// WebKit's data and cache folders of this test process, in a folder of its
// own (GLib reads the variables once, at their first use).
const std::filesystem::path& webkit_home() {
  struct Home {
    std::filesystem::path dir;
    Home() {
      char pattern[] = "/tmp/kavrel-shell-home-XXXXXX";
      if (::mkdtemp(pattern)) dir = pattern;
      ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
      ::setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    }
    // WebKit's processes may still be writing there while theirs end: until the folder is gone.
    ~Home() {
      for (int i = 0; i < 200 && !dir.empty(); ++i) {
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        if (!std::filesystem::exists(dir, ignored)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  };
  static Home home;
  return home.dir;
}

class ShellGtkHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    webkit_home();
    char pattern[] = "/tmp/kavrel-shell-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    socket_ = dir_ + "/control.sock";
    ::setenv("KAVREL_TEST_CONTROL_SOCKET", socket_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Runs a host with `config`; `drive` runs on its own thread once the
  // start-up windows exist, then the host is asked to exit with status 0.
  int run_host(HostConfig config, const std::function<void(Host&, test::ControlClient&)>& drive) {
    auto host = make_gtk_host();
    std::thread driver;
    auto setup = std::move(config.setup);
    config.setup = [&, setup](Host& h) {
      if (setup) setup(h);
      driver = std::thread([&h, &drive, this] {
        test::ControlClient control;
        if (control.connect(socket_, kBound)) {
          drive(h, control);
        } else {
          ADD_FAILURE() << "control socket did not open";
        }
        h.exit(0);
      });
    };
    int status = host->run(std::move(config));
    if (driver.joinable()) driver.join();
    return status;
  }

  // Runs `job` on the main thread and waits for it.
  template <typename F>
  static auto on_main(Host& host, F job) {
    std::promise<decltype(job())> done;
    auto result = done.get_future();
    host.post([&] { done.set_value(job()); });
    EXPECT_EQ(result.wait_for(kBound), std::future_status::ready);
    return result.get();
  }

  // Checks `condition` on the main thread until it holds or the bound has passed.
  template <typename F>
  static bool wait_on_main(Host& host, F condition) {
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (on_main(host, condition)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::string dir_;
  std::string socket_;
};

json eval_json(test::ControlClient& control, const std::string& label, const std::string& script) {
  auto result = control.eval(label, script);
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
  return result ? json::parse(*result) : json();
}

TEST_F(ShellGtkHostTest, CommandsAnswerOnceEventsArriveInOrderAndPayloadsStayData) {
  HostConfig config;
  config.windows = {window("main")};
  std::mutex paths_lock;
  std::vector<std::string> paths;
  config.assets = [&, inner = test_assets(kPolicy)](std::string_view path) {
    std::lock_guard g(paths_lock);
    paths.emplace_back(path);
    return inner(path);
  };
  std::vector<std::string> invoked_from;
  config.on_command = [&](Invocation call) {
    invoked_from.push_back(call.window);
    auto args = json::parse(call.payload);
    if (call.name == "add") {
      call.reply.resolve(json(args["a"].get<int>() + args["b"].get<int>()).dump());
    } else if (call.name == "fail") {
      call.reply.reject(R"({"code":"nope"})");
    } else if (call.name == "later") {
      std::thread([reply = std::move(call.reply), v = args["v"]]() mutable { reply.resolve(v.dump()); }).detach();
    } else if (call.name == "drop") {
      // the reply goes out of scope unanswered
    } else {
      call.reply.reject_message("unknown command");
    }
  };
  std::atomic<int> in_process = 0;
  std::vector<std::string> listened;

  int status = run_host(config, [&](Host& host, test::ControlClient& control) {
    ASSERT_TRUE(control.wait_true("main", "return window.pageReady === true", kBound));
    EXPECT_EQ(eval_json(control, "main", R"(
      const ipc = window.__KAVREL_IPC__;
      const out = {};
      out.add = await ipc.invoke('add', {a: 2, b: 3});
      try { await ipc.invoke('fail', {}); out.fail = 'resolved'; } catch (e) { out.fail = e; }
      try { await ipc.invoke('drop'); out.drop = 'resolved'; } catch (e) { out.drop = e; }
      out.later = await ipc.invoke('later', {v: 'from another thread'});
      try { await ipc.invoke('missing'); } catch (e) { out.missing = e; }
      return out;)"),
              json::parse(R"({"add":5,"fail":{"code":"nope"},"drop":"command ended without an answer",
                              "later":"from another thread","missing":"unknown command"})"));

    host.listen("tick", [&](std::string_view payload) {
      ++in_process;
      if (listened.size() < 2) listened.emplace_back(payload);
    });
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(host.emit("tick", json{{"n", i}}.dump()));
    ASSERT_TRUE(control.wait_true("main", "return window.received.length >= 1000", kBound));
    EXPECT_EQ(eval_json(control, "main",
                        "return window.received.length === 1000 && window.received.every((n, i) => n === i)"),
              true);
    EXPECT_EQ(on_main(host, [&] { return in_process.load(); }), 1000);
    EXPECT_EQ(listened, (std::vector<std::string>{R"({"n":0})", R"({"n":1})"}));

    // Text that would be script if it were pasted into one arrives as text.
    std::string awkward = "</script><script>window.pwned=1</script>\u2028'\"`${window.pwned=2}\\";
    ASSERT_TRUE(host.emit("odd", json{{"s", awkward}}.dump()));
    ASSERT_TRUE(control.wait_true("main", "return window.others.length === 1", kBound));
    EXPECT_EQ(eval_json(control, "main", "return [window.others[0].s, window.pwned === undefined]"),
              json::array({awkward, true}));

    // Refused before anything is queued.
    EXPECT_EQ(host.emit("bad name", "{}").error().kind, HostError::Kind::InvalidName);
    EXPECT_EQ(host.emit("tick", "{not json").error().kind, HostError::Kind::InvalidPayload);

    // The scheme answers 404 for what the asset callback does not know.
    EXPECT_EQ(eval_json(control, "main", "return (await fetch('/assets/missing%20file.js?v=1#top')).status"), 404);
    {
      std::lock_guard g(paths_lock);
      EXPECT_EQ(paths.front(), "/main");
      EXPECT_EQ(paths.back(), "/assets/missing%20file.js");  // as in the address: no query, still encoded
    }

    auto png = control.screenshot("main");
    ASSERT_TRUE(png.has_value()) << png.error();
    ASSERT_GT(png->size(), 1000u);
    EXPECT_EQ(png->substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    std::ofstream(std::string(KAVREL_BINARY_DIR) + "/shell-host-main.png", std::ios::binary) << *png;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(std::all_of(invoked_from.begin(), invoked_from.end(), [](auto& l) { return l == "main"; }));
  EXPECT_EQ(invoked_from.size(), 5u);
}

// What this process holds: bytes in use from malloc (GLib's and ours), and resident bytes.
struct Held {
  double heap_mb = 0;
  double resident_mb = 0;
};

Held held_now() {
  struct mallinfo2 info = ::mallinfo2();
  Held h;
  h.heap_mb = static_cast<double>(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  h.resident_mb = static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
  return h;
}

// Events of 64 KB to two windows, in rounds that both pages take in full before
// the next: they arrive in order across the many batches of a round, and once
// the pages have them the host keeps nothing of them. (A batch handed to a page
// and never let go costs about the size of its events, for every window.)
TEST_F(ShellGtkHostTest, LargeEventsArriveInOrderAndLeaveNoMemoryBehindOnceTaken) {
  HostConfig config;
  config.windows = {window("main"), window("aux")};
  config.assets = test_assets(kPolicy);
  int status = run_host(config, [&](Host& host, test::ControlClient& control) {
    ASSERT_TRUE(control.wait_true("main", "return window.pageReady === true", kBound));
    ASSERT_TRUE(control.wait_true("aux", "return window.pageReady === true", kBound));
    const std::string text(64 * 1024, 'x');
    constexpr int kPerRound = 100;
    int sent = 0;
    // True once both pages have every event sent so far.
    auto round = [&] {
      for (int i = 0; i < kPerRound; ++i, ++sent)
        if (!host.emit("bulk", json{{"n", sent}, {"s", text}}.dump())) return false;
      std::string taken = "return window.bulkCount === " + std::to_string(sent);
      return control.wait_true("main", taken, kBound) && control.wait_true("aux", taken, kBound);
    };
    ASSERT_TRUE(round());  // the first batches settle the host's and the toolkit's caches
    Held before = held_now();
    for (int r = 0; r < 8; ++r) ASSERT_TRUE(round()) << "round " << r;  // 50 MB to each page
    Held after = held_now();
    EXPECT_LT(after.heap_mb - before.heap_mb, 10.0);
    EXPECT_LT(after.resident_mb - before.resident_mb, 25.0);
    EXPECT_EQ(eval_json(control, "main", "return window.bulkInOrder"), true);
    EXPECT_EQ(eval_json(control, "aux", "return window.bulkInOrder"), true);
  });
  EXPECT_EQ(status, 0);
}

// Every folder and file below `root` that is not 0700 (folders) or private to
// the owner (files), with its mode.
std::vector<std::string> open_entries(const std::filesystem::path& root) {
  std::vector<std::string> open;
  auto check = [&](const std::filesystem::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return;
    unsigned mode = st.st_mode & 0777;
    if (S_ISDIR(st.st_mode) ? mode != 0700 : (mode & 077) != 0) {
      char octal[8];
      std::snprintf(octal, sizeof octal, "%03o", mode);
      open.push_back(p.lexically_relative(root).string() + " " + octal);
    }
  };
  check(root);
  std::error_code ignored;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
    check(it->path());
  return open;
}

// What a page keeps in local storage (the player's settings) is written by
// WebKit's own processes into the application's WebKit folders: only the user
// may read them, as every state file of the application.
TEST_F(ShellGtkHostTest, WebKitFoldersAndTheLocalStorageTheyHoldArePrivate) {
  HostConfig config;
  config.windows = {window("main")};
  config.assets = test_assets(kPolicy);
  const auto data = webkit_home() / "data";
  auto storage_written = [&] {
    std::error_code ignored;
    for (auto it = std::filesystem::recursive_directory_iterator(data, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
      if (it->path().extension() == ".localstorage") return true;
    return false;
  };
  int status = run_host(config, [&](Host&, test::ControlClient& control) {
    ASSERT_TRUE(control.wait_true("main", "return window.pageReady === true", kBound));
    EXPECT_EQ(eval_json(control, "main", R"(
      localStorage.setItem('kavrel-settings', JSON.stringify({ uiLanguage: 'de', volume: 0.4 }));
      return localStorage.getItem('kavrel-settings') !== null;)"),
              true);
    auto deadline = std::chrono::steady_clock::now() + kBound;
    while (!storage_written() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(storage_written()) << "no local storage file under " << data;
  });
  EXPECT_EQ(status, 0);
  // Once the application has ended, with everything its web processes wrote.
  for (const char* folder : {"data", "cache"}) {
    SCOPED_TRACE(folder);
    const auto root = webkit_home() / folder;
    std::error_code ignored;
    auto made = std::find_if(std::filesystem::directory_iterator(root, ignored),
                             std::filesystem::directory_iterator(), [](auto&) { return true; });
    ASSERT_NE(made, std::filesystem::directory_iterator()) << "WebKit made no folder in " << root;
    EXPECT_EQ(open_entries(made->path()), std::vector<std::string>{}) << made->path();
  }
}

TEST_F(ShellGtkHostTest, PolicyHeaderDecidesWhetherInlineScriptRuns) {
  struct Case {
    std::string policy;
    bool inline_runs;
  };
  for (const Case& c : {Case{kPolicy, false}, Case{"", true}}) {
    SCOPED_TRACE(c.policy.empty() ? "no policy" : "policy");
    HostConfig config;
    config.windows = {window("main")};
    config.assets = test_assets(c.policy);
    int status = run_host(config, [&](Host&, test::ControlClient& control) {
      // The page's module script loads in both cases: the scheme is CORS-enabled.
      ASSERT_TRUE(control.wait_true("main", "return window.pageReady === true", kBound));
      EXPECT_EQ(eval_json(control, "main", "return window.inlineRan === true"), c.inline_runs);
    });
    EXPECT_EQ(status, 0);
  }
}

TEST_F(ShellGtkHostTest, CloseRequestsGoToTheHookAndEventsReachOneWindow) {
  HostConfig config;
  config.windows = {window("main"), window("aux")};
  config.assets = test_assets(kPolicy);
  std::mutex lock;
  std::vector<std::pair<std::string, WindowEvent::Kind>> seen;
  config.on_window_event = [&](Host& host, WindowEvent& event) {
    if (event.kind() != WindowEvent::Kind::CloseRequested && event.kind() != WindowEvent::Kind::Destroyed) return;
    {
      std::lock_guard g(lock);
      seen.emplace_back(event.label(), event.kind());
    }
    if (event.kind() == WindowEvent::Kind::CloseRequested && event.label() == "main") {
      event.prevent_close();
      (void)host.emit_to("main", "window-close-requested", json{{"id", 1}, {"label", "main"}}.dump());
    }
  };
  std::vector<RunEvent::Kind> run_events;
  std::optional<int> exit_code = -1;
  config.on_run_event = [&](Host&, RunEvent& event) {
    run_events.push_back(event.kind());
    if (event.kind() == RunEvent::Kind::ExitRequested) exit_code = event.code();
  };

  int status = run_host(config, [&](Host& host, test::ControlClient& control) {
    ASSERT_TRUE(control.wait_true("main", "return window.pageReady === true", kBound));
    ASSERT_TRUE(control.wait_true("aux", "return window.pageReady === true", kBound));
    ASSERT_TRUE(host.emit_to("aux", "odd", R"({"to":"aux"})"));
    ASSERT_TRUE(host.emit("odd", R"({"to":"all"})"));
    ASSERT_TRUE(control.wait_true("main", "return window.others.length === 1", kBound));
    ASSERT_TRUE(control.wait_true("aux", "return window.others.length === 2", kBound));
    EXPECT_EQ(eval_json(control, "main", "return window.others"), json::parse(R"([{"to":"all"}])"));
    EXPECT_EQ(eval_json(control, "aux", "return window.others"), json::parse(R"([{"to":"aux"},{"to":"all"}])"));

    // The close button of "main" is handed to its page; "aux" closes.
    ASSERT_TRUE(on_main(host, [&] { return host.close("main").has_value(); }));
    ASSERT_TRUE(control.wait_true("main", "return window.closeRequests.length === 1", kBound));
    EXPECT_EQ(eval_json(control, "main", "return window.closeRequests[0]"), json::parse(R"({"id":1,"label":"main"})"));
    ASSERT_TRUE(on_main(host, [&] { return host.close("aux").has_value(); }));
    EXPECT_TRUE(wait_on_main(host, [&] { return host.window_labels() == std::vector<std::string>{"main"}; }));
    EXPECT_EQ(on_main(host, [&] { return host.is_visible("main").value_or(false); }), true);

    // Hiding the page inside its window stops its drawing; the page sees it as hidden.
    ASSERT_TRUE(on_main(host, [&] { return host.set_webview_visible("main", false).has_value(); }));
    EXPECT_TRUE(control.wait_true("main", "return document.visibilityState === 'hidden'", kBound));
    ASSERT_TRUE(on_main(host, [&] { return host.set_webview_visible("main", true).has_value(); }));
    EXPECT_TRUE(control.wait_true("main", "return document.visibilityState === 'visible'", kBound));

    // The last window going away asks to exit, without a code.
    ASSERT_TRUE(on_main(host, [&] { return host.destroy("main").has_value(); }));
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(exit_code, std::nullopt);
  using K = WindowEvent::Kind;
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, K>>{
                      {"main", K::CloseRequested}, {"aux", K::CloseRequested}, {"aux", K::Destroyed},
                      {"main", K::Destroyed}}));
  EXPECT_EQ(run_events, (std::vector<RunEvent::Kind>{RunEvent::Kind::Ready, RunEvent::Kind::ExitRequested,
                                                     RunEvent::Kind::Exit}));
}

TEST_F(ShellGtkHostTest, SetupSeesStartupWindowsAndAnExitCanBePrevented) {
  HostConfig config;
  config.windows = {window("main"), window("overlay", /*visible=*/false), window("later")};
  config.windows[2].create_at_start = false;
  config.assets = test_assets(kPolicy);
  std::vector<std::string> log;
  config.setup = [&](Host& host) {
    log.push_back("setup");
    auto labels = host.window_labels();
    EXPECT_EQ(labels, (std::vector<std::string>{"main", "overlay"}));
    EXPECT_EQ(host.is_visible("overlay").value_or(true), false);
    EXPECT_EQ(host.is_visible("main").value_or(false), true);
  };
  bool prevented_once = false;
  config.on_run_event = [&](Host& host, RunEvent& event) {
    switch (event.kind()) {
      case RunEvent::Kind::Ready: log.push_back("ready"); break;
      case RunEvent::Kind::ExitRequested:
        log.push_back("exit-requested " + std::to_string(event.code().value_or(-1)));
        if (!prevented_once) {
          prevented_once = true;
          event.prevent_exit();
          EXPECT_EQ(host.window_labels().size(), 2u);
          host.exit(7);
        }
        break;
      case RunEvent::Kind::Exit: log.push_back("exit " + std::to_string(event.code().value_or(-1))); break;
    }
  };
  auto host = make_gtk_host();
  config.setup = [setup = config.setup](Host& h) {
    setup(h);
    h.exit(3);  // the first request is prevented and renewed with 7
  };
  EXPECT_EQ(host->run(std::move(config)), 7);
  EXPECT_EQ(log, (std::vector<std::string>{"setup", "ready", "exit-requested 3", "exit-requested 7", "exit 7"}));
  // After the loop: nothing is taken any more.
  EXPECT_EQ(host->emit("tick", "{}").error().kind, HostError::Kind::NotRunning);
}

TEST_F(ShellGtkHostTest, GeometryFollowsMovesAndResizesAndTheDisplayIsListed) {
  HostConfig config;
  config.windows = {window("main")};
  config.windows[0].decorations = false;
  config.assets = test_assets(kPolicy);
  int status = run_host(config, [&](Host& host, test::ControlClient&) {
    auto monitors = on_main(host, [&] { return host.monitors(); });
    ASSERT_TRUE(monitors.has_value()) << monitors.error().message;
    ASSERT_EQ(monitors->size(), 1u);  // the virtual display's one screen, 1280x1024
    EXPECT_FALSE(monitors->front().name.empty());
    EXPECT_EQ(monitors->front().position, (Position{0, 0}));
    EXPECT_EQ(monitors->front().size, (Size{1280, 1024}));
    EXPECT_EQ(monitors->front().scale_factor, 1.0);

    ASSERT_TRUE(on_main(host, [&] { return host.set_position("main", {120, 75}).has_value(); }));
    EXPECT_TRUE(wait_on_main(host, [&] { return host.outer_position("main") == Position{120, 75}; }));
    ASSERT_TRUE(on_main(host, [&] { return host.set_size("main", {500, 300}).has_value(); }));
    EXPECT_TRUE(wait_on_main(host, [&] { return host.outer_size("main") == Size{500, 300}; }));
    EXPECT_TRUE(on_main(host, [&] { return host.outer_position("main") == Position{120, 75}; }));

    EXPECT_EQ(on_main(host, [&] { return host.outer_size("nope"); }).error().kind, HostError::Kind::WindowNotFound);
    EXPECT_EQ(host.outer_size("main").error().kind, HostError::Kind::WrongThread);
    EXPECT_EQ(host.monitors().error().kind, HostError::Kind::WrongThread);
  });
  EXPECT_EQ(status, 0);
}

// A window moved while it is hidden tells the place it was moved to, the one it takes when it is
// shown, not where it stood before it was hidden.
TEST_F(ShellGtkHostTest, AWindowMovedWhileHiddenTellsThePlaceItWillBeShownAt) {
  HostConfig config;
  WindowSpec overlay = window("overlay", false);
  overlay.title = "Kavrel overlay";
  overlay.size = {400, 200};
  overlay.decorations = false;
  config.windows = {window("main"), overlay};
  config.assets = test_assets(kPolicy);
  // What the X server says of the overlay once `seen` holds of it (or at the bound).
  const auto x_says = [](const std::function<bool(const std::string&)>& seen) {
    std::string info;
    for (auto until = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < until;) {
      info = test::run_tool("xwininfo -name 'Kavrel overlay' 2>&1");
      if (seen(info)) break;
      std::this_thread::sleep_for(50ms);
    }
    return info;
  };
  const auto shown_at = [](int x, int y) {
    return [x, y](const std::string& info) {
      return info.find("IsViewable") != std::string::npos &&
             info.find("Absolute upper-left X:  " + std::to_string(x) + "\n") != std::string::npos &&
             info.find("Absolute upper-left Y:  " + std::to_string(y) + "\n") != std::string::npos;
    };
  };
  int status = run_host(config, [&](Host& host, test::ControlClient&) {
    // Each step waits for the X server to have done the one before (the toolkit tells its own
    // idea of the window at once): a hide that overtakes the first map is another story.
    ASSERT_TRUE(on_main(host, [&] { return host.set_position("overlay", {100, 80}).has_value() && host.show("overlay").has_value(); }));
    ASSERT_TRUE(wait_on_main(host, [&] { return host.outer_position("overlay") == Position{100, 80}; }));
    const std::string first = x_says(shown_at(100, 80));
    ASSERT_TRUE(shown_at(100, 80)(first)) << first;
    ASSERT_TRUE(on_main(host, [&] { return host.hide("overlay").has_value(); }));
    const std::string hidden = x_says([](const std::string& info) { return info.find("IsUnMapped") != std::string::npos; });
    ASSERT_NE(hidden.find("IsUnMapped"), std::string::npos) << hidden;
    ASSERT_TRUE(on_main(host, [&] { return host.set_position("overlay", {600, 700}).has_value(); }));
    EXPECT_EQ(on_main(host, [&] { return host.outer_position("overlay"); }), (Position{600, 700}));
    ASSERT_TRUE(on_main(host, [&] { return host.show("overlay").has_value(); }));
    const std::string info = x_says(shown_at(600, 700));
    EXPECT_NE(info.find("IsViewable"), std::string::npos) << info;
    EXPECT_NE(info.find("Absolute upper-left X:  600"), std::string::npos) << info;
    EXPECT_NE(info.find("Absolute upper-left Y:  700"), std::string::npos) << info;
    EXPECT_TRUE(wait_on_main(host, [&] { return host.outer_position("overlay") == Position{600, 700}; }));
  });
  EXPECT_EQ(status, 0);
}

// The number of rectangles in the input shape of the top-level window titled
// `title` (-1: no such window), read with Xlib from our own connection.
int input_shape_rectangles(const std::string& title) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return -1;
  int found = -1;
  Window root = DefaultRootWindow(dpy), parent = 0, *children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(dpy, root, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n && found < 0; ++i) {
      char* name = nullptr;
      if (XFetchName(dpy, children[i], &name) && name) {
        if (title == name) {
          int count = 0, ordering = 0;
          XRectangle* rects = XShapeGetRectangles(dpy, children[i], ShapeInput, &count, &ordering);
          if (rects) XFree(rects);
          found = count;
        }
        XFree(name);
      }
    }
    if (children) XFree(children);
  }
  XCloseDisplay(dpy);
  return found;
}

// The overlay's window as the X server and a window manager see it: kept
// above, out of the task bar, where it was put, and with an empty input shape
// while it lets the pointer through. (No window manager runs on the virtual
// display, so the stacking wish is given before the window is mapped.)
TEST_F(ShellGtkHostTest, AnOverlayIsKeptAboveClickThroughAndWhereItWasPut) {
  HostConfig config;
  WindowSpec overlay = window("overlay", false);
  overlay.title = "Kavrel overlay";
  overlay.size = {800, 240};
  overlay.decorations = false;
  overlay.transparent = true;
  overlay.focus = false;
  config.windows = {window("main"), overlay};
  config.assets = test_assets(kPolicy);
  int status = run_host(config, [&](Host& host, test::ControlClient& control) {
    ASSERT_TRUE(on_main(host, [&] {
      return host.set_always_on_top("overlay", true).has_value() &&
             host.set_ignore_cursor_events("overlay", true).has_value() &&
             host.set_skip_taskbar("overlay", true).has_value() && host.set_position("overlay", {240, 700}).has_value() &&
             host.show("overlay").has_value();
    }));
    EXPECT_EQ(on_main(host, [&] { return host.set_always_on_top("nope", true); }).error().kind,
              HostError::Kind::WindowNotFound);
    ASSERT_TRUE(control.wait_true("overlay", "return window.pageReady === true", kBound));
    auto deadline = std::chrono::steady_clock::now() + kBound;
    std::string info;
    while (std::chrono::steady_clock::now() < deadline) {
      info = test::run_tool("xwininfo -name 'Kavrel overlay' 2>&1");
      if (info.find("IsViewable") != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(info.find("Absolute upper-left X:  240"), std::string::npos) << info;
    EXPECT_NE(info.find("Absolute upper-left Y:  700"), std::string::npos) << info;
    EXPECT_NE(info.find("Width: 800"), std::string::npos) << info;
    // This display has no compositor: no RGBA visual (its clear pixels would be opaque black), and the page's
    // clear parts show a dark panel instead.
    EXPECT_FALSE(on_main(host, [&] { return host.composited(); }).value_or(true));
    EXPECT_NE(info.find("Depth: 24"), std::string::npos) << info;
    ASSERT_TRUE(control.eval("overlay", "document.body.style.background = 'transparent'; return true"));
    std::string pixel;
    for (auto until = std::chrono::steady_clock::now() + kBound; std::chrono::steady_clock::now() < until;) {
      pixel = test::run_tool("import -window root -crop 1x1+250+710 txt:- 2>&1");
      if (pixel.find("srgb(18,20,28)") != std::string::npos) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(pixel.find("srgb(18,20,28)"), std::string::npos) << pixel;
    std::string state = test::run_tool("xprop -name 'Kavrel overlay' _NET_WM_STATE 2>&1");
    EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
    EXPECT_NE(state.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << state;
    std::string main_state = test::run_tool("xprop -name 'Kavrel main' _NET_WM_STATE 2>&1");
    EXPECT_EQ(main_state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << main_state;

    EXPECT_EQ(input_shape_rectangles("Kavrel overlay"), 0);
    EXPECT_GT(input_shape_rectangles("Kavrel main"), 0);

    auto shot = std::filesystem::path(KAVREL_BINARY_DIR) / "overlay-window-desktop.png";
    test::run_tool("import -window root '" + shot.string() + "' 2>&1");
    EXPECT_TRUE(std::filesystem::exists(shot));

    // Locked off: the pointer reaches the overlay again.
    ASSERT_TRUE(on_main(host, [&] { return host.set_ignore_cursor_events("overlay", false).has_value(); }));
    deadline = std::chrono::steady_clock::now() + kBound;
    while (input_shape_rectangles("Kavrel overlay") == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    EXPECT_GT(input_shape_rectangles("Kavrel overlay"), 0);
  });
  EXPECT_EQ(status, 0);
}

// The virtual display has no window manager, which is what carries out a
// minimise or maximise of a shown window; a window that is not shown takes the
// new state at once, and the host reports it from the toolkit's state.
TEST_F(ShellGtkHostTest, MinimisedAndMaximisedStatesAreReported) {
  HostConfig config;
  config.windows = {window("main"), window("aux")};
  config.assets = test_assets(kPolicy);
  std::mutex lock;
  std::vector<WindowEvent::Kind> aux_events;
  config.on_window_event = [&](Host&, WindowEvent& event) {
    std::lock_guard g(lock);
    if (event.label() == "aux") aux_events.push_back(event.kind());
  };
  int status = run_host(config, [&](Host& host, test::ControlClient&) {
    ASSERT_TRUE(on_main(host, [&] { return host.hide("aux").has_value(); }));
    EXPECT_TRUE(on_main(host, [&] { return host.is_maximized("aux") == false; }));

    ASSERT_TRUE(on_main(host, [&] { return host.maximize("aux").has_value(); }));
    EXPECT_TRUE(wait_on_main(host, [&] { return host.is_maximized("aux").value_or(false); }));
    ASSERT_TRUE(on_main(host, [&] { return host.unmaximize("aux").has_value(); }));
    EXPECT_TRUE(wait_on_main(host, [&] { return !host.is_maximized("aux").value_or(true); }));

    ASSERT_TRUE(on_main(host, [&] { return host.minimize("aux").has_value(); }));
    EXPECT_TRUE(wait_on_main(host, [&] { return host.is_minimized("aux").value_or(false); }));
    ASSERT_TRUE(on_main(host, [&] { return host.unminimize("aux").has_value(); }));
    EXPECT_TRUE(wait_on_main(host, [&] { return !host.is_minimized("aux").value_or(true); }));
    {
      std::lock_guard g(lock);
      std::vector<WindowEvent::Kind> states;
      for (auto k : aux_events)
        if (k == WindowEvent::Kind::Minimized || k == WindowEvent::Kind::Restored) states.push_back(k);
      EXPECT_EQ(states, (std::vector<WindowEvent::Kind>{WindowEvent::Kind::Minimized, WindowEvent::Kind::Restored}));
    }

    // A move drag needs a shown window; the shown one starts it with the pointer.
    auto hidden = on_main(host, [&] { return host.start_dragging("aux"); });
    ASSERT_FALSE(hidden.has_value());
    EXPECT_EQ(hidden.error().message, "a hidden window cannot be dragged");
    EXPECT_TRUE(on_main(host, [&] { return host.start_dragging("main").has_value(); }));
    EXPECT_EQ(on_main(host, [&] { return host.maximize("nope"); }).error().kind, HostError::Kind::WindowNotFound);
  });
  EXPECT_EQ(status, 0);
}

TEST_F(ShellGtkHostTest, AStartupWindowThatCannotBeMadeEndsWithStatus101) {
  HostConfig config;
  config.windows = {window("main"), window("main")};  // the second one cannot exist
  config.assets = test_assets(kPolicy);
  bool setup_ran = false;
  config.setup = [&](Host&) { setup_ran = true; };
  EXPECT_EQ(make_gtk_host()->run(std::move(config)), kSetupFailedStatus);
  EXPECT_FALSE(setup_ran);
}

}  // namespace
}  // namespace kavrel::platform::shell
