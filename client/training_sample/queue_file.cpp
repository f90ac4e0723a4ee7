/*
 * Turns the list of queued samples into sealed JSON on disk and back. Loading reads the bytes,
 * opens the seal and parses the text; bytes that do not open are tried as plain JSON, and what
 * neither way accepts is moved aside. Loading, saving and deleting share a flag for an unreadable
 * file that could not be moved, and saving retries that move before it writes. There is no locking
 * here, so the caller must run one operation at a time.
 */
#include "client/training_sample/queue_file.h"

#include <nlohmann/json.hpp>

#include <span>
#include <system_error>

#include "core/fs/atomic_write.h"
#include "core/fs/read_file.h"
#include "core/fs/set_aside.h"
#include "core/json/record.h"
#include "core/log/log.h"

namespace kavrel::client::training_sample::detail {
// The whole file: a JSON array of queued samples.
struct QueueDocument {
  std::vector<QueuedSample> samples;
};
}  // namespace kavrel::client::training_sample::detail

namespace TSD = kavrel::client::training_sample::detail;
KAVREL_JSON_DECLARE(TSD::QueueDocument);

// The document is its array; each element follows the queued sample's record.
bool kavrel::json::Codec<TSD::QueueDocument>::read(detail::TextSource& source, TSD::QueueDocument& out) {
  // Reading straight into the member makes the file a bare array: an empty queue is [] and not an
  // object with a "samples" key.
  return detail::read_member(source, out.samples, detail::Hint{});
}
bool kavrel::json::Codec<TSD::QueueDocument>::read(detail::ValueSource& source, TSD::QueueDocument& out) {
  return detail::read_member(source, out.samples, detail::Hint{});
}
void kavrel::json::Codec<TSD::QueueDocument>::write(detail::TextSink& sink, const TSD::QueueDocument& in) {
  detail::write_member(sink, in.samples);
}
void kavrel::json::Codec<TSD::QueueDocument>::write_value(Value& out, const TSD::QueueDocument& in) {
  detail::write_member(out, in.samples);
}
void kavrel::json::Codec<TSD::QueueDocument>::debug(std::string& out, const TSD::QueueDocument& in) {
  detail::debug_member(out, in.samples);
}

namespace kavrel::client::training_sample {

namespace {
// Far above any real queue; a bigger file is not read into memory.
constexpr std::size_t kMaxQueueBytes = std::size_t{64} << 20;
}  // namespace

bool QueueFile::keep_aside(std::string_view why) {
  auto aside = fs::set_aside(file_);
  if (aside) {
    KLOG_WARN("[TRAIN-SUB] unreadable training queue kept aside as {}: {}", aside->string(), why);
    unreadable_in_place_ = false;
    return true;
  }
  // The file vanished between the failed read and the move, so nothing is left to protect and
  // saving may go on.
  if (aside.error().code == fs::FsErrc::not_found) {
    unreadable_in_place_ = false;
    return true;
  }
  KLOG_WARN("[TRAIN-SUB] unreadable training queue could not be kept aside ({}): {}", aside.error().message(), why);
  // Remembered for save(), which would otherwise replace the file and lose the samples in it.
  unreadable_in_place_ = true;
  return false;
}

std::vector<QueuedSample> QueueFile::load() {
  auto bytes = fs::read_file(file_, kMaxQueueBytes);
  if (!bytes) {
    if (bytes.error().code == fs::FsErrc::not_found) {
      unreadable_in_place_ = false;
      return {};
    }
    keep_aside(bytes.error().message());
    return {};
  }
  // A view into `bytes`, which must stay alive until the seal has been opened.
  const std::span<const std::uint8_t> raw(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size());
  // Without a seal the text is none, so only a queue in the clear can still be read.
  std::optional<std::string> text = seal_ ? seal_.open(raw) : std::nullopt;
  if (!text) {
    // Not sealed by this queue: either a queue an earlier version kept in
    // the clear, or something that is not ours to open.
    auto clear = json::from_text<detail::QueueDocument>(*bytes);
    if (!clear) {
      keep_aside("not sealed by this queue (another key or role, or altered)");
      return {};
    }
    // Cleared before the save below: a flag left over from an earlier load would make save() move
    // this readable file aside first.
    unreadable_in_place_ = false;
    KLOG_INFO("[TRAIN-SUB] training queue of {} sample(s) kept in the clear by an earlier version; sealing it",
              clear->samples.size());
    // A failed sealing costs no samples: they are still returned, the clear file stays, and the
    // next load tries again.
    if (auto sealed = save(clear->samples); !sealed)
      KLOG_WARN("[TRAIN-SUB] could not seal the training queue kept in the clear: {}", sealed.error());
    return std::move(clear->samples);
  }
  auto samples = json::from_text<detail::QueueDocument>(*text);
  if (!samples) {
    keep_aside(samples.error().text());
    return {};
  }
  unreadable_in_place_ = false;
  return std::move(samples->samples);
}

std::expected<void, std::string> QueueFile::save(const std::vector<QueuedSample>& samples) {
  if (!seal_) return std::unexpected(std::string("the training queue has no seal"));
  // Someone may have freed or deleted the file since the last load, so the move is tried again on
  // each save instead of refusing for good.
  if (unreadable_in_place_ && !keep_aside("still in place"))
    return std::unexpected(std::string("the unreadable training queue could not be kept aside"));
  // Text and seal are both finished in memory before the disk is touched, so a failure in either
  // leaves the old queue.
  auto text = json::to_text(detail::QueueDocument{samples});
  if (!text) return std::unexpected(text.error().message);
  auto sealed = seal_.seal(*text);
  if (!sealed) return std::unexpected("sealing failed: " + sealed.error());
  if (auto written = fs::write_file_atomic(file_, std::as_bytes(std::span(*sealed))); !written)
    return std::unexpected(written.error().message());
  return {};
}

std::expected<void, std::string> QueueFile::remove_all() {
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  // A missing file sets no error here; a real failure ends the call before the copies are looked
  // at.
  if (ec) return std::unexpected(file_.string() + ": " + ec.message());
  // Copies kept aside hold the same transcripts: they go too.
  const std::string aside_prefix = file_.filename().string() + ".corrupt-";
  std::string failed;
  for (const auto& entry : std::filesystem::directory_iterator(file_.parent_path(), ec)) {
    if (!entry.path().filename().string().starts_with(aside_prefix)) continue;
    std::error_code gone;
    std::filesystem::remove(entry.path(), gone);
    // The first failure is the one reported, but the loop goes on so that one stuck copy does not
    // save the others from deletion.
    if (gone && failed.empty()) failed = entry.path().string() + ": " + gone.message();
  }
  // The queue file itself is gone by now, so saving is allowed again even if a copy could not be
  // deleted.
  unreadable_in_place_ = false;
  if (!failed.empty()) return std::unexpected(failed);
  return {};
}

}  // namespace kavrel::client::training_sample
