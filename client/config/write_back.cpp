#include "client/config/write_back.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "core/fs/atomic_write.h"
#include "core/fs/private_dir.h"
#include "core/fs/read_file.h"
#include "core/log/log.h"

namespace kavrel::config::write_back {
namespace {

// A settings file is a few kilobytes; anything far larger is not held.
constexpr std::size_t kMaxHeldText = std::size_t{1} << 20;

struct Held {
  Holder holder;
  std::atomic<bool> seen{false};
  // Held as its text (hold_text): the text, and the file's time and size when it was read.
  bool as_text = false;
  std::mutex text_lock;
  std::optional<std::string> text;
  std::optional<std::pair<std::filesystem::file_time_type, std::uintmax_t>> stamp;
};

// A folder whose files are held as their texts.
struct Folder {
  std::string name;
  std::filesystem::path dir;
};

// A folder of settings files holds at most this many.
constexpr std::size_t kMaxFolderFiles = 256;

struct Registry {
  std::mutex lock;
  std::vector<std::shared_ptr<Held>> held;
  std::vector<Folder> folders;
  std::function<void(std::function<void()>)> runner;
  std::mutex pass_lock;  // one pass at a time
  std::atomic<bool> queued{false};
};

Registry& registry() {
  static Registry r;
  return r;
}

bool on_disk(const std::filesystem::path& file) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(file, ec));
}

// The text of a file held as its text, read again where the file changed since it was read.
void refresh_text(Held& h) {
  std::error_code time_error;
  std::error_code size_error;
  const auto time = std::filesystem::last_write_time(h.holder.file, time_error);
  const auto size = std::filesystem::file_size(h.holder.file, size_error);
  if (time_error || size_error) return;
  std::lock_guard g(h.text_lock);
  if (h.stamp && h.stamp->first == time && h.stamp->second == size) return;
  auto text = fs::read_file(h.holder.file, kMaxHeldText);
  if (!text) return;
  h.text = std::move(*text);
  h.stamp.emplace(time, size);
}

// Whether the text held of `h` went aside as unreadable: beside the file's place lies
// "<name>.corrupt-..." with the very stamp of what is held (a file kept aside is moved, its time
// and size unchanged). Such a file was not lost: it is not written back, and no longer held.
bool kept_aside(Held& h) {
  std::lock_guard g(h.text_lock);
  if (!h.stamp) return false;
  const std::string prefix = h.holder.file.filename().string() + ".corrupt-";
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(h.holder.file.parent_path(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (!it->path().filename().string().starts_with(prefix)) continue;
    std::error_code time_error;
    std::error_code size_error;
    const auto time = std::filesystem::last_write_time(it->path(), time_error);
    const auto size = std::filesystem::file_size(it->path(), size_error);
    if (time_error || size_error || time != h.stamp->first || size != h.stamp->second) continue;
    h.text.reset();
    h.stamp.reset();
    return true;
  }
  return false;
}

bool holds_text(Held& h) {
  std::lock_guard g(h.text_lock);
  return h.text.has_value();
}

bool write_text(Held& h) {
  std::optional<std::string> text;
  {
    std::lock_guard g(h.text_lock);
    text = h.text;
  }
  if (!text) return false;
  if (auto made = fs::create_dirs_private(h.holder.file.parent_path()); !made) {
    KLOG_WARN("[CONFIG] {} could not be written back: {}", h.holder.name, made.error().message());
    return false;
  }
  if (auto written = fs::write_json_atomic(h.holder.file, *text); !written) {
    KLOG_WARN("[CONFIG] {} could not be written back: {}", h.holder.name, written.error().message());
    return false;
  }
  return true;
}

// The held files of `file`.
std::vector<std::shared_ptr<Held>> held_as_text(const std::filesystem::path& file) {
  auto& r = registry();
  std::vector<std::shared_ptr<Held>> out;
  std::lock_guard g(r.lock);
  for (const auto& h : r.held)
    if (h->as_text && h->holder.file.lexically_normal() == file.lexically_normal()) out.push_back(h);
  return out;
}

}  // namespace

void hold(Holder holder) {
  auto held = std::make_shared<Held>();
  held->seen = on_disk(holder.file);
  held->holder = std::move(holder);
  auto& r = registry();
  std::lock_guard g(r.lock);
  r.held.push_back(std::move(held));
}

