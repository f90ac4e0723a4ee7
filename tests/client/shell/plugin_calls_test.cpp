// The pages' calls to the shell's facilities, over the scripted host: who may
// call what, each operation's answer and effect, and the argument errors.
#include "client/webview_host/plugin_calls.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include <nlohmann/json.hpp>

#include "client/context/access_policy.h"
#include "platform/shell/fake_host.h"
#include "platform/shell/opener/opener.h"
#include "platform/shell/process/process_control.h"

namespace kavrel::client {
namespace {

namespace shell = platform::shell;
using Answer = shell::FakeHost::Answer;

// Sets only the label and the visibility; the other fields keep the defaults of WindowSpec.
shell::WindowSpec window(std::string label, bool visible) {
  shell::WindowSpec spec;
  spec.label = std::move(label);
  spec.visible = visible;
  return spec;
}

// A host with the application's windows ("main" shown at 10,20 with 800x600,
// "overlay" hidden) and two run-time ones, the application's access policy
// and recording doubles for the opener and the process.
struct Pages {
  shell::FakeHost host;
  context::AccessPolicy policy = context::application_access_policy();
  shell::FakeOpener opener;
  shell::FakeProcessControl process;
  // Declared last because it is given the host and the addresses of the policy, the opener and the
  // process, which must exist before it and outlive it.
  PluginCalls calls{host, PluginServices{&policy, "0.19.2", &opener, &process, {}}};

  Pages() {
    shell::HostConfig config;
    config.windows = {window("main", true), window("overlay", false), window("ocr-result", true),
                      window("area-selector", true)};
    config.windows[0].position = shell::Position{10, 20};
    config.windows[0].size = {800, 600};
    // Connects the two halves: what a page invokes on the host comes back here and goes to the
    // calls under test. The handler holds this, so a Pages object must not move while the host is
    // in use.
    config.on_command = [this](shell::Invocation inv) { calls.dispatch(std::move(inv)); };
    // An EXPECT, since a gtest ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(host.start(std::move(config)));
  }

