// Every command of the command table invoked once from the real application's
// main page with empty arguments, signed in, on a desktop with a sound server,
// a keyring, the stand-in cloud and a URL handler that only records what it
// was given; then the ones refused for their arguments again with the smallest
// arguments they accept (not those that start lasting work, open windows or
// change the account or the run). It fails on an answer that says a service is
// missing from the build or has no body, on a platform text that is not among
// the platform answers of tests/support/common/platform_answers.h for that
// command, on such a line in the application's log, and when the application
// does not come up, sign in or end cleanly; it prints every answer it read for
// hidden gaps.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client/commands/dispatch/registry.h"
#include "tests/client/app/app_session.h"
#include "tests/client/app/page.h"
#include "tests/platform/shell/control_client.h"
#include "tests/support/common/platform_answers.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::testing {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using json = nlohmann::json;

// Commands that end the application or wait for the user's hand (a file dialog, a region
// drawn on the screen, the developer tools); listed as not called.
const std::set<std::string, std::less<>> kNotCalled = {"quit_app",           "studio_bundle_read",
                                                       "studio_bundle_write", "auto_ocr_select_region",
                                                       "ocr_snapshot_select", "dev_open_devtools"};
// Commands that change where the application talks or who is signed in: called last, so the
// others meet the stand-in and the account as set up.
const std::vector<std::string> kLast = {"cloud_logout", "dev_set_api_environment", "dev_switch_environment",
                                        "reset_onboarding"};
// Work some commands start, stopped again before the application quits.
const std::vector<std::string> kStops = {"stop_translation", "stop_loopback", "stop_level_monitor",
                                         "streaming_stop", "auto_ocr_stop", "stop_game_detection",
                                         "auto_ocr_cancel_region"};

const std::regex& kMissing = missing_service_text();
// What the application's log may say of a missing service: only what the platform answers and
// the engine's own platform warnings say.
const std::regex kLogPlatform("not supported on this platform|not available on this platform|"
                              "available on Windows|requires Windows|not available on this host");
// What it may say of its data folder: the sweep's is empty, so no speech model is installed yet.
const std::regex kLogNothingInstalled("no speech model is installed yet", std::regex::icase);
const std::regex kArguments("invalid args|missing required key|expected a value for key");

// What a desktop program given an address or a settings page does here: it notes its arguments.
void write_recorder(const stdfs::path& bin, const std::string& program, const stdfs::path& log) {
  const stdfs::path script = bin / program;
  std::ofstream(script) << "#!/bin/sh\necho \"" << program << " $*\" >> '" << log.string() << "'\n";
  stdfs::permissions(script, stdfs::perms::owner_all);
}

class CommandSweep : public AppSession {
 protected:
  void SetUp() override {
    make_folder("kavrel-command-sweep-");
    ASSERT_FALSE(HasFatalFailure());
    start_sound_server();
    ASSERT_FALSE(HasFatalFailure());
    // A published catalogue with no resources: resource commands answer about an empty catalogue,
    // not about a manifest the stand-in never serves.
    const stdfs::path catalogue = tmp_->path() / "catalogue";
    stdfs::create_directories(catalogue);
    std::ofstream(catalogue / "catalogue.json")
        << R"({"version": 1, "generated_at": "2026-12-01T00:00:00Z", "resources": []})";
    devcloud::testing::DevcloudProcessOptions options;
    options.extra_args = {"--catalogue", catalogue.string(), "--signing-key",
                          devcloud::testing::build_signing_key_file().string()};
    spawn_cloud(options);
    ASSERT_FALSE(HasFatalFailure());
    start_keyring();
    ASSERT_FALSE(HasFatalFailure());
    const stdfs::path bin = tmp_->path() / "bin";
    stdfs::create_directories(bin);
    for (const char* program : {"xdg-open", "gnome-control-center", "systemsettings", "kcmshell5", "kcmshell6"})
      write_recorder(bin, program, tmp_->path() / "opened.log");
  }
};

