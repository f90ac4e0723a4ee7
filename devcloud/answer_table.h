// Answers read from a data folder, so the stand-in can serve fixed answers without
// code. The folder holds "routes.json", an array of entries:
//
//   {"method": "GET", "path": "/api/v1/thing/{id}",   // required
//    "status": 200,                                    // default 200
//    "headers": {"X-Name": "value"},                   // default none
//    "body": "text" | any JSON value,                  // a JSON value is written compactly
//    "body_file": "answers/thing.json",                // or: a file inside the folder
//    "delay_ms": 0}
//
// Without a "Content-Type" header, JSON bodies and ".json" files are served as
// "application/json", text bodies as "text/plain; charset=utf-8", other files as
// "application/octet-stream". Unknown keys are refused so a typo cannot go unnoticed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "devcloud/server.h"

namespace kavrel::devcloud {

struct Answer {
  std::string method;
  std::string path;
  Response response;
};

// Reads "routes.json" of `dir` and the body files it names. The error text names the
// file and the entry at fault.
std::expected<std::vector<Answer>, std::string> load_answer_table(const std::filesystem::path& dir);

}  // namespace kavrel::devcloud
