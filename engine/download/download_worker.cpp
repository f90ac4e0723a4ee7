#include "engine/download/download_worker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <mutex>
#include <optional>

#include "core/log/log.h"
#include "core/runtime/blocking.h"
#include "core/runtime/channel.h"
#include "core/runtime/runtime.h"
#include "core/text/ascii.h"
#include "engine/download/event_handler.h"
#include "engine/download/posix_file.h"
#include "engine/download/progress.h"
#include "engine/download/tail_digest.h"
#include "engine/download/verification.h"
#include "network/least_rate.h"

namespace kavrel::download {

namespace {

using Clock = std::chrono::steady_clock;
using Kind = DownloadError::Kind;

using detail::errno_code;
using detail::Fd;

DownloadError write_error(int e, const std::string& key) {
  if (e == ENOSPC || e == EDQUOT) return DownloadError::of(Kind::DiskFullError, key + ": " + errno_code(e).message());
  return DownloadError::io_error(errno_code(e));
}

// An ETag worth keeping: printable ASCII (space included) and tabs only.
std::optional<std::string> usable_etag(const http::HeaderMap& headers) {
  auto v = http::find_header(headers, "ETag");
  if (!v) return std::nullopt;
  for (unsigned char c : *v)
    if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
  return std::string(*v);
}

bool is_strong_etag(const std::optional<std::string>& etag) {
  return etag && !etag->empty() && !etag->starts_with("W/");
}

// The first byte of a 206 answer's Content-Range ("bytes N-M/T"), when it has one.
std::optional<std::uint64_t> content_range_start(const http::HeaderMap& headers) {
  auto v = http::find_header(headers, "Content-Range");
  if (!v) return std::nullopt;
  std::string_view s = *v;
  if (!s.starts_with("bytes ")) return std::nullopt;
  s.remove_prefix(6);
  std::uint64_t first = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), first);
  if (ec != std::errc{} || p == s.data() + s.size() || *p != '-') return std::nullopt;
  return first;
}

