/*
 * Records the path, size and SHA-256 of each file in a resource folder in a sidecar, and later
 * checks the folder against that record. seal collects and hashes the files and writes the
 * sidecar; read_sidecar parses it and refuses paths that leave the folder. verify_contents checks
 * sizes, digests and extra entries, while verify_signature covers only the record, so both are
 * needed to tie files on disk to a signing key. verify_sealed_file joins them, starting from a
 * single file. The checks look files up through locate_file, so a file renamed by the storage
 * rules still matches its old record.
 */
#include "engine/models/integrity.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <set>

#include <openssl/evp.h>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/fs/atomic_write.h"
#include "core/fs/read_file.h"
#include "core/json/pretty.h"
#include "core/json/timestamp.h"
#include "core/json/record.h"
#include "core/text/utf8.h"
#include "engine/models/roles.h"

namespace kj = kavrel::json;
namespace ki = kavrel::models::integrity;

// The quoted names are the keys in sidecars already on disk, so changing one changes the file
// format.
template <>
struct kj::Describe<ki::FileRecord> {
  using T = ki::FileRecord;
  static constexpr std::string_view name = "FileRecord";
  static constexpr auto fields = std::tuple{field("path", &T::path), field("size", &T::size),
                                            field("sha256", &T::sha256)};
};
KAVREL_JSON_DEFINE(ki::FileRecord);

// An unsigned record leaves the signature key out entirely and does not write null.
template <>
struct kj::Describe<ki::IntegrityRecord> {
  using T = ki::IntegrityRecord;
  static constexpr std::string_view name = "IntegrityRecord";
  static constexpr auto fields =
      std::tuple{field("schema_version", &T::schema_version), field("resource_id", &T::resource_id),
                 field("version", &T::version), field("recorded_at", &T::recorded_at), field("files", &T::files),
                 field("signature", &T::signature).omit_if_none()};
};
KAVREL_JSON_DEFINE(ki::IntegrityRecord);

