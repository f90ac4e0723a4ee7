// The road of one resource against the stand-in over TLS: the manifest entry
// gives a vetted address, the downloader fetches it (cut and resumed), the
// finished file is checked against its SHA-256, unpacked into the entry's
// install folder, sealed and marked Ready. Unsafe entries and addresses are
// refused before anything is fetched, and a tampered download installs nothing.

#include <gtest/gtest.h>

#include <limits>

#include "engine/resources/installed_copies.h"
#include "engine/resources/resource_acquire.h"
#include "tests/engine/resources/download_fixture.h"
#include "tests/engine/resources/zip_helpers.h"
#include "tests/support/common/build_doors.h"
#include "tests/support/common/captured_log.h"
#include "tests/support/common/user_token.h"

namespace kavrel::resources {
namespace {

using namespace std::chrono_literals;
using devcloud::downloads::Step;
using testing::noise;
using testing::run;
namespace rec = ops::records;

class ResourceRoad : public testing::DownloadRoad {};

TEST_F(ResourceRoad, ArchiveCutTwiceIsVerifiedInstalledSealedAndReady) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const std::string model = noise(3 << 20);
  const std::string bytes = testing::zip_bytes({{"model/encoder.onnx", model}, {"model/tokens.txt", "a b c"}});
  const auto entry = publish("asr/road-model", "road-model.zip", bytes);
  files_->push("road-model.zip", Step{.cut_after = bytes.size() / 3});
  files_->push("road-model.zip", Step{.cut_after = bytes.size() / 3});
  ASSERT_TRUE(download("asr/road-model"));
  ASSERT_EQ(watch_->wait_final("asr/road-model"), "ready");
  EXPECT_EQ(watch_->of("asr/road-model"),
            (std::vector<std::string>{"pending", "downloading", "verifying", "ready"}));
  const auto install = core_->storage_layout(entry);
  EXPECT_EQ(testing::slurp(install / "encoder.onnx"), model);
  auto sidecar = models::integrity::read_sidecar(install);
  ASSERT_TRUE(sidecar && *sidecar);
  EXPECT_TRUE(models::integrity::verify_contents(**sidecar, install, entry.id));
  // The two cuts were resumed, not restarted.
  int resumed = 0;
  for (const auto& s : files_->log())
    if (s.status == 206) ++resumed;
  EXPECT_EQ(resumed, 2);
  // The download left nothing behind.
  settle();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(ResourceRoad, SingleFileIsInstalledUnderItsName) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const std::string bytes = noise(40 << 10);
  const auto entry = publish("asr/single", "model.bin", bytes);
  // Asked twice at once: one transfer.
  auto first = testing::rt().spawn(download_resource(*core_, *urls_, engine_.get(), "asr/single"));
  auto second = testing::rt().spawn(download_resource(*core_, *urls_, engine_.get(), "asr/single"));
  auto one = first.join();
  auto two = second.join();
  ASSERT_TRUE(one && *one);
  ASSERT_TRUE(two && *two);
  ASSERT_EQ(watch_->wait_final("asr/single"), "ready");
  settle();
  EXPECT_EQ(files_->log().size(), 1u);
  const auto install = core_->storage_layout(entry);
  EXPECT_EQ(testing::tree(install), (std::vector<std::string>{".kavrel-integrity.json", "model.bin"}));
  EXPECT_EQ(testing::slurp(install / "model.bin"), bytes);
}

// The storage-roles catalogue names the speaker model's file "speaker.onnx".
TEST_F(ResourceRoad, CatalogueNamesTheInstalledFile) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const auto entry =
      publish("voice_profile/ecapa_tdnn_192", "ecapa_tdnn.onnx", noise(8 << 10), {}, ResourceCategory::VoiceProfile);
  ASSERT_TRUE(download(entry.id));
  ASSERT_EQ(watch_->wait_final(entry.id), "ready");
  EXPECT_EQ(testing::tree(core_->storage_layout(entry)),
            (std::vector<std::string>{".kavrel-integrity.json", "speaker.onnx"}));
}