// The Content-Length of an answer, when it declares a readable one.
std::optional<std::uint64_t> content_length(const http::HeaderMap& headers) {
  auto v = http::find_header(headers, "Content-Length");
  if (!v || v->empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  if (ec != std::errc{} || p != v->data() + v->size()) return std::nullopt;
  return n;
}

// One transfer, run on a blocking thread from request to the last body byte.
// The bytes go straight to the partial file; their digest, the write-back to
// disk and the periodic checkpoints of the record happen beside it (TailDigest).
struct Transfer {
  const network::Client& client;
  const DownloadConfig& config;
  const ResumeManager& resume;
  const runtime::CancellationToken& cancel;
  const DownloadTask& task;
  std::optional<runtime::UnboundedSender<DownloadProgress>> progress;
  std::optional<ResumeMetadata> record;
  std::uint64_t offset = 0;
  bool resumed = false;

  std::optional<DownloadError> outcome = std::nullopt;  // set by a callback that stopped the transfer
  Fd file = Fd();
  std::uint64_t written = 0;
  Clock::time_point last_report{};
  Clock::time_point last_event{};
  bool head_seen = false;
  std::optional<ProgressTracker> tracker = std::nullopt;
  network::LeastRate rate{config.low_speed_limit_bps, std::chrono::milliseconds(config.low_speed_window_ms)};
  // The record and what it vouches for, shared with the digest's thread.
  std::mutex record_mutex{};
  std::uint64_t vouched = 0;  // under record_mutex
  // Declared last: its thread, which reaches the record, ends first.
  std::unique_ptr<TailDigest> digest = nullptr;

  std::chrono::milliseconds limit() const {
    return std::chrono::milliseconds(std::max<std::uint64_t>(config.read_timeout_ms, 1));
  }
  std::string whole_seconds() const { return std::to_string(limit().count() / 1000); }

  // Records that the first `length` bytes of the partial file are on disk;
  // never less than an earlier save vouched for.
  std::optional<DownloadError> vouch(std::uint64_t length) {
    std::lock_guard lock(record_mutex);
    if (!record || length <= vouched) return std::nullopt;
    record->bytes_downloaded = length;
    record->last_updated_at = utc_now();
    if (auto saved = resume.save_metadata(*record); !saved) return std::move(saved.error());
    vouched = length;
    return std::nullopt;
  }

  std::uint64_t vouched_now() {
    std::lock_guard lock(record_mutex);
    return vouched;
  }

  // Flushes the partial file to disk, then records how much of it is there.
  std::optional<DownloadError> checkpoint() {
    if (!record) return std::nullopt;
    if (file.fd >= 0 && ::fdatasync(file.fd) != 0) return DownloadError::io_error(errno_code(errno));
    return vouch(written);
  }

  bool stop_with(DownloadError e) {
    outcome = std::move(e);
    return false;
  }

  // More bytes than the download's declared size: the rest is refused and the
  // partial file goes, so that an endless answer can neither fill the disk nor
  // keep what it wrote.
  bool refuse_oversize(const std::string& actual) {
    if (file.fd >= 0) ::close(file.fd);
    file.fd = -1;
    return stop_with(drop_mismatched(actual));
  }

  // The error of a body whose size is not the download's (logged); `actual`
  // describes what came.
  DownloadError size_mismatch(const std::string& actual) const {
    const std::string& key = task.resource_key;
    KLOG_ERROR("[kavrel_sdk::downloader::worker] Size mismatch for {}: expected {}, got {}", key, task.expected_size,
               actual);
    return DownloadError::checksum(resume.partial_path(key), std::to_string(task.expected_size) + " bytes",
                                   actual + " bytes");
  }

  // The same, with the partial file and its record gone.
  DownloadError drop_mismatched(const std::string& actual) {
    digest.reset();
    (void)resume.cleanup(task.resource_key);
    return size_mismatch(actual);
  }

  bool stop_cancelled() {
    if (auto e = checkpoint()) return stop_with(std::move(*e));
    return stop_with(DownloadError::of(Kind::CancelledError, task.resource_key));
  }

  // The body has brought fewer bytes than the least rate over a whole window.
  bool stop_too_slow(Clock::time_point now) {
    const auto window_ms = rate.elapsed(now).count();
    const std::uint64_t got = rate.got(written);
    KLOG_WARN("[kavrel_sdk::downloader::worker] Download {} too slow: {} bytes in {} ms, below {} bytes/s", task.resource_key,
              got, window_ms, config.low_speed_limit_bps);
    if (auto e = checkpoint()) return stop_with(std::move(*e));
    DownloadError slow = DownloadError::of(
        Kind::TimeoutError, task.resource_key + ": transfer too slow: " + std::to_string(got) + " bytes in " +
                                std::to_string(window_ms / 1000) + "s, below " +
                                std::to_string(config.low_speed_limit_bps) + " bytes/s, at " + std::to_string(written) +
                                " bytes");
    slow.too_slow = true;
    return stop_with(std::move(slow));
  }

  bool on_head(const network::ResponseHead& head) {
    head_seen = true;
    last_event = Clock::now();
    const std::string& key = task.resource_key;
    const int status = head.status;
    if (status == 416) {
      if (auto c = resume.cleanup(key); !c) return stop_with(std::move(c.error()));
      return stop_with(DownloadError::of(Kind::ResumeNotSupported, "Range not satisfiable"));
    }
    if (status == 412 && resumed) {
      // The resource changed since the partial download began: what lies on
      // disk belongs to another version and is dropped, the next attempt starts over.
      KLOG_WARN("[kavrel_sdk::downloader::worker] Resource {} changed since its partial download began, restarting", key);
      if (auto c = resume.cleanup(key); !c) return stop_with(std::move(c.error()));
      return stop_with(DownloadError::of(Kind::ResumeNotSupported, "Precondition failed on range request"));
    }
    if (status == 206 && !resumed) {
      KLOG_WARN("[kavrel_sdk::downloader::worker] Got 206 Partial Content without range request for {}", key);
    } else if (status == 206 && content_range_start(head.headers) != offset) {
      KLOG_WARN("[kavrel_sdk::downloader::worker] Range answer for {} does not start at {}, restarting download", key,
                offset);
      if (auto c = resume.cleanup(key); !c) return stop_with(std::move(c.error()));
      return stop_with(DownloadError::of(Kind::ResumeNotSupported, "Server returned another range than requested"));
    } else if (status == 200 && resumed) {
      KLOG_WARN("[kavrel_sdk::downloader::worker] Server returned 200 instead of 206, restarting download for {}", key);
      if (auto c = resume.cleanup(key); !c) return stop_with(std::move(c.error()));
      return stop_with(DownloadError::of(Kind::ResumeNotSupported, "Server returned full content on range request"));
    } else if (status != 200 && status != 206) {
      return stop_with(DownloadError::http(static_cast<std::uint16_t>(status), key));
    }
    const std::uint64_t start = resumed ? offset : 0;
    if (auto declared = content_length(head.headers);
        declared && (start > task.expected_size || *declared > task.expected_size - start)) {
      // Announced longer than the download may be: refused before any byte is written.
      if (resumed) return refuse_oversize("more than " + std::to_string(task.expected_size));
      return stop_with(size_mismatch(std::to_string(*declared)));
    }

    const auto path = resume.partial_path(key);
    if (resumed) {
      file.fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    } else {
      if (auto d = resume.ensure_dir(); !d) return stop_with(std::move(d.error()));
      file.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    }
    if (file.fd < 0) return stop_with(DownloadError::io_error(errno_code(errno)));

    {
      std::lock_guard lock(record_mutex);
      if (!record) record = ResumeMetadata::for_task(task);
      record->etag = usable_etag(head.headers);
      record->bytes_downloaded = offset;
      record->last_updated_at = utc_now();
      if (auto saved = resume.save_metadata(*record); !saved) return stop_with(std::move(saved.error()));
      vouched = offset;
    }
    written = offset;
    rate.start(last_event, offset);
    last_report = Clock::now();
    // Hashes the bytes an earlier attempt left and then each new one, behind the writer.
    digest = std::make_unique<TailDigest>(path, written, [this](std::uint64_t durable) {
      (void)vouch(durable);
    });
    return true;
  }

  bool on_body(std::span<const char> chunk) {
    const auto now = Clock::now();
    last_event = now;
    if (cancel.is_cancelled()) return stop_cancelled();
    if (chunk.size() > task.expected_size - written)
      return refuse_oversize("more than " + std::to_string(task.expected_size));
    const char* p = chunk.data();
    std::size_t left = chunk.size();
    while (left > 0) {
      const ssize_t n = ::write(file.fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return stop_with(write_error(errno, task.resource_key));
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
    written += chunk.size();
    digest->advance(written);
    tracker->update(written, now);
    if (now - last_report >= std::chrono::milliseconds(config.progress_interval_ms)) {
      (void)progress->send(tracker->report(task.resource_key, resumed));
      digest->request_checkpoint();
      last_report = now;
    }
    if (rate.too_slow(now, written)) return stop_too_slow(now);
    return true;
  }

  bool on_tick() {
    const auto now = Clock::now();
    // A cancelled download stops here too, while the body pauses.
    if (cancel.is_cancelled()) {
      if (!head_seen || file.fd < 0) return stop_with(DownloadError::of(Kind::CancelledError, task.resource_key));
      return stop_cancelled();
    }
    // While the body pauses, the record catches up with the bytes already written.
    if (head_seen && file.fd >= 0 && written > vouched_now() &&
        now - last_report >= std::chrono::milliseconds(config.progress_interval_ms)) {
      (void)progress->send(tracker->report(task.resource_key, resumed));
      digest->request_checkpoint();
      last_report = now;
    }
    if (head_seen && file.fd >= 0 && rate.too_slow(now, written)) return stop_too_slow(now);
    if (now - last_event < limit()) return true;
    if (!head_seen) {
      return stop_with(DownloadError::of(Kind::TimeoutError,
                                         task.resource_key + ": no response within " + whole_seconds() + "s"));
    }
    if (auto e = checkpoint()) return stop_with(std::move(*e));
    return stop_with(DownloadError::of(Kind::TimeoutError, task.resource_key + ": no data for " + whole_seconds() +
                                                               "s at " + std::to_string(written) + " bytes"));
  }

  struct Finished {
    std::uint64_t length = 0;
    std::optional<std::string> digest = std::nullopt;
  };

  // The whole transfer; the finished partial file's length and digest on success.
  std::expected<Finished, DownloadError> run() {
    network::Request request;
    request.url = task.download_url;
    if (resumed) {
      request.headers.emplace_back("Range", "bytes=" + std::to_string(offset) + "-");
      if (record && record->etag) request.headers.emplace_back("If-Match", *record->etag);
    }
    tracker = resumed ? ProgressTracker::resumed(task.expected_size, offset) : ProgressTracker::fresh(task.expected_size);
    last_event = Clock::now();
    network::StreamHandlers handlers;
    handlers.on_head = [this](const network::ResponseHead& h) { return on_head(h); };
    handlers.on_body = [this](std::span<const char> c) { return on_body(c); };
    handlers.on_tick = [this] { return on_tick(); };
    auto sent = client.stream(request, handlers);
    if (outcome) return std::unexpected(std::move(*outcome));
    if (!sent) {
      // Whatever arrived before the break is kept and vouched for, so the
      // next attempt asks only for what is missing.
      if (file.fd >= 0 && written > vouched_now()) (void)checkpoint();
      return std::unexpected(DownloadError::from_request_error(sent.error(), "HTTP request failed"));
    }
    if (file.fd < 0) return std::unexpected(DownloadError::of(Kind::ConnectionError, "HTTP request failed: no answer"));
    const std::string& key = task.resource_key;
    if (::fsync(file.fd) != 0) {
      KLOG_WARN("[kavrel_sdk::downloader::worker] fsync of completed partial for {} failed (continuing): {}", key,
                errno_code(errno).message());
    }
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return std::unexpected(DownloadError::io_error(errno_code(errno)));
    ::close(file.fd);
    file.fd = -1;
    const auto length = static_cast<std::uint64_t>(st.st_size);
    if (length != task.expected_size) return std::unexpected(drop_mismatched(std::to_string(length)));
    Finished done;
    done.length = length;
    // The digest of what the file holds, read back behind the writer: valid
    // only while the file is exactly what this transfer wrote after the prefix.
    if (digest && length == written) done.digest = digest->finish(length);
    return done;
  }
};

struct Decision {
  std::optional<ResumeMetadata> record = std::nullopt;
};

}  // namespace

DownloadWorker::DownloadWorker(runtime::Runtime& rt, network::Client client, DownloadConfig config,
                               runtime::CancellationToken cancel)
    : rt_(&rt),
      client_(std::move(client)),
      config_(std::move(config)),
      resume_(config_.downloads_dir),
      cancel_(std::move(cancel)) {}

boost::asio::awaitable<std::uint64_t> DownloadWorker::partial_size(std::string resource_key) {
  auto path = resume_.partial_path(resource_key);
  auto measure = [path]() -> std::uint64_t {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::uint64_t>(st.st_size);
  };
  auto measuring = runtime::run_blocking(*rt_, std::move(measure));
  auto size = co_await std::move(measuring);
  co_return size.value_or(0);
}

boost::asio::awaitable<std::expected<DownloadResult, DownloadError>> DownloadWorker::download(
    const DownloadTask& task, std::shared_ptr<DownloadEventHandler> handler) {
  const auto start = Clock::now();
  const std::string key = task.resource_key;
  const ResumeManager resume = resume_;

  // One download of a key at a time, also across processes sharing the folder.
  auto take_lock = [resume, key] { return resume.lock(key); };
  auto locking = runtime::run_blocking(*rt_, std::move(take_lock));
  auto locked = co_await std::move(locking);
  if (!locked) co_return std::unexpected(DownloadError::of(Kind::InternalError, locked.error().message));
  if (!*locked) co_return std::unexpected(std::move(locked->error()));
  KeyLock key_lock = std::move(**locked);

  // The resume decision.
  auto decide = [resume, task]() -> std::expected<Decision, DownloadError> {
    auto loaded = resume.load_resumable(task.resource_key);
    if (!loaded) return std::unexpected(std::move(loaded.error()));
    Decision d;
    if (!*loaded) return d;
    ResumeMetadata record = std::move(**loaded);
    const std::string& k = task.resource_key;
    if (record.is_url_expired())
      KLOG_INFO("[kavrel_sdk::downloader::worker] Presigned URL expired for {}, will request refresh", k);
    const char* restart = nullptr;
    if (record.expected_size != task.expected_size) {
      restart = "size";
    } else if (record.expected_checksum != task.expected_checksum) {
      restart = "checksum";
    } else if (record.bytes_downloaded > 0 && !is_strong_etag(record.etag)) {
      // Without a strong validator the server cannot tell whether the bytes on
      // disk belong to the version it serves now: continuing could splice two
      // versions together.
      restart = "validator";
    }
    if (restart) {
      if (std::string_view(restart) == "validator") {
        KLOG_WARN("[kavrel_sdk::downloader::worker] Partial file of {} has no validator, restarting", k);
      } else {
        KLOG_WARN("[kavrel_sdk::downloader::worker] Partial file {} mismatch for {}, restarting", restart, k);
      }
      if (auto c = resume.cleanup(k); !c) return std::unexpected(std::move(c.error()));
      return d;
    }
    d.record = std::move(record);
    return d;
  };
  auto deciding = runtime::run_blocking(*rt_, std::move(decide));
  auto decided = co_await std::move(deciding);
  if (!decided) co_return std::unexpected(DownloadError::of(Kind::InternalError, decided.error().message));
  if (!*decided) co_return std::unexpected(std::move(decided->error()));
  std::optional<ResumeMetadata> record = std::move((*decided)->record);
  const std::uint64_t offset = record ? record->bytes_downloaded : 0;
  const bool resumed = offset > 0;
  const std::uint32_t retry_count = record ? record->retry_count : 0;

  auto started = handler->on_started(key, task.expected_size, resumed);
  co_await std::move(started);

  // The transfer, on a blocking thread; its progress reports come back here in order.
  auto [progress_tx, progress_rx] = runtime::unbounded_channel<DownloadProgress>();
  auto job = rt_->spawn_blocking([client = client_, config = config_, resume, cancel = cancel_, task,
                                  tx = std::move(progress_tx), record = std::move(record), offset,
                                  resumed]() mutable -> std::expected<Transfer::Finished, DownloadError> {
    Transfer t{client, config, resume, cancel, task, std::optional(std::move(tx)), std::move(record), offset, resumed};
    auto out = t.run();
    t.progress.reset();  // closes the channel: the reports end here
    return out;
  });
  for (;;) {
    auto next = co_await progress_rx.recv();
    if (!next) break;
    auto told = handler->on_progress(key, std::move(*next));
    co_await std::move(told);
  }
  auto joined = co_await job.async_join();
  if (!joined) co_return std::unexpected(DownloadError::of(Kind::InternalError, "download task ended: " + joined.error().message));
  if (!*joined) co_return std::unexpected(std::move(joined->error()));
  const std::uint64_t length = (*joined)->length;
  const std::optional<std::string> digest = (*joined)->digest;

  // Always checked against the digest: a finished file is never reported
  // complete on its length alone.
  const auto partial = resume.partial_path(key);
  if (digest) {
    // Hashed while the bytes were written: the check needs no second read of the file.
    auto begin = handler->on_worker_progress(key, 0, length);
    co_await std::move(begin);
    auto end = handler->on_worker_progress(key, length, length);
    co_await std::move(end);
    if (!digest_matches(task.expected_checksum, *digest)) {
      auto drop = [resume, key] { return resume.cleanup(key); };
      auto dropping = runtime::run_blocking(*rt_, std::move(drop));
      (void)co_await std::move(dropping);
      co_return std::unexpected(DownloadError::checksum(partial, task.expected_checksum, *digest));
    }
  } else {
    auto [tx, rx] = runtime::unbounded_channel<WorkerProgress>();
    auto forwarder = rt_->spawn(forward_worker_progress(key, handler, std::move(rx)));
    auto sender = std::make_shared<runtime::UnboundedSender<WorkerProgress>>(std::move(tx));
    auto check = [partial, expected = task.expected_checksum, sender, read = verify_buffer_size_,
                  step = verify_progress_step_]() mutable -> std::expected<void, DownloadError> {
      auto out = verify_file(partial, expected, read, step, [&](const WorkerProgress& m) { (void)sender->send(m); });
      sender.reset();
      return out;
    };
    auto checking = runtime::run_blocking(*rt_, std::move(check));
    auto checked = co_await std::move(checking);
    sender.reset();
    if (!checked) {
      forwarder.detach();
      co_return std::unexpected(DownloadError::of(Kind::InternalError, checked.error().message));
    }
    if (!*checked) {
      forwarder.detach();
      // Bytes that fail their digest are never continued: the next attempt starts clean.
      auto drop = [resume, key] { return resume.cleanup(key); };
      auto dropping = runtime::run_blocking(*rt_, std::move(drop));
      (void)co_await std::move(dropping);
      co_return std::unexpected(std::move(checked->error()));
    }
    (void)co_await forwarder.async_join();
  }

  auto remove_record = [meta = resume.meta_path(key)]() -> std::expected<void, DownloadError> {
    struct stat st {};
    if (::stat(meta.c_str(), &st) != 0) return {};
    if (::unlink(meta.c_str()) != 0 && errno != ENOENT) return std::unexpected(DownloadError::io_error(errno_code(errno)));
    return {};
  };
  auto removing = runtime::run_blocking(*rt_, std::move(remove_record));
  auto removed = co_await std::move(removing);
  if (!removed) co_return std::unexpected(DownloadError::of(Kind::InternalError, removed.error().message));
  if (!*removed) co_return std::unexpected(std::move(removed->error()));

  DownloadResult result;
  result.resource_key = key;
  result.path = partial;
  result.bytes_downloaded = length;
  const auto now = Clock::now();
  result.duration_ms = now > start ? static_cast<std::uint64_t>(
                                         std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count())
                                   : 0;
  result.retry_count = retry_count;
  result.resumed = resumed;
  result.sha256 = digest ? *digest : text::ascii_lower(task.expected_checksum);
  auto completed = handler->on_completed(key, result);
  co_await std::move(completed);
  co_return result;
}

}  // namespace kavrel::download
