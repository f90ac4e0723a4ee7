// Bad input on the whole download road, through the resource manager against
// the stand-in over TLS: partial files in every state (Content-Length and
// chunked replies), archives and native code that must not be installed, a
// disk that fills, and two managers over one store asking for one id at once.
// Each ends in its documented state with nothing half-installed.

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "engine/download/resume.h"
#include "engine/models/integrity.h"
#include "tests/engine/resources/download_fixture.h"
#include "tests/engine/resources/signed_seal.h"
#include "tests/engine/resources/zip_helpers.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::resources {
namespace {

using namespace std::chrono_literals;
using devcloud::downloads::Served;
using devcloud::downloads::Step;
using testing::noise;
namespace rec = ops::records;
namespace stdfs = std::filesystem;

// "200", "206@4096" (status and the Range start asked for), one per request.
std::vector<std::string> wire(const std::vector<Served>& log) {
  std::vector<std::string> out;
  for (const auto& s : log) {
    std::string w = std::to_string(s.status);
    if (s.range) w += "@" + s.range->substr(6, s.range->size() - 7);
    out.push_back(w);
  }
  return out;
}

// Bytes this process has handed to write() so far.
std::uint64_t bytes_written() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "wchar:") return value;
  return 0;
}

std::string error_of(const StateRecord& state) {
  auto* error = std::get_if<rec::StateError>(&state);
  return error ? error->message : std::string("(not an error)");
}

class PartialsThroughTheManager : public testing::DownloadRoad, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    DownloadRoad::SetUp();
    if (HasFatalFailure()) return;
    files_->set_chunked(GetParam());
  }
};

INSTANTIATE_TEST_SUITE_P(Replies, PartialsThroughTheManager, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Chunked" : "ContentLength"; });

// Whatever lies in the downloads folder, the resource ends Ready with exactly
// the served bytes installed, and the downloads folder is left empty.
TEST_P(PartialsThroughTheManager, EveryPartialStateEndsReadyWithTheServedBytes) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  constexpr std::size_t kSize = 300 * 1024;
  constexpr std::size_t kHalf = 100 * 1024;
  const std::string half = std::to_string(kHalf);
  struct Case {
    const char* name;
    std::optional<std::size_t> partial;  // bytes of the partial file; none: no partial
    bool corrupt;                        // those bytes differ from the resource
    std::vector<Step> script;
    std::vector<std::string> requests;   // what the stand-in saw
  };
  const Case cases[] = {
      {"no partial", std::nullopt, false, {}, {"200"}},
      {"valid partial", kHalf, false, {}, {"206@" + half}},
      {"corrupt partial", kHalf, true, {}, {"206@" + half, "200"}},
      {"server says the file is complete", kHalf, false, {Step{.status = 416}}, {"416@" + half, "200"}},
      {"partial larger than the file", kSize + 100, false, {}, {"206@" + half}},
      {"server ignores Range", kHalf, false, {Step{.ignore_range = true}}, {"200@" + half, "200"}},
  };
  download::ResumeManager store(dir_ / "downloads");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "asr/partial-" + std::to_string(n);
    const std::string name = "partial-" + std::to_string(n++) + ".bin";
    std::string bytes = noise(kSize);
    bytes[0] = static_cast<char>(n);  // each case its own file
    const auto entry = publish(id, name, bytes);
    for (const auto& s : c.script) files_->push(name, s);
    if (c.partial) {
      // What a download of the entry would have left: the record vouches for the first half.
      download::DownloadTask task;
      task.resource_key = id;
      task.download_url = url(name);
      task.expected_checksum = entry.sha256;
      task.dest_dir = core_->storage_layout(entry);
      task.expected_size = entry.size_bytes;
      ASSERT_TRUE(store.ensure_dir());
      std::string on_disk = c.corrupt ? noise(*c.partial + 7).substr(7) : bytes + std::string(200, 'z');
      on_disk.resize(*c.partial);
      testing::put(store.partial_path(id), on_disk);
      auto record = download::ResumeMetadata::for_task(task);
      record.bytes_downloaded = kHalf;
      record.etag = files_->etag(name);
      ASSERT_TRUE(store.save_metadata(record));
    }
    files_->clear_log();
    ASSERT_TRUE(download(id));
    ASSERT_EQ(watch_->wait_final(id), "ready") << error_of(core_->get_resource(id));
    EXPECT_TRUE(std::holds_alternative<rec::StateReady>(*core_->store().state(id)));
    const auto install = core_->storage_layout(entry);
    EXPECT_EQ(testing::tree(install), (std::vector<std::string>{".kavrel-integrity.json", name}));
    EXPECT_TRUE(testing::slurp(install / name) == bytes) << "the installed file differs from the served bytes";
    EXPECT_EQ(wire(files_->log()), c.requests);
    settle();
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
}