// The downloader's reports as states and events: progress stays in memory,
// a failure is a recoverable error announced after its state change.
TEST_F(ResourceRoad, ReportsBecomeStatesAndEvents) {
  ASSERT_TRUE(testing::rt().block_on(handler_->on_started("asr/r", 100, false)));
  download::DownloadProgress p;
  p.downloaded_bytes = 40;
  p.total_bytes = 100;
  p.speed_bps = 7;
  p.percent = std::numeric_limits<float>::quiet_NaN();
  ASSERT_TRUE(testing::rt().block_on(handler_->on_progress("asr/r", p)));
  const auto in_memory = std::get<rec::StateDownloading>(core_->get_resource("asr/r"));
  EXPECT_EQ(in_memory.downloaded_bytes, 40u);
  EXPECT_EQ(std::get<rec::StateDownloading>(*core_->store().state("asr/r")).downloaded_bytes, 0u);
  {
    std::lock_guard lock(watch_->m);
    ASSERT_FALSE(watch_->payloads.empty());
    EXPECT_EQ(watch_->payloads.back(),
              R"({"eta_seconds":null,"progress":null,"resource_id":"asr/r","speed_bps":7})");
  }
  ASSERT_TRUE(testing::rt().block_on(handler_->on_failed("asr/r", "gone", 3)));
  {
    std::lock_guard lock(watch_->m);
    ASSERT_GE(watch_->names.size(), 2u);
    EXPECT_EQ(watch_->names[watch_->names.size() - 2], "resource:state-changed");
    EXPECT_EQ(watch_->names.back(), "resource:error");
  }
  ASSERT_TRUE(testing::rt().block_on(handler_->on_cancelled("asr/r")));
  const auto cancelled = std::get<rec::StateError>(*core_->store().state("asr/r"));
  EXPECT_EQ(cancelled.message, "Download cancelled");
  EXPECT_TRUE(cancelled.recoverable);
}

TEST_F(ResourceRoad, RefusedBeforeAnythingIsFetched) {
  const std::string bytes = "plain model bytes";
  struct Case {
    const char* name;
    std::string address;
    std::string version = "1.0.0";
    std::string expected;
  };
  const Case cases[] = {
      {"plain http", url("m.bin", "http"), "1.0.0", "not an allowed https Kavrel endpoint"},
      {"foreign host", "https://downloads.example.org/m.bin", "1.0.0", "not an allowed https Kavrel endpoint"},
      {"user name", "https://user@dl.kavrel.test/m.bin", "1.0.0", "not an allowed https Kavrel endpoint"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "asr/refused-" + std::to_string(n++);
    publish(id, "m.bin", bytes, c.address);
    auto got = download(id);
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().text().find(c.expected), std::string::npos) << got.error().text();
    const auto stored = core_->store().state(id);
    ASSERT_TRUE(stored);
    auto* error = std::get_if<rec::StateError>(&*stored);
    ASSERT_TRUE(error);
    EXPECT_FALSE(error->recoverable);
  }
  // An entry the layout would quarantine (a chat pack whose path holds a "."
  // segment) is not downloaded into the quarantine: it is not downloaded at all.
  const auto bad = publish("ocr_chat/game/./x", "m.bin", bytes);
  ASSERT_NE(core_->storage_layout(bad).string().find("_rejected"), std::string::npos);
  auto got = download("ocr_chat/game/./x");
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().text().find("unsafe location"), std::string::npos) << got.error().text();
  EXPECT_TRUE(files_->log().empty());
  EXPECT_FALSE(std::filesystem::exists(core_->quarantine_dir()));
}

