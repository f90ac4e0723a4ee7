// The capability record, the font cache and the support archive of the log folder.

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/support/log_archive.h"
#include "client/support/platform_capabilities.h"
#include "client/support/system_fonts.h"
#include "core/log/init.h"
#include "platform/keychain/keychain.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"

namespace fs = std::filesystem;
using namespace kavrel::support;
using kavrel::testing::TempDir;

namespace {

// The temporary stream is destroyed at the end of the statement, which flushes and closes the
// file, so the bytes can be read back as soon as this returns. Binary mode keeps them as given.
void write(const fs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One archive entry, filled in two passes of read_zip that meet under the entry's name. The
// default method 0 means "stored" in ZIP, so a name the second pass did not reach fails a check
// for deflate.
struct ZipEntry {
  std::string content;
  std::uint16_t method = 0;
};

// Reads a little-endian number of up to 4 bytes, highest byte first: the two bytes 08 00 give 0,
// then (0 << 8) | 8 = 8. The cast to unsigned char stops bytes from 0x80 up from being
// sign-extended over the rest, and at() throws if the file ends too early.
std::uint32_t le(const std::string& s, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s.at(at + i));
  return v;
}

// The entries of a ZIP file: contents through libarchive, the compression
// method from the central directory.
std::map<std::string, ZipEntry> read_zip(const fs::path& path) {
  std::map<std::string, ZipEntry> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  EXPECT_EQ(archive_read_open_filename(a, path.c_str(), 8192), ARCHIVE_OK) << archive_error_string(a);
  archive_entry* entry = nullptr;
  while (archive_read_next_header(a, &entry) == ARCHIVE_OK) {
    std::string content;
    char buf[4096];
    la_ssize_t n;
    while ((n = archive_read_data(a, buf, sizeof buf)) > 0) content.append(buf, static_cast<std::size_t>(n));
    // The name is the key, so two entries of the same name would fall together here and the size
    // of the map counts distinct names.
    out[archive_entry_pathname(entry)].content = content;
  }
  archive_read_free(a);

  const std::string zip = read_all(path);
  // The end record sits at the tail of a ZIP file, so the search runs backwards: the same four
  // bytes inside earlier data must not be taken for it.
  const std::size_t eocd = zip.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos) {
    ADD_FAILURE() << "no end of central directory";
    return out;
  }
  // In the end record, offset 16 holds where the central directory starts and offset 10 the total
  // number of entries.
  std::size_t at = le(zip, eocd + 16, 4);
  const std::uint32_t count = le(zip, eocd + 10, 2);
  for (std::uint32_t i = 0; i < count; ++i) {
    EXPECT_EQ(zip.substr(at, 4), std::string("PK\x01\x02", 4));
    const std::uint16_t method = static_cast<std::uint16_t>(le(zip, at + 10, 2));
    const std::size_t name_len = le(zip, at + 28, 2), extra = le(zip, at + 30, 2), comment = le(zip, at + 32, 2);
    out[zip.substr(at + 46, name_len)].method = method;
    // A central header is 46 fixed bytes followed by name, extra field and comment, and the next
    // one starts right behind them. With the name "kavrel.log" and nothing else the step is 56
    // bytes.
    at += 46 + name_len + extra + comment;
  }
  return out;
}

constexpr std::uint16_t kDeflate = 8;

}  // namespace

// The environment variable `name` set to `value` (unset for none) until the end of the scope.
class ScopedEnv {
 public:
  // The old value is copied before the variable changes, because setenv may invalidate the pointer
  // getenv returned. The name is kept as a bare pointer and must outlive the object; the callers
  // here pass string literals.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  const char* name_;
  // None means the variable was not set at all. An empty old value is kept apart from that and
  // comes back as empty.
  std::optional<std::string> old_;
};

TEST(PlatformCapabilities, RecordInDeclaredOrder) {
  // The last keychain answer outlives a single test. Without forgetting it, the two nulls at the
  // end of the expected record would depend on which tests ran before.
  forget_keychain_answer();
  ScopedEnv display("DISPLAY", ":99");
  const auto text = kavrel::json::to_text(capabilities());
  ASSERT_TRUE(text.has_value());
  // Comparing the whole text pins the order of the members as well as their values. The named
  // display is what makes "screenshotOcr" true.
  EXPECT_EQ(*text,
            R"({"os":"linux","arch":"x86_64","appleSilicon":false,"macosMajorVersion":null,"gamingMode":false,)"
            R"("accurateMode":false,"speakerDiarization":false,"screenshotOcr":true,"imageOcr":true,)"
            R"("localMtGpu":false,"offlineMt":false,"desktopAudioNeedsScreenRecording":false,)"
            R"("desktopAudioDeviceChoice":false,"keychain":null,"keychainError":null})");
}

