#pragma once
// The encrypted on-disk buffer of consented speech clips.
//
// Each clip is "{sample_ref}.bin" (sealed with the buffer's key, associated data
// "audio:{sample_ref}") and one record of "index.json". Clips are kept per
// account, at most a byte cap of plaintext (1 GiB), and a worker owns a clip
// while it holds its ClipClaim. One index lock serialises every file and index
// operation; the claims set has its own lock, always taken after the index lock.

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
#include <vector>

#include "client/collection/blob_cipher.h"

namespace kavrel::platform::keychain {
class Keychain;
}

namespace kavrel::client::audio {

inline constexpr std::uint64_t kClipByteCap = std::uint64_t{1} << 30;
inline constexpr std::string_view kAudioBufferKeyAccount = "audio_buffer_key";

struct BufferedClip {
  std::string sample_ref;
  std::string language;
  float confidence = 0.0F;
  std::uint64_t created_at = 0;
  std::uint64_t bytes = 0;
  std::optional<std::string> upload_id;
  std::optional<std::string> etag;
  bool completed = false;
  std::uint32_t link_attempts = 0;
  std::optional<std::string> owner;
  // Success answers of the service that could not be read while uploading this clip.
  std::uint32_t answer_failures = 0;

  friend bool operator==(const BufferedClip&, const BufferedClip&) = default;
};

struct AudioBufferError {
  enum class Kind : std::uint8_t { Io, Keyring, Crypto, KeyLength, Encoding };
  Kind kind = Kind::Io;
  std::string detail;
  bool not_found = false;  // Io: the file does not exist

  // "audio buffer io error: {}", "audio buffer keyring error: {}",
  // "audio buffer encryption/decryption failed", "audio buffer key has unexpected length",
  // "audio buffer encoding error: {}".
  std::string message() const;
};

// A clip reference is used as a file name and a URL path segment: 1 to 128 of
// A-Z a-z 0-9 "-" "_" "." and ":", not starting with ".", never "..".
bool valid_clip_ref(std::string_view ref) noexcept;

namespace detail {
struct Claims {
  std::mutex m;
  std::set<std::string, std::less<>> refs;
};
}  // namespace detail

// Ownership of one clip by a worker; dropping it gives the clip back.
class ClipClaim {
 public:
  ClipClaim(std::string ref, std::shared_ptr<detail::Claims> claims) : ref_(std::move(ref)), claims_(std::move(claims)) {}
  ClipClaim(ClipClaim&& o) noexcept = default;
  ClipClaim& operator=(ClipClaim&& o) noexcept;
  ClipClaim(const ClipClaim&) = delete;
  ClipClaim& operator=(const ClipClaim&) = delete;
  ~ClipClaim() { release(); }

  const std::string& sample_ref() const noexcept { return ref_; }
  void release() noexcept;

 private:
  std::string ref_;
  std::shared_ptr<detail::Claims> claims_;
};

// "<data folder>/audio_buffer", or none without a data folder.
std::optional<std::filesystem::path> default_buffer_dir();

struct AudioBufferOptions {
  std::uint64_t byte_cap = kClipByteCap;
  // The keychain holding the key; the process's keychain when null.
  std::shared_ptr<platform::keychain::Keychain> keychain;
  // Wall-clock whole seconds since the Unix epoch; the system clock when empty.
  std::function<std::uint64_t()> now_secs;
};

class AudioBuffer {
 public:
  using AccountProvider = std::function<std::optional<std::string>()>;

  using Options = AudioBufferOptions;

  // Loads (or makes) the key, then creates the folder.
  static std::expected<std::shared_ptr<AudioBuffer>, AudioBufferError> create(
      std::filesystem::path dir, std::shared_ptr<const std::atomic<bool>> consent, Options options = {});

  // Who is signed in now; answers none until one is installed.
  void set_account_provider(AccountProvider provider);

  // Stores the clip for the signed-in account. Dropped (with success) when nobody
  // is signed in, the owner is another account, or consent is off.
  std::expected<void, AudioBufferError> enqueue_for(const std::optional<std::string>& owner, std::string_view sample_ref,
                                                    std::span<const std::uint8_t> wav, std::string_view language,
                                                    float confidence);
  // Unclaimed clips whose file exists: fewest failed links first, then fewest
  // unreadable answers, then oldest first.
  std::vector<BufferedClip> pending();
  std::optional<ClipClaim> claim(std::string_view sample_ref);
  std::expected<std::vector<std::uint8_t>, AudioBufferError> read_clip(const BufferedClip& clip);
  std::expected<void, AudioBufferError> mark_bytes_uploaded(std::string_view sample_ref, std::string_view upload_id,
                                                            const std::optional<std::string>& etag);
  std::expected<void, AudioBufferError> mark_completed(std::string_view sample_ref);
  // The new count of failed links; 4294967295 when the clip is not indexed.
  std::uint32_t bump_link_attempts(std::string_view sample_ref);
  // The same for unreadable answers.
  std::uint32_t bump_answer_failures(std::string_view sample_ref);
  std::expected<void, AudioBufferError> remove(std::string_view sample_ref);
  // Deletes every clip file and the index (and an index that was kept aside).
  std::expected<void, AudioBufferError> purge_all();

  const std::filesystem::path& dir() const noexcept { return dir_; }

  AudioBuffer(std::filesystem::path dir, std::shared_ptr<const std::atomic<bool>> consent,
              collection::BlobCipher cipher, Options options);

 private:
  std::expected<std::vector<BufferedClip>, AudioBufferError> load_index();
  std::expected<void, AudioBufferError> write_index(const std::vector<BufferedClip>& list);
  std::expected<void, AudioBufferError> enforce_byte_cap(std::vector<BufferedClip> list, std::string_view just_added);
  std::uint32_t bump_count(std::string_view sample_ref, std::uint32_t BufferedClip::* count);
  std::filesystem::path clip_path(std::string_view ref) const;
  std::uint64_t now() const;

  std::filesystem::path dir_;
  std::shared_ptr<const std::atomic<bool>> consent_;
  collection::BlobCipher cipher_;
  Options options_;
  std::shared_ptr<detail::Claims> claims_ = std::make_shared<detail::Claims>();
  std::mutex provider_m_;
  std::shared_ptr<const AccountProvider> provider_;
  std::mutex index_m_;
};

// Parses an index document; none when it is not a JSON array of complete records.
std::optional<std::vector<BufferedClip>> parse_index(std::string_view text);
// The compact index document, members in record order.
std::string serialize_index(const std::vector<BufferedClip>& list);

}  // namespace kavrel::client::audio
