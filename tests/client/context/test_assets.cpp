// The page server over an asset table: path normalisation, the index-page
// fallback, content types, the policy header with script hashes and nonces;
// and the front end embedded in this build.

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "client/context/asset_lookup.h"
#include "client/context/asset_table.h"
#include "client/context/csp.h"

using namespace kavrel::context;

namespace {

std::vector<unsigned char> brotli(std::string_view plain) {
  std::vector<unsigned char> out(BrotliEncoderMaxCompressedSize(plain.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data()));
  out.resize(size);
  return out;
}

std::string sha256_source(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  const int n = EVP_EncodeBlock(b64, digest, static_cast<int>(len));
  return "'sha256-" + std::string(reinterpret_cast<const char*>(b64), static_cast<std::size_t>(n)) + "'";
}

// A small table the test owns: files by key, two script hashes, one page.
class Fixture {
 public:
  explicit Fixture(std::vector<std::pair<std::string, std::string>> files,
                   std::vector<std::string_view> hashes = {"'sha256-AAA='", "'sha256-BBB='"})
      : files_(std::move(files)), hashes_(std::move(hashes)) {
    for (const auto& [key, plain] : files_) packed_.push_back(brotli(plain));
    for (std::size_t i = 0; i < files_.size(); ++i) {
      entries_.push_back({files_[i].first, packed_[i], files_[i].second.size()});
    }
  }
  AssetTable table() const { return AssetTable(AssetData{entries_, hashes_, {}}); }

 private:
  std::vector<std::pair<std::string, std::string>> files_;
  std::vector<std::vector<unsigned char>> packed_;
  std::vector<AssetEntry> entries_;
  std::vector<std::string_view> hashes_;
};

const std::string kIndex = "<!doctype html><title>index</title>";
const std::string kScript = "export const x = 1;";
const std::string kPolicy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

Fixture standard() {
  return Fixture({{"/index.html", kIndex},
                  {"/assets/app.js", kScript},
                  {"/assets/a b.css", "body{}"},
                  {"/assets/logo.png", "\x89PNG"},
                  {"/docs/index.html", "<p>docs</p>"},
                  {"/about.html", "<p>about</p>"},
                  {"/data.bin", "x"}});
}

}  // namespace

TEST(ServeAsset, PathsResolveToTheRightAsset) {
  const Fixture f = standard();
  const AssetTable table = f.table();
  struct Case {
    const char* path;
    const char* key;
    const char* mime;
  };
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/overlay", "/index.html", "text/html"},
      {"/overlay/", "/index.html", "text/html"},
      {"/overlay?monitor=1&selection=2", "/index.html", "text/html"},
      {"/ocr-result#x", "/index.html", "text/html"},
      {"/favicon.svg", "/index.html", "text/html"},  // not embedded: the index page answers
      {"/assets/app.js?v=3#top", "/assets/app.js", "text/javascript"},
      {"/assets/a%20b.css", "/assets/a b.css", "text/css"},
      {"/assets/logo.png", "/assets/logo.png", "image/png"},
      {"/about", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/docs/", "/docs/index.html", "text/html"},
      {"/data.bin", "/data.bin", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto served = serve_asset(table, c.path, kPolicy);
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->mime_type, c.mime);
    EXPECT_EQ(served->bytes, *table.get(c.key));
    EXPECT_EQ(served->csp.has_value(), std::string_view(c.key).ends_with(".html"));
  }
}

TEST(ServeAsset, IndexPolicyGainsTheScriptHashesAfterSelf) {
  const Fixture f = standard();
  auto served = serve_asset(f.table(), "/", kPolicy);
  ASSERT_TRUE(served && served->csp);
  const Csp csp = Csp::parse(*served->csp);
  EXPECT_EQ(csp.find("script-src")->sources,
            (std::vector<std::string>{"'self'", "'sha256-AAA='", "'sha256-BBB='"}));
  EXPECT_EQ(csp.find("style-src")->sources, (std::vector<std::string>{"'self'", "'unsafe-inline'"}));
  EXPECT_EQ(csp.find("default-src")->sources, std::vector<std::string>{"'self'"});

  // Without a configured policy no header is sent.
  EXPECT_FALSE(serve_asset(f.table(), "/", "")->csp.has_value());
  // A policy without script-src gets one holding 'self' and the hashes.
  const Csp added = Csp::parse(*serve_asset(f.table(), "/", "default-src 'none'")->csp);
  EXPECT_EQ(added.find("script-src")->sources,
            (std::vector<std::string>{"'self'", "'sha256-AAA='", "'sha256-BBB='"}));
}