// The record says whether a sign-in can be kept as the keychain last answered,
// and never writes to the keychain to find out.
TEST(PlatformCapabilities, KeychainMembersFollowTheKeychainsLastAnswer) {
  namespace kc = kavrel::platform::keychain;
  // Shared ownership lets the test keep changing the failure and reading the call counts while the
  // same object is installed as the default keychain.
  auto keychain = std::make_shared<kc::MemoryKeychain>();
  kc::set_default_keychain(keychain);
  forget_keychain_answer();
  // Each case pairs what the keychain reports with the end of the record's text. Comparing just
  // the tail works because the two keychain members come last.
  const std::pair<std::optional<kc::Error>, std::string> cases[] = {
      {std::nullopt, R"("keychain":true,"keychainError":null})"},
      {kc::Error{kc::Error::Kind::Failure, "the keychain has no default collection"},
       R"("keychain":false,"keychainError":"the keychain has no default collection"})"},
      {kc::Error{kc::Error::Kind::Locked, "the default keychain collection is locked"},
       R"("keychain":false,"keychainError":"the default keychain collection is locked"})"},
  };
  for (const auto& [failure, tail] : cases) {
    if (failure)
      keychain->fail_with(*failure);
    else
      keychain->clear_failure();
    // The check asks the keychain and leaves the answer that capabilities() reports next, so it
    // has to run before the record is built. Its error is the plain message, without the kind.
    EXPECT_EQ(check_keychain().error, failure ? std::optional<std::string>(failure->message) : std::nullopt);
    const auto text = kavrel::json::to_text(capabilities());
    ASSERT_TRUE(text.has_value());
    EXPECT_TRUE(text->ends_with(tail)) << *text;
  }
  // Three cases, one check each: building the record three times added no further question to the
  // keychain, and nothing was stored in it.
  EXPECT_EQ(keychain->calls().check_writable, 3);
  EXPECT_EQ(keychain->calls().set, 0);
  // Both settings reach beyond this test, so they are put back for whatever runs next in the same
  // process.
  kc::set_default_keychain(nullptr);
  forget_keychain_answer();
}

// Screen OCR and its shortcuts need an X server to read the screen and grab keys from: a Wayland
// session without XWayland names none.
TEST(PlatformCapabilities, ScreenOcrWhereAnXDisplayIsNamed) {
  // An empty DISPLAY counts the same as an unset one: neither names a server.
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {":0", true}, {"localhost:10.0", true}, {"", false}, {std::nullopt, false}};
  for (const auto& [value, expected] : cases) {
    ScopedEnv display("DISPLAY", value);
    // The environment has to be read at each call. A value remembered from the first case would
    // give true for the last two.
    EXPECT_EQ(screen_readable(), expected) << value.value_or("(unset)");
    EXPECT_EQ(capabilities().screenshot_ocr, expected) << value.value_or("(unset)");
  }
}

TEST(PlatformCapabilities, OfflineTranslationNeedsMacos26) {
  // The cases sit on both sides of the limit, 25 and 26. No major version at all, as on Linux,
  // means not available.
  const std::pair<std::optional<std::uint32_t>, bool> cases[] = {
      {std::nullopt, false}, {14, false}, {25, false}, {26, true}, {27, true}};
  for (const auto& [major, expected] : cases) EXPECT_EQ(offline_mt_available(major), expected);
}

TEST(FontCache, FillsOnceUnderConcurrentFirstCallsAndLogsOnce) {
  // The capture has to exist before the first call of families(), since that call writes the line
  // counted below.
  kavrel::testing::CapturedLog log(kavrel::log::Level::info);
  std::atomic<int> calls{0};
  FontCache cache([&] {
    ++calls;
    return std::vector<std::string>{"DejaVu Sans", "Noto Serif"};
  });
  std::vector<std::thread> threads;
  // Sized before the threads start, so each thread writes to its own slot and the vector does not
  // reallocate under them; no lock is needed.
  std::vector<std::vector<std::string>> results(8);
  for (std::size_t i = 0; i < results.size(); ++i) threads.emplace_back([&, i] { results[i] = cache.families(); });
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  for (const auto& r : results) EXPECT_EQ(r, (std::vector<std::string>{"DejaVu Sans", "Noto Serif"}));
  int lines = 0;
  // The comparison yields 0 or 1, so the sum is the number of matching lines. The 2 in the text is
  // the length of the list the loader returned.
  for (const std::string& line : log.snapshot()) lines += line.find("[FONTS] 2 system font families") != std::string::npos;
  EXPECT_EQ(lines, 1);
}

TEST(FontCache, SystemFamiliesAreSortedAndUnique) {
  const std::vector<std::string> families = list_system_fonts();
  EXPECT_TRUE(std::is_sorted(families.begin(), families.end()));
  // adjacent_find compares neighbours, so it proves there are no duplicates because the list was
  // just shown to be sorted. An empty list passes too, so the test needs no installed fonts.
  EXPECT_EQ(std::adjacent_find(families.begin(), families.end()), families.end());
  EXPECT_EQ(list_system_fonts(), families);
}