class RefusedThroughTheManager : public testing::DownloadRoad {
 protected:
  std::optional<crypto::PublicKey> signing_key() const override { return key_.public_key(); }
  testing::KeyPair key_, other_;
};

// Archives and native code the road must refuse once downloaded: the state
// says why, the install folder holds nothing (not even the download), and
// the downloads folder is empty.
TEST_F(RefusedThroughTheManager, ArchivesAndNativeCodeThatMustNotBeInstalled) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const std::string library = "\x7f" "ELF" + noise(16 << 10);
  struct Case {
    const char* name;
    ResourceCategory category;
    std::string file;
    std::string bytes;
    std::optional<std::string> signature;
    std::string message;
    std::optional<std::string> contents_signature = std::nullopt;
  };
  const Case cases[] = {
      {"parent traversal", ResourceCategory::Asr, "up.zip", testing::zip_bytes({{"m/ok.onnx", "x"}, {"../escape", "x"}}),
       std::nullopt, "has an unsafe path"},
      {"absolute path", ResourceCategory::Asr, "abs.zip", testing::zip_bytes({{"ok.onnx", "x"}, {"/tmp/escape", "x"}}),
       std::nullopt, "has an unsafe path"},
      {"symbolic link", ResourceCategory::Asr, "link.zip", testing::zip_with_link("ok.onnx", "link", "/etc/passwd"),
       std::nullopt, "is a link"},
      // 300 MiB of zeros in about 300 KiB: more than the least cap (256 MiB) and 20 times the download.
      {"bomb", ResourceCategory::Asr, "bomb.zip", testing::zip_bomb(300ull << 20), std::nullopt,
       "bytes allowed"},
      {"native code signed by another key", ResourceCategory::Runtime, "libother.so", library,
       other_.sign(library, true), "signed with another key"},
      {"native code with the signature of other bytes", ResourceCategory::Runtime, "libswap.so", library,
       key_.sign("other bytes", true), "signature does not match"},
      {"native code without a signature", ResourceCategory::Runtime, "libnone.so", library, std::nullopt,
       "without a signature"},
      {"native code whose listing's signature is for other contents", ResourceCategory::Runtime, "liblist.so",
       library, key_.sign(library, true), "contents signature of runtime/bad-7",
       key_.sign(models::integrity::contents_text("runtime/bad-7", "1.0", {{"liblist.so", 1, std::string(64, 'a')}}),
                 false)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::string(c.category == ResourceCategory::Runtime ? "runtime" : "asr") + "/bad-" +
                           std::to_string(n++);
    auto entry = publish(id, c.file, c.bytes, {}, c.category);
    if (c.signature) {
      entry.signature = c.signature;
      entry.contents_signature = c.contents_signature;
      auto m = *core_->manifest();
      m.resources[id] = entry;
      core_->set_manifest(m);
    }
    const std::uint64_t before = bytes_written();
    ASSERT_TRUE(download(id));
    ASSERT_EQ(watch_->wait_final(id), "error");
    const std::string message = error_of(core_->get_resource(id));
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(error_of(*core_->store().state(id)), message);
    EXPECT_EQ(testing::tree(core_->storage_layout(entry)), std::vector<std::string>{});
    EXPECT_FALSE(stdfs::exists(core_->quarantine_dir()));
    EXPECT_FALSE(stdfs::exists(dir_ / "escape"));
    // A bomb is refused from its listing, before its bytes reach the disk.
    EXPECT_LT(bytes_written() - before, 16u << 20);
    settle();
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
  }
  // The same native code signed with the build's key is installed: the refusals above are the signatures'.
  auto good = publish("runtime/good", "libgood.so", library, {}, ResourceCategory::Runtime);
  good.signature = key_.sign(library, true);
  auto m = *core_->manifest();
  m.resources[good.id] = good;
  core_->set_manifest(m);
  ASSERT_TRUE(download(good.id));
  ASSERT_EQ(watch_->wait_final(good.id), "ready") << error_of(core_->get_resource(good.id));

  // With the service's signature of what it installs, the seal keeps that signature: the library
  // then loads, and only while its folder is what the service signed.
  auto listed = publish("runtime/listed", "liblisted.so", library, {}, ResourceCategory::Runtime);
  testing::sign_native(listed, key_, library, "liblisted.so", library);
  m = *core_->manifest();
  m.resources[listed.id] = listed;
  core_->set_manifest(m);
  ASSERT_TRUE(download(listed.id));
  ASSERT_EQ(watch_->wait_final(listed.id), "ready") << error_of(core_->get_resource(listed.id));
  const stdfs::path install = core_->storage_layout(listed);
  auto seal = models::integrity::read_sidecar(install);
  ASSERT_TRUE(seal && *seal);
  EXPECT_EQ((*seal)->signature, listed.contents_signature);
  EXPECT_TRUE(models::integrity::verify_sealed_file(install.parent_path(), install / "liblisted.so", key_.public_key()));
  // The library changed and its sidecar written again to match: refused.
  testing::put(install / "liblisted.so", "\x7f" "ELF another library");
  auto resealed = models::integrity::seal(install, listed.id, listed.version);
  ASSERT_TRUE(resealed);
  resealed->signature = listed.contents_signature;
  ASSERT_TRUE(models::integrity::write_sidecar(install / std::string(models::integrity::kSidecarName),
                                               *models::integrity::sidecar_text(*resealed)));
  auto refused = models::integrity::verify_sealed_file(install.parent_path(), install / "liblisted.so", key_.public_key());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("contents signature of runtime/listed"), std::string::npos) << refused.error().text();
}