namespace kavrel::models::integrity {
namespace {

namespace stdfs = std::filesystem;

// For messages only: the conversion can lose bytes that are not valid UTF-8, so the result must
// not be used to open a file.
std::string shown(const stdfs::path& path) { return text::lossy_utf8(path.native()); }

// A recorded path must name a file inside the folder.
bool stays_inside(const stdfs::path& relative) {
  // Purely lexical, with no disk access. Whole components are compared, so "a..b" passes, while
  // "x/../y" is refused even though it would end up inside.
  if (relative.empty() || relative.has_root_path()) {
    return false;
  }
  return std::ranges::none_of(relative, [](const stdfs::path& part) { return part == ".."; });
}

}  // namespace

std::expected<std::optional<IntegrityRecord>, IntegrityError> read_sidecar(const stdfs::path& folder) {
  const stdfs::path file = folder / kSidecarName;
  auto bytes = kavrel::fs::read_file(file, kMaxSidecarBytes);
  if (!bytes) {
    // A missing sidecar is a normal outcome, returned as an empty optional, and callers must tell
    // it apart from an error. Any other read failure is an error, so an unreadable seal does not
    // pass for an unsealed folder.
    if (bytes.error().code == kavrel::fs::FsErrc::not_found) {
      return std::optional<IntegrityRecord>{};
    }
    return std::unexpected(IntegrityError{bytes.error().message()});
  }
  auto record = json::from_text<IntegrityRecord>(*bytes);
  if (!record) {
    return std::unexpected(IntegrityError{"sidecar parse error: " + record.error().text()});
  }
  // Older schema versions are accepted; only a newer one is refused, since its fields may mean
  // something this code does not know.
  if (record->schema_version > kSchemaVersion) {
    return std::unexpected(IntegrityError{"schema version " + std::to_string(record->schema_version) +
                                          " not supported (max " + std::to_string(kSchemaVersion) + ")"});
  }
  // Checked here, once, because callers join these paths to the folder and open the result.
  for (const auto& f : record->files) {
    if (!stays_inside(stdfs::path{f.path})) {
      return std::unexpected(IntegrityError{"recorded path leaves the folder: " + f.path});
    }
  }
  return std::optional<IntegrityRecord>{std::move(*record)};
}

stdfs::path locate_file(const IntegrityRecord& record, const stdfs::path& folder, std::string_view recorded) {
  const stdfs::path candidate = folder / recorded;
  std::error_code ec;
  // The recorded name wins when both names exist. If neither does, the recorded path is returned,
  // so the caller's "file missing" message shows the name from the record.
  if (stdfs::exists(candidate, ec)) return candidate;
  if (auto renamed = storage::roles::rename_rule(record.resource_id, recorded)) {
    const stdfs::path moved = folder / *renamed;
    if (stdfs::exists(moved, ec)) return moved;
  }
  return candidate;
}

std::expected<void, IntegrityError> verify_sizes(const IntegrityRecord& record, const stdfs::path& folder) {
  for (const auto& f : record.files) {
    const stdfs::path path = locate_file(record, folder, f.path);
    std::error_code ec;
    // file_size follows links, so a link to a file of the right size passes here; verify_entries
    // is the step that refuses links.
    const auto size = stdfs::file_size(path, ec);
    if (ec == std::errc::no_such_file_or_directory) {
      return std::unexpected(IntegrityError{"file missing: " + shown(path)});
    }
    if (ec) {
      return std::unexpected(IntegrityError{"io error at " + shown(path) + ": " + ec.message()});
    }
    if (size != f.size) {
      return std::unexpected(IntegrityError{"size mismatch for " + shown(path) + ": recorded " +
                                            std::to_string(f.size) + " but on disk " + std::to_string(size)});
    }
  }
  return {};
}

namespace {

struct Found {
  std::vector<std::pair<std::string, stdfs::path>> files;  // record path, full path
  std::vector<std::string> others;                         // links, devices, sockets
};

// Every entry below `folder`, links not followed; the sidecar is left out at any depth.
std::expected<Found, IntegrityError> collect(const stdfs::path& folder) {
  Found found;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(folder, stdfs::directory_options::none, ec);
  if (ec) return std::unexpected(IntegrityError{"io error at " + shown(folder) + ": " + ec.message()});
  for (; it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(IntegrityError{"io error at " + shown(folder) + ": " + ec.message()});
    const stdfs::path& path = it->path();
    if (path.filename() == kSidecarName) continue;
    const auto status = it->symlink_status(ec);
    if (ec) return std::unexpected(IntegrityError{"io error at " + shown(path) + ": " + ec.message()});
    if (stdfs::is_directory(status)) continue;
    std::string key;
    // Keys are joined with '/' whatever the platform's separator, so a record reads the same
    // everywhere.
    for (const auto& part : stdfs::relative(path, folder)) {
      if (!key.empty()) key.push_back('/');
      key.append(part.string());
    }
    if (stdfs::is_regular_file(status)) {
      found.files.emplace_back(std::move(key), path);
    } else {
      found.others.push_back(std::move(key));
    }
  }
  // Directory order is unspecified, so sorting makes the same files give the same record. The
  // order is by bytes of the whole key: "a-b" comes before "a/b", because '-' is smaller than '/'.
  std::ranges::stable_sort(found.files, {}, &std::pair<std::string, stdfs::path>::first);
  return found;
}

}  // namespace

std::expected<std::string, IntegrityError> hash_file(const stdfs::path& file) {
  std::FILE* f = std::fopen(file.c_str(), "rb");
  if (!f) return std::unexpected(IntegrityError{"io error at " + shown(file) + ": " + std::strerror(errno)});
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::array<unsigned char, 65536> buf{};
  bool failed = false;
  for (;;) {
    // A short read means either end of file or an error, and ferror tells which. A file of exactly
    // 65536 bytes takes a second read, which returns 0 and adds nothing to the digest.
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), f);
    if (n > 0) EVP_DigestUpdate(ctx, buf.data(), n);
    if (n < buf.size()) {
      failed = std::ferror(f) != 0;
      break;
    }
  }
  // fclose may overwrite errno, so it is saved first for the message below.
  const int err = errno;
  std::fclose(f);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  if (failed) return std::unexpected(IntegrityError{"io error at " + shown(file) + ": " + std::strerror(err)});
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Each byte gives two lowercase digits, high half first: 0xaf becomes "af". The 32 bytes of
  // SHA-256 give 64 characters. verify_contents compares them as text, so recorded digests must be
  // lowercase too.
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

std::expected<std::string, IntegrityError> sidecar_text(const IntegrityRecord& record) {
  auto text = json::to_pretty_text(record);
  if (!text) return std::unexpected(IntegrityError{"sidecar parse error: " + text.error().text()});
  return std::move(*text);
}

std::expected<IntegrityRecord, IntegrityError> seal(const stdfs::path& folder, std::string_view resource_id,
                                                    std::string_view version) {
  // With no known records, every file is read and hashed.
  return seal(folder, resource_id, version, {});
}

