/*
 * Turns a catalogue folder into checked entries, then into a signed manifest and the downloads it
 * points to. load() stops at the first fault and returns its reason, so a catalogue it returns has
 * had each listed file compared with its stated size and digest. serve() passes the entries' byte
 * sources to the download routes, has manifest_json() build and sign the listing, and publishes
 * that last. The open file sources made by load() are shared with the routes rather than copied
 * into memory.
 */
#include "devcloud/resource_catalogue.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace kavrel::devcloud::catalogue {

namespace {

namespace fs = std::filesystem;

// The manifest's category words.
constexpr std::array<std::string_view, 10> kCategories = {
    "asr", "lid", "mt", "hotword", "voice_profile", "npc_profile", "rnnlm", "runtime", "segmenter", "other"};

std::expected<std::string, std::string> read_whole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  // An empty file sets the fail bit on `out` only, so it comes back as an empty text and is left
  // to the JSON parser to refuse.
  if (in.bad()) return std::unexpected("cannot read " + path.string());
  return std::move(out).str();
}

// One segment of letters, digits, ".", "_" and "-", not starting with ".".
bool plain_file_name(std::string_view name) {
  // Refusing a leading dot rules out "." and "..", and with no separator allowed the name stays
  // directly inside the catalogue folder. manifest_json() also appends it to the URL unescaped,
  // which these characters permit.
  if (name.empty() || name.front() == '.' || name.size() > 128) return false;
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
           c == '-';
  });
}

std::expected<Entry, std::string> read_entry(const nlohmann::json& item) {
  if (!item.is_object()) return std::unexpected("a resource is not an object");
  Entry e;
  auto text = [&](const char* name, std::string& out) -> std::expected<void, std::string> {
    auto it = item.find(name);
    if (it == item.end() || !it->is_string())
      return std::unexpected(std::string("a resource has no text \"") + name + "\"");
    out = it->get<std::string>();
    return {};
  };
  // The texts are read before the other members so that later messages can name the resource by
  // its id. The first pair is spelled out to give the list its element type; each pointer leads to
  // the field of `e` to fill.
  for (auto [name, out] : {std::pair{"id", &e.id}, {"category", &e.category}, {"display_name", &e.display_name},
                           {"description", &e.description}, {"version", &e.version}, {"file", &e.file},
                           {"sha256", &e.sha256}})
    if (auto got = text(name, *out); !got) return std::unexpected(got.error());
  const std::string of = " (resource " + e.id + ")";
  auto size = item.find("size_bytes");
  if (size == item.end() || !size->is_number_unsigned())
    return std::unexpected("\"size_bytes\" is not a whole number" + of);
  e.size_bytes = size->get<std::uint64_t>();
  // An absent "required" leaves the default false, but one of the wrong type refuses the resource;
  // "contents" below works the same way.
  if (auto required = item.find("required"); required != item.end()) {
    if (!required->is_boolean()) return std::unexpected("\"required\" is not true or false" + of);
    e.required = required->get<bool>();
  }
  if (auto contents = item.find("contents"); contents != item.end()) {
    if (!contents->is_array()) return std::unexpected("\"contents\" is not a list" + of);
    for (const auto& f : *contents) {
      if (!f.is_object() || !f.contains("path") || !f["path"].is_string() || !f.contains("size") ||
          !f["size"].is_number_unsigned() || !f.contains("sha256") || !f["sha256"].is_string())
        return std::unexpected("a file of \"contents\" has no text \"path\", whole \"size\" and text \"sha256\"" + of);
      e.contents.push_back(Entry::File{f["path"].get<std::string>(), f["size"].get<std::uint64_t>(),
                                       f["sha256"].get<std::string>()});
    }
  }
  if (e.id.empty()) return std::unexpected("a resource has an empty id");
  if (std::ranges::find(kCategories, e.category) == kCategories.end())
    return std::unexpected("unknown category \"" + e.category + "\"" + of);
  if (!plain_file_name(e.file)) return std::unexpected("\"file\" is not a plain file name" + of);
  // load() compares digests as text, so only one spelling is let in. The fixed length also
  // guarantees the 16 digits serve() takes for an ETag.
  if (e.sha256.size() != 64 || !std::ranges::all_of(e.sha256, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
      }))
    return std::unexpected("\"sha256\" is not 64 lower-case hexadecimal digits" + of);
  return e;
}

}  // namespace

// The signature covers these exact bytes, so spacing and the order of `contents` matter. The
// length before each path marks where it ends even if it holds spaces or line breaks: a 10-byte
// file "a b.so" gives its digest followed by " 10 6:a b.so".
std::string contents_listing(const Entry& entry) {
  std::string out = "kavrel-contents 1\nid " + entry.id + "\nversion " + entry.version + "\n";
  for (const auto& f : entry.contents)
    out += f.sha256 + ' ' + std::to_string(f.size) + ' ' + std::to_string(f.path.size()) + ':' + f.path + '\n';
  return out;
}

// Null when the entry has neither bytes nor a file; serve() then puts no download for it.
std::shared_ptr<const ByteSource> source_of(const Entry& entry) {
  return entry.bytes ? bytes_source(entry.bytes) : entry.source;
}

std::optional<std::string> read_bytes(const Entry& entry) {
  if (entry.bytes) return *entry.bytes;
  if (!entry.source) return std::nullopt;
  return read_all(*entry.source);
}

// Either test is enough: category "other" with the id "runtime/x" counts as native code, while the
// id "runtimes" does not.
bool is_native_code(const Entry& entry) { return entry.category == "runtime" || entry.id.starts_with("runtime/"); }