// A small file system mounted over a folder of the road, for as long as the guard lives.
class SmallDisk {
 public:
  explicit SmallDisk(stdfs::path at) : at_(std::move(at)) {
    stdfs::create_directories(at_);
    if (::mount("tmpfs", at_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=2m") == 0)
      mounted_ = true;
    else
      why_ = std::strerror(errno);
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& why() const { return why_; }

 private:
  stdfs::path at_;
  bool mounted_ = false;
  std::string why_;
};

class FullDiskThroughTheManager : public testing::DownloadRoad {};

// The downloads folder or the install folder fills: the resource ends in an
// error that says so, nothing is installed, and the small disk is left as
// empty as the download found it (a partial kept for a later resume aside).
TEST_F(FullDiskThroughTheManager, ADiskThatFillsInstallsNothing) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  struct Case {
    const char* name;
    std::string id;
    std::string file;
    std::string bytes;
    bool downloads_full;  // the small disk holds the downloads folder, else the install folder
    std::string message;
  };
  const Case cases[] = {
      {"downloads folder", "asr/full-downloads", "big.bin", noise(3 << 20), true, "Disk full"},
      // The archive waits in the downloads folder; what it unpacks to (3 MiB) does not fit.
      {"install folder", "asr/full-install", "big.zip", testing::zip_bytes({{"m/weights.bin", noise(3 << 20)}}),
       false, "Failed to write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto entry = publish(c.id, c.file, c.bytes);
    const stdfs::path install = core_->storage_layout(entry);
    // The install folder's parent holds its staging folder too.
    const stdfs::path small = c.downloads_full ? dir_ / "downloads" : install.parent_path();
    if (c.downloads_full) stdfs::remove_all(small);
    SmallDisk disk(small);
    if (!disk.mounted())
      GTEST_SKIP() << "no small file system could be mounted here (" << disk.why()
                   << "); Archive.FullDiskLeavesTheOldInstall covers a full disk with a file-size limit";
    ASSERT_TRUE(download(c.id));
    ASSERT_EQ(watch_->wait_final(c.id), "error");
    const std::string message = error_of(core_->get_resource(c.id));
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(testing::tree(install), std::vector<std::string>{});
    // No staging folder is left on the small disk.
    if (!c.downloads_full) {
      for (const auto& name : testing::tree(small)) EXPECT_EQ(name, install.filename().string());
    }
    settle();
  }
}

// Two managers over one store and one downloads folder (two processes of the
// application) ask for one id at once: one transfer, the other manager is told
// so, and the store keeps the resource Ready with the served bytes installed,
// even after the other manager records a state of its own.
class TwoManagers : public testing::DownloadRoad {};

TEST_F(TwoManagers, OverOneStoreTheyDownloadAnIdOnce) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const std::string bytes = noise(256 << 10);
  const auto entry = publish("asr/shared", "shared.bin", bytes);
  // Long enough for the second manager to ask while the first one's transfer is under way.
  files_->push("shared.bin", Step{.stall_after = 1024, .stall_for = 3s});

  auto core = std::make_shared<ResourceManagerCore>(ResourceManagerConfig{dir_ / "base", api(), 30, true},
                                                    ManagerFolders{dir_ / "share" / "kavrel", false}, testing::rt());
  ASSERT_TRUE(core->store().load());
  auto watch = std::make_shared<testing::StateWatch>();
  core->set_event_sink(watch);
  core->set_manifest(*core_->manifest());
  auto client = builder().build();
  ASSERT_TRUE(client);
  auto urls = std::make_shared<UrlManager>(testing::rt(), std::move(*client), api(), 30);
  auto handler = std::make_shared<ResourceDownloadHandler>(*core, testing::rt(), urls, std::nullopt);
  auto config = download::DownloadConfig::with_defaults(dir_ / "downloads");
  config.max_retries = 0;
  auto engine = download::DownloadEngine::create(testing::rt(), std::move(config), handler, builder());
  ASSERT_TRUE(engine);
  ASSERT_TRUE(testing::run((*engine)->start()));

  ASSERT_TRUE(download("asr/shared"));
  for (int i = 0; i < 6000 && files_->log().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(files_->log().size(), 1u);
  ASSERT_TRUE(testing::run(download_resource(*core, *urls, engine->get(), "asr/shared")));
  ASSERT_EQ(watch->wait_final("asr/shared"), "error");
  EXPECT_NE(error_of(core->get_resource("asr/shared")).find("already downloading"), std::string::npos);
  ASSERT_EQ(watch_->wait_final("asr/shared"), "ready") << error_of(core_->get_resource("asr/shared"));
  EXPECT_EQ(files_->log().size(), 1u);
  EXPECT_TRUE(testing::slurp(core_->storage_layout(entry) / "shared.bin") == bytes);
  for (int i = 0; i < 12000 && (*engine)->active_count() > 0; ++i) std::this_thread::sleep_for(5ms);
  engine->reset();

  // The other manager's next save keeps what the first one recorded.
  ASSERT_TRUE(testing::run(core->set_state("asr/unrelated", rec::StateAvailable{})));
  // What the next start reads from the shared store.
  ResourceManagerCore next(ResourceManagerConfig{dir_ / "base", api(), 30, true},
                           ManagerFolders{dir_ / "share" / "kavrel", false}, testing::rt());
  ASSERT_TRUE(next.store().load());
  EXPECT_TRUE(std::holds_alternative<rec::StateReady>(*next.store().state("asr/shared")))
      << error_of(*next.store().state("asr/shared"));
}

}  // namespace
}  // namespace kavrel::resources
