#include "devcloud/answer_table.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

namespace kavrel::devcloud {

namespace {

using nlohmann::json;

constexpr std::uintmax_t kMaxBodyFileSize = 64ull * 1024 * 1024;

std::expected<std::string, std::string> read_file(const std::filesystem::path& p) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(p, ec)) return std::unexpected("not a regular file");
  const auto size = std::filesystem::file_size(p, ec);
  if (ec) return std::unexpected(ec.message());
  if (size > kMaxBodyFileSize) return std::unexpected("larger than 64 MiB");
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected("cannot be opened");
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::unexpected("cannot be read");
  return data;
}

// A body file must name a file inside `dir`: relative, without "..", and not leading
// out of the folder through a symbolic link.
std::expected<std::filesystem::path, std::string> body_file_path(const std::filesystem::path& dir,
                                                                 const std::string& name) {
  const std::filesystem::path rel(name);
  if (name.empty() || rel.is_absolute()) return std::unexpected("must be a relative path");
  for (const auto& part : rel) {
    if (part == "..") return std::unexpected("must not contain \"..\"");
  }
  std::error_code ec;
  const auto root = std::filesystem::canonical(dir, ec);
  if (ec) return std::unexpected(ec.message());
  const auto full = std::filesystem::weakly_canonical(root / rel, ec);
  if (ec) return std::unexpected(ec.message());
  const auto inside = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
  if (inside.first != root.end()) return std::unexpected("leads out of the data folder");
  return full;
}

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

std::expected<Answer, std::string> read_entry(const std::filesystem::path& dir, const json& e) {
  if (!e.is_object()) return std::unexpected("must be an object");
  for (const auto& [key, value] : e.items()) {
    static const char* const known[] = {"method", "path", "status", "headers", "body", "body_file", "delay_ms"};
    if (std::find(std::begin(known), std::end(known), key) == std::end(known)) {
      return std::unexpected("unknown field `" + key + "`");
    }
  }
  Answer a;
  for (const char* key : {"method", "path"}) {
    const auto it = e.find(key);
    if (it == e.end()) return std::unexpected(std::string("missing field `") + key + "`");
    if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
      return std::unexpected(std::string("`") + key + "` must be a non-empty string");
    }
  }
  a.method = e["method"].get<std::string>();
  a.path = e["path"].get<std::string>();
  if (a.path.front() != '/') return std::unexpected("`path` must begin with \"/\"");

  if (const auto it = e.find("status"); it != e.end()) {
    if (!it->is_number_integer() || it->get<long long>() < 100 || it->get<long long>() > 999) {
      return std::unexpected("`status` must be an integer from 100 to 999");
    }
    a.response.status = it->get<int>();
  }
  if (const auto it = e.find("headers"); it != e.end()) {
    if (!it->is_object()) return std::unexpected("`headers` must be an object of strings");
    for (const auto& [name, value] : it->items()) {
      if (!value.is_string()) return std::unexpected("header `" + name + "` must be a string");
      a.response.headers.emplace_back(name, value.get<std::string>());
    }
  }
  if (const auto it = e.find("delay_ms"); it != e.end()) {
    if (!it->is_number_integer() || it->get<long long>() < 0 || it->get<long long>() > 600000) {
      return std::unexpected("`delay_ms` must be an integer from 0 to 600000");
    }
    a.response.delay = std::chrono::milliseconds(it->get<long long>());
  }

  const auto body = e.find("body");
  const auto body_file = e.find("body_file");
  if (body != e.end() && body_file != e.end()) {
    return std::unexpected("give `body` or `body_file`, not both");
  }
  std::string content_type;
  if (body != e.end()) {
    if (body->is_string()) {
      a.response.body = body->get<std::string>();
      content_type = "text/plain; charset=utf-8";
    } else {
      a.response.body = body->dump();
      content_type = "application/json";
    }
  } else if (body_file != e.end()) {
    if (!body_file->is_string()) return std::unexpected("`body_file` must be a string");
    const auto& name = body_file->get_ref<const std::string&>();
    auto path = body_file_path(dir, name);
    if (!path) return std::unexpected("`body_file` \"" + name + "\" " + path.error());
    auto data = read_file(*path);
    if (!data) return std::unexpected("`body_file` \"" + name + "\" " + data.error());
    a.response.body = std::move(*data);
    content_type = path->extension() == ".json" ? "application/json" : "application/octet-stream";
  }
  if (!content_type.empty() && !has_header(a.response.headers, "Content-Type")) {
    a.response.headers.emplace_back("Content-Type", content_type);
  }
  return a;
}

}  // namespace

std::expected<std::vector<Answer>, std::string> load_answer_table(const std::filesystem::path& dir) {
  const auto file = dir / "routes.json";
  auto text = read_file(file);
  if (!text) return std::unexpected(file.string() + ": " + text.error());
  // Duplicate keys would let one of two answers win silently; the parser keeps the
  // last, so they are refused through the callback.
  bool duplicate = false;
  std::string duplicate_key;
  std::vector<std::vector<std::string>> seen_keys;
  auto on_event = [&](int depth, json::parse_event_t event, json& parsed) {
    (void)depth;
    if (event == json::parse_event_t::object_start) {
      seen_keys.emplace_back();
    } else if (event == json::parse_event_t::object_end) {
      seen_keys.pop_back();
    } else if (event == json::parse_event_t::key && !seen_keys.empty()) {
      auto& keys = seen_keys.back();
      const auto& key = parsed.get_ref<const std::string&>();
      if (std::find(keys.begin(), keys.end(), key) != keys.end() && !duplicate) {
        duplicate = true;
        duplicate_key = key;
      }
      keys.push_back(key);
    }
    return true;
  };
  json doc = json::parse(*text, on_event, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return std::unexpected(file.string() + ": not valid JSON");
  if (duplicate) return std::unexpected(file.string() + ": duplicate key `" + duplicate_key + "`");
  if (!doc.is_array()) return std::unexpected(file.string() + ": must hold an array of answers");

  std::vector<Answer> answers;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    auto a = read_entry(dir, doc[i]);
    if (!a) return std::unexpected(file.string() + ": entry " + std::to_string(i) + ": " + a.error());
    answers.push_back(std::move(*a));
  }
  return answers;
}

}  // namespace kavrel::devcloud
