/*
 * Appends formatted log lines to a file named after the current UTC day. open makes the sink and
 * opens the first file at once, so a bad directory is reported to its caller; afterwards sink_it_
 * compares the clock's day with day_ and goes through open_for, and prune if needed, when it
 * changes. spdlog's base_sink holds its mutex around sink_it_, which is why fd_, day_ and the
 * error flag have no lock of their own.
 */
#include "core/log/daily_file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace kavrel::log {
namespace {

// Creation time where the file system keeps one, else the modification time.
std::int64_t created_ns(const std::filesystem::path& p) {
  struct statx sx {};
  if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) != 0) return 0;
  // stx_mask tells whether the file system supplied a creation time. A file that statx cannot read
  // gets 0 above and sorts as the oldest.
  const auto& t = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_mtime;
  return std::int64_t(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

}  // namespace

std::string DailyFileSink::file_name(const std::string& base_name, std::chrono::system_clock::time_point t) {
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(t)};
  return fmt::format("{}.{:04}-{:02}-{:02}", base_name, static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

std::expected<std::shared_ptr<DailyFileSink>, std::string> DailyFileSink::open(const std::filesystem::path& dir,
                                                                              const std::string& base_name,
                                                                              std::size_t max_files, Clock clock) {
  if (!clock) clock = [] { return std::chrono::system_clock::now(); };
  std::shared_ptr<DailyFileSink> sink(new DailyFileSink(dir, base_name, max_files, std::move(clock)));
  if (auto opened = sink->open_for(sink->clock_()); !opened) return std::unexpected(opened.error());
  return sink;
}

DailyFileSink::~DailyFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

void DailyFileSink::prune() {
  struct Entry {
    std::int64_t created;
    std::filesystem::path path;
  };
  std::vector<Entry> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    if (!it->path().filename().native().starts_with(base_)) continue;
    files.push_back({created_ns(it->path()), it->path()});
  }
  if (files.size() < max_files_) return;
  std::sort(files.begin(), files.end(), [](const Entry& a, const Entry& b) {
    // Equal times fall back to the path, where the date in the name puts the earlier day first.
    return a.created != b.created ? a.created < b.created : a.path < b.path;
  });
  // Leaves room for the file about to be created: with a limit of 7 and 9 files, 9 - 6 = 3 go. The
  // limit is at least 1 here, since open_for skips prune for 0.
  std::size_t excess = files.size() - (max_files_ - 1);
  for (std::size_t i = 0; i < excess; ++i) {
    if (::unlink(files[i].path.c_str()) != 0)
      std::fprintf(stderr, "kavrel: log file: cannot delete %s: %s\n", files[i].path.c_str(), std::strerror(errno));
  }
}

std::expected<void, std::string> DailyFileSink::open_for(std::chrono::system_clock::time_point now) {
  if (fd_ >= 0) {
    ::close(fd_);
    // Stays -1 if the open below fails, so the next line tries again.
    fd_ = -1;
  }
  day_ = std::chrono::floor<std::chrono::days>(now);
  auto path = dir_ / file_name(base_, now);
  // Today's file counts as one of the kept files when it already exists.
  std::error_code ec;
  if (max_files_ > 0 && !std::filesystem::exists(path, ec)) prune();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("cannot open " + path.string() + ": " + std::strerror(errno));
  fd_ = fd;
  return {};
}

void DailyFileSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  auto now = clock_();
  // Any other day counts, so a clock set back past midnight returns to the earlier file.
  if (fd_ < 0 || std::chrono::floor<std::chrono::days>(now) != day_) {
    if (auto opened = open_for(now); !opened) {
      // Reported once in the sink's life, write errors included; the line is dropped.
      if (!reported_error_) {
        reported_error_ = true;
        std::fprintf(stderr, "kavrel: log file: %s\n", opened.error().c_str());
      }
      return;
    }
  }
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      // An interrupted write took no bytes and is repeated; a short one continues with the rest.
      if (errno == EINTR) continue;
      if (!reported_error_) {
        reported_error_ = true;
        std::fprintf(stderr, "kavrel: log file: cannot write: %s\n", std::strerror(errno));
      }
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace kavrel::log
