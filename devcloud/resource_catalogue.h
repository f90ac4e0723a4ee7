// The resource catalogue that a development build downloads its models from:
// a folder made by scripts/make-catalogue, with "catalogue.json" and the files
// it describes. The stand-in serves it as its signed manifest and its
// downloads: every entry downloads from "<origin>/downloads/<file>" on the
// stand-in's own address, and native code (runtime entries) carries a
// signature of its bytes by the same key as the manifest.
//
// catalogue.json: {"version": N, "generated_at": "<RFC 3339 UTC>",
//   "resources": [{"id", "category", "display_name", "description",
//   "version", "file", "size_bytes", "sha256", "required", "contents"}, ...]}
// Members it does not name are ignored. "contents" (native code, optional):
// what the download installs, [{"path", "size", "sha256"}, ...] in path
// order; the manifest entry then carries "contents_signature", the signature
// of its listing (contents_listing) by the manifest's key.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "devcloud/download_routes.h"
#include "devcloud/resource_routes.h"
#include "devcloud/server.h"

namespace kavrel::devcloud::catalogue {

inline constexpr std::string_view kCatalogueFile = "catalogue.json";

struct Entry {
  std::string id;
  std::string category;  // the manifest's category word ("asr", "runtime", ...)
  std::string display_name;
  std::string description;
  std::string version;
  std::string file;  // one plain file name in the catalogue folder
  std::uint64_t size_bytes = 0;
  std::string sha256;  // lower-case hexadecimal
  bool required = false;
  // Where the download's bytes come from: the file as load() checked it, held open and read as
  // each request is served (never held in memory), or bytes a test puts in, served in place of
  // any file.
  std::shared_ptr<const ByteSource> source;
  std::shared_ptr<const std::string> bytes;
  struct File {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
  };
  std::vector<File> contents;  // what the download installs (native code)
};

// The listing of what an entry installs, as the engine rebuilds it from the
// seal of the installed folder: "kavrel-contents 1", "id <id>", "version
// <version>", then per file "<sha256> <size> <byte length of path>:<path>",
// each line ending in "\n".
std::string contents_listing(const Entry& entry);

struct Catalogue {
  std::uint32_t version = 0;
  std::string generated_at;
  std::vector<Entry> entries;
  // The language pairs the service's translation translates, listed in the manifest when given
  // ("service_pairs"): the pairs it refuses are known before a line is sent. serve() takes them
  // from the server's translation routes.
  std::optional<std::vector<std::pair<std::string, std::string>>> service_pairs;
};

// Reads the catalogue of `folder` and checks every file it names once, reading it
// through without keeping it: each entry holds its file open (Entry::source).
// Refused, with the reason: a catalogue that is not the form above, an id given
// twice, an unknown category, a file name with a folder in it, and a file whose
// size or SHA-256 is not the one the catalogue gives (a catalogue that went stale).
std::expected<Catalogue, std::string> load(const std::filesystem::path& folder);

// The bytes an entry downloads: its bytes in memory when it has them, else its file.
std::shared_ptr<const ByteSource> source_of(const Entry& entry);
// Those bytes in one string; nothing when the entry has none or its file cannot be read.
std::optional<std::string> read_bytes(const Entry& entry);

// True for the entries whose bytes are native code (the runtime category, or
// an id under "runtime/").
bool is_native_code(const Entry& entry);

// The manifest's JSON text for `catalogue` served from `origin`
// ("http://127.0.0.1:PORT"); runtime entries are signed by `manifest`'s key.
std::string manifest_json(const Catalogue& catalogue, std::string_view origin,
                          const resources::ManifestService& manifest);

struct Served {
  std::shared_ptr<resources::ManifestService> manifest;
  std::shared_ptr<downloads::DownloadFiles> files;
};

// Installs the manifest (signed with `key`) and download routes on `server`
// and publishes `catalogue` on them, with addresses on the server's own origin
// and the pairs the server's translation routes translate, when they refuse others.
Served serve(Server& server, const Catalogue& catalogue, resources::SigningKey key);

}  // namespace kavrel::devcloud::catalogue