  // A page of `from` invokes `name`; the answer once the main thread has run.
  Answer call(const std::string& from, const std::string& name, const std::string& payload) {
    auto future = host.invoke(from, name, payload);
    // An admitted call is only queued by invoke(). Without this line its future would not become
    // ready.
    host.run_pending();
    // Waiting for zero seconds asks whether an answer is there without blocking. A call that was
    // never answered then fails its test with "<no answer>" instead of hanging in get().
    if (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return {false, "<no answer>"};
    return future.get();
  }
};

// `s` as the JSON string a rejection carries.
std::string text(std::string_view s) { return nlohmann::json(s).dump(); }

TEST(PluginCalls, ThePolicyDecidesByTheCallingWindow) {
  struct Case {
    std::string from;
    std::string name;
    std::string payload;
    bool ok;
    std::string json;
  };
  // The same request can go either way: "main" may show the overlay and "area-selector" may not.
  // Refusals by the policy quote the full command name. The last two rows pass the policy and fail
  // afterwards because nothing handles them, which is why their messages are different and name
  // only the plugin or the bare command.
  const Case cases[] = {
      {"main", "plugin:window|show", R"({"label":"overlay"})", true, "null"},
      {"ocr-result", "plugin:window|is_visible", R"({"label":"main"})", true, "true"},
      {"area-selector", "plugin:window|show", R"({"label":"overlay"})", false,
       text("Command plugin:window|show not allowed by ACL")},
      {"area-selector", "plugin:event|emit", R"({"event":"x"})", false,
       text("Command plugin:event|emit not allowed by ACL")},
      {"ocr-result", "plugin:process|exit", R"({"code":0})", false,
       text("Command plugin:process|exit not allowed by ACL")},
      {"ocr-result", "plugin:process|restart", "{}", false, text("Command plugin:process|restart not allowed by ACL")},
      {"main", "plugin:window|unminimize", R"({"label":"main"})", false,
       text("Command plugin:window|unminimize not allowed by ACL")},
      {"main", "plugin:window|set_title", R"({"label":"main","value":"x"})", false,
       text("Command plugin:window|set_title not allowed by ACL")},
      {"main", "plugin:shell|execute", "{}", false, text("Command plugin:shell|execute not allowed by ACL")},
      // Granted, but not a facility of this application.
      {"main", "plugin:dialog|open", "{}", false, text("plugin dialog not found")},
      {"main", "plugin:window|inner_size", R"({"label":"main"})", false, text("Command inner_size not found")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " from " + c.from);
    // A new host for each case, so that a window shown in one row cannot make the visibility check
    // of the next one pass or fail.
    Pages pages;
    Answer got = pages.call(c.from, c.name, c.payload);
    EXPECT_EQ(got.ok, c.ok);
    EXPECT_EQ(got.json, c.json);
    // Only the admitted show reached the host.
    EXPECT_EQ(pages.host.window("overlay")->visible, c.ok && c.name == "plugin:window|show");
    EXPECT_TRUE(pages.process.exits.empty());
    // The table asks for exit and restart from a window that may not use them, so any count here
    // would mean that a refused call still took effect.
    EXPECT_EQ(pages.process.restarts, 0);
  }
}

TEST(PluginCalls, AnAdmittedCallRunsOnTheMainThread) {
  Pages pages;
  auto future = pages.host.invoke("main", "plugin:window|hide", R"({"label":"main"})");
  // Before the main thread runs there is neither an answer nor an effect: the future is still
  // waiting and the window is still visible. Both arrive with run_pending().
  EXPECT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_TRUE(pages.host.window("main")->visible);
  pages.host.run_pending();
  ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  // A future gives up its value once, so get() is called a single time, after the check that it is
  // ready.
  EXPECT_EQ(future.get().json, "null");
  EXPECT_FALSE(pages.host.window("main")->visible);
}

TEST(PluginCalls, EachOperationAnswersAndActs) {
  using Fake = shell::FakeHost;
  using Event = Fake::Event;
  // Every case here must succeed. The prepare step brings the host into a state where the answer
  // or effect can be told from the default, and check looks at the effect; either may be left
  // empty when the answer says enough.
  struct Case {
    std::string from;
    std::string name;
    std::string payload;
    std::string json;
    std::function<void(Pages&)> prepare;
    std::function<void(Pages&)> check;
  };
  // Operations that only act answer "null", and queries answer with JSON whose keys are in byte
  // order, so height comes before width. The calling window and the window acted on are
  // independent: "overlay" asks about "main", and "main" closes "ocr-result". Positions may be
  // negative, as -40 shows, and the list of all windows keeps the order of the configuration.
  const Case cases[] = {
      {"main", "plugin:window|hide", R"({"label":"main"})", "null", {},
       [](Pages& p) { EXPECT_FALSE(p.host.window("main")->visible); }},
      {"main", "plugin:window|minimize", R"({"label":"main"})", "null", {},
       [](Pages& p) { EXPECT_TRUE(p.host.window("main")->minimized); }},
      {"main", "plugin:window|maximize", R"({"label":"overlay"})", "null", {},
       [](Pages& p) { EXPECT_TRUE(p.host.window("overlay")->maximized); }},
      {"main", "plugin:window|unmaximize", R"({"label":"main"})", "null",
       [](Pages& p) { ASSERT_TRUE(p.host.maximize("main")); },
       [](Pages& p) { EXPECT_FALSE(p.host.window("main")->maximized); }},
      {"overlay", "plugin:window|is_maximized", R"({"label":"main"})", "true",
       [](Pages& p) { ASSERT_TRUE(p.host.maximize("main")); }, {}},
      {"overlay", "plugin:window|is_maximized", R"({"label":"main"})", "false", {}, {}},
      {"main", "plugin:window|is_visible", R"({"label":"overlay"})", "false", {}, {}},
      {"main", "plugin:window|start_dragging", R"({"label":"main"})", "null", {},
       [](Pages& p) { EXPECT_EQ(p.host.window("main")->drags, 1); }},
      {"main", "plugin:window|close", R"({"label":"ocr-result"})", "null", {},
       [](Pages& p) { EXPECT_FALSE(p.host.window("ocr-result")); }},
      {"main", "plugin:window|set_focus", R"({"label":"overlay"})", "null", {}, {}},
      {"main", "plugin:window|outer_position", R"({"label":"main"})", R"({"x":10,"y":20})", {}, {}},
      {"main", "plugin:window|outer_size", R"({"label":"main"})", R"({"height":600,"width":800})", {}, {}},
      {"main", "plugin:window|set_position", R"({"label":"overlay","x":-40,"y":7})", "null", {},
       [](Pages& p) { EXPECT_EQ(p.host.window("overlay")->spec.position, (shell::Position{-40, 7})); }},
      {"main", "plugin:window|set_size", R"({"label":"overlay","width":320,"height":200})", "null", {},
       [](Pages& p) { EXPECT_EQ(p.host.window("overlay")->spec.size, (shell::Size{320, 200})); }},
      {"ocr-result", "plugin:window|get_all_windows", "{}", R"(["main","overlay","ocr-result","area-selector"])", {},
       {}},
      {"main", "plugin:window|available_monitors", "{}",
       R"([{"name":"DP-1","position":{"x":0,"y":0},"scaleFactor":1.0,"size":{"height":1080,"width":1920}},)"
       R"({"name":"HDMI-2","position":{"x":1920,"y":-200},"scaleFactor":2.0,"size":{"height":1440,"width":2560}}])",
       [](Pages& p) {
         // The second monitor has a negative y and another scale, so swapped coordinates or a
         // scale carried over from the first would show in the answer. Whole scales are still
         // written with a decimal part, as 1.0 and 2.0.
         p.host.set_monitors({{"DP-1", {0, 0}, {1920, 1080}, 1.0}, {"HDMI-2", {1920, -200}, {2560, 1440}, 2.0}});
       },
       {}},
      {"overlay", "plugin:event|emit", R"({"event":"ui-language-changed","payload":{"uiLanguage":"de"}})", "null", {},
       [](Pages& p) {
         // An emit without a target is recorded with no label, meaning every window, and the
         // payload arrives as JSON text.
         EXPECT_EQ(p.host.events(), (std::vector<Event>{{std::nullopt, "ui-language-changed", R"({"uiLanguage":"de"})"}}));
       }},
      {"main", "plugin:event|emit", R"({"event":"overlay-activated"})", "null", {},
       [](Pages& p) {
         // No payload was given, so the windows receive null rather than an empty text.
         EXPECT_EQ(p.host.events(), (std::vector<Event>{{std::nullopt, "overlay-activated", "null"}}));
       }},
      {"main", "plugin:event|emit_to",
       R"({"label":"overlay","event":"studio-overlay-preview","payload":{"on":false,"lines":[]}})", "null", {},
       [](Pages& p) {
         // The label becomes the target. The page sent "on" before "lines" and the event has them
         // the other way round: the payload is parsed and written again with its keys in byte
         // order, not passed on as the original text.
         EXPECT_EQ(p.host.events(),
                   (std::vector<Event>{{"overlay", "studio-overlay-preview", R"({"lines":[],"on":false})"}}));
       }},
      {"ocr-result", "plugin:app|version", "{}", R"("0.19.2")", {}, {}},
      {"main", "plugin:process|exit", R"({"code":3})", "null", {},
       [](Pages& p) { EXPECT_EQ(p.process.exits, std::vector<int>{3}); }},
      {"overlay", "plugin:process|restart", "{}", "null", {},
       [](Pages& p) {
         EXPECT_EQ(p.process.restarts, 1);
         // A restart is its own operation and must not be carried out as an exit followed by
         // something else.
         EXPECT_TRUE(p.process.exits.empty());
       }},
      {"ocr-result", "plugin:shell|open", R"({"path":"https://example.org/help?q=1"})", "null", {},
       [](Pages& p) { EXPECT_EQ(p.opener.opened_urls, std::vector<std::string>{"https://example.org/help?q=1"}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.payload);
    Pages pages;
    // Calling an empty std::function throws, so the optional steps are tested first. An ASSERT
    // inside one of them leaves only that lambda; the case itself goes on.
    if (c.prepare) c.prepare(pages);
    Answer got = pages.call(c.from, c.name, c.payload);
    // On failure the message shows the rejection text, which tells a policy refusal from a bad
    // argument.
    EXPECT_TRUE(got.ok) << got.json;
    EXPECT_EQ(got.json, c.json);
    if (c.check) c.check(pages);
  }
}

// Covers three sources of error: arguments that do not fit, windows that do not exist, and a host
// that refuses. All reach the page as a rejection holding one JSON string.
TEST(PluginCalls, BadArgumentsUnknownWindowsAndHostFailuresAreErrors) {
  struct Case {
    std::string name;
    std::string payload;
    std::string error;
  };
  // A null label, and arguments that are not an object, count as a missing key. Values are not
  // converted: "1" and 1.5 are both refused as integers. The width 4294967296 is 2^32 and
  // -3000000000 lies below -2^31, so neither fits in 32 bits; 0 does fit and is refused as a size
  // instead. Window labels are case-sensitive, so "Main" is not found. The refused address is
  // named only by its scheme, "file:".
  const Case cases[] = {
      {"plugin:window|show", "{}", "invalid args `label` for command `show`: command show missing required key label"},
      {"plugin:window|show", R"({"label":null})",
       "invalid args `label` for command `show`: command show missing required key label"},
      {"plugin:window|show", R"({"label":5})",
       "invalid args `label` for command `show`: invalid type: number, expected a string"},
      {"plugin:window|show", "[1]", "invalid args `label` for command `show`: command show missing required key label"},
      {"plugin:window|show", "{", "invalid args for command `show`: the arguments are not JSON"},
      {"plugin:window|show", R"({"label":"settings"})", "window not found: settings"},
      {"plugin:window|outer_size", R"({"label":"Main"})", "window not found: Main"},
      {"plugin:window|set_position", R"({"label":"nope","x":1,"y":2})", "window not found: nope"},
      {"plugin:window|set_position", R"({"label":"main","x":"1","y":2})",
       "invalid args `x` for command `set_position`: invalid type: string, expected an integer"},
      {"plugin:window|set_position", R"({"label":"main","x":1.5,"y":2})",
       "invalid args `x` for command `set_position`: invalid type: number, expected an integer"},
      {"plugin:window|set_position", R"({"label":"main","x":1})",
       "invalid args `y` for command `set_position`: command set_position missing required key y"},
      {"plugin:window|set_size", R"({"label":"main","width":4294967296,"height":2})",
       "invalid args `width` for command `set_size`: integer out of range"},
      {"plugin:window|set_size", R"({"label":"main","width":-3000000000,"height":2})",
       "invalid args `width` for command `set_size`: integer out of range"},
      {"plugin:window|set_size", R"({"label":"main","width":0,"height":2})", "size must be positive"},
      {"plugin:event|emit", R"({"payload":1})",
       "invalid args `event` for command `emit`: command emit missing required key event"},
      {"plugin:event|emit", R"({"event":"two words"})",
       "invalid args `event` for command `emit`: event names may hold only letters, digits and the characters -, "
       "/, : and _"},
      {"plugin:event|emit_to", R"({"event":"x"})",
       "invalid args `label` for command `emit_to`: command emit_to missing required key label"},
      {"plugin:process|exit", "{}", "invalid args `code` for command `exit`: command exit missing required key code"},
      {"plugin:shell|open", R"({"path":"file:///etc/passwd"})",
       "only https and mailto addresses are opened, not \"file:\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.payload);
    Pages pages;
    // The caller is always "main", which the policy admits for each of these commands, so the
    // errors come from the arguments, the window lookup or the operation and not from a missing
    // permission.
    Answer got = pages.call("main", c.name, c.payload);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.json, text(c.error));
    // A rejected call must leave nothing behind. The overlay is still hidden, and no event, opened
    // address or exit was recorded.
    EXPECT_FALSE(pages.host.window("overlay")->visible);
    EXPECT_TRUE(pages.host.events().empty());
    EXPECT_TRUE(pages.opener.opened_urls.empty());
    EXPECT_TRUE(pages.process.exits.empty());
  }

  // The host failure needs its own set of pages, because the failure has to be arranged between
  // building the host and making the call, which the table has no column for.
  Pages pages;
  pages.host.fail_next(shell::FakeHost::Op::Show, "the toolkit refused");
  // The arguments are valid and the window exists, so the only cause left is the host. Its message
  // must reach the page unchanged, with no prefix added.
  EXPECT_EQ(pages.call("main", "plugin:window|show", R"({"label":"overlay"})").json, text("the toolkit refused"));
}

}  // namespace
}  // namespace kavrel::client
