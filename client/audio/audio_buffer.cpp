/*
 * Keeps recorded speech clips as encrypted files beside one JSON index and hands them to upload
 * workers. The records are not cached: a method that needs them loads the index file while holding
 * index_m_, and one that changes them writes the whole list back before unlocking. A clip enters
 * through enqueue_for, which may evict others to stay under the byte cap. A worker then finds it
 * with pending, reserves it with claim, decrypts it with read_clip, notes progress with the mark
 * and bump methods, and finishes with remove. Claims live in memory only, so they end with the
 * process.
 */
#include "client/audio/audio_buffer.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "client/collection/collection_owner.h"
#include "core/fs/atomic_write.h"
#include "core/fs/private_dir.h"
#include "core/fs/read_file.h"
#include "core/log/log.h"
#include "platform/keychain/keychain.h"
#include "platform/paths/paths.h"

namespace kavrel::client::audio {

namespace stdfs = std::filesystem;
using ojson = nlohmann::ordered_json;

namespace {

// 64 MiB. load_index treats a larger index like one that does not parse and sets it aside.
constexpr std::size_t kMaxIndexBytes = 64U << 20;
constexpr std::size_t kMaxClipFileBytes = 256U << 20;
// Has two roles in bump_count: the answer when there is no record to count on, and the ceiling at
// which a count stops.
constexpr std::uint32_t kNoRecord = std::numeric_limits<std::uint32_t>::max();
constexpr const char* kIndexName = "index.json";
// load_index appends the time in seconds to this prefix, and purge_all matches on it to find those
// files again.
constexpr const char* kAsidePrefix = "index.json.unreadable-";

AudioBufferError io_error(std::string detail, bool not_found = false) {
  return AudioBufferError{AudioBufferError::Kind::Io, std::move(detail), not_found};
}

// Translates a cipher failure into this class's error. Detail text is carried over only for the
// two kinds whose message() prints it.
AudioBufferError from_cipher(const collection::CipherError& e) {
  using K = collection::CipherError::Kind;
  switch (e.kind) {
    case K::Keyring: return {AudioBufferError::Kind::Keyring, e.detail, false};
    case K::Crypto: return {AudioBufferError::Kind::Crypto, {}, false};
    case K::KeyLength: return {AudioBufferError::Kind::KeyLength, {}, false};
    case K::Encoding: return {AudioBufferError::Kind::Encoding, e.detail, false};
  }
  // Reached only if kind holds a value outside the enumerators. It then still reports a failure.
  return {AudioBufferError::Kind::Crypto, {}, false};
}

std::uint64_t system_now_secs() {
  const auto d = std::chrono::system_clock::now().time_since_epoch();
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A clock set before 1970 gives a negative count. Casting -5 directly would wrap to
  // 18446744073709551611 and make the clip look newest, so it becomes 0.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

// The float as its shortest decimal text, read back as a double, so that 0.9F is written 0.9.
double shortest(float f) {
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  // Falls back to plain widening, which for 0.9F would be written as 0.8999999761581421.
  if (ec != std::errc()) return static_cast<double>(f);
  double d = 0;
  std::from_chars(buf, end, d);
  return d;
}

// Reads a JSON integer into T without wrapping. Negative numbers, fractions and strings give none,
// and so does a value too large for T: 4294967296 read as 32 bits is refused, not turned into 0.
template <class T>
std::optional<T> unsigned_member(const nlohmann::json& v) {
  if (!v.is_number_unsigned()) return std::nullopt;
  const auto n = v.get<std::uint64_t>();
  if (n > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(n);
}

// An absent member and a null both mean none and are fine. Another type clears ok, which is never
// set back to true here, so one flag can cover several calls in a row.
std::optional<std::string> optional_text(const nlohmann::json& o, const char* key, bool& ok) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    ok = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

std::string AudioBufferError::message() const {
  switch (kind) {
    case Kind::Io: return "audio buffer io error: " + detail;
    case Kind::Keyring: return "audio buffer keyring error: " + detail;
    case Kind::Crypto: return "audio buffer encryption/decryption failed";
    case Kind::KeyLength: return "audio buffer key has unexpected length";
    case Kind::Encoding: return "audio buffer encoding error: " + detail;
  }
  return "audio buffer io error: " + detail;
}

bool valid_clip_ref(std::string_view ref) noexcept {
  // The empty test has to come first because front() needs at least one character. "a.b" passes,
  // while ".a" and "a..b" do not.
  if (ref.empty() || ref.size() > 128 || ref.front() == '.' || ref.find("..") != std::string_view::npos) return false;
  // Explicit ranges keep the answer independent of the locale, which isalnum would not.
  return std::all_of(ref.begin(), ref.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == ':';
  });
}

ClipClaim& ClipClaim::operator=(ClipClaim&& o) noexcept {
  // Without this test, moving a claim onto itself would release the clip it still holds.
  if (this != &o) {
    // The clip held so far is given back before the other claim is taken over, otherwise its
    // reference would stay in the set and block later claims.
    release();
    ref_ = std::move(o.ref_);
    claims_ = std::move(o.claims_);
  }
  return *this;
}

void ClipClaim::release() noexcept {
  // Taking the pointer out makes a second release, or the destructor after a release or a move, do
  // nothing. The local copy also keeps the set and its mutex alive until the lock is dropped, even
  // if the buffer itself is already gone.
  if (auto claims = std::exchange(claims_, nullptr)) {
    std::lock_guard lock(claims->m);
    if (auto it = claims->refs.find(ref_); it != claims->refs.end()) claims->refs.erase(it);
  }
}

std::optional<stdfs::path> default_buffer_dir() {
  auto paths = platform::resolve_paths(platform::PathEnv::from_process());
  if (!paths) return std::nullopt;
  return paths->data_dir / "audio_buffer";
}

// All or nothing: one bad record rejects the whole text, so load_index keeps the file aside
// instead of silently losing that record at the next write.
std::optional<std::vector<BufferedClip>> parse_index(std::string_view text) {
  // With exceptions turned off, a syntax error comes back as a discarded value.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
  std::vector<BufferedClip> out;
  out.reserve(doc.size());
  for (const auto& o : doc) {
    if (!o.is_object()) return std::nullopt;
    BufferedClip c;
    auto ref = o.find("sample_ref");
    auto lang = o.find("language");
    auto conf = o.find("confidence");
    auto created = o.find("created_at");
    auto bytes = o.find("bytes");
    if (ref == o.end() || !ref->is_string() || lang == o.end() || !lang->is_string() || conf == o.end() ||
        !conf->is_number() || created == o.end() || bytes == o.end())
      return std::nullopt;
    c.sample_ref = ref->get<std::string>();
    c.language = lang->get<std::string>();
    c.confidence = static_cast<float>(conf->get<double>());
    auto created_at = unsigned_member<std::uint64_t>(*created);
    auto size = unsigned_member<std::uint64_t>(*bytes);
    if (!created_at || !size) return std::nullopt;
    c.created_at = *created_at;
    c.bytes = *size;
    bool ok = true;
    c.upload_id = optional_text(o, "upload_id", ok);
    c.etag = optional_text(o, "etag", ok);
    c.owner = optional_text(o, "owner", ok);
    if (!ok) return std::nullopt;
    // This member and the two counts may be missing, in which case the field keeps its default.
    // One that is present with the wrong type still rejects the index.
    if (auto it = o.find("completed"); it != o.end()) {
      if (!it->is_boolean()) return std::nullopt;
      c.completed = it->get<bool>();
    }
    if (auto it = o.find("link_attempts"); it != o.end()) {
      auto n = unsigned_member<std::uint32_t>(*it);
      if (!n) return std::nullopt;
      c.link_attempts = *n;
    }
    if (auto it = o.find("answer_failures"); it != o.end()) {
      auto n = unsigned_member<std::uint32_t>(*it);
      if (!n) return std::nullopt;
      c.answer_failures = *n;
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string serialize_index(const std::vector<BufferedClip>& list) {
  // ordered_json keeps members in the order they are assigned below, whereas the plain json type
  // would sort them by name.
  ojson doc = ojson::array();
  for (const auto& c : list) {
    ojson o = ojson::object();
    o["sample_ref"] = c.sample_ref;
    o["language"] = c.language;
    o["confidence"] = shortest(c.confidence);
    o["created_at"] = c.created_at;
    o["bytes"] = c.bytes;
    if (c.upload_id) o["upload_id"] = *c.upload_id;
    if (c.etag) o["etag"] = *c.etag;
    o["completed"] = c.completed;
    o["link_attempts"] = c.link_attempts;
    if (c.owner) o["owner"] = *c.owner;
    // Zero is left out, which parse_index reads back as 0.
    if (c.answer_failures != 0) o["answer_failures"] = c.answer_failures;
    doc.push_back(std::move(o));
  }
  // Invalid UTF-8 in a string is written as the replacement character. The default handler would
  // throw here.
  return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::expected<std::shared_ptr<AudioBuffer>, AudioBufferError> AudioBuffer::create(
    stdfs::path dir, std::shared_ptr<const std::atomic<bool>> consent, Options options) {
  auto keychain = options.keychain ? options.keychain : platform::keychain::default_keychain();
  if (!keychain) return std::unexpected(AudioBufferError{AudioBufferError::Kind::Keyring, "no keychain", false});
  auto cipher = collection::BlobCipher::from_keyring(*keychain, kAudioBufferKeyAccount);
  if (!cipher) return std::unexpected(from_cipher(cipher.error()));
  // The player's recorded clips: a folder of this user's only.
  if (auto made = fs::create_dirs_private(dir); !made) return std::unexpected(io_error(made.error().message()));
  // make_shared constructs the object from outside the class, so the constructor has to be public.
  return std::make_shared<AudioBuffer>(std::move(dir), std::move(consent), std::move(*cipher), std::move(options));
}

AudioBuffer::AudioBuffer(stdfs::path dir, std::shared_ptr<const std::atomic<bool>> consent,
                         collection::BlobCipher cipher, Options options)
    : dir_(std::move(dir)), consent_(std::move(consent)), cipher_(std::move(cipher)), options_(std::move(options)) {}

void AudioBuffer::set_account_provider(AccountProvider provider) {
  // The provider is held through a shared pointer so that enqueue_for can copy the pointer under
  // the lock and call it after unlocking. A call already running keeps the old provider alive
  // while a new one is installed.
  auto held = std::make_shared<const AccountProvider>(std::move(provider));
  std::lock_guard lock(provider_m_);
  provider_ = std::move(held);
}

std::uint64_t AudioBuffer::now() const { return options_.now_secs ? options_.now_secs() : system_now_secs(); }

// Appends the suffix and does not replace an extension, since a reference may contain dots: "a.b"
// becomes "a.b.bin".
stdfs::path AudioBuffer::clip_path(std::string_view ref) const { return dir_ / (std::string(ref) + ".bin"); }

// Called with the index lock held. A missing index is empty. An index that
// cannot be parsed is renamed aside (never overwritten) and reads as empty.
std::expected<std::vector<BufferedClip>, AudioBufferError> AudioBuffer::load_index() {
  const stdfs::path path = dir_ / kIndexName;
  auto text = fs::read_file(path, kMaxIndexBytes);
  if (!text) {
    if (text.error().code == fs::FsErrc::not_found) return std::vector<BufferedClip>{};
    // An index over the size limit goes on to be set aside. Other read errors are returned and
    // leave the file in place, as its content may be fine.
    if (text.error().code != fs::FsErrc::too_large) return std::unexpected(io_error(text.error().message()));
  } else if (auto list = parse_index(*text)) {
    return std::move(*list);
  }
  const stdfs::path aside = dir_ / (kAsidePrefix + std::to_string(now()));
  std::error_code ec;
  stdfs::rename(path, aside, ec);
  // This has to be an error. Returning an empty list while the file is still in place would let
  // the caller's next write_index replace it.
  if (ec) return std::unexpected(io_error("cannot keep the unreadable index aside: " + ec.message()));
  KLOG_WARN("[AUDIO-UP] unreadable clip index kept aside as {}", aside.filename().string());
  return std::vector<BufferedClip>{};
}

// Replaces the whole index, so the list must come from a load_index made under the same hold of
// index_m_. Otherwise changes made in between would be lost.
std::expected<void, AudioBufferError> AudioBuffer::write_index(const std::vector<BufferedClip>& list) {
  auto written = fs::write_json_atomic(dir_ / kIndexName, serialize_index(list));
  if (!written) return std::unexpected(io_error(written.error().message()));
  return {};
}

// Runs under the index lock, after enqueue_for has written the new record. With a cap of 100, an
// old clip of 60 without an upload id, an uploaded one of 30 and a new one of 40 make 130. The
// order is 60, 40, 30; dropping the 60 leaves 70, and the other two stay.
std::expected<void, AudioBufferError> AudioBuffer::enforce_byte_cap(std::vector<BufferedClip> list,
                                                                    std::string_view just_added) {
  // Sets the eviction order: clips without an upload id go first, the oldest of them leading, and
  // clips whose bytes are already uploaded go last.
  std::stable_sort(list.begin(), list.end(), [](const BufferedClip& a, const BufferedClip& b) {
    if (a.upload_id.has_value() != b.upload_id.has_value()) return !a.upload_id.has_value();
    return a.created_at < b.created_at;
  });
  std::uint64_t total = 0;
  for (const auto& c : list) total += c.bytes;
  // The index on disk already holds these records, so nothing is written and the sorted order is
  // discarded.
  if (total <= options_.byte_cap) return {};
  // The clip just stored and clips a worker is uploading are never evicted.
  std::set<std::string, std::less<>> keep;
  {
    std::lock_guard lock(claims_->m);
    keep = claims_->refs;
  }
  keep.emplace(just_added);
  std::vector<BufferedClip> kept;
  kept.reserve(list.size());
  for (auto& c : list) {
    // Once the total fits, the remaining clips are kept. If what is left is all in keep, the total
    // may stay above the cap.
    if (total > options_.byte_cap && !keep.contains(c.sample_ref)) {
      std::error_code ec;
      stdfs::remove(clip_path(c.sample_ref), ec);
      total -= c.bytes;
      continue;
    }
    kept.push_back(std::move(c));
  }
  return write_index(kept);
}

std::expected<void, AudioBufferError> AudioBuffer::enqueue_for(const std::optional<std::string>& owner,
                                                               std::string_view sample_ref,
                                                               std::span<const std::uint8_t> wav,
                                                               std::string_view language, float confidence) {
  std::shared_ptr<const AccountProvider> provider;
  {
    std::lock_guard lock(provider_m_);
    provider = provider_;
  }
  // No provider, an empty one and nobody signed in all end the same way: no account, so the clip
  // is dropped.
  std::optional<std::string> account = provider && *provider ? (*provider)() : std::nullopt;
  if (!account) return {};
  // A clip without an owner skips this check and is stored under the current account.
  if (owner && collection::collection_owner::ownership(owner, account) == collection::collection_owner::Ownership::Foreign) {
    KLOG_DEBUG("[AUDIO-UP] clip captured under another account dropped");
    return {};
  }
  if (!valid_clip_ref(sample_ref)) return std::unexpected(io_error("invalid clip reference"));
  // Binds the sealed bytes to their reference. read_clip builds the same text, so a clip file
  // renamed to another reference fails to decrypt.
  const std::string aad = "audio:" + std::string(sample_ref);
  // Sealing happens before the lock is taken, so a long clip does not hold up other index work.
  auto sealed = cipher_.encrypt_bound(wav, collection::as_bytes(aad));
  if (!sealed) return std::unexpected(from_cipher(sealed.error()));

  std::lock_guard lock(index_m_);
  // Consent is read under the index lock, which purge_all also takes. If consent is switched off
  // before a purge, a clip is either stored first and then purged, or sees consent off here. A
  // null flag counts as off.
  if (!consent_ || !consent_->load()) return {};
  // Loaded before the clip file is written, so a failing index stops the call with nothing stored.
  auto list = load_index();
  if (!list) return std::unexpected(std::move(list.error()));
  auto written = fs::write_file_atomic(clip_path(sample_ref), std::as_bytes(std::span(*sealed)));
  if (!written) return std::unexpected(io_error(written.error().message()));
  // Storing a reference again starts afresh: the old record goes, along with its upload id,
  // completed flag and counts.
  std::erase_if(*list, [&](const BufferedClip& c) { return c.sample_ref == sample_ref; });
  BufferedClip record;
  record.sample_ref = std::string(sample_ref);
  record.language = std::string(language);
  record.confidence = confidence;
  record.created_at = now();
  // The size before sealing, which is what the byte cap adds up.
  record.bytes = wav.size();
  record.owner = std::move(account);
  list->push_back(std::move(record));
  if (auto w = write_index(*list); !w) return w;
  return enforce_byte_cap(std::move(*list), sample_ref);
}

// The result is a snapshot, and a clip in it may be claimed or removed right afterwards, so a
// worker still has to call claim. Completed clips are included. An index that cannot be loaded
// gives an empty list.
std::vector<BufferedClip> AudioBuffer::pending() {
  std::lock_guard lock(index_m_);
  std::lock_guard claims_lock(claims_->m);
  auto list = load_index();
  if (!list) return {};
  std::vector<BufferedClip> out;
  for (auto& c : *list) {
    if (!valid_clip_ref(c.sample_ref) || claims_->refs.contains(c.sample_ref)) continue;
    std::error_code ec;
    // A record without its file is skipped here but stays in the index.
    if (!stdfs::is_regular_file(clip_path(c.sample_ref), ec)) continue;
    out.push_back(std::move(c));
  }
  // Clips that keep failing sink behind the others. With (links, answers, time) of (1,0,1),
  // (0,1,5) and (0,0,9), the order is the third, the second, then the first, although the first is
  // oldest.
  std::stable_sort(out.begin(), out.end(), [](const BufferedClip& a, const BufferedClip& b) {
    if (a.link_attempts != b.link_attempts) return a.link_attempts < b.link_attempts;
    if (a.answer_failures != b.answer_failures) return a.answer_failures < b.answer_failures;
    return a.created_at < b.created_at;
  });
  return out;
}

std::optional<ClipClaim> AudioBuffer::claim(std::string_view sample_ref) {
  std::lock_guard lock(claims_->m);
  // The insert is both test and reservation, so of two workers asking at once only one succeeds.
  // The index is not consulted, so a claim does not prove that the clip exists.
  if (!claims_->refs.emplace(sample_ref).second) return std::nullopt;
  return ClipClaim(std::string(sample_ref), claims_);
}

std::expected<std::vector<std::uint8_t>, AudioBufferError> AudioBuffer::read_clip(const BufferedClip& clip) {
  if (!valid_clip_ref(clip.sample_ref)) return std::unexpected(io_error("invalid clip reference"));
  std::lock_guard lock(index_m_);
  auto bytes = fs::read_file(clip_path(clip.sample_ref), kMaxClipFileBytes);
  // not_found lets the caller tell a clip that is gone from one that could not be read.
  if (!bytes) return std::unexpected(io_error(bytes.error().message(), bytes.error().code == fs::FsErrc::not_found));
  const std::string aad = "audio:" + clip.sample_ref;
  auto plain = cipher_.decrypt_bound(
      std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()), collection::as_bytes(aad));
  if (!plain) return std::unexpected(from_cipher(plain.error()));
  return std::move(*plain);
}

std::expected<void, AudioBufferError> AudioBuffer::mark_bytes_uploaded(std::string_view sample_ref,
                                                                       std::string_view upload_id,
                                                                       const std::optional<std::string>& etag) {
  std::lock_guard lock(index_m_);
  auto list = load_index();
  if (!list) return std::unexpected(std::move(list.error()));
  auto it = std::find_if(list->begin(), list->end(), [&](const BufferedClip& c) { return c.sample_ref == sample_ref; });
  // A clip removed or evicted in the meantime has nothing to update, which counts as success.
  if (it == list->end()) return {};
  // Having an upload id also moves the clip to the end of the eviction order in enforce_byte_cap.
  it->upload_id = std::string(upload_id);
  it->etag = etag;
  return write_index(*list);
}

// Sets only the flag; the clip file and its record stay until remove is called. An unknown
// reference counts as success.
std::expected<void, AudioBufferError> AudioBuffer::mark_completed(std::string_view sample_ref) {
  std::lock_guard lock(index_m_);
  auto list = load_index();
  if (!list) return std::unexpected(std::move(list.error()));
  auto it = std::find_if(list->begin(), list->end(), [&](const BufferedClip& c) { return c.sample_ref == sample_ref; });
  if (it == list->end()) return {};
  it->completed = true;
  return write_index(*list);
}

// The pointer to member selects which count to raise, so both public methods share the same load,
// find and save steps.
std::uint32_t AudioBuffer::bump_count(std::string_view sample_ref, std::uint32_t BufferedClip::* count) {
  std::lock_guard lock(index_m_);
  auto list = load_index();
  if (!list) return kNoRecord;
  auto it = std::find_if(list->begin(), list->end(), [&](const BufferedClip& c) { return c.sample_ref == sample_ref; });
  if (it == list->end()) return kNoRecord;
  std::uint32_t& n = (*it).*count;
  // Stops at the ceiling, where one more step would wrap to 0 and put the clip back at the front
  // of pending.
  if (n < kNoRecord) ++n;
  const std::uint32_t now = n;
  // The ceiling value is not written, because callers read it as "no record". A stored 4294967294
  // is returned as 4294967295 and stays as it was on disk.
  if (now != kNoRecord) (void)write_index(*list);
  return now;
}

std::uint32_t AudioBuffer::bump_link_attempts(std::string_view sample_ref) {
  return bump_count(sample_ref, &BufferedClip::link_attempts);
}

std::uint32_t AudioBuffer::bump_answer_failures(std::string_view sample_ref) {
  return bump_count(sample_ref, &BufferedClip::answer_failures);
}

std::expected<void, AudioBufferError> AudioBuffer::remove(std::string_view sample_ref) {
  std::lock_guard lock(index_m_);
  // A reference that is not valid is never turned into a path to delete, but its record is still
  // erased below.
  if (valid_clip_ref(sample_ref)) {
    std::error_code ec;
    const auto path = clip_path(sample_ref);
    if (stdfs::exists(path, ec)) {
      stdfs::remove(path, ec);
      // Returns with the record still in the index, so the removal can be tried again.
      if (ec) return std::unexpected(io_error(ec.message()));
    }
  }
  auto list = load_index();
  if (!list) return std::unexpected(std::move(list.error()));
  if (std::erase_if(*list, [&](const BufferedClip& c) { return c.sample_ref == sample_ref; }) == 0) return {};
  return write_index(*list);
}

std::expected<void, AudioBufferError> AudioBuffer::purge_all() {
  std::lock_guard lock(index_m_);
  std::error_code ec;
  for (stdfs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    // Matches by file name and not by index record, so clip files that have no record are deleted
    // too.
    if (it->path().extension() == ".bin" || name.starts_with(kAsidePrefix)) {
      std::error_code ignored;
      stdfs::remove(it->path(), ignored);
    }
  }
  const auto index = dir_ / kIndexName;
  // A missing index is not an error, so purging an already empty folder succeeds.
  if (stdfs::exists(index, ec)) {
    stdfs::remove(index, ec);
    if (ec) return std::unexpected(io_error(ec.message()));
  }
  return {};
}

}  // namespace kavrel::client::audio
