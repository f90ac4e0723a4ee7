// The stand-in as `make run` starts it: a build folder with the signing key and
// the resource catalogue made by the project's own scripts, started through
// scripts/run-devcloud; and the engine's own checks of what it serves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <tuple>

#include "core/crypto/minisign.h"
#include "core/endpoints/endpoints.h"
#include "core/json/io.h"
#include "core/text/base64.h"
#include "core/url/url.h"
#include "devcloud/resource_catalogue.h"
#include "devcloud/resource_routes.h"
#include "devcloud/translate_routes.h"
#include "engine/records/resource_manifest.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::devcloud::testing::make_run {
namespace {

namespace fs = std::filesystem;
namespace records = kavrel::resources;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path kSource = KAVREL_SOURCE_DIR;

struct Ran {
  int exit_code = -1;
  std::string output;
};

// Runs a shell command line; its exit code and what it wrote (both streams).
Ran run(const std::string& command) {
  Ran r;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (!pipe) return r;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) r.output.append(buffer, n);
  const int status = ::pclose(pipe);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) out += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
  return out;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// German into English and English into German, each answered by a real model.
void expect_both_ways(const DevcloudProcess& cloud) {
  ClientOptions slow;
  slow.timeout = std::chrono::minutes(2);
  const Headers signed_in{{"Authorization", "Bearer test-token"}};
  for (const auto& [source, target, text, word] :
       {std::tuple{"de", "en", "Wo ist die Bombe?", "bomb"}, std::tuple{"en", "de", "Where is the train station?", "Bahnhof"}}) {
    SCOPED_TRACE(std::string(source) + " -> " + target);
    const std::string body = nlohmann::json{{"text", text}, {"source_lang", source}, {"target_lang", target}}.dump();
    auto translated = http_fetch(cloud.base_url(), "POST", translate_routes::kTranslatePath, signed_in, body, slow);
    ASSERT_TRUE(translated) << translated.error();
    ASSERT_EQ(translated->status, 200) << translated->body << "\nthe stand-in said:\n" << cloud.output();
    EXPECT_THAT(nlohmann::json::parse(translated->body).value("translated_text", std::string()), HasSubstr(word));
  }
}

class MakeRunCatalogue : public ::testing::Test {
 protected:
  // The build folder as `make run` leaves it: the stand-in's executable, the
  // key pair and the catalogue.
  void SetUp() override {
    auto dir = TempDir::create("kavrel-make-run-");
    ASSERT_TRUE(dir) << dir.error();
    dir_.emplace(std::move(*dir));
    fs::create_directories(build() / "devcloud");
    fs::create_symlink(devcloud_executable(), build() / "devcloud" / "kavrel-devcloud");
    auto key = run(quoted(kSource / "scripts" / "make-signing-key") + " " + quoted(build()));
    ASSERT_EQ(key.exit_code, 0) << key.output;
    public_key_ = key.output.substr(0, key.output.find('\n'));
    auto made = run(quoted(kSource / "scripts" / "make-catalogue") + " " + quoted(build()));
    ASSERT_EQ(made.exit_code, 0) << made.output;
  }

  fs::path build() const { return dir_->path() / "build-app"; }
  fs::path secret() const { return build() / "signing" / "resource-signing.secret"; }

  // scripts/run-devcloud with the arguments scripts/run-app gives it.
  std::expected<DevcloudProcess, std::string> start() const {
    const fs::path wrapper = dir_->path() / "run-devcloud";
    std::ofstream(wrapper) << "#!/bin/sh\nexec " << quoted(kSource / "scripts" / "run-devcloud") << " "
                           << quoted(build()) << " --host 127.0.0.1 \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    DevcloudProcessOptions options;
    options.executable = wrapper;
    // The stand-in reads and checks every file of the catalogue before it listens: models of
    // hundreds of megabytes, longer than the usual start on a loaded machine.
    options.start_timeout = std::chrono::minutes(2);
    return spawn_devcloud(options);
  }

  std::optional<TempDir> dir_;
  std::string public_key_;
};

