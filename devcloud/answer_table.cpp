/*
 * Loads the folder's answer table in one pass and hands back either every answer or one error
 * text. load_answer_table reads routes.json whole, lets the record layer fill a vector of
 * RouteEntry, and passes each entry to read_entry, which checks it and moves it into an Answer.
 * Failures travel upwards as strings in std::expected, and load_answer_table puts the file name,
 * and for a bad entry its index, in front. Body files are read into memory during the load, so
 * editing one later does not alter answers already returned.
 */
#include "devcloud/answer_table.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/json/record.h"

namespace kavrel::devcloud {

namespace detail {

// One entry of routes.json as written; checked and turned into an Answer by read_entry.
struct RouteEntry {
  std::string method;
  std::string path;
  // Kept wider than the int in Response, so that read_entry can check the range before narrowing.
  std::optional<std::int64_t> status;
  // A map, so the headers reach the response in name order, not file order. Names that differ only
  // in case are separate keys here.
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<json::Value> body;
  std::optional<std::string> body_file;
  std::optional<std::int64_t> delay_ms;
};

}  // namespace detail
}  // namespace kavrel::devcloud

KAVREL_JSON_DECLARE(kavrel::devcloud::detail::RouteEntry);

// A specialisation has to be declared in a namespace that encloses its template, and
// kavrel::devcloud does not enclose kavrel::json; that is why the namespace is closed above and
// reopened below.
template <>
struct kavrel::json::Describe<kavrel::devcloud::detail::RouteEntry> {
  using T = kavrel::devcloud::detail::RouteEntry;
  static constexpr std::string_view name = "RouteEntry";
  static constexpr bool refuse_unknown = true;  // a typo must not go unnoticed
  // A new member of RouteEntry needs its field here too, or its key counts as unknown and is
  // refused.
  static constexpr auto fields = std::tuple{field("method", &T::method),       field("path", &T::path),
                                            field("status", &T::status),       field("headers", &T::headers),
                                            field("body", &T::body),           field("body_file", &T::body_file),
                                            field("delay_ms", &T::delay_ms)};
};
KAVREL_JSON_DEFINE(kavrel::devcloud::detail::RouteEntry);