// One command from the page, answered or not within `bound`: {"ok": reply}, {"error": text}
// or {"silent": true}; `bound` stays under the control socket's own.
json invoke_bounded(kavrel::test::ControlClient& control, const std::string& command, std::chrono::seconds bound,
                    const json& args = json::object()) {
  return page::eval(control, "const late = new Promise(r => setTimeout(() => r({silent: true}), " +
                                 std::to_string(bound.count() * 1000) + "));\n"
                                 "const call = window.__KAVREL_IPC__.invoke(" + json(command).dump() + ", " +
                                 args.dump() + ")"
                                 ".then(ok => ({ok: ok ?? null}), e => ({error: String(e?.message ?? e)}));\n"
                                 "return await Promise.race([call, late]);");
}

// What one pass over some commands found, grouped as the listing prints it.
struct Findings {
  std::ostringstream silent, refused, by_args;
  std::size_t ok = 0, args = 0, other = 0, quiet = 0;
  // The application's log lines that say a service is missing, each text once.
  std::ostringstream log;
  std::set<std::string> log_seen;
  // The second pass: its answers, the commands it found no arguments for, those it left alone.
  std::ostringstream deeper, unfilled, left;
  // The commands refused for their arguments, in the order met.
  std::vector<std::string> arg_refused;
  // The commands refused until the application runs in debug mode.
  std::vector<std::string> need_debug;

  // The answers that say a service is missing.
  MissingServiceVerdicts verdicts{true};
  bool judge(const std::string& name, const std::string& text, const std::string& how) {
    return verdicts.judge(name, text, how);
  }

  void take(const std::string& name, const json& answer) {
    if (answer.contains("ok")) {
      ++ok;
      judge(name, answer["ok"].dump(), "{} (answered)");
    } else if (answer.contains("error")) {
      const std::string text = answer["error"].get<std::string>();
      if (judge(name, text, "{}")) {
      } else if (std::regex_search(text, kArguments)) {
        ++args;
        by_args << (args % 6 == 1 ? "\n  " : " ") << name;
        arg_refused.push_back(name);
      } else {
        if (text.starts_with("debug mode required")) need_debug.push_back(name);
        ++other;
        refused << "  " << name << "\t" << text << "\n";
      }
    } else {
      ++quiet;
      silent << "  " << name << "\n";
    }
  }

  void print(const std::string& title, std::size_t commands) const {
    std::cout << title << "\ncommands: " << commands << ", answered: " << ok << ", refused for their arguments: " << args
              << ", refused otherwise: " << other << ", service missing: " << verdicts.flagged
              << ", no answer in 10 s: " << quiet << "\n"
              << "service missing or no body (each a failure):\n"
              << verdicts.missing.str() << "platform answers:\n"
              << verdicts.platform.str() << "refused for state or another reason (read for hidden gaps):\n"
              << refused.str() << "no answer in 10 s:\n"
              << silent.str() << "refused for their arguments (their bodies not reached here):" << by_args.str()
              << "\n";
    if (!deeper.view().empty() || !unfilled.view().empty() || !left.view().empty())
      std::cout << "with the smallest arguments they accept:\n"
                << deeper.str() << "no arguments found (the last refusal):\n"
                << unfilled.str() << "left (account, environment, windows, shortcuts, selection; each has its own app test):" << left.str() << "\n";
    std::cout << "the application's log lines that say a service is missing:\n" << log.str() << std::flush;
  }
};

// Commands whose work lasts past the answer, opens a window or program, or changes the account
// or the run: the second pass leaves them at their argument refusal.
const std::regex kLasting("start|speak|download|queue|install|open|show|select|region|register|hotkey|login|oauth|"
                          "link|auth|email|enabled|gaming|manual_game|overlay|window|submit|track|report|feedback|"
                          "environment|switch|mute|device|monitor|voice|tray|set_languages|recognition_languages|"
                          "integration_mode|conversation_mode|processing_config|asr_backend|asr_model|"
                          "cloud_audio|session_tier|force_offline|channel|ui_language|heard|studio|translate|ocr");