TEST_F(MakeRunCatalogue, ServesAManifestSignedByTheBuildKeyWhoseEveryArtifactDownloadsWithItsDigest) {
  // The key the build is given is one the engine's checker reads.
  auto key = crypto::parse_public_key(public_key_);
  ASSERT_TRUE(key) << key.error() << ": " << public_key_;

  auto cloud = start();
  ASSERT_TRUE(cloud) << cloud.error();
  auto answer = http_fetch(cloud->base_url(), "GET", std::string(resources::kManifestPath));
  ASSERT_TRUE(answer) << answer.error() << "\nthe stand-in said:\n" << cloud->output();
  ASSERT_EQ(answer->status, 200) << answer->body;
  const auto header = answer->header(std::string(resources::kSignatureHeader));
  ASSERT_TRUE(header);
  const auto signature = text::decode_base64(*header, text::Base64Alphabet::standard);
  ASSERT_TRUE(signature);
  auto signed_ok = crypto::verify(as_bytes(answer->body), *signature, *key);
  EXPECT_TRUE(signed_ok) << signed_ok.error();

  // The engine's own reader takes the whole manifest.
  auto manifest = kavrel::json::from_text<records::ResourceManifest>(answer->body);
  ASSERT_TRUE(manifest) << manifest.error().text() << "\n" << answer->body;
  std::set<std::string> ids;
  for (const auto& [id, entry] : manifest->resources) ids.insert(id);
  EXPECT_EQ(ids, (std::set<std::string>{"asr/whisper-tiny", "mt/madlad400-int4-awq", "mt/t5-into-english",
                                        "runtime/paddleocr-v6-small", "segmenters/sat-3l-sm",
                                        "tts/piper-en-us-ljspeech", "vad"}));

  for (const auto& [id, entry] : manifest->resources) {
    SCOPED_TRACE(id);
    const auto* cdn = std::get_if<records::CdnUrl>(&entry.url_config);
    ASSERT_TRUE(cdn);
    auto address = url::parse(cdn->url);
    ASSERT_TRUE(address) << cdn->url;
    // On the stand-in's own origin, which the build made for it takes as a download address.
    EXPECT_TRUE(endpoint::is_stand_in_download_url(*address, cloud->base_url())) << cdn->url;
    // Whole models: hundreds of megabytes take longer than a request's usual bound on a loaded machine.
    ClientOptions whole_model;
    whole_model.timeout = std::chrono::minutes(2);
    auto file = http_fetch(cloud->base_url(), "GET", address->path(), {}, {}, whole_model);
    ASSERT_TRUE(file) << file.error();
    ASSERT_EQ(file->status, 200);
    EXPECT_EQ(file->body.size(), entry.size_bytes);
    EXPECT_EQ(sha256_hex(file->body), entry.sha256);
    if (entry.category == records::ResourceCategory::Runtime || id.starts_with("runtime/")) {
      ASSERT_TRUE(entry.signature) << "native code must be signed";
      auto artifact_ok = crypto::verify(as_bytes(file->body), *entry.signature, *key);
      EXPECT_TRUE(artifact_ok) << artifact_ok.error();
      // And what it installs: the listing the catalogue gives, signed by the same key.
      ASSERT_TRUE(entry.contents_signature) << "native code must carry the signature of what it installs";
      auto catalogue = devcloud::catalogue::load(build() / "catalogue");
      ASSERT_TRUE(catalogue) << catalogue.error();
      auto listed = std::ranges::find(catalogue->entries, id, &devcloud::catalogue::Entry::id);
      ASSERT_NE(listed, catalogue->entries.end());
      ASSERT_FALSE(listed->contents.empty());
      auto contents_ok = crypto::verify(as_bytes(devcloud::catalogue::contents_listing(*listed)),
                                        *entry.contents_signature, *key);
      EXPECT_TRUE(contents_ok) << contents_ok.error();
    }
  }
  // A player sees every model named for what it does; the generated ones say what they are in
  // their descriptions alone.
  EXPECT_EQ(manifest->resources.at("vad").display_name, "Voice activity detection");
  EXPECT_EQ(manifest->resources.at("segmenters/sat-3l-sm").display_name, "Sentence segmentation");
  for (const char* id : {"segmenters/sat-3l-sm", "vad"})
    EXPECT_THAT(manifest->resources.at(id).description, HasSubstr("generated")) << id;
  for (const auto& [id, resource] : manifest->resources)
    EXPECT_THAT(resource.display_name, Not(HasSubstr("stand-in"))) << id;

  // The stand-in translates with the models the catalogue was made with, both ways.
  expect_both_ways(*cloud);
}

// A build without a catalogue: the stand-in still translates both ways, with the bootstrap's
// models (T5 small out of English, FLAN-T5 small into it).
TEST_F(MakeRunCatalogue, WithoutACatalogueTheStandInTranslatesBothWaysWithTheBootstrapsModels) {
  fs::remove_all(build() / "catalogue");
  fs::remove(build() / "stand-in-models.json");
  auto cloud = start();
  ASSERT_TRUE(cloud) << cloud.error();
  expect_both_ways(*cloud);
  EXPECT_THAT(cloud->output(), HasSubstr("no resource catalogue"));
}