std::expected<IntegrityRecord, IntegrityError> seal(const stdfs::path& folder, std::string_view resource_id,
                                                    std::string_view version, std::span<const FileRecord> known) {
  auto found = collect(folder);
  if (!found) return std::unexpected(found.error());
  IntegrityRecord record;
  record.schema_version = kSchemaVersion;
  record.resource_id = std::string(resource_id);
  record.version = std::string(version);
  record.recorded_at = json::format_rfc3339(json::Timestamp::now());
  for (const auto& [key, path] : found->files) {
    std::error_code ec;
    const auto size = stdfs::file_size(path, ec);
    if (ec) return std::unexpected(IntegrityError{"io error at " + shown(path) + ": " + ec.message()});
    // A known record with the same path and size is taken over without reading the file, which
    // saves hashing large models twice. The caller must therefore pass digests of the bytes now on
    // disk. A differing size falls through to hash_file.
    const auto given = std::ranges::find_if(known, [&](const FileRecord& f) { return f.path == key && f.size == size; });
    if (given != known.end()) {
      record.files.push_back(*given);
      continue;
    }
    auto digest = hash_file(path);
    if (!digest) return std::unexpected(digest.error());
    record.files.push_back(FileRecord{key, size, std::move(*digest)});
  }
  // The sidecar is written last, so an error while hashing leaves an earlier sidecar untouched.
  // collect skips that earlier one, so sealing again does not record it.
  auto text = sidecar_text(record);
  if (!text) return std::unexpected(text.error());
  if (auto written = write_sidecar(folder / kSidecarName, *text); !written) return std::unexpected(written.error());
  return record;
}

std::expected<void, IntegrityError> write_sidecar(const stdfs::path& sidecar_path, std::string_view bytes) {
  const stdfs::path parent = sidecar_path.parent_path();
  // A bare file name has an empty parent path, which create_directories could not create.
  if (parent.empty()) return std::unexpected(IntegrityError{"io error at " + shown(sidecar_path) + ": no parent"});
  std::error_code ec;
  stdfs::create_directories(parent, ec);
  if (ec) return std::unexpected(IntegrityError{"io error at " + shown(parent) + ": " + ec.message()});
  if (auto written = kavrel::fs::write_json_atomic(sidecar_path, bytes); !written) {
    return std::unexpected(IntegrityError{"io error at " + shown(sidecar_path) + ": " + written.error().message()});
  }
  return {};
}

std::expected<std::size_t, IntegrityError> rewrite_sidecar(const stdfs::path& folder, const RenamingRule& rule) {
  auto read = read_sidecar(folder);
  if (!read) return std::unexpected(read.error());
  // An empty rule would throw when called, so it is treated like a missing sidecar: nothing
  // renamed.
  if (!*read || !rule) return std::size_t{0};
  IntegrityRecord record = std::move(**read);
  std::size_t renamed = 0;
  for (auto& f : record.files) {
    auto name = rule(f.path);
    if (!name || *name == f.path || !stays_inside(stdfs::path{*name})) continue;
    std::error_code ec;
    // An entry is changed only when the rename has really happened on disk: the old name is gone
    // and the new one is a regular file. symlink_status makes a dangling link under the old name
    // count as still there. Size and digest are kept, not checked again.
    if (stdfs::exists(stdfs::symlink_status(folder / f.path, ec))) continue;
    if (!stdfs::is_regular_file(stdfs::symlink_status(folder / *name, ec))) continue;
    f.path = std::move(*name);
    ++renamed;
  }
  // Without a change the sidecar is not written at all, so a second run with the same rule leaves
  // it alone.
  if (renamed == 0) return std::size_t{0};
  // New names can break the order that seal set up, and contents_text lists the files in record
  // order.
  std::ranges::stable_sort(record.files, {}, &FileRecord::path);
  auto text = sidecar_text(record);
  if (!text) return std::unexpected(text.error());
  // The folder is there: the sidecar was just read from it.
  const stdfs::path sidecar = folder / kSidecarName;
  if (auto written = kavrel::fs::write_json_atomic(sidecar, *text); !written) {
    return std::unexpected(IntegrityError{"io error at " + shown(sidecar) + ": " + written.error().message()});
  }
  return renamed;
}

std::expected<void, IntegrityError> verify_contents(const IntegrityRecord& record, const stdfs::path& folder,
                                                    std::string_view resource_id) {
  // Catches an intact folder that sits in the place of another resource.
  if (record.resource_id != resource_id) {
    return std::unexpected(IntegrityError{"sidecar of " + shown(folder) + " names " + record.resource_id +
                                          ", not " + std::string(resource_id)});
  }
  // Sizes come first because they need no reading; a truncated model is found before gigabytes are
  // hashed.
  if (auto sizes = verify_sizes(record, folder); !sizes) return sizes;
  for (const auto& f : record.files) {
    const stdfs::path path = locate_file(record, folder, f.path);
    auto digest = hash_file(path);
    if (!digest) return std::unexpected(digest.error());
    if (*digest != f.sha256) {
      return std::unexpected(IntegrityError{"sha256 mismatch for " + shown(path) + ": recorded " + f.sha256 +
                                            " but on disk " + *digest});
    }
  }
  return verify_entries(record, folder);
}