TEST_F(ResourceRoad, ATamperedDownloadInstallsNothing) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const std::string bytes = noise(64 << 10);
  auto entry = publish("asr/tampered", "tampered.bin", bytes);
  // The service serves other bytes of the same length than the manifest vouches for.
  std::string other = bytes;
  other[1000] ^= 0x20;
  files_->put("tampered.bin", other);
  ASSERT_TRUE(download("asr/tampered"));
  ASSERT_EQ(watch_->wait_final("asr/tampered"), "error");
  EXPECT_FALSE(std::filesystem::exists(core_->storage_layout(entry)));
  EXPECT_TRUE(std::holds_alternative<rec::StateError>(core_->get_resource("asr/tampered")));

  // Native code whose bytes match their digest but carry no signature by the
  // signing key is not installed either.
  const std::string library = noise(32 << 10);
  const auto native = publish("runtime/unsigned-lib", "libunsigned.so", library, {}, ResourceCategory::Runtime);
  ASSERT_TRUE(download(native.id));
  ASSERT_EQ(watch_->wait_final(native.id), "error");
  const StateRecord final_state = core_->get_resource(native.id);
  auto* error = std::get_if<rec::StateError>(&final_state);
  ASSERT_TRUE(error);
  EXPECT_NE(error->message.find("signature"), std::string::npos) << error->message;
  EXPECT_EQ(testing::tree(core_->storage_layout(native)), std::vector<std::string>{});
  settle();
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// A usable copy shipped with the application stands in for a download; an
// Outdated one is downloaded anyway, and a Ready one is left alone.
TEST_F(ResourceRoad, AShippedCopyIsReadyWithoutADownloadUnlessOutdated) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const std::filesystem::path shipped = dir_ / "app" / "share" / "models" / "asr" / "zipformer-zh";
  testing::put(shipped / "tokens.txt", "a b c");
  testing::put(shipped / "encoder.int8.onnx", "weights decode_chunk_len weights");
  const BundlePlaces places{dir_ / "app" / "bin", dir_ / "app" / "share", std::nullopt};
  const std::string id = "asr/zipformer-zh";
  publish(id, "zipformer-zh.onnx", noise(4 << 10));
  struct Case {
    const char* name;
    std::optional<StateRecord> before;
    std::size_t requests;
  };
  const Case cases[] = {
      {"no state yet", std::nullopt, 0},
      {"ready", StateRecord{rec::StateReady{json::Timestamp::now()}}, 0},
      {"outdated", StateRecord{rec::StateOutdated{"0.9.0", "1.0.0"}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    files_->clear_log();
    {
      std::lock_guard lock(watch_->m);
      watch_->states.clear();
    }
    core_->forget_states({id});
    if (c.before) core_->set_state_in_memory(id, *c.before);
    ASSERT_TRUE(run(download_resource(*core_, *urls_, engine_.get(), id, places)));
    if (c.requests > 0) {
      ASSERT_EQ(watch_->wait_final(id), "ready");
    }
    settle();
    EXPECT_TRUE(std::holds_alternative<rec::StateReady>(core_->get_resource(id)));
    EXPECT_EQ(files_->log().size(), c.requests);
  }
}

// The data folder went while the engine ran, and while it was going the store's folder could not
// be made again (here a file stands in its place): the installed copy's download, queued again
// at once, could not be (its state had nowhere to be written). Once the folder can be made, the
// watch queues it again by itself, and the copy is installed, with no one asking for it.
TEST_F(ResourceRoad, ACopyGoneWithTheStoresFolderIsDownloadedAgainOnceTheFolderIsBack) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  const std::string bytes = noise(40 << 10);
  const auto entry = publish("asr/back", "back.bin", bytes);
  ASSERT_TRUE(download("asr/back"));
  ASSERT_EQ(watch_->wait_final("asr/back"), "ready");
  settle();
  kavrel::testing::CapturedLog logs(log::Level::warn);
  auto slot = std::make_shared<ResourceManagerSlot>(ManagerParts{core_, urls_, engine_, nullptr});
  auto watch = testing::rt().spawn([slot](runtime::CancellationToken stop) -> boost::asio::awaitable<void> {
    auto watching = watch_installed_copies(slot, testing::rt(), 20ms, std::move(stop));
    co_await std::move(watching);
  });
  const auto install = core_->storage_layout(entry);
  ASSERT_TRUE(std::filesystem::exists(install / "back.bin"));
  for (const char* folder : {"base", "share"}) std::filesystem::remove_all(dir_ / folder);
  testing::put(dir_ / "base" / "store", "not a folder");
  EXPECT_TRUE(kavrel::testing::eventually([&] { return logs.contains("asr/back could not be queued again"); }))
      << ::testing::PrintToString(logs.snapshot());
  std::filesystem::remove(dir_ / "base" / "store");
  EXPECT_TRUE(kavrel::testing::eventually([&] {
    return std::holds_alternative<ops::records::StateReady>(core_->get_resource("asr/back")) &&
           std::filesystem::exists(install / "back.bin");
  })) << ::testing::PrintToString(watch_->of("asr/back")) << ::testing::PrintToString(logs.snapshot());
  EXPECT_EQ(testing::slurp(install / "back.bin"), bytes);
  watch.abort();
  EXPECT_TRUE(watch.wait_for(10s));
}

}  // namespace
}  // namespace kavrel::resources