// The stand-in never serves a catalogue that went stale after it was made, nor
// signs with a key it cannot read: it stops before it listens, saying why.
TEST_F(MakeRunCatalogue, RefusesAStaleCatalogueAndAnUnusableKey) {
  const fs::path vad = build() / "catalogue" / "vad.zip";
  const std::string original = read_text(vad);
  const std::string original_key = read_text(secret());
  struct Case {
    std::string name;
    std::function<void()> spoil;
    std::string says;
  };
  const Case cases[] = {
      {"a byte of a file changed",
       [&] {
         std::string bytes = original;
         bytes[bytes.size() / 2] ^= 0x20;
         std::ofstream(vad, std::ios::binary) << bytes;
       },
       "vad.zip has the SHA-256"},
      {"a file cut short",
       [&] { std::ofstream(vad, std::ios::binary) << original.substr(0, 1000); },
       "vad.zip holds 1000 bytes"},
      {"a key that is not base64", [&] { std::ofstream(secret()) << "not a key\n"; },
       "is not one line of base64"},
      {"a public key in place of the secret one", [&] { std::ofstream(secret()) << public_key_ << "\n"; },
       "is not \"Ed\", a key id, an Ed25519 seed and its public key"},
      {"a seed that is not the public key's",
       [&] {
         auto raw = *text::decode_base64(original_key.substr(0, original_key.find('\n')), text::Base64Alphabet::standard);
         raw[12] ^= 0x01;
         std::ofstream(secret()) << base64(raw) << "\n";
       },
       "seed does not give its public key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    auto ran = run_devcloud({"--port", "0", "--catalogue", (build() / "catalogue").string(), "--signing-key",
                             secret().string()});
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->exit_code, 1) << ran->output;
    EXPECT_THAT(ran->output, HasSubstr(c.says));
    EXPECT_THAT(ran->output, Not(HasSubstr("listening on")));
    std::ofstream(vad, std::ios::binary) << original;
    std::ofstream(secret()) << original_key;
  }
  // Unspoiled, the same command line starts.
  auto cloud = start();
  EXPECT_TRUE(cloud) << cloud.error();
}

// Made again, the key pair stays (the build and what it installed keep trusting
// it); a catalogue made again from changed inputs gets a newer manifest version
// (engines refuse an older one), and from the same inputs it stays.
TEST_F(MakeRunCatalogue, MakingThemAgainKeepsTheKeyAndNeverLowersTheVersion) {
  const std::string secret_before = read_text(secret());
  auto key = run(quoted(kSource / "scripts" / "make-signing-key") + " " + quoted(build()));
  ASSERT_EQ(key.exit_code, 0) << key.output;
  EXPECT_EQ(key.output.substr(0, key.output.find('\n')), public_key_);
  EXPECT_EQ(read_text(secret()), secret_before);
  EXPECT_EQ(fs::status(secret()).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);

  const fs::path file = build() / "catalogue" / "catalogue.json";
  auto version_of = [&] { return nlohmann::json::parse(read_text(file)).at("version").get<std::uint64_t>(); };
  const auto first = version_of();
  const auto catalogue = kSource / "scripts" / "make-catalogue";
  ASSERT_EQ(run(quoted(catalogue) + " " + quoted(build())).exit_code, 0);
  EXPECT_EQ(version_of(), first);

  // As if the inputs had changed since, with a version from a clock ahead of this one.
  auto doc = nlohmann::json::parse(read_text(file));
  doc["inputs"] = "older inputs";
  doc["version"] = first + 1000;
  std::ofstream(file) << doc.dump();
  auto again = run(quoted(catalogue) + " " + quoted(build()));
  ASSERT_EQ(again.exit_code, 0) << again.output;
  EXPECT_EQ(version_of(), first + 1001);
}

// A catalogue read from its folder is served from its files: each download whole and byte-exact
// across the pieces the server reads, resumed from a byte, and, when the folder changes under
// the running stand-in, either the bytes it checked or a refusal, never other bytes under the
// manifest's digest.
class CatalogueServedFromItsFiles : public ::testing::Test {
 protected:
  static constexpr std::size_t kSize = 700001;  // a few of the server's pieces, and not a whole number of them
  static constexpr const char* kFiles[] = {"removed.zip", "replaced.zip", "written-over.zip", "cut-short.zip"};