TEST(LogZip, PacksTopLevelRegularFilesWithDeflate) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir.has_value());
  const fs::path logs = dir->path() / "logs";
  fs::create_directories(logs / "old");
  // Longer than the 4096-byte buffer of read_zip, with a different ending, so content cut off
  // after one block would show.
  write(logs / "kavrel.log", std::string(20000, 'a') + "end");
  write(logs / "kavrel.log.1", "older lines\n");
  write(logs / "old" / "nested.log", "not packed");
  fs::create_symlink(logs / "kavrel.log.1", logs / "current.log");  // followed: a regular file
  fs::create_symlink(logs / "missing", logs / "dangling.log");      // metadata unreadable: skipped
  // The byte 0xFF cannot occur in UTF-8. The file is left out of the archive and the call still
  // succeeds.
  write(logs / std::string("bad\xff.log"), "name is not UTF-8");

  // The archive lies beside the log folder, not in it, so it cannot become one of its own entries.
  const fs::path zip = dir->path() / "out.zip";
  ASSERT_TRUE(write_log_zip(logs, zip).has_value());
  const auto entries = read_zip(zip);
  // Left are the two plain logs and the link current.log, which is packed under its own name with
  // its target's content.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries.at("kavrel.log").content, std::string(20000, 'a') + "end");
  EXPECT_EQ(entries.at("kavrel.log.1").content, "older lines\n");
  EXPECT_EQ(entries.at("current.log").content, "older lines\n");
  for (const auto& [name, e] : entries) EXPECT_EQ(e.method, kDeflate) << name;
  EXPECT_EQ(fs::status(zip).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(LogZip, EmptyOrMissingFolderGivesEmptyNote) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir.has_value());
  // A folder that holds nothing but another folder has no file to pack and counts as empty.
  fs::create_directories(dir->path() / "empty" / "only-a-folder");
  EXPECT_EQ(kEmptyArchiveNote.size(), 64u);
  for (const fs::path& logs : {dir->path() / "empty", dir->path() / "missing"}) {
    SCOPED_TRACE(logs.string());
    // Both rounds use the same path, so the second one also shows that an archive already there is
    // replaced without an error.
    const fs::path zip = dir->path() / "out.zip";
    ASSERT_TRUE(write_log_zip(logs, zip).has_value());
    const auto entries = read_zip(zip);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries.at("EMPTY.txt").content, kEmptyArchiveNote);
    EXPECT_EQ(entries.at("EMPTY.txt").method, kDeflate);
  }
}

TEST(LogZip, DestinationErrors) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir.has_value());
  const fs::path missing_folder = dir->path() / "no-such-folder" / "out.zip";
  auto result = write_log_zip(dir->path(), missing_folder);
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().find("No such file or directory"), std::string::npos) << result.error();
  // The failed call must not create the missing parent folder on its way.
  EXPECT_FALSE(fs::exists(missing_folder.parent_path()));

  // A link planted at the destination is not followed.
  const fs::path target = dir->path() / "victim";
  write(target, "keep");
  fs::create_symlink(target, dir->path() / "planted.zip");
  EXPECT_FALSE(write_log_zip(dir->path(), dir->path() / "planted.zip").has_value());
  EXPECT_EQ(read_all(target), "keep");
}

TEST(SupportArchive, PrivateFileWithAnUnguessableName) {
  auto dir = TempDir::create();
  ASSERT_TRUE(dir.has_value());
  const fs::path logs = dir->path() / "logs";
  fs::create_directories(logs);
  write(logs / "kavrel.log", "line\n");
  const fs::path tmp = dir->path() / "tmp";
  fs::create_directories(tmp);

  // 07:08:09 UTC, read on a computer nine hours east of it: the name still carries UTC.
  std::tm when{};
  // tm_year counts from 1900 and tm_mon from 0, so 2 is March and the name below carries 20240305.
  when.tm_year = 2024 - 1900;
  when.tm_mon = 2;
  when.tm_mday = 5;
  when.tm_hour = 7;
  when.tm_min = 8;
  when.tm_sec = 9;
  const std::time_t now = ::timegm(&when);
  std::expected<fs::path, std::string> first, second;
  {
    // POSIX zone strings count westwards, so "JST-9" lies nine hours ahead of UTC. A name made
    // from local time would read 160809 instead of 070809. tzset makes the C library take up the
    // changed variable, and again once the scope has restored it.
    kavrel::testing::ScopedEnv zone("TZ", "JST-9");
    ::tzset();
    first = write_support_archive(logs, tmp, now);
    second = write_support_archive(logs, tmp, now);
  }
  ::tzset();
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(second.has_value()) << second.error();
  // Folder and second are the same in both calls, so it is the part after the time that keeps the
  // names apart.
  EXPECT_NE(*first, *second);
  const std::string name = first->filename().string();
  EXPECT_TRUE(name.starts_with("kavrel-logs-20240305-070809-")) << name;
  EXPECT_TRUE(name.ends_with(".zip")) << name;
  EXPECT_EQ(first->parent_path(), tmp);
  EXPECT_EQ(fs::status(*first).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_zip(*first).at("kavrel.log").content, "line\n");

  // A missing target folder is an error for the caller.
  auto nowhere = write_support_archive(logs, dir->path() / "no-such-tmp", now);
  EXPECT_FALSE(nowhere.has_value());
}
