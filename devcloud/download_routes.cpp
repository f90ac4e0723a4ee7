/*
 * Serves named downloads with ETags, conditions and byte ranges, and lets a test script how single
 * requests go wrong. The route looks up the file, takes at most one step from its script and
 * either answers at once with a short text or hands the server a source to stream from. A log
 * entry is made as the request arrives and completed when its body has been sent. The mutex guards
 * the file table, the scripts and the log, and is released before the answer is built.
 */
#include "devcloud/download_routes.h"

#include <charconv>

namespace kavrel::devcloud::downloads {

namespace {

// The first 8 bytes of the SHA-256, quoted; a source that cannot be read has none.
std::optional<std::string> quoted_digest(const ByteSource& source) {
  const auto digest = sha256_hex(source);
  if (!digest) return std::nullopt;
  return "\"" + digest->substr(0, 16) + "\"";
}

Response small(int status, std::string text) {
  Response r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain");
  r.body = std::move(text);
  return r;
}

// "bytes=N-" or "bytes=N-M": the first and last byte asked for (last none: to the end).
struct Range {
  std::uint64_t first = 0;
  std::optional<std::uint64_t> last;
};

// Nothing is returned for a form not handled here, such as "bytes=-500", a list with commas or
// "bytes=5-2"; the caller then ignores the header and sends the whole file with 200.
std::optional<Range> parse_range(std::string_view v) {
  if (!v.starts_with("bytes=")) return std::nullopt;
  v.remove_prefix(6);
  const auto dash = v.find('-');
  if (dash == std::string_view::npos || dash == 0 || v.find(',') != std::string_view::npos) return std::nullopt;
  Range r;
  auto [p, ec] = std::from_chars(v.data(), v.data() + dash, r.first);
  if (ec != std::errc{} || p != v.data() + dash) return std::nullopt;
  std::string_view tail = v.substr(dash + 1);
  if (!tail.empty()) {
    std::uint64_t last = 0;
    auto [q, ec2] = std::from_chars(tail.data(), tail.data() + tail.size(), last);
    if (ec2 != std::errc{} || q != tail.data() + tail.size() || last < r.first) return std::nullopt;
    r.last = last;
  }
  return r;
}

// A strong comparison of an If-Match / If-Range value with the file's ETag.
bool matches(std::string_view condition, const std::optional<std::string>& etag) {
  // "*" stands for whatever version there is, so it matches as soon as the file has an ETag.
  // Otherwise the entries of the comma-separated list are compared exactly, quotes included.
  if (condition == "*") return etag.has_value();
  if (!etag) return false;
  while (!condition.empty()) {
    auto comma = condition.find(',');
    std::string_view one = condition.substr(0, comma);
    while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
    while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
    if (one == *etag) return true;
    if (comma == std::string_view::npos) break;
    condition.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::shared_ptr<DownloadFiles> DownloadFiles::install(Server& server) {
  auto files = std::shared_ptr<DownloadFiles>(new DownloadFiles());
  // The handler's copy of the pointer keeps the files alive for as long as the route exists.
  server.route("GET", std::string(kPathPrefix) + "{name}", [files](const Request& r) { return files->answer(r); });
  return files;
}

void DownloadFiles::put(const std::string& name, std::string bytes, std::optional<std::string> etag) {
  put(name, bytes_source(std::move(bytes)), std::move(etag));
}

void DownloadFiles::put(const std::string& name, std::shared_ptr<const ByteSource> source,
                        std::optional<std::string> etag) {
  // No ETag means the file is served without one, an empty one asks for the digest, and other text
  // is used as given. The digest reads the whole source, so it is made before the lock is taken.
  if (etag && etag->empty()) etag = quoted_digest(*source);
  std::lock_guard lock(m_);
  // Replacing a file keeps the steps still waiting in its script.
  auto& f = files_[name];
  f.source = std::move(source);
  f.etag = std::move(etag);
}

void DownloadFiles::set_chunked(bool chunked) {
  std::lock_guard lock(m_);
  chunked_ = chunked;
}

void DownloadFiles::push(const std::string& name, Step step) {
  std::lock_guard lock(m_);
  // May come before put(): the entry then has no source, and requests get 404 without using up its
  // steps.
  files_[name].script.push_back(std::move(step));
}

std::string DownloadFiles::etag(const std::string& name) const {
  std::lock_guard lock(m_);
  auto it = files_.find(name);
  return it == files_.end() ? std::string() : it->second.etag.value_or("");
}

std::vector<Served> DownloadFiles::log() const {
  std::lock_guard lock(m_);
  std::vector<Served> out;
  // Copies the entries, so the caller's list does not change when a running download finishes.
  for (const auto& s : log_) out.push_back(*s);
  return out;
}

void DownloadFiles::clear_log() {
  std::lock_guard lock(m_);
  log_.clear();
}

Response DownloadFiles::answer(const Request& request) {
  auto served = std::make_shared<Served>();
  served->name = request.params.count("name") ? request.params.at("name") : std::string();
  served->method = request.method;
  served->range = request.header("Range");
  served->if_match = request.header("If-Match");
  served->if_range = request.header("If-Range");
  served->host = request.header("Host");

  std::unique_lock lock(m_);
  log_.push_back(served);
  // An answer without a stream is finished at once; a streamed one stays open in the log until
  // on_body_sent reports.
  auto finish = [&](Response r) {
    served->status = r.status;
    served->finished = !r.stream_source;
    return r;
  };
  auto it = files_.find(served->name);
  if (it == files_.end() || !it->second.source) return finish(small(404, "no such file"));
  File& file = it->second;
  Step step;
  if (!file.script.empty()) {
    step = std::move(file.script.front());
    file.script.pop_front();
  }
  // Copied out under the lock because a put() may replace the entry once it is released; file must
  // not be used after that.
  const auto source = file.source;
  const auto etag = file.etag;
  const bool chunked = chunked_;
  lock.unlock();

  // Scripted answers come in a fixed order, drop before redirect before status, and ahead of the
  // checks on the file, since they send none of its bytes.
  if (step.drop) {
    Response r;
    r.drop = true;
    return finish(std::move(r));
  }
  if (step.redirect_to) {
    Response r = small(step.redirect_status, "moved");
    r.headers.emplace_back("Location", *step.redirect_to);
    return finish(std::move(r));
  }
  if (step.status) {
    Response r = small(*step.status, "scripted answer");
    for (auto& h : step.headers) r.headers.push_back(h);
    if (*step.status == 416) r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(source->size()));
    return finish(std::move(r));
  }
  // Bytes that are no longer the ones the ETag and the manifest describe are never sent.
  if (auto why = source->changed()) return finish(small(500, *why + "; make the catalogue again"));
  if (served->if_match && !matches(*served->if_match, etag)) return finish(small(412, "precondition failed"));

  const std::uint64_t size = source->size();
  Response r;
  r.status = 200;
  r.headers.emplace_back("Content-Type", "application/octet-stream");
  r.headers.emplace_back("Accept-Ranges", "bytes");
  if (etag) r.headers.emplace_back("ETag", *etag);
  // Added after the standard fields without replacing them.
  for (auto& h : step.headers) r.headers.push_back(h);
  std::uint64_t first = 0;
  std::uint64_t length = size;
  bool use_range = served->range.has_value() && !step.ignore_range;
  // When If-Range names another version, the range is dropped and the whole file goes out, so a
  // client does not join pieces of two versions.
  if (use_range && served->if_range && !matches(*served->if_range, etag)) use_range = false;
  if (use_range) {
    auto range = parse_range(*served->range);
    if (range) {
      // Also catches the empty file, for which size - 1 below would wrap around.
      if (range->first >= size) {
        Response refused = small(416, "range not satisfiable");
        refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return finish(std::move(refused));
      }
      // With a size of 1000, "bytes=200-" gives last 999, length 800 and "bytes 200-999/1000";
      // "bytes=200-4999" is clamped to the same. With range_from_start the answer is still a 206,
      // but covers 0 to 999.
      const std::uint64_t last = std::min<std::uint64_t>(range->last.value_or(size - 1), size - 1);
      first = step.range_from_start ? 0 : range->first;
      length = last - first + 1;
      r.status = 206;
      r.headers.emplace_back("Content-Range",
                             "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size));
    }
  }
  served->offset = first;
  served->body_length = length;
  r.stream_source = source;
  r.stream_offset = first;
  r.stream_length = length;
  r.chunked = chunked;
  r.stall_after = step.stall_after;
  r.stall_for = step.stall_for;
  r.cut_body_after = step.cut_after;
  // The log holds the lasting reference to the entry, so after clear_log() a download that ends
  // late finds nothing to update.
  std::weak_ptr<Served> record = served;
  r.on_body_sent = [this, record](std::uint64_t sent) {
    std::lock_guard done(m_);
    if (auto s = record.lock()) {
      s->body_sent = sent;
      s->finished = true;
    }
  };
  return finish(std::move(r));
}

}  // namespace kavrel::devcloud::downloads
