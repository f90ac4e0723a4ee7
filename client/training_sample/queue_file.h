#pragma once
// The training-sample queue file "queue.json": a JSON array of queued samples,
// each with its owner, sealed at rest (it holds what the player and other
// players said). A file that cannot be opened, read or parsed is kept aside
// ("queue.json.corrupt-<time>" beside it) before anything is written in its
// place, so queued samples are never overwritten unread. A queue written in
// the clear by an earlier version is read once and sealed in its place.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/contract/training_sample.h"

namespace kavrel::client::training_sample {

using ops::records::QueuedSample;

// The file's name in its folder.
inline constexpr char kQueueFileName[] = "queue.json";

// How the file is sealed: `seal` turns the JSON text into the bytes on disk,
// `open` gives the text back, or none for bytes it did not seal (another key,
// another role, altered). The application binds both to the queue's own key
// and associated data.
struct FileSeal {
  std::function<std::expected<std::vector<std::uint8_t>, std::string>(std::string_view text)> seal;
  std::function<std::optional<std::string>(std::span<const std::uint8_t> bytes)> open;

  explicit operator bool() const noexcept { return seal && open; }
};

class QueueFile {
 public:
  QueueFile(std::filesystem::path file, FileSeal seal) : file_(std::move(file)), seal_(std::move(seal)) {}

  const std::filesystem::path& path() const noexcept { return file_; }

  // The queued samples; none when the file is missing. An unreadable file
  // (sealed under another key or role, altered, cut short, a wrong type, a
  // repeated key, a missing required key) is kept aside with a warning and
  // reads as empty; when it cannot be moved, saving is refused until it can.
  // A readable queue in the clear is sealed in place at once.
  std::vector<QueuedSample> load();

  // Replaces the file atomically with `samples` sealed (compact JSON text,
  // keys in the record's order). Refused while an unreadable file is still in
  // place; a failed seal or write leaves the file as it was.
  std::expected<void, std::string> save(const std::vector<QueuedSample>& samples);

  // Deletes the file and every copy kept aside beside it; success when there
  // is none.
  std::expected<void, std::string> remove_all();

 private:
  // Moves the unreadable file aside; false when it stays in place.
  bool keep_aside(std::string_view why);

  std::filesystem::path file_;
  FileSeal seal_;
  bool unreadable_in_place_ = false;
};

}  // namespace kavrel::client::training_sample