  void SetUp() override {
    auto dir = TempDir::create("kavrel-catalogue-files-");
    ASSERT_TRUE(dir) << dir.error();
    dir_.emplace(std::move(*dir));
    nlohmann::json resources = nlohmann::json::array();
    for (std::size_t f = 0; f < std::size(kFiles); ++f) {
      std::string bytes(kSize, '\0');
      std::uint32_t x = 2463534242u + static_cast<std::uint32_t>(f);
      for (char& c : bytes) {
        x ^= x << 13, x ^= x >> 17, x ^= x << 5;
        c = static_cast<char>(x);
      }
      std::ofstream(folder() / kFiles[f], std::ios::binary) << bytes;
      resources.push_back({{"id", std::string("asr/") + kFiles[f]}, {"category", "asr"}, {"display_name", kFiles[f]},
                           {"description", ""}, {"version", "1.0.0"}, {"file", kFiles[f]}, {"size_bytes", bytes.size()},
                           {"sha256", sha256_hex(bytes)}, {"required", false}});
      bytes_.push_back(std::move(bytes));
    }
    std::ofstream(folder() / "catalogue.json")
        << nlohmann::json{{"version", 1}, {"generated_at", "2026-12-01T00:00:00Z"}, {"resources", resources}}.dump();
    auto cloud = start_devcloud();
    ASSERT_TRUE(cloud) << cloud.error();
    cloud_.emplace(std::move(*cloud));
    auto catalogue = catalogue::load(folder());
    ASSERT_TRUE(catalogue) << catalogue.error();
    auto key = build_signing_key();
    ASSERT_TRUE(key) << key.error();
    served_ = catalogue::serve(cloud_->server(), *catalogue, std::move(*key));
  }

  fs::path folder() const { return dir_->path(); }
  std::expected<HttpReply, std::string> get(const std::string& file, const Headers& headers = {}) {
    return http_fetch(cloud_->base_url(), "GET", "/downloads/" + file, headers, {}, cloud_->client_options());
  }

  std::optional<TempDir> dir_;
  std::vector<std::string> bytes_;
  std::optional<DevcloudHandle> cloud_;
  catalogue::Served served_;
};

TEST_F(CatalogueServedFromItsFiles, EachDownloadIsTheCheckedBytesOrARefusalWhateverHappensToTheFolder) {
  // As started: whole, resumed from a byte, and resumed on the ETag the manifest's digest gives.
  for (std::size_t f = 0; f < std::size(kFiles); ++f) {
    SCOPED_TRACE(kFiles[f]);
    const std::string etag = "\"" + sha256_hex(bytes_[f]).substr(0, 16) + "\"";
    auto whole = get(kFiles[f]);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->status, 200);
    EXPECT_TRUE(whole->body == bytes_[f]) << whole->body.size() << " bytes";
    EXPECT_EQ(whole->header("ETag"), std::optional<std::string>(etag));
    auto resumed = get(kFiles[f], {{"Range", "bytes=300000-"}, {"If-Range", etag}});
    ASSERT_TRUE(resumed) << resumed.error();
    EXPECT_EQ(resumed->status, 206);
    EXPECT_TRUE(resumed->body == bytes_[f].substr(300000)) << resumed->body.size() << " bytes";
  }

  const std::string other(kSize, 'x');
  struct Case {
    const char* file;
    std::function<void(const fs::path&)> change;
    int status;  // 200: the bytes checked at the start, whole and resumed
  };
  const Case cases[] = {
      {"removed.zip", [](const fs::path& p) { fs::remove(p); }, 200},
      // As scripts/make-catalogue makes the catalogue again: new files in place of the old.
      {"replaced.zip",
       [&](const fs::path& p) {
         std::ofstream(p.string() + ".new", std::ios::binary) << other;
         fs::rename(p.string() + ".new", p);
       },
       200},
      {"written-over.zip", [&](const fs::path& p) { std::ofstream(p, std::ios::binary) << other; }, 500},
      {"cut-short.zip", [](const fs::path& p) { fs::resize_file(p, 1000); }, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    c.change(folder() / c.file);
    const std::size_t f = static_cast<std::size_t>(std::ranges::find(kFiles, std::string_view(c.file)) - std::begin(kFiles));
    for (const auto& [range, first] : {std::pair{Headers{}, std::size_t{0}}, std::pair{Headers{{"Range", "bytes=650000-"}}, std::size_t{650000}}}) {
      auto reply = get(c.file, range);
      ASSERT_TRUE(reply) << reply.error();
      if (c.status == 200) {
        EXPECT_EQ(reply->status, first == 0 ? 200 : 206);
        EXPECT_TRUE(reply->body == bytes_[f].substr(first)) << reply->body.size() << " bytes";
      } else {
        EXPECT_EQ(reply->status, c.status);
        EXPECT_THAT(reply->body, HasSubstr("make the catalogue again"));
      }
    }
  }
}

}  // namespace
}  // namespace kavrel::devcloud::testing::make_run
