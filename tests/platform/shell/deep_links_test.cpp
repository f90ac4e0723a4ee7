#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/shell/deep_link/deep_links.h"
#include "platform/shell/spawn/spawner.h"

namespace fs = std::filesystem;
using namespace kavrel::platform::shell;

namespace {

std::string read_all(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

TEST(DeepLinks, KeepsLaunchLinksAndSendsLaterOnesAsOneEvent) {
  std::vector<std::pair<std::string, std::string>> events;
  DeepLinks links({"--debug", "kavrel://auth/callback#state=s", "https://example.com/", "KAVREL:open"},
                  [&](std::string_view e, const std::string& payload) { events.emplace_back(e, payload); });
  EXPECT_EQ(links.launch_urls(), (std::vector<std::string>{"kavrel://auth/callback#state=s", "KAVREL:open"}));

  EXPECT_FALSE(links.deliver({"--flag", "kavrelx://no", "kavrel:", "kavrel://bad\nline"}));
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(links.deliver({"kavrel://a", "x", "kavrel://b?q=\"quoted\""}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "deep-link://new-url");
  EXPECT_EQ(nlohmann::json::parse(events[0].second),
            nlohmann::json::parse(R"(["kavrel://a", "kavrel://b?q=\"quoted\""])"));
}

// The run command's installer writes the user's desktop entry and registers it
// through xdg-mime with an argument list (a stand-in xdg-mime records them). A
// plain program path is written bare, the form that xdg-open 1.1.3 (which takes
// the Exec key's first word as the program, quotes and all) can run; any other
// path is quoted for the desktop entry format, and the installer says that
// such a launcher cannot start it.
TEST(DesktopEntry, InstallerWritesTheEntryAndRegistersTheScheme) {
  struct Case {
    const char* app_dir;     // under the test's root
    const char* exec_path;   // the Exec key's program as written, after the root
    bool warned;
  } cases[] = {
      {"plain-1.0_x+y", "/plain-1.0_x+y/kavrel-client", false},
      {"odd $dir \"q\" 100%", "/odd \\\\$dir \\\\\"q\\\\\" 100%%/kavrel-client", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.app_dir);
    fs::path root = fs::path(KAVREL_BINARY_DIR) / "test-home" / "desktop-entry";
    fs::remove_all(root);
    fs::path bin = root / "bin", data = root / "data", app_dir = root / c.app_dir;
    fs::create_directories(bin);
    fs::create_directories(app_dir);
    fs::path app = app_dir / "kavrel-client";
    std::ofstream(app) << "#!/bin/sh\n";
    std::ofstream(bin / "xdg-mime") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (root / "xdg-mime.args").string()
                                    << "\"\n";
    fs::permissions(bin / "xdg-mime", fs::perms::owner_all);

    auto spawner = make_posix_spawner();
    std::string path_env = bin.string() + ":" + std::getenv("PATH");
    const fs::path err = root / "install.err";
    auto r = spawner->run({"sh", "-c", "exec \"$@\" 2>\"$0\"", err.string(), "env", "PATH=" + path_env,
                           "XDG_DATA_HOME=" + data.string(),
                           std::string(KAVREL_SOURCE_DIR) + "/scripts/install-desktop-entry", app.string()},
                          std::chrono::seconds(30));
    ASSERT_TRUE(r.has_value()) << r.error();
    ASSERT_EQ(*r, 0) << read_all(err);

    std::string entry = read_all(data / "applications" / "kavrel.desktop");
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/kavrel;\n"), std::string::npos) << entry;
    const std::string program = root.string() + c.exec_path;
    const std::string exec = c.warned ? "Exec=\"" + program + "\" %u\n" : "Exec=" + program + " %u\n";
    EXPECT_NE(entry.find(exec), std::string::npos) << entry;
    EXPECT_EQ(read_all(err).find("cannot start it") != std::string::npos, c.warned) << read_all(err);
    EXPECT_EQ(read_all(root / "xdg-mime.args"), "default\nkavrel.desktop\nx-scheme-handler/kavrel\n");
  }
}

}  // namespace