std::expected<void, IntegrityError> verify_entries(const IntegrityRecord& record, const stdfs::path& folder) {
  std::set<stdfs::path> recorded;
  // Located paths are stored, not recorded ones, so a renamed file is found under its present
  // name. Both sides start with the same `folder`, which makes them comparable as paths.
  for (const auto& f : record.files) recorded.insert(locate_file(record, folder, f.path));
  auto found = collect(folder);
  if (!found) return std::unexpected(found.error());
  if (!found->others.empty()) {
    return std::unexpected(IntegrityError{"unexpected entry: " + shown(folder / found->others.front())});
  }
  // Looks only for extra files; a recorded file that is gone is reported by verify_sizes. Empty
  // directories go unnoticed, because collect does not list directories.
  for (const auto& [key, path] : found->files) {
    if (!recorded.contains(path)) return std::unexpected(IntegrityError{"file not recorded: " + shown(path)});
  }
  return {};
}

std::string contents_text(std::string_view resource_id, std::string_view version, const std::vector<FileRecord>& files) {
  std::string out = "kavrel-contents 1\nid ";
  out.append(resource_id);
  out += "\nversion ";
  out.append(version);
  out += '\n';
  for (const auto& f : files) {
    // A file "a.bin" of 3 bytes gives its digest, then " 3 5:a.bin". The length counts bytes and
    // marks where the path ends, so a line break inside a path cannot be taken for the next entry.
    // Signatures cover this exact text, so any change to it invalidates those already made.
    out += f.sha256 + ' ' + std::to_string(f.size) + ' ' + std::to_string(f.path.size()) + ':' + f.path + '\n';
  }
  return out;
}

std::string contents_text(const IntegrityRecord& record) {
  return contents_text(record.resource_id, record.version, record.files);
}

std::expected<void, IntegrityError> verify_signature(const IntegrityRecord& record,
                                                     const std::optional<crypto::PublicKey>& key) {
  // A missing signature and a missing key are both failures, so an unsigned record never counts as
  // verified.
  if (!record.signature) return std::unexpected(IntegrityError{"no signature of the contents of " + record.resource_id});
  if (!key) return std::unexpected(IntegrityError{"this build has no resource signing key"});
  const std::string text = contents_text(record);
  // The span points into `text`, which has to live until verify returns.
  const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
  if (auto signed_ok = crypto::verify(bytes, *record.signature, *key); !signed_ok)
    return std::unexpected(IntegrityError{"contents signature of " + record.resource_id + ": " + signed_ok.error()});
  return {};
}

std::expected<stdfs::path, IntegrityError> verify_sealed_file(const stdfs::path& store_root, const stdfs::path& file) {
  return verify_sealed_file(store_root, file, resource_signing_key());
}

std::expected<stdfs::path, IntegrityError> verify_sealed_file(const stdfs::path& store_root, const stdfs::path& file,
                                                              const std::optional<crypto::PublicKey>& key) {
  std::error_code ec;
  // The root may be partly missing, but the file must exist, since canonical fails otherwise. Both
  // resolve links, so a link inside the store that points elsewhere is judged by its target.
  const stdfs::path root = stdfs::weakly_canonical(store_root, ec);
  if (ec || root.empty()) return std::unexpected(IntegrityError{"io error at " + shown(store_root) + ": " + ec.message()});
  const stdfs::path real = stdfs::canonical(file, ec);
  if (ec) return std::unexpected(IntegrityError{"io error at " + shown(file) + ": " + ec.message()});
  // Compares whole components, so "/s/models2/x" is not below "/s/models". The root itself does
  // not count as below either, which ends the loop under it before a sidecar in the root is read.
  auto below = [&root](const stdfs::path& p) {
    auto [r, q] = std::mismatch(root.begin(), root.end(), p.begin(), p.end());
    return r == root.end() && q != p.end();
  };
  if (!below(real)) return std::unexpected(IntegrityError{shown(real) + " is not below " + shown(root)});
  // Walks upwards from the file, and the innermost folder with a sidecar decides. An unreadable
  // sidecar or a failed check there ends the search with an error; folders further up are not
  // tried.
  for (stdfs::path folder = real.parent_path(); below(folder); folder = folder.parent_path()) {
    auto record = read_sidecar(folder);
    if (!record) return std::unexpected(record.error());
    if (!*record) continue;
    // The record's own id is passed, so the id comparison holds by itself here. The whole folder
    // is hashed, not just `file`, so the cost grows with the resource.
    if (auto whole = verify_contents(**record, folder, (*record)->resource_id); !whole)
      return std::unexpected(whole.error());
    if (auto signed_ok = verify_signature(**record, key); !signed_ok) return std::unexpected(signed_ok.error());
    return folder;
  }
  return std::unexpected(IntegrityError{"no integrity seal for " + shown(real)});
}

}  // namespace kavrel::models::integrity