void hold_text(std::string name, std::filesystem::path file) {
  auto held = std::make_shared<Held>();
  held->as_text = true;
  held->seen = on_disk(file);
  held->holder = Holder{std::move(name), std::move(file), {}};
  std::weak_ptr<Held> weak = held;
  held->holder.write = [weak] {
    auto h = weak.lock();
    return h && write_text(*h);
  };
  if (held->seen) refresh_text(*held);
  auto& r = registry();
  std::lock_guard g(r.lock);
  r.held.push_back(std::move(held));
}

std::expected<void, fs::FsError> write_file(const std::filesystem::path& file, std::string text) {
  if (auto made = fs::create_dirs_private(file.parent_path()); !made) return std::unexpected(std::move(made.error()));
  if (auto done = fs::write_json_atomic(file, text); !done) return std::unexpected(std::move(done.error()));
  remember(file, std::move(text));
  written();
  return {};
}

namespace {

bool held_already(const std::filesystem::path& file) {
  auto& r = registry();
  std::lock_guard g(r.lock);
  for (const auto& h : r.held)
    if (h->holder.file.lexically_normal() == file.lexically_normal()) return true;
  return false;
}

// Holds the files of `folder` not held yet.
void hold_files_of(const Folder& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder.dir, ec)) return;
  std::size_t files = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(folder.dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || ++files > kMaxFolderFiles) continue;
    const std::filesystem::path file = it->path();
    if (held_already(file)) continue;
    hold_text(folder.name + "/" + file.lexically_relative(folder.dir).generic_string(), file);
  }
}

}  // namespace

void hold_folder(std::string name, std::filesystem::path folder) {
  Folder held{std::move(name), std::move(folder)};
  hold_files_of(held);
  auto& r = registry();
  std::lock_guard g(r.lock);
  r.folders.push_back(std::move(held));
}

void remember(const std::filesystem::path& file, std::string text) {
  for (const auto& h : held_as_text(file)) {
    std::lock_guard g(h->text_lock);
    h->text = text;
    h->stamp.reset();
    // Just written: it is on disk in this run.
    h->seen = true;
  }
}

void forget(const std::filesystem::path& file) {
  for (const auto& h : held_as_text(file)) {
    std::lock_guard g(h->text_lock);
    h->text.reset();
    h->stamp.reset();
  }
}

void set_runner(std::function<void(std::function<void()>)> run) {
  auto& r = registry();
  std::lock_guard g(r.lock);
  r.runner = std::move(run);
}

int restore() {
  auto& r = registry();
  std::lock_guard pass(r.pass_lock);
  std::vector<Folder> folders;
  {
    std::lock_guard g(r.lock);
    folders = r.folders;
  }
  // Files that came into a held folder since the last pass are held from now on.
  for (const Folder& folder : folders) hold_files_of(folder);
  std::vector<std::shared_ptr<Held>> held;
  {
    std::lock_guard g(r.lock);
    held = r.held;
  }
  int restored = 0;
  for (const auto& h : held) {
    if (on_disk(h->holder.file)) {
      h->seen = true;
      if (h->as_text) refresh_text(*h);
      continue;
    }
    if (!h->seen || !h->holder.write) continue;
    if (h->as_text && kept_aside(*h)) {
      KLOG_INFO("[CONFIG] {} was kept aside as unreadable; it is not written back", h->holder.name);
      continue;
    }
    if (h->as_text && !holds_text(*h)) continue;  // never read, or kept aside as unreadable
    if (h->holder.write()) {
      ++restored;
      KLOG_WARN("[CONFIG] {} was gone from the data folder; written back from what the application holds",
                h->holder.name);
    } else {
      KLOG_WARN("[CONFIG] {} was gone from the data folder and could not be written back", h->holder.name);
    }
  }
  return restored;
}

void written() { look(); }

void look() {
  auto& r = registry();
  std::function<void(std::function<void()>)> runner;
  {
    std::lock_guard g(r.lock);
    runner = r.runner;
  }
  if (!runner || r.queued.exchange(true)) return;
  runner([] {
    registry().queued.store(false);
    (void)restore();
  });
}

void reset() {
  auto& r = registry();
  std::lock_guard g(r.lock);
  r.held.clear();
  r.folders.clear();
  r.runner = {};
  r.queued.store(false);
}

}  // namespace kavrel::config::write_back