// Of those, the ones the second pass leaves alone even with every switch given off: they change
// the account, where the application talks, its windows, shortcuts or screen selection, or send
// what the player writes.
const std::regex kNeverFilled("login|oauth|link|auth|email|register|environment|switch|window|hotkey|auto_ocr|"
                              "overlay|tray|studio|set_languages|submit|feedback|track|report|image_ocr|start");

// The smallest arguments a command accepts, found from its own refusals: "invalid args `{key}`
// … missing required key" gives the key a string, a type refusal of the key turns it into the
// type asked for (a switch on, or off when `off`), an unknown word takes the first one offered.
// Nothing when the refusals lead nowhere; `refusal` then holds the last one.
std::optional<json> fill_arguments(kavrel::test::ControlClient& control, const std::string& name,
                                   std::string& refusal, bool off = false) {
  static const std::regex keyed("invalid args `([^`]+)` for command `[^`]+`: (.*)");
  static const std::regex variant("unknown variant `[^`]*`, expected (?:one of )?`([^`]+)`");
  json args = json::object();
  for (int round = 0; round < 10; ++round) {
    const json answer = invoke_bounded(control, name, 10s, args);
    if (!answer.contains("error")) return args;
    refusal = answer["error"].get<std::string>();
    std::smatch m;
    if (!std::regex_search(refusal, m, keyed)) return args;  // past the argument reading
    const std::string key = m[1];
    const std::string reason = m[2];
    std::smatch word;
    if (reason.find("missing required key") != std::string::npos) {
      if (args.contains(key)) return std::nullopt;
      args[key] = "x";
    } else if (std::regex_search(reason, word, variant)) {
      args[key] = word[1].str();
    } else if (reason.find("bool") != std::string::npos) {
      args[key] = !off;
    } else if (reason.find("array") != std::string::npos || reason.find("sequence") != std::string::npos) {
      args[key] = json::array();
    } else if (reason.find("object") != std::string::npos || reason.find("map") != std::string::npos ||
               reason.find("struct") != std::string::npos) {
      args[key] = json::object();
    } else if (reason.find("number") != std::string::npos || reason.find("integer") != std::string::npos ||
               reason.find("u32") != std::string::npos || reason.find("u64") != std::string::npos ||
               reason.find("i64") != std::string::npos || reason.find("f64") != std::string::npos ||
               reason.find("f32") != std::string::npos || reason.find("size") != std::string::npos) {
      args[key] = 1;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

TEST_F(CommandSweep, NoCommandAnswersThatItsServiceIsMissing) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const char* path = std::getenv("PATH");
  const std::vector<std::string> env = {"KAVREL_API_URL=" + cloud_->base_url(),
                                        "PATH=" + (tmp_->path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")};
  // One run of the application: signed in to the stand-in's account with languages chosen, as
  // onboarding leaves it, then `names` invoked in order, the work they started stopped, and a
  // clean quit.
  const auto run = [&](const std::vector<std::string>& args, const std::string& label,
                       const std::vector<std::string>& names, Findings& found, bool deeper) {
    const pid_t app = apps_->launch(args, label, env);
    ASSERT_GT(app, 0);
    kavrel::test::ControlClient control;
    ASSERT_TRUE(control.connect(apps_->socket(), 60s)) << apps_->output(label);
    ASSERT_TRUE(control.wait_true("main", "return !!window.__KAVREL_IPC__", 60s)) << apps_->output(label);
    const json signed_in = page::eval(control, R"(
        const ipc = window.__KAVREL_IPC__;
        await ipc.invoke('cloud_login', {email: )" + json(devcloud::account_routes::kDemoEmail).dump() +
                                                   R"(, password: )" +
                                                   json(devcloud::account_routes::kDemoPassword).dump() + R"(, remember: false});
        await ipc.invoke('set_languages', {native: 'ja', micLang: 'en', desktopLang: 'en'});
        return true)");
    ASSERT_EQ(signed_in, true) << apps_->log_text();
    for (const auto& name : names) {
      std::fprintf(stderr, "[sweep] %s\n", name.c_str());
      found.take(name, invoke_bounded(control, name, 10s));
    }
    if (deeper) {
      // Second pass: the commands refused for their arguments, with the smallest ones they accept.
      for (const auto& name : found.arg_refused) {
        const bool lasting = std::regex_search(name, kLasting);
        if (lasting && std::regex_search(name, kNeverFilled)) {
          found.left << " " << name;
          continue;
        }
        std::string refusal;
        const auto filled = fill_arguments(control, name, refusal, lasting);
        if (!filled) {
          found.judge(name, refusal, "(its own refusal)");
          found.unfilled << "  " << name << "\t" << refusal << "\n";
          continue;
        }
        const json answer = invoke_bounded(control, name, 10s, *filled);
        const std::string text = answer.contains("ok")      ? answer["ok"].dump()
                                 : answer.contains("error") ? answer["error"].get<std::string>()
                                                            : std::string("(no answer in 10 s)");
        found.judge(name, text, filled->dump());
        found.deeper << "  " << name << " " << filled->dump() << "\t" << (answer.contains("ok") ? "ok" : "error")
                     << "\t" << text.substr(0, 160) << "\n";
      }
    }
    if (deeper) {
      // Platform answers the passes above leave at an argument refusal, called with arguments
      // that reach them: each must still give its text.
      for (const auto& [name, call] : {std::pair{"desktop_app_set_heard", json{{"exe", "game.exe"}, {"heard", true}}}}) {
        if (found.verdicts.met.contains(name)) continue;
        const json answer = invoke_bounded(control, name, 10s, call);
        const std::string text = answer.contains("error") ? answer["error"].get<std::string>() : answer.dump();
        found.judge(name, text, call.dump());
        EXPECT_TRUE(found.verdicts.met.contains(name)) << name << " " << call.dump() << " no longer gives its platform answer: "
                                              << text;
      }
    }
    for (const auto& stop : kStops) invoke_bounded(control, stop, 10s);
    ASSERT_EQ(::kill(app, SIGTERM), 0);
    const auto status = wait_exit(app, 30s);
    apps_->forget(app);
    ASSERT_TRUE(status.has_value()) << "the application did not end";
    EXPECT_EQ(*status, 0) << apps_->output(label);
    // The log lines of the run that say a service is missing, each text once: only the platform's.
    std::istringstream log(apps_->log_text());
    for (std::string line; std::getline(log, line);) {
      if (!std::regex_search(line, kMissing) || std::regex_search(line, kLogNothingInstalled)) continue;
      const auto text = line.find("] ") != std::string::npos ? line.substr(line.find("] ") + 2) : line;
      if (!found.log_seen.insert(text).second) continue;
      found.log << "  " << text << "\n";
      EXPECT_TRUE(std::regex_search(text, kLogPlatform)) << "the application's log says a service is missing: " << text;
    }
  };

  std::vector<std::string> order;
  for (const auto& row : commands::command_table()) {
    const std::string name(row.name);
    if (kNotCalled.contains(name) || std::ranges::find(kLast, name) != kLast.end()) continue;
    order.push_back(name);
  }
  order.insert(order.end(), kLast.begin(), kLast.end());
  Findings found;
  run({}, "sweep", order, found, true);
  ASSERT_FALSE(HasFatalFailure());
  found.print("--- every command", commands::command_table().size());
  std::cout << "not called:\n";
  for (const auto& name : kNotCalled) std::cout << "  " << name << "\n";

  if (!found.need_debug.empty()) {
    Findings debug;
    run({"--debug"}, "sweep-debug", found.need_debug, debug, false);
    ASSERT_FALSE(HasFatalFailure());
    debug.print("--- the developer commands, in debug mode", found.need_debug.size());
  }
  std::cout << "desktop programs started:\n" << slurp(tmp_->path() / "opened.log");
}

}  // namespace
}  // namespace kavrel::testing