TEST(ServeAsset, NoncePlaceholdersBecomeFreshNumbersAllowedByThePolicy) {
  const std::string page = std::string("<script nonce=\"") + std::string(kScriptNoncePlaceholder) +
                           "\" src=\"/a.js\"></script><style nonce=\"" + std::string(kStyleNoncePlaceholder) +
                           "\"></style>";
  const Fixture f({{"/index.html", page}}, {});
  auto first = serve_asset(f.table(), "/", kPolicy);
  auto second = serve_asset(f.table(), "/", kPolicy);
  ASSERT_TRUE(first && second);
  const std::regex nonce_re("<script nonce=\"([0-9]+)\".*<style nonce=\"([0-9]+)\"");
  std::smatch m1, m2;
  ASSERT_TRUE(std::regex_search(first->bytes, m1, nonce_re)) << first->bytes;
  ASSERT_TRUE(std::regex_search(second->bytes, m2, nonce_re));
  EXPECT_NE(m1[1].str(), m2[1].str());
  const Csp csp = Csp::parse(*first->csp);
  EXPECT_EQ(csp.find("script-src")->sources, (std::vector<std::string>{"'self'", "'nonce-" + m1[1].str() + "'"}));
  EXPECT_EQ(csp.find("style-src")->sources,
            (std::vector<std::string>{"'self'", "'unsafe-inline'", "'nonce-" + m1[2].str() + "'"}));
}

TEST(ServeAsset, FailsOnlyWithoutAnIndexPage) {
  const Fixture f({{"/assets/app.js", kScript}});
  auto served = serve_asset(f.table(), "/overlay?x=1", kPolicy);
  ASSERT_FALSE(served.has_value());
  EXPECT_EQ(served.error().message(), "asset not found: /overlay?x=1");
  EXPECT_TRUE(serve_asset(f.table(), "/assets/app.js", kPolicy).has_value());
}

TEST(AssetTable, CorruptStoredAssetIsFatal) {
  static const unsigned char garbage[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x13};
  static const AssetEntry entries[] = {{"/index.html", garbage, 100}};
  const AssetTable table(AssetData{entries, {}, {}});
  EXPECT_DEATH(table.get("/index.html"), "");
}

TEST(EmbeddedFrontEnd, ServesThePageWithTheHashOfItsScript) {
  auto index = lookup("/");
  ASSERT_TRUE(index.has_value());
  EXPECT_EQ(index->mime_type, "text/html");
  EXPECT_NE(index->bytes.find("/assets/app.js"), std::string::npos);

  auto script = lookup("/assets/app.js?cache=1");
  ASSERT_TRUE(script.has_value());
  EXPECT_EQ(script->mime_type, "text/javascript");
  EXPECT_TRUE(script->csp.empty());
  std::ifstream on_disk(KAVREL_SOURCE_DIR "/ui/assets/app.js", std::ios::binary);
  const std::string source((std::istreambuf_iterator<char>(on_disk)), std::istreambuf_iterator<char>());
  EXPECT_EQ(script->bytes, source);

  const Csp csp = Csp::parse(index->csp);
  const auto& sources = csp.find("script-src")->sources;
  ASSERT_GE(sources.size(), 2u);
  EXPECT_EQ(sources.front(), "'self'");
  EXPECT_NE(std::find(sources.begin(), sources.end(), sha256_source(source)), sources.end());
  EXPECT_EQ(csp.find("connect-src")->sources.size(), 13u);

  // The overlay's page is the index page.
  EXPECT_EQ(lookup("/overlay")->bytes, index->bytes);
}

TEST(EmbeddedFrontEnd, PageHasNoInlineScriptAndLinksOnlyEmbeddedFiles) {
  const AssetTable& table = embedded_assets();
  const std::string page = *table.get("/index.html");
  const std::regex script_re("<script([^>]*)>");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), script_re); it != std::sregex_iterator(); ++it) {
    EXPECT_NE((*it)[1].str().find("src="), std::string::npos) << "inline script: " << (*it)[0];
  }
  EXPECT_EQ(page.find(" on"), std::string::npos) << "inline event handler";
  const std::regex ref_re("(?:src|href)=\"(/[^\"]*)\"");
  int refs = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), ref_re); it != std::sregex_iterator(); ++it) {
    ++refs;
    EXPECT_TRUE(table.get((*it)[1].str()).has_value()) << (*it)[1];
  }
  EXPECT_GE(refs, 2);
}
