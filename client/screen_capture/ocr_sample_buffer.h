#pragma once
// The OCR sample buffer: the screen images the sampler takes of game chat,
// each with its OcrImageSample record, sealed on disk until the uploader has
// sent them, with an index of their upload progress, the allowance of 60
// samples per UTC day and a 300 MiB cap on the whole buffer.
//
// Files in the buffer's folder (private to the user):
//   "index.json"      the BufferedSample entries, oldest first, replaced whole
//   "daily.json"      the day counter, rewritten after every stored sample
//   "<id>.img"        the image, sealed with "ocr-img:<id>"
//   "<id>.meta"       the record as compact JSON, sealed with "ocr-meta:<id>"
// A file opens only under its own sample id and role. Sample ids are UUIDs;
// any other id is refused before it becomes a file name.
//
// Locks: the index lock guards the index and every file; the claims and the
// daily counter have their own. Orders: index then claims, index then daily.
// Sealing and JSON writing happen outside the index lock; the enabled flag is
// read under it, so after the switch goes off and purge_all has run nothing
// stored earlier remains and nothing is written later.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "client/collection/blob_cipher.h"
#include "client/records/ocr_sample_records.h"

namespace kavrel::platform::keychain {
class Keychain;
}

namespace kavrel::client::screen_capture {

using ocr_buffer::BufferedSample;

inline constexpr std::string_view kOcrSampleKeyAccount = "ocr_sample_buffer_key";

struct OcrBufferError {
  enum class Kind : std::uint8_t { Io, Cipher, Encoding };
  Kind kind = Kind::Io;
  std::string detail;  // the system's, the cipher's or the JSON reader's text
  bool not_found = false;  // Io: the file does not exist
  bool keyring = false;    // Cipher: the keychain failed (not the data)

  // "ocr sample buffer io error: {}", "ocr sample buffer {}" (the cipher's
  // text), "ocr sample buffer encoding error: {}".
  std::string message() const;
};

// One uploader's hold on a sample; released when dropped.
class SampleClaim {
 public:
  SampleClaim(SampleClaim&&) noexcept = default;
  SampleClaim& operator=(SampleClaim&&) noexcept = default;
  SampleClaim(const SampleClaim&) = delete;
  SampleClaim& operator=(const SampleClaim&) = delete;
  ~SampleClaim();

  const std::string& sample_id() const noexcept { return id_; }

 private:
  friend class OcrSampleBuffer;
  struct Claims {
    std::mutex m;
    std::set<std::string> ids;
  };
  SampleClaim(std::string id, std::shared_ptr<Claims> claims) : id_(std::move(id)), claims_(std::move(claims)) {}
  std::string id_;
  std::shared_ptr<Claims> claims_;
};

class OcrSampleBuffer {
 public:
  static constexpr std::uint32_t kDailyCap = 60;
  static constexpr std::uint64_t kMaxDiskBytes = 314'572'800;
  // Unix seconds; the system clock when empty (0 before 1970).
  using Clock = std::function<std::int64_t()>;
  using OwnerProvider = std::function<std::optional<std::string>()>;

  // The buffer in `dir` with its key in `keychain` (made on first use). The
  // owner provider answers none until set_owner_provider replaces it.
  static std::expected<std::shared_ptr<OcrSampleBuffer>, OcrBufferError> open(
      const std::filesystem::path& dir, std::shared_ptr<std::atomic<bool>> enabled,
      platform::keychain::Keychain& keychain, Clock now = {});
  // The same with the process's keychain.
  static std::expected<std::shared_ptr<OcrSampleBuffer>, OcrBufferError> open(
      const std::filesystem::path& dir, std::shared_ptr<std::atomic<bool>> enabled, Clock now = {});

  // "ocr_samples" in the application's data folder; none when it is unknown.
  static std::optional<std::filesystem::path> default_buffer_dir();

  void set_owner_provider(OwnerProvider provider);

  bool enabled() const noexcept { return enabled_ && enabled_->load(std::memory_order_acquire); }
  const std::filesystem::path& dir() const noexcept { return dir_; }

  // Stores the sample and its encoded image; false when nobody is signed in
  // or the switch is off (nothing written then).
  std::expected<bool, OcrBufferError> enqueue(const OcrImageSample& sample, std::span<const std::uint8_t> image);

  // Whether one more sample fits into today's allowance (reserves nothing);
  // false while collection is off.
  bool under_daily_cap() const;
  // Counts one more sample for `now_secs`'s UTC day; false when 60 were
  // counted already. A place once taken is not given back.
  bool try_reserve_daily(std::int64_t now_secs);
  bool try_reserve_daily() { return try_reserve_daily(now_()); }

  // The entries an uploader may take now: not claimed, both files present;
  // untried before retried, then oldest first.
  std::vector<BufferedSample> pending() const;
  std::optional<SampleClaim> claim(const std::string& sample_id);

  std::expected<std::vector<std::uint8_t>, OcrBufferError> read_image(const std::string& sample_id) const;
  std::expected<OcrImageSample, OcrBufferError> read_metadata(const std::string& sample_id) const;

  std::expected<void, OcrBufferError> mark_bytes_uploaded(const std::string& sample_id, const std::string& upload_id,
                                                          const std::optional<std::string>& etag);
  std::expected<void, OcrBufferError> mark_metadata_posted(const std::string& sample_id);
  // The new count of failed attempts; 4294967295 for an unknown sample.
  std::uint32_t bump_attempts(const std::string& sample_id);

  std::expected<void, OcrBufferError> remove(const std::string& sample_id);
  // Deletes every sample file and the index; "daily.json" and other files stay.
  std::expected<void, OcrBufferError> purge_all();

  // The entries of "index.json" as they stand (empty when unreadable).
  std::vector<BufferedSample> index() const;

 private:
  OcrSampleBuffer(std::filesystem::path dir, std::shared_ptr<std::atomic<bool>> enabled,
                  collection::BlobCipher cipher, Clock now);

  std::vector<BufferedSample> read_index_locked() const;
  std::expected<void, OcrBufferError> save_index_locked(const std::vector<BufferedSample>& entries) const;
  void enforce_limits_locked(std::vector<BufferedSample>& entries) const;
  std::filesystem::path image_path(std::string_view id) const;
  std::filesystem::path meta_path(std::string_view id) const;
  std::expected<std::vector<std::uint8_t>, OcrBufferError> open_file_locked(const std::filesystem::path& path,
                                                                            std::string_view aad) const;

  std::filesystem::path dir_;
  std::shared_ptr<std::atomic<bool>> enabled_;
  collection::BlobCipher cipher_;
  Clock now_;
  std::shared_ptr<SampleClaim::Claims> claims_;

  mutable std::mutex owner_m_;
  OwnerProvider owner_;

  mutable std::mutex index_m_;
  mutable std::mutex daily_m_;
  ocr_buffer::DailyBudget daily_;
};

// Whether `id` is a sample id: a UUID in its 36-character hyphenated lower-case form.
bool is_sample_id(std::string_view id) noexcept;

}  // namespace kavrel::client::screen_capture
