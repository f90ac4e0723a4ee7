#pragma once
// A stand-in for the player's web browser, for the sign-in tests: a script that asks the page it
// is given without following its redirect, keeps every address it was given in a log file, and
// hands a kavrel: link the page sends it to on to the desktop the way the test wants.

#include <filesystem>
#include <fstream>
#include <string_view>

#include <nlohmann/json.hpp>

namespace kavrel::testing {

// Writes the browser as the executable `script`. `hand_off` is Python run with `location` (the
// kavrel: link) and `log_path` (the log's path) set, indented by four spaces; without a link, or
// when `hand_off` returns, the browser exits with status 1.
inline void write_test_browser(const std::filesystem::path& script, const std::filesystem::path& log,
                               std::string_view hand_off) {
  std::ofstream(script) << R"(#!/usr/bin/python3
import os, subprocess, sys, urllib.error, urllib.request
url = sys.argv[1]
log_path = )" << nlohmann::json(log.string()).dump() << R"(
with open(log_path, "a") as log:
    print(url, file=log)
class Stay(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None
location = None
try:
    urllib.request.build_opener(Stay).open(url, timeout=20)
except urllib.error.HTTPError as e:
    location = e.headers.get("Location")
if location and location.startswith("kavrel:"):
)" << hand_off << R"(
sys.exit(1)
)";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

}  // namespace kavrel::testing