namespace kavrel::devcloud {

namespace {

using detail::RouteEntry;

// Applies to routes.json as well as to body files; a file of exactly this size still passes.
constexpr std::uintmax_t kMaxBodyFileSize = 64ull * 1024 * 1024;

std::expected<std::string, std::string> read_file(const std::filesystem::path& p) {
  std::error_code ec;
  // Follows symbolic links, and is also false for a file that does not exist, so a missing file
  // gets this message too.
  if (!std::filesystem::is_regular_file(p, ec)) return std::unexpected("not a regular file");
  const auto size = std::filesystem::file_size(p, ec);
  if (ec) return std::unexpected(ec.message());
  if (size > kMaxBodyFileSize) return std::unexpected("larger than 64 MiB");
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::unexpected("cannot be opened");
  // The extra parentheses around the first argument keep this from being parsed as a function
  // declaration.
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
  // Compares whole components, so "a/../b" is refused while a file called "a..b" is allowed.
  for (const auto& part : rel) {
    if (part == "..") return std::unexpected("must not contain \"..\"");
  }
  std::error_code ec;
  const auto root = std::filesystem::canonical(dir, ec);
  if (ec) return std::unexpected(ec.message());
  // Resolves links in the part that exists and accepts a missing tail; read_file then reports the
  // missing file.
  const auto full = std::filesystem::weakly_canonical(root / rel, ec);
  if (ec) return std::unexpected(ec.message());
  const auto inside = std::mismatch(root.begin(), root.end(), full.begin(), full.end());
  if (inside.first != root.end()) return std::unexpected("leads out of the data folder");
  return full;
}

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    // Header names are compared without regard to case. The casts matter because tolower is
    // undefined for negative char values.
    if (n.size() == name.size() &&
        std::equal(n.begin(), n.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return true;
    }
  }
  return false;
}

// Moves strings out of `e`, so an entry can be read only once.
std::expected<Answer, std::string> read_entry(const std::filesystem::path& dir, RouteEntry& e) {
  Answer a;
  if (e.method.empty()) return std::unexpected("`method` must be a non-empty string");
  // Has to come before the test of the first character, as front() on an empty string is
  // undefined.
  if (e.path.empty()) return std::unexpected("`path` must be a non-empty string");
  a.method = std::move(e.method);
  a.path = std::move(e.path);
  if (a.path.front() != '/') return std::unexpected("`path` must begin with \"/\"");

  if (e.status) {
    if (*e.status < 100 || *e.status > 999) return std::unexpected("`status` must be an integer from 100 to 999");
    a.response.status = static_cast<int>(*e.status);
  }
  // Map keys are const, so names are copied and only values are moved.
  if (e.headers)
    for (auto& [name, value] : *e.headers) a.response.headers.emplace_back(name, std::move(value));
  if (e.delay_ms) {
    if (*e.delay_ms < 0 || *e.delay_ms > 600000) return std::unexpected("`delay_ms` must be an integer from 0 to 600000");
    a.response.delay = std::chrono::milliseconds(*e.delay_ms);
  }

  if (e.body && e.body_file) return std::unexpected("give `body` or `body_file`, not both");
  std::string content_type;
  if (e.body) {
    // A JSON string is served as its bare characters, without quotes; 42 or an object is served as
    // JSON text.
    if (e.body->is_string()) {
      a.response.body = e.body->get<std::string>();
      content_type = "text/plain; charset=utf-8";
    } else {
      a.response.body = e.body->dump();
      content_type = "application/json";
    }
  } else if (e.body_file) {
    const auto& name = *e.body_file;
    auto path = body_file_path(dir, name);
    if (!path) return std::unexpected("`body_file` \"" + name + "\" " + path.error());
    auto data = read_file(*path);
    if (!data) return std::unexpected("`body_file` \"" + name + "\" " + data.error());
    a.response.body = std::move(*data);
    // Looks at the resolved path, so a link is typed by its target's extension. The match is
    // case-sensitive: ".JSON" gives application/octet-stream.
    content_type = path->extension() == ".json" ? "application/json" : "application/octet-stream";
  }
  // Runs after the entry's own headers are copied, so that a Content-Type given there wins.
  // Without a body none is added.
  if (!content_type.empty() && !has_header(a.response.headers, "Content-Type")) {
    a.response.headers.emplace_back("Content-Type", content_type);
  }
  return a;
}

// Reads the file's top-level array of entries with the record layer, which
// refuses unknown and repeated keys; a key repeated anywhere else (headers, a
// JSON body) is refused too, so that no answer depends on which copy wins.
bool read_entries(json::detail::TextSource& source, void* out) {
  source.refuse_duplicate_keys();
  // The cast is unchecked: `out` must be the vector of RouteEntry that load_answer_table passes
  // along with this function.
  return json::detail::read_member(source, *static_cast<std::vector<RouteEntry>*>(out), json::detail::Hint{});
}

}  // namespace

std::expected<std::vector<Answer>, std::string> load_answer_table(const std::filesystem::path& dir) {
  const auto file = dir / "routes.json";
  auto text = read_file(file);
  if (!text) return std::unexpected(file.string() + ": " + text.error());
  std::vector<RouteEntry> entries;
  if (auto err = json::detail::read_text(*text, {}, &read_entries, &entries))
    return std::unexpected(file.string() + ": " + err->text());

  std::vector<Answer> answers;
  // Entries keep their file order and are counted from 0 in errors; two with the same method and
  // path are both returned.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    auto a = read_entry(dir, entries[i]);
    if (!a) return std::unexpected(file.string() + ": entry " + std::to_string(i) + ": " + a.error());
    answers.push_back(std::move(*a));
  }
  return answers;
}

}  // namespace kavrel::devcloud