std::expected<Catalogue, std::string> load(const fs::path& folder) {
  const fs::path file = folder / kCatalogueFile;
  auto text = read_whole(file);
  if (!text) return std::unexpected(text.error());
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(*text);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(file.string() + ": " + e.what());
  }
  auto fail = [&](const std::string& why) { return std::unexpected(file.string() + ": " + why); };
  if (!doc.is_object()) return fail("not a JSON object");
  Catalogue c;
  auto version = doc.find("version");
  // The range is checked in 64 bits before narrowing; otherwise 4294967296 would turn into 0.
  if (version == doc.end() || !version->is_number_unsigned() || version->get<std::uint64_t>() == 0 ||
      version->get<std::uint64_t>() > UINT32_MAX)
    return fail("\"version\" is not a whole number from 1 to 4294967295");
  c.version = static_cast<std::uint32_t>(version->get<std::uint64_t>());
  auto generated = doc.find("generated_at");
  if (generated == doc.end() || !generated->is_string()) return fail("\"generated_at\" is not a text");
  c.generated_at = generated->get<std::string>();
  auto list = doc.find("resources");
  if (list == doc.end() || !list->is_array()) return fail("\"resources\" is not a list");

  std::set<std::string> ids;
  for (const auto& item : *list) {
    auto entry = read_entry(item);
    if (!entry) return fail(entry.error());
    // The manifest keys its resources by id, so a second entry with the same id would replace the
    // first there.
    if (!ids.insert(entry->id).second) return fail("the id " + entry->id + " is given twice");
    auto source = file_source(folder / entry->file);
    if (!source) return fail(source.error());
    const ByteSource& bytes = **source;
    // The size is compared before the digest, so a stale file of another length is reported
    // without hashing it.
    if (bytes.size() != entry->size_bytes)
      return fail(entry->file + " holds " + std::to_string(bytes.size()) + " bytes, the catalogue says " +
                  std::to_string(entry->size_bytes) + "; make the catalogue again");
    const auto digest = sha256_hex(bytes);
    if (!digest) return fail("cannot read " + (folder / entry->file).string() + " to its end");
    // Asked after the digest so that the check also covers the time spent reading; asked earlier,
    // a change during the hashing would be missed.
    if (auto why = bytes.changed()) return fail(*why);
    if (*digest != entry->sha256)
      return fail(entry->file + " has the SHA-256 " + *digest + ", the catalogue says " + entry->sha256 +
                  "; make the catalogue again");
    entry->source = std::move(*source);
    c.entries.push_back(std::move(*entry));
  }
  return c;
}

std::string manifest_json(const Catalogue& catalogue, std::string_view origin,
                          const resources::ManifestService& manifest) {
  nlohmann::json resources = nlohmann::json::object();
  for (const Entry& e : catalogue.entries) {
    nlohmann::json item = {
        {"id", e.id},
        {"category", e.category},
        {"display_name", e.display_name},
        {"description", e.description},
        {"version", e.version},
        {"size_bytes", e.size_bytes},
        {"sha256", e.sha256},
        {"url_config",
         {{"type", "cdn"}, {"url", std::string(origin) + std::string(downloads::kPathPrefix) + e.file}}},
        {"dependencies", nlohmann::json::array()},
        {"required", e.required},
        {"updated_at", catalogue.generated_at},
    };
    // (a native download whose bytes cannot be read goes unsigned: the engine refuses it)
    if (is_native_code(e)) {
      if (auto bytes = read_bytes(e)) item["signature"] = manifest.sign(*bytes);
    }
    // This second signature covers the listing of installed files, not the download's bytes, and
    // is left out when the entry lists none.
    if (is_native_code(e) && !e.contents.empty()) item["contents_signature"] = manifest.sign(contents_listing(e));
    resources[e.id] = std::move(item);
  }
  nlohmann::json doc = {{"version", catalogue.version},
                        {"generated_at", catalogue.generated_at},
                        {"schema_version", 1},
                        {"resources", std::move(resources)}};
  // No pairs given leaves the member out, whereas an empty list is written as an empty array, so a
  // reader can tell the two apart.
  if (catalogue.service_pairs) {
    nlohmann::json pairs = nlohmann::json::array();
    for (const auto& [source, target] : *catalogue.service_pairs) pairs.push_back({{"source", source}, {"target", target}});
    doc["service_pairs"] = std::move(pairs);
  }
  return doc.dump(1);
}

// The order matters: manifest_json() signs with the installed manifest service, and the files are
// put before publishing so that the manifest does not announce downloads that are not there yet.
Served serve(Server& server, const Catalogue& catalogue, resources::SigningKey key) {
  Served s;
  s.manifest = resources::ManifestService::install(server, std::move(key));
  s.files = downloads::DownloadFiles::install(server);
  for (const Entry& e : catalogue.entries) {
    // A checked file's ETag comes from the digest load() checked, instead of a second reading.
    std::optional<std::string> etag = std::string();
    // The tag is the first 16 digest digits in quotes, 18 characters in all. Bytes held in memory
    // keep the empty text, which makes put() digest them, because load() never compared them with
    // `sha256`.
    if (!e.bytes && e.source) etag = "\"" + e.sha256.substr(0, 16) + "\"";
    if (auto source = source_of(e)) s.files->put(e.file, std::move(source), std::move(etag));
  }
  // The caller's catalogue is const, so the pairs are filled in on a copy; the byte sources in it
  // are shared pointers, so no file contents are duplicated. Pairs the catalogue already gives
  // take precedence over the server's.
  Catalogue listed = catalogue;
  if (!listed.service_pairs) listed.service_pairs = server.translation_pairs();
  s.manifest->publish(manifest_json(listed, server.base_url(), *s.manifest));
  return s;
}

}  // namespace kavrel::devcloud::catalogue
