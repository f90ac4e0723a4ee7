#include "client/screen_capture/ocr_sample_buffer.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

#include "core/fs/atomic_write.h"
#include "core/fs/private_dir.h"
#include "core/fs/read_file.h"
#include "core/json/io.h"
#include "platform/keychain/keychain.h"
#include "platform/paths/paths.h"

namespace kavrel::client::screen_capture {

namespace fsys = std::filesystem;

namespace {

constexpr std::uint64_t kSecondsPerDay = 86'400;
constexpr std::uint32_t kUnknownAttempts = std::numeric_limits<std::uint32_t>::max();

std::int64_t system_now() {
  const auto s =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return std::max<std::int64_t>(s, 0);
}

OcrBufferError io_error(const fs::FsError& e) {
  OcrBufferError out{OcrBufferError::Kind::Io, e.message()};
  out.not_found = e.code == fs::FsErrc::not_found || e.sys_errno == ENOENT;
  return out;
}
OcrBufferError io_error(const fsys::path& path, const std::error_code& ec) {
  return {OcrBufferError::Kind::Io, fmt::format("{}: {}", path.string(), ec.message())};
}
OcrBufferError cipher_error(const collection::CipherError& e) {
  OcrBufferError out{OcrBufferError::Kind::Cipher, e.message()};
  out.keyring = e.kind == collection::CipherError::Kind::Keyring;
  return out;
}
OcrBufferError bad_id(std::string_view id) {
  return {OcrBufferError::Kind::Encoding, fmt::format("invalid sample id `{}`", id.substr(0, 64))};
}

std::span<const std::byte> bytes_of(std::span<const std::uint8_t> b) { return std::as_bytes(b); }

std::string img_aad(std::string_view id) { return "ocr-img:" + std::string(id); }
std::string meta_aad(std::string_view id) { return "ocr-meta:" + std::string(id); }

bool file_exists(const fsys::path& p) {
  std::error_code ec;
  return fsys::exists(p, ec);
}

}  // namespace

std::string OcrBufferError::message() const {
  switch (kind) {
    case Kind::Io: return fmt::format("ocr sample buffer io error: {}", detail);
    case Kind::Cipher: return fmt::format("ocr sample buffer {}", detail);
    case Kind::Encoding: break;
  }
  return fmt::format("ocr sample buffer encoding error: {}", detail);
}

bool is_sample_id(std::string_view id) noexcept {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

SampleClaim::~SampleClaim() {
  if (!claims_) return;
  std::lock_guard lock(claims_->m);
  claims_->ids.erase(id_);
}

// ---------------------------------------------------------------- construction

OcrSampleBuffer::OcrSampleBuffer(fsys::path dir, std::shared_ptr<std::atomic<bool>> enabled,
                                 collection::BlobCipher cipher, Clock now)
    : dir_(std::move(dir)),
      enabled_(std::move(enabled)),
      cipher_(std::move(cipher)),
      now_(now ? std::move(now) : Clock(system_now)),
      claims_(std::make_shared<SampleClaim::Claims>()),
      owner_([] { return std::optional<std::string>(); }) {}

std::expected<std::shared_ptr<OcrSampleBuffer>, OcrBufferError> OcrSampleBuffer::open(
    const fsys::path& dir, std::shared_ptr<std::atomic<bool>> enabled, platform::keychain::Keychain& keychain,
    Clock now) {
  auto cipher = collection::BlobCipher::from_keyring(keychain, kOcrSampleKeyAccount);
  if (!cipher) return std::unexpected(cipher_error(cipher.error()));
  // The metadata holds what other players wrote: the folder is the user's alone.
  if (auto made = fs::ensure_private_dir(dir); !made) return std::unexpected(io_error(made.error()));
  std::shared_ptr<OcrSampleBuffer> buffer(
      new OcrSampleBuffer(dir, std::move(enabled), std::move(*cipher), std::move(now)));
  if (auto text = fs::read_file(dir / "daily.json", 4096)) {
    if (auto daily = json::from_text<ocr_buffer::DailyBudget>(*text)) buffer->daily_ = *daily;
  }
  return buffer;
}

std::expected<std::shared_ptr<OcrSampleBuffer>, OcrBufferError> OcrSampleBuffer::open(
    const fsys::path& dir, std::shared_ptr<std::atomic<bool>> enabled, Clock now) {
  auto keychain = platform::keychain::default_keychain();
  if (!keychain) return std::unexpected(OcrBufferError{OcrBufferError::Kind::Cipher, "keyring error: no keychain", false, true});
  return open(dir, std::move(enabled), *keychain, std::move(now));
}

std::optional<fsys::path> OcrSampleBuffer::default_buffer_dir() {
  auto paths = platform::resolve_paths(platform::PathEnv::from_process());
  if (!paths) return std::nullopt;
  return paths->data_dir / "ocr_samples";
}

void OcrSampleBuffer::set_owner_provider(OwnerProvider provider) {
  std::lock_guard lock(owner_m_);
  owner_ = provider ? std::move(provider) : OwnerProvider([] { return std::optional<std::string>(); });
}

fsys::path OcrSampleBuffer::image_path(std::string_view id) const { return dir_ / (std::string(id) + ".img"); }
fsys::path OcrSampleBuffer::meta_path(std::string_view id) const { return dir_ / (std::string(id) + ".meta"); }

// ---------------------------------------------------------------- index

std::vector<BufferedSample> OcrSampleBuffer::read_index_locked() const {
  auto text = fs::read_file(dir_ / "index.json", 64U << 20);
  if (!text) return {};
  json::ReadOptions strict;
  strict.refuse_duplicate_keys = true;
  auto doc = json::parse(*text, strict);
  if (!doc || !doc->is_array()) return {};
  std::vector<BufferedSample> entries;
  entries.reserve(doc->size());
  for (const json::Value& item : *doc) {
    auto entry = json::from_value<BufferedSample>(item);
    if (!entry) return {};
    entries.push_back(std::move(*entry));
  }
  return entries;
}

std::expected<void, OcrBufferError> OcrSampleBuffer::save_index_locked(const std::vector<BufferedSample>& entries) const {
  std::string text = "[";
  for (const BufferedSample& e : entries) {
    auto one = json::to_text(e);
    if (!one) return std::unexpected(OcrBufferError{OcrBufferError::Kind::Encoding, one.error().message});
    if (text.size() > 1) text += ',';
    text += *one;
  }
  text += ']';
  if (auto w = fs::write_json_atomic(dir_ / "index.json", text); !w) return std::unexpected(io_error(w.error()));
  return {};
}

std::vector<BufferedSample> OcrSampleBuffer::index() const {
  std::lock_guard lock(index_m_);
  return read_index_locked();
}

void OcrSampleBuffer::enforce_limits_locked(std::vector<BufferedSample>& entries) const {
  if (entries.empty()) return;
  // Samples whose upload has begun go last; among the others the oldest first.
  std::ranges::stable_sort(entries, [](const BufferedSample& a, const BufferedSample& b) {
    const bool ua = a.upload_id.has_value(), ub = b.upload_id.has_value();
    if (ua != ub) return !ua;
    return a.created_at < b.created_at;
  });
  std::uint64_t total = 0;
  for (const auto& e : entries) total += e.disk_bytes;
  std::size_t evicted = 0;
  while (total > kMaxDiskBytes && evicted < entries.size()) {
    const BufferedSample& e = entries[evicted++];
    std::error_code ec;
    fsys::remove(image_path(e.sample_id), ec);
    fsys::remove(meta_path(e.sample_id), ec);
    total -= std::min(total, e.disk_bytes);
  }
  entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(evicted));
  std::ranges::stable_sort(entries, {}, &BufferedSample::created_at);
}

// ---------------------------------------------------------------- storing

std::expected<bool, OcrBufferError> OcrSampleBuffer::enqueue(const OcrImageSample& sample,
                                                             std::span<const std::uint8_t> image) {
  std::optional<std::string> owner;
  {
    std::lock_guard lock(owner_m_);
    owner = owner_();
  }
  if (!owner) return false;
  if (!is_sample_id(sample.sample_id)) return std::unexpected(bad_id(sample.sample_id));
  auto meta = json::to_text(sample);
  if (!meta) return std::unexpected(OcrBufferError{OcrBufferError::Kind::Encoding, meta.error().message});
  auto sealed_image = cipher_.encrypt_bound(image, collection::as_bytes(img_aad(sample.sample_id)));
  if (!sealed_image) return std::unexpected(cipher_error(sealed_image.error()));
  auto sealed_meta =
      cipher_.encrypt_bound(collection::as_bytes(*meta), collection::as_bytes(meta_aad(sample.sample_id)));
  if (!sealed_meta) return std::unexpected(cipher_error(sealed_meta.error()));

  BufferedSample entry;
  entry.sample_id = sample.sample_id;
  entry.created_at = static_cast<std::uint64_t>(std::max<std::int64_t>(now_(), 0));
  entry.disk_bytes = sealed_image->size() + sealed_meta->size();
  entry.image_bytes = image.size();
  entry.owner = std::move(owner);

  std::lock_guard lock(index_m_);
  if (!enabled()) return false;
  if (auto w = fs::write_file_atomic(image_path(sample.sample_id), bytes_of(*sealed_image)); !w)
    return std::unexpected(io_error(w.error()));
  if (auto w = fs::write_file_atomic(meta_path(sample.sample_id), bytes_of(*sealed_meta)); !w)
    return std::unexpected(io_error(w.error()));
  auto entries = read_index_locked();
  std::erase_if(entries, [&](const BufferedSample& e) { return e.sample_id == sample.sample_id; });
  entries.push_back(std::move(entry));
  enforce_limits_locked(entries);
  if (auto saved = save_index_locked(entries); !saved) return std::unexpected(saved.error());
  ocr_buffer::DailyBudget daily;
  {
    std::lock_guard dl(daily_m_);
    daily = daily_;
  }
  if (auto text = json::to_text(daily)) (void)fs::write_json_atomic(dir_ / "daily.json", *text);
  return true;
}

bool OcrSampleBuffer::under_daily_cap() const {
  if (!enabled()) return false;
  const auto day = static_cast<std::uint64_t>(std::max<std::int64_t>(now_(), 0)) / kSecondsPerDay;
  std::lock_guard lock(daily_m_);
  return day != daily_.day || daily_.count < kDailyCap;
}

bool OcrSampleBuffer::try_reserve_daily(std::int64_t now_secs) {
  const auto day = static_cast<std::uint64_t>(std::max<std::int64_t>(now_secs, 0)) / kSecondsPerDay;
  std::lock_guard lock(daily_m_);
  if (day != daily_.day) {
    daily_ = {day, 1};
    return true;
  }
  if (daily_.count >= kDailyCap) return false;
  ++daily_.count;
  return true;
}

// ---------------------------------------------------------------- uploading

std::vector<BufferedSample> OcrSampleBuffer::pending() const {
  std::lock_guard lock(index_m_);
  std::lock_guard claims(claims_->m);
  auto entries = read_index_locked();
  std::erase_if(entries, [&](const BufferedSample& e) {
    return !is_sample_id(e.sample_id) || claims_->ids.contains(e.sample_id) || !file_exists(image_path(e.sample_id)) ||
           !file_exists(meta_path(e.sample_id));
  });
  std::ranges::stable_sort(entries, [](const BufferedSample& a, const BufferedSample& b) {
    const bool ta = a.attempts > 0, tb = b.attempts > 0;
    if (ta != tb) return !ta;
    return a.created_at < b.created_at;
  });
  return entries;
}

std::optional<SampleClaim> OcrSampleBuffer::claim(const std::string& sample_id) {
  std::lock_guard lock(claims_->m);
  if (!claims_->ids.insert(sample_id).second) return std::nullopt;
  return SampleClaim(sample_id, claims_);
}

std::expected<std::vector<std::uint8_t>, OcrBufferError> OcrSampleBuffer::open_file_locked(const fsys::path& path,
                                                                                         std::string_view aad) const {
  auto blob = fs::read_file(path, kMaxDiskBytes + collection::BlobCipher::kOverhead);
  if (!blob) return std::unexpected(io_error(blob.error()));
  auto opened = cipher_.decrypt_bound(
      std::span(reinterpret_cast<const std::uint8_t*>(blob->data()), blob->size()), collection::as_bytes(aad));
  if (!opened) return std::unexpected(cipher_error(opened.error()));
  return std::move(*opened);
}

std::expected<std::vector<std::uint8_t>, OcrBufferError> OcrSampleBuffer::read_image(
    const std::string& sample_id) const {
  if (!is_sample_id(sample_id)) return std::unexpected(bad_id(sample_id));
  std::lock_guard lock(index_m_);
  return open_file_locked(image_path(sample_id), img_aad(sample_id));
}

std::expected<OcrImageSample, OcrBufferError> OcrSampleBuffer::read_metadata(const std::string& sample_id) const {
  if (!is_sample_id(sample_id)) return std::unexpected(bad_id(sample_id));
  std::lock_guard lock(index_m_);
  auto bytes = open_file_locked(meta_path(sample_id), meta_aad(sample_id));
  if (!bytes) return std::unexpected(bytes.error());
  auto sample = json::from_text<OcrImageSample>(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!sample) return std::unexpected(OcrBufferError{OcrBufferError::Kind::Encoding, sample.error().message});
  return std::move(*sample);
}

std::expected<void, OcrBufferError> OcrSampleBuffer::mark_bytes_uploaded(const std::string& sample_id,
                                                                         const std::string& upload_id,
                                                                         const std::optional<std::string>& etag) {
  std::lock_guard lock(index_m_);
  auto entries = read_index_locked();
  auto it = std::ranges::find(entries, sample_id, &BufferedSample::sample_id);
  if (it == entries.end()) return {};
  it->upload_id = upload_id;
  it->etag = etag;
  return save_index_locked(entries);
}

std::expected<void, OcrBufferError> OcrSampleBuffer::mark_metadata_posted(const std::string& sample_id) {
  std::lock_guard lock(index_m_);
  auto entries = read_index_locked();
  auto it = std::ranges::find(entries, sample_id, &BufferedSample::sample_id);
  if (it == entries.end()) return {};
  it->metadata_posted = true;
  return save_index_locked(entries);
}

std::uint32_t OcrSampleBuffer::bump_attempts(const std::string& sample_id) {
  std::lock_guard lock(index_m_);
  auto entries = read_index_locked();
  auto it = std::ranges::find(entries, sample_id, &BufferedSample::sample_id);
  if (it == entries.end()) return kUnknownAttempts;
  if (it->attempts < kUnknownAttempts) ++it->attempts;
  const std::uint32_t n = it->attempts;
  (void)save_index_locked(entries);
  return n;
}

std::expected<void, OcrBufferError> OcrSampleBuffer::remove(const std::string& sample_id) {
  if (!is_sample_id(sample_id)) return std::unexpected(bad_id(sample_id));
  std::lock_guard lock(index_m_);
  for (const fsys::path& p : {image_path(sample_id), meta_path(sample_id)}) {
    std::error_code ec;
    if (!fsys::exists(p, ec)) continue;
    if (!fsys::remove(p, ec) && ec) return std::unexpected(io_error(p, ec));
  }
  auto entries = read_index_locked();
  if (std::erase_if(entries, [&](const BufferedSample& e) { return e.sample_id == sample_id; }) == 0) return {};
  return save_index_locked(entries);
}

std::expected<void, OcrBufferError> OcrSampleBuffer::purge_all() {
  std::lock_guard lock(index_m_);
  std::error_code ec;
  for (fsys::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) continue;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    if (ext != "img" && ext != "meta" && ext != "tmp") continue;
    std::error_code rm;
    fsys::remove(it->path(), rm);
  }
  const fsys::path index = dir_ / "index.json";
  std::error_code rm;
  if (fsys::exists(index, rm) && !fsys::remove(index, rm) && rm) return std::unexpected(io_error(index, rm));
  return {};
}

}  // namespace kavrel::client::screen_capture
