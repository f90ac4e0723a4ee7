/*
 * Keeps a JSON record beside each partial download and decides from the two whether the download
 * can go on. load_resumable gets the record through load_metadata and from_slice, compares it with
 * the length of the partial file, and then trims the file, lowers the record or removes both.
 * save_metadata goes the other way through to_text, and cleanup_stale walks the same records by
 * age. File names come from safe_name, and the manager holds no state but the folder, so what
 * lasts between calls is on disk. lock gives a caller exclusive use of a key; the other methods do
 * not take it themselves.
 */
#include "engine/download/resume.h"

#include <limits>
#include <type_traits>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "core/fs/atomic_write.h"
#include "core/fs/private_dir.h"
#include "core/fs/read_file.h"
#include "core/json/io.h"
#include "core/log/log.h"
#include "core/text/utf8.h"
#include "engine/download/posix_file.h"

namespace kavrel::download {

namespace fsys = std::filesystem;
using Kind = DownloadError::Kind;

namespace {

using detail::errno_code;

// Status of a path, links followed; none when it cannot be read (a path the
// system cannot take counts as missing too).
// Records are a few hundred bytes; anything this large is not one.
constexpr std::size_t kMaxRecordBytes = std::size_t{1} << 20;

std::optional<struct stat> stat_of(const fsys::path& p) {
  struct stat st {};
  // c_str() would end at an embedded NUL, and stat would then report on a different, shorter path.
  if (p.native().find('\0') != std::string::npos) return std::nullopt;
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

std::expected<void, DownloadError> remove_if_present(const fsys::path& p) {
  if (!stat_of(p)) return {};
  // ENOENT means that the file went away after the status check, which is the result wanted here.
  if (::unlink(p.c_str()) != 0 && errno != ENOENT) return std::unexpected(DownloadError::io_error(errno_code(errno)));
  return {};
}

const char* url_type_word(UrlType t) { return t == UrlType::Presigned ? "presigned" : "cdn"; }

// "invalid type: {what the value is}, expected {expected}", in the words of the record readers.
std::string invalid_type(const json::Value& v, std::string_view expected) {
  // Scalars are quoted with their value, containers only by their kind. dump() puts a string in
  // quotes and escapes it, so the message stays readable whatever the record holds.
  std::string found;
  switch (v.type()) {
    case json::Value::value_t::null: found = "null"; break;
    case json::Value::value_t::boolean: found = std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`"; break;
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned: found = "integer `" + v.dump() + "`"; break;
    case json::Value::value_t::number_float: found = "floating point `" + v.dump() + "`"; break;
    case json::Value::value_t::string: found = "string " + v.dump(); break;
    case json::Value::value_t::array: found = "sequence"; break;
    default: found = "map"; break;
  }
  return "invalid type: " + found + ", expected " + std::string(expected);
}

// Reads one required field into `out` and returns the error text, or none on success, so that
// calls can be chained until the first failure. `out` is written only once the value has passed
// its checks. Only unsigned integers and strings compile; other types stop at the static_assert.
template <class T>
std::optional<std::string> take(const json::Value& o, const char* key, T& out,
                                std::string_view expected = "a string") {
  auto it = o.find(key);
  if (it == o.end()) return std::string("missing field `") + key + "`";
  if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>) {
    // A count is a whole number from 0 to the width's limit; nothing else is converted.
    const std::string width = sizeof(T) == 8 ? "u64" : "u32";
    // is_number_integer() is true for unsigned values too, so the second test leaves just the
    // negative ones: -5 is reported as an invalid value, while "5" in quotes falls through to the
    // invalid type message.
    if (it->is_number_integer() && !it->is_number_unsigned())
      return "invalid value: integer `" + it->dump() + "`, expected " + width;
    if (!it->is_number_unsigned()) return invalid_type(*it, width);
    const auto value = it->template get<std::uint64_t>();
    // Matters for the 32-bit counts: 4294967296 is refused here, where the cast below would turn
    // it into 0. For a 64-bit field the test cannot be true.
    if (value > std::numeric_limits<T>::max())
      return "invalid value: integer `" + std::to_string(value) + "`, expected " + width;
    out = static_cast<T>(value);
    return std::nullopt;
  } else {
    static_assert(std::is_same_v<T, std::string>);
    if (!it->is_string()) return invalid_type(*it, expected);
    out = it->template get<std::string>();
    return std::nullopt;
  }
}

constexpr std::string_view kTimeExpected = "an RFC 3339 formatted date and time string";

std::optional<std::string> take_time(const json::Value& o, const char* key, UtcTime& out) {
  std::string text;
  if (auto err = take(o, key, text, kTimeExpected)) return err;
  auto t = parse_utc(text);
  if (!t) return t.error();
  out = *t;
  return std::nullopt;
}

// A missing key and an explicit null mean the same: no value. `conv` turns the text into the
// field's type and returns either the value or an error text, which is passed on unchanged.
template <class T, class Convert>
std::optional<std::string> take_optional(const json::Value& o, const char* key, std::optional<T>& out, Convert conv,
                                         std::string_view expected = "a string") {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) {
    out.reset();
    return std::nullopt;
  }
  if (!it->is_string()) return invalid_type(*it, expected);
  auto v = conv(it->template get<std::string>());
  if (!v) return v.error();
  out = std::move(*v);
  return std::nullopt;
}

}  // namespace

ResumeMetadata ResumeMetadata::for_task(const DownloadTask& task) {
  ResumeMetadata m;
  m.resource_key = task.resource_key;
  m.download_url = task.download_url;
  m.url_type = task.url_type;
  m.url_expires_at = task.url_expires_at;
  m.expected_size = task.expected_size;
  m.expected_checksum = task.expected_checksum;
  m.dest_dir = task.dest_dir;
  m.filename = task.filename;
  // A single clock reading serves both fields, so a new record starts with two equal times.
  m.started_at = m.last_updated_at = utc_now();
  return m;
}

std::expected<ResumeMetadata, std::string> ResumeMetadata::from_slice(std::string_view bytes) {
  json::ReadOptions options;
  // With a repeated key, one of two values would have to win silently; such a record is refused
  // instead.
  options.refuse_duplicate_keys = true;
  auto parsed = json::parse(bytes, options);
  if (!parsed) return std::unexpected(parsed.error().text());
  const json::Value& o = *parsed;
  if (!o.is_object()) return std::unexpected(invalid_type(o, "struct ResumeMetadata"));
  ResumeMetadata m;
  std::string url_type;
  std::string dest_dir;
  std::optional<std::string> err;
  // The chain stops at the first error, so the order of the calls decides which message a record
  // with several faults gets. Keys that are not asked for here are ignored.
  if ((err = take(o, "resource_key", m.resource_key)) || (err = take(o, "download_url", m.download_url)) ||
      (err = take(o, "url_type", url_type, "variant identifier")) ||
      (err = take_optional(
           o, "url_expires_at", m.url_expires_at, [](const std::string& s) { return parse_utc(s); }, kTimeExpected)) ||
      (err = take(o, "expected_size", m.expected_size)) || (err = take(o, "expected_checksum", m.expected_checksum)) ||
      (err = take(o, "bytes_downloaded", m.bytes_downloaded)) || (err = take_time(o, "started_at", m.started_at)) ||
      (err = take_time(o, "last_updated_at", m.last_updated_at)) ||
      (err = take_optional(o, "etag", m.etag,
                           [](const std::string& s) { return std::expected<std::string, std::string>(s); })) ||
      (err = take(o, "retry_count", m.retry_count)) || (err = take(o, "dest_dir", dest_dir, "path string")) ||
      (err = take_optional(o, "filename", m.filename,
                           [](const std::string& s) { return std::expected<std::string, std::string>(s); })))
    return std::unexpected(*err);
  // The word is checked after all fields were read, so a missing field is reported before an
  // unknown variant. The words must match those of url_type_word, or saved records could not be
  // read back.
  if (url_type == "cdn") {
    m.url_type = UrlType::Cdn;
  } else if (url_type == "presigned") {
    m.url_type = UrlType::Presigned;
  } else {
    return std::unexpected("unknown variant `" + url_type + "`, expected `cdn` or `presigned`");
  }
  m.dest_dir = dest_dir;
  return m;
}

std::expected<std::string, std::string> ResumeMetadata::to_text() const {
  const std::string dir = dest_dir.string();
  // Checked ahead of the dump to give the path a message of its own.
  if (!text::is_valid_utf8(dir)) return std::unexpected(std::string("path contains invalid UTF-8 characters"));
  // ordered_json keeps the order of insertion, where the plain json type would sort the keys. The
  // assignments below therefore fix the layout of the file.
  nlohmann::ordered_json o;
  o["resource_key"] = resource_key;
  o["download_url"] = download_url;
  o["url_type"] = url_type_word(url_type);
  o["url_expires_at"] = url_expires_at ? nlohmann::ordered_json(format_utc(*url_expires_at)) : nullptr;
  o["expected_size"] = expected_size;
  o["expected_checksum"] = expected_checksum;
  o["bytes_downloaded"] = bytes_downloaded;
  o["started_at"] = format_utc(started_at);
  o["last_updated_at"] = format_utc(last_updated_at);
  o["etag"] = etag ? nlohmann::ordered_json(*etag) : nullptr;
  o["retry_count"] = retry_count;
  o["dest_dir"] = dir;
  o["filename"] = filename ? nlohmann::ordered_json(*filename) : nullptr;
  // dump throws on a string that is not valid UTF-8, which the other text fields could still hold;
  // the caller gets an error text instead of an exception.
  try {
    return o.dump(2);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

bool ResumeMetadata::is_url_expired(UtcTime now) const {
  if (!url_expires_at) return false;
  // The margin leaves time to use the address before it runs out. With an expiry of 12:00:00,
  // 11:55:00 still counts as valid and 11:55:01 as expired. An address without a stated expiry
  // never expires here.
  return now > *url_expires_at - std::chrono::seconds(300);
}

std::string ResumeManager::safe_name(std::string_view key) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(key.size());
  // Unsigned, so that bytes from 0x80 up are not taken for control bytes and pass through
  // unchanged.
  for (unsigned char c : key) {
    if (c == '/') {
      out += '_';
    } else if (c == '_' || c == '\\' || c == ':' || c == '%' || c < 0x20 || c == 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

fsys::path ResumeManager::partial_path(std::string_view key) const { return dir_ / (safe_name(key) + ".partial"); }

// cleanup_stale finds records by the last extension, ".meta", so this suffix and that test have to
// change together.
fsys::path ResumeManager::meta_path(std::string_view key) const { return dir_ / (safe_name(key) + ".partial.meta"); }

KeyLock& KeyLock::operator=(KeyLock&& o) noexcept {
  if (this != &o) {
    this->~KeyLock();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

KeyLock::~KeyLock() {
  // A default-made or moved-from lock owns nothing, and must not remove a file that another lock
  // may hold.
  if (fd_ < 0) return;
  // Removed while still held, so that nobody locks a file that is about to vanish.
  (void)::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

fsys::path ResumeManager::lock_path(std::string_view key) const { return dir_ / (safe_name(key) + ".partial.lock"); }

std::expected<KeyLock, DownloadError> ResumeManager::lock(std::string_view key) const {
  if (auto ok = ensure_dir(); !ok) return std::unexpected(std::move(ok.error()));
  const auto path = lock_path(key);
  // Each round that ends without a return lost a race with a holder that was just letting go.
  // After eight of them the key is reported as in use rather than trying on.
  for (int tries = 0; tries < 8; ++tries) {
    // O_CLOEXEC keeps the descriptor out of programs started by this process; an inherited copy
    // would hold the lock after this one is closed.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(DownloadError::io_error(errno_code(errno)));
    // flock belongs to the open file, not to the process, so a second open of the same path is
    // refused within this process as well.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      // Saved first, since close may overwrite errno.
      const int e = errno;
      ::close(fd);
      if (e == EWOULDBLOCK) return std::unexpected(DownloadError::of(Kind::AlreadyDownloading, std::string(key)));
      return std::unexpected(DownloadError::io_error(errno_code(e)));
    }
    // The holder before may have removed the file between our open and our lock: lock the file the name holds now.
    struct stat held {}, named {};
    // Device and inode together identify a file. If they differ, or the name is gone, the lock is
    // on a removed file that a newcomer would never see, so it is dropped and the name opened
    // again.
    if (::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_ino == named.st_ino &&
        held.st_dev == named.st_dev) {
      // From here on the KeyLock owns the descriptor, and its destructor closes it.
      KeyLock lock;
      lock.fd_ = fd;
      lock.path_ = path;
      return lock;
    }
    ::close(fd);
  }
  return std::unexpected(DownloadError::of(Kind::AlreadyDownloading, std::string(key)));
}

std::expected<void, DownloadError> ResumeManager::ensure_dir() const {
  // Partial downloads are the user's own: only this user may look into the folder.
  auto made = fs::create_dirs_private(dir_);
  // An error without a system code becomes EIO, because an error_code of 0 would read as success.
  if (!made) return std::unexpected(DownloadError::io_error(std::error_code(made.error().sys_errno ? made.error().sys_errno : EIO, std::generic_category())));
  return {};
}

std::expected<void, DownloadError> ResumeManager::save_metadata(const ResumeMetadata& record) const {
  if (auto ok = ensure_dir(); !ok) return ok;
  auto text = record.to_text();
  if (!text) {
    return std::unexpected(DownloadError::of(Kind::InternalError, "Failed to serialize metadata: " + text.error()));
  }
  auto written = fs::write_json_atomic(meta_path(record.resource_key), *text);
  if (!written) {
    return std::unexpected(DownloadError::io_error(errno_code(written.error().sys_errno ? written.error().sys_errno : EIO)));
  }
  return {};
}

std::expected<std::optional<ResumeMetadata>, DownloadError> ResumeManager::load_metadata(std::string_view key) const {
  const auto path = meta_path(key);
  if (!stat_of(path)) return std::optional<ResumeMetadata>{};
  auto bytes = fs::read_file(path, kMaxRecordBytes);
  if (!bytes) {
    // The file can vanish between the status check and the read; that is still no record, not a
    // failure.
    if (bytes.error().code == fs::FsErrc::not_found) return std::optional<ResumeMetadata>{};
    if (bytes.error().code == fs::FsErrc::too_large)
      return std::unexpected(DownloadError::of(Kind::PartialCorruptedError, "Invalid metadata: record too large"));
    return std::unexpected(DownloadError::io_error(errno_code(bytes.error().sys_errno ? bytes.error().sys_errno : EIO)));
  }
  auto parsed = ResumeMetadata::from_slice(*bytes);
  if (!parsed) return std::unexpected(DownloadError::of(Kind::PartialCorruptedError, "Invalid metadata: " + parsed.error()));
  return std::optional<ResumeMetadata>(std::move(*parsed));
}

std::expected<std::optional<ResumeMetadata>, DownloadError> ResumeManager::load_resumable(std::string_view key) const {
  auto loaded = load_metadata(key);
  if (!loaded) {
    // Only a record that was read but makes no sense costs the user the partial file. An I/O error
    // is passed up with both files left in place, since a later attempt may succeed.
    if (loaded.error().kind == Kind::PartialCorruptedError) {
      KLOG_WARN("[kavrel_sdk::downloader::resume] Resume metadata for {} is unreadable ({}); discarding the partial download",
                key, loaded.error().detail);
      (void)cleanup(key);
      return std::optional<ResumeMetadata>{};
    }
    return std::unexpected(std::move(loaded.error()));
  }
  const auto partial = partial_path(key);
  if (!*loaded) {
    // Without a record nothing says which bytes were flushed or what they belong to, so the
    // partial file cannot be continued.
    if (stat_of(partial)) {
      KLOG_WARN("[kavrel_sdk::downloader::resume] Found orphan partial file for {}, removing", key);
      (void)::unlink(partial.c_str());
    }
    return std::optional<ResumeMetadata>{};
  }
  ResumeMetadata record = std::move(**loaded);
  const auto st = stat_of(partial);
  if (!st) {
    (void)cleanup(key);
    return std::optional<ResumeMetadata>{};
  }
  const auto length = static_cast<std::uint64_t>(st->st_size);
  if (length != record.bytes_downloaded) {
    // Example with an expected size of 1000: a record of 600 and a file of 800 cut the file to
    // 600, while a record of 600 and a file of 400 lower the record to 400. The last branch is
    // left for records that already claim the full size or more.
    if (length > record.bytes_downloaded && record.bytes_downloaded < record.expected_size) {
      // Bytes past what the record vouches for were never flushed under a
      // record: they may not have reached the disk intact. Continue from the
      // last flushed block.
      if (::truncate(partial.c_str(), static_cast<off_t>(record.bytes_downloaded)) != 0)
        return std::unexpected(DownloadError::io_error(errno_code(errno)));
    } else if (length < record.expected_size) {
      record.bytes_downloaded = length;
      // Saved before the caller writes on, so that the record on disk does not vouch for bytes the
      // file lacks.
      if (auto saved = save_metadata(record); !saved) return std::unexpected(std::move(saved.error()));
    } else {
      (void)cleanup(key);
      return std::optional<ResumeMetadata>{};
    }
  }
  // A resume needs at least one byte left to fetch, so an expected size of 0 is never resumable.
  if (record.bytes_downloaded >= record.expected_size) {
    KLOG_WARN("[kavrel_sdk::downloader::resume] Partial file {} appears complete ({}/{}), removing", key,
              record.bytes_downloaded, record.expected_size);
    (void)cleanup(key);
    return std::optional<ResumeMetadata>{};
  }
  return std::optional<ResumeMetadata>(std::move(record));
}

std::expected<void, DownloadError> ResumeManager::cleanup(std::string_view key) const {
  // The record goes last: if the partial file cannot be removed, the record stays and
  // cleanup_stale can still find the pair.
  if (auto ok = remove_if_present(partial_path(key)); !ok) return ok;
  return remove_if_present(meta_path(key));
}

// Goes through the folder once and removes each pair whose record is too old. A failed removal is
// noted in the result and the sweep goes on, so one stuck file does not keep the others.
std::expected<StaleSweep, DownloadError> ResumeManager::cleanup_stale(std::optional<std::uint32_t> max_age_days,
                                                                       std::uint32_t default_days, UtcTime now) const {
  StaleSweep out;
  std::error_code ec;
  if (!fsys::exists(dir_, ec)) return out;
  const std::uint32_t limit = max_age_days.value_or(default_days);
  fsys::directory_iterator it(dir_, ec), end;
  if (ec) return std::unexpected(DownloadError::io_error(ec));
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(DownloadError::io_error(ec));
    const fsys::path p = it->path();
    if (p.extension() != ".meta") continue;
    auto bytes = fs::read_file(p, kMaxRecordBytes);
    // A record that cannot be read or parsed gives no age and no key, so it is passed over here;
    // load_resumable deals with it when its key is next asked for.
    if (!bytes) continue;
    auto record = ResumeMetadata::from_slice(*bytes);
    if (!record) continue;
    // A time in the future, as after the clock was set back, counts as age zero and keeps the
    // download.
    const auto age = now > record->last_updated_at ? now - record->last_updated_at : UtcTime::duration::zero();
    const auto whole_days = std::chrono::duration_cast<std::chrono::days>(age).count();
    // Part days are dropped: with a limit of 7, a record of 7 days and 23 hours stays and one of 8
    // days goes.
    if (whole_days <= static_cast<long long>(limit)) continue;
    // Measured before the removal, since afterwards there is no file to ask. A missing partial
    // file adds 0 bytes but its record still counts.
    const auto st = stat_of(partial_path(record->resource_key));
    const std::uint64_t length = st ? static_cast<std::uint64_t>(st->st_size) : 0;
    if (auto removed = cleanup(record->resource_key); !removed) {
      out.errors.push_back(record->resource_key + ": " + removed.error().text());
      continue;
    }
    ++out.count;
    out.bytes += length;
    KLOG_INFO("[kavrel_sdk::downloader::resume] Cleaned stale partial: {}", record->resource_key);
  }
  return out;
}

}  // namespace kavrel::download
