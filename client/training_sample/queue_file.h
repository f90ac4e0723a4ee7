#pragma once
// The training-sample queue file "queue.json": a JSON array of queued samples,
// each with its owner. A file that cannot be read or parsed is kept aside
// ("queue.json.corrupt-<time>" beside it) before anything is written in its
// place, so queued samples are never overwritten unread.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/contract/training_sample.h"

namespace kavrel::client::training_sample {

using ops::records::QueuedSample;

// The file's name in its folder.
inline constexpr char kQueueFileName[] = "queue.json";

class QueueFile {
 public:
  explicit QueueFile(std::filesystem::path file) : file_(std::move(file)) {}

  const std::filesystem::path& path() const noexcept { return file_; }

  // The queued samples; none when the file is missing. An unreadable file
  // (cut short, a wrong type, a repeated key, a missing required key) is kept
  // aside with a warning and reads as empty; when it cannot be moved, saving
  // is refused until it can.
  std::vector<QueuedSample> load();

  // Replaces the file atomically with `samples` (compact JSON text, keys in
  // the record's order). Refused while an unreadable file is still in place.
  std::expected<void, std::string> save(const std::vector<QueuedSample>& samples);

 private:
  // Moves the unreadable file aside; false when it stays in place.
  bool keep_aside(std::string_view why);

  std::filesystem::path file_;
  bool unreadable_in_place_ = false;
};

}  // namespace kavrel::client::training_sample
