// The local decoder's download on demand: the stand-in on 127.0.0.1 serves a signed manifest
// listing the 0.6B encoder and decoder slots and their archives; the fetcher that session control
// installs on the Qwen runtime state asks the engine's own resource manager for them, which syncs
// the manifest, downloads, verifies and installs the slots where the loader reads them. The
// refusals (shutting down, a stale generation, downloads switched off, a volume without room), a
// withdrawal during the transfer, and a decoder that belongs to another encoder end with their
// texts.

#include "engine/asr/qwen/decoder_download.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/endpoints/detail/testing.h"
#include "core/endpoints/endpoints.h"
#include "devcloud/download_routes.h"
#include "devcloud/resource_catalogue.h"
#include "devcloud/resource_routes.h"
#include "engine/asr/cloud/route_state.h"
#include "engine/asr/qwen/loader.h"
#include "engine/asr/qwen/model_select.h"
#include "engine/asr/qwen/qwen_runtime.h"
#include "engine/download/download_engine.h"
#include "engine/models/roles.h"
#include "engine/resources/manifest_fetch.h"
#include "engine/resources/resource_acquire.h"
#include "engine/resources/resource_downloads.h"
#include "engine/resources/resource_manager_core.h"
#include "tests/engine/asr/qwen/sha256_hex.h"
#include "tests/engine/resources/fixture.h"
#include "tests/engine/resources/zip_helpers.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::asr::qwen {
namespace {

namespace fs = std::filesystem;
namespace rec = ops::records;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs the decoder fetch end to end against a local server, with real archives, digests and
// folders. The slot builders make file lists, publish() zips them and lists them in a manifest,
// and fetch() asks the runtime state, which goes through the fetcher to the resource manager and
// the download engine. The tests then look at the installed folders, the returned text and the
// server's log of served files. The endpoint override, disk probe, storage folders and route
// settings are process-wide, so SetUp sets them and TearDown puts them back. Slots must be
// published before a fetch that is meant to succeed.
constexpr std::uint64_t kGib = std::uint64_t{1} << 30;
// Both slots record the digest of this text, and that shared digest is what ties a decoder to its
// encoder.
const std::string kTokenizer = R"({"model":{"type":"BPE","vocab":{"a":0,"b":1}}})";
constexpr const char* kEncoderFile = "qwen3-asr-0_6b-encoder.zip";
constexpr const char* kDecoderFile = "qwen3-asr-0_6b-decoder.zip";

using testing::sha256_hex;

// The same seed gives the same bytes, so a slot can be built again later and compared with what
// was installed. The seed must not be 0, because xorshift never leaves 0. Noise also hardly
// compresses, which keeps the archives large enough to be stopped in mid-transfer.
std::string noise(std::size_t n, std::uint32_t seed) {
  std::string out(n, '\0');
  for (auto& c : out) {
    seed ^= seed << 13;
    seed ^= seed >> 17;
    seed ^= seed << 5;
    c = static_cast<char>(seed);
  }
  return out;
}

using Files = resources::testing::ZipFiles;

// The slot's files with its "slot.json" listing them.
Files with_manifest(Files files, const std::string& tokenizer_digest) {
  json m{{"schema_version", 1},
         {"family", std::string(QWEN3_ASR_0_6B.family)},
         {"tokenizer_sha256", tokenizer_digest},
         {"n_embd", QWEN3_ASR_0_6B.n_embd},
         {"files", json::object()}};
  // Size and digest are taken from the very bytes that get packed, so a slot built here agrees
  // with its own listing.
  for (const auto& [name, bytes] : files) m["files"][name] = {{"bytes", bytes.size()}, {"sha256", sha256_hex(bytes)}};
  // Added after the loop, so the listing does not include itself, and at the end, so the payload
  // files keep their places; one test reads the decoder as the first entry.
  files.emplace_back("slot.json", m.dump());
  return files;
}

// The tokenizer file and the recorded digest come from the same string, so this slot is consistent
// in itself.
Files encoder_slot() {
  return with_manifest({{"conv_frontend.onnx", noise(4096, 1)},
                        {"encoder.onnx", noise(8192, 2)},
                        {"encoder.onnx.data", noise(96 << 10, 3)},
                        {"tokenizer/tokenizer.json", kTokenizer}},
                       sha256_hex(kTokenizer));
}

// Passing another digest gives a decoder whose files are intact but which names a different
// tokenizer.
Files decoder_slot(const std::string& tokenizer_digest = sha256_hex(kTokenizer)) {
  // GGUF files begin with these four letters; the rest is noise, so the file has the right start
  // but is no usable model.
  return with_manifest({{"decoder.gguf", "GGUF" + noise(192 << 10, 4)}}, tokenizer_digest);
}

// The archive is written to the scratch path and read back whole, because the server hands out
// bytes from memory.
std::string zipped(const fs::path& scratch, const Files& files) {
  EXPECT_TRUE(resources::testing::zip_file(scratch, files));
  return resources::testing::slurp(scratch);
}

// Puts a slot straight into its folder, as if it had been installed earlier, without any request
// to the server.
void put_tree(const fs::path& dir, const Files& files) {
  for (const auto& [name, bytes] : files) resources::testing::put(dir / name, bytes);
}

// Each test gets its own server, folders, engine and runtime state. The parts are wired by hand so
// that the server's address, its signing key and short delays can be passed in.
class DecoderDownload : public resources::testing::TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    // A fatal assertion in the base SetUp only leaves that function, so this one has to stop by
    // itself.
    if (HasFatalFailure()) return;
    auto cloud = devcloud::testing::start_devcloud();
    ASSERT_TRUE(cloud) << cloud.error();
    cloud_.emplace(std::move(*cloud));
    service_ = devcloud::resources::ManifestService::install(cloud_->server());
    files_ = devcloud::downloads::DownloadFiles::install(cloud_->server());
    const std::string api = cloud_->base_url();
    // As the application does with the stand-in: its address is the API base in force, and the
    // downloads it hands out come from it.
    host::detail::reset_for_tests();
    // The call returns something only when it refuses the endpoints, so an empty result is the
    // good case.
    ASSERT_FALSE(host::set_endpoint_override(SdkEndpoints::for_api_base(api)));

    auto& rt = resources::testing::rt();
    // Bypassing proxies keeps a proxy set in the environment from catching the loopback requests,
    // and the timeout ends a request that hangs.
    auto builder = [] { return network::client_builder().no_proxy().timeout(10s); };
    core_ = std::make_shared<resources::ResourceManagerCore>(
        resources::ResourceManagerConfig{dir_ / "base", api, 30, true},
        resources::ManagerFolders{dir_ / "share" / "kavrel", false}, rt);
    ASSERT_TRUE(core_->store().load());
    auto client = builder().build();
    ASSERT_TRUE(client);
    urls_ = std::make_shared<resources::UrlManager>(rt, std::move(*client), api, 30);
    handler_ = std::make_shared<resources::ResourceDownloadHandler>(*core_, rt, urls_, std::nullopt);
    auto config = kavrel::download::DownloadConfig::with_defaults(dir_ / "downloads");
    // Retries wait between 20 and 200 ms, so a retried download does not slow the test much.
    config.initial_backoff_ms = 20;
    config.max_backoff_ms = 200;
    auto engine = kavrel::download::DownloadEngine::create(rt, std::move(config), handler_, builder());
    ASSERT_TRUE(engine) << engine.error().text();
    engine_ = std::move(*engine);
    // The engine has to be started before the manager is asked for anything, since the
    // acquisitions run on it.
    ASSERT_TRUE(resources::testing::run(engine_->start()));
    auto fetch_client = builder().build();
    ASSERT_TRUE(fetch_client);
    resources::ManifestFetcherConfig fetch;
    fetch.api_base = api;
    fetch.retry_delay_ms = 20;
    // The manifests are signed by this test's own service, so the fetcher must check them with
    // that service's key.
    fetch.signing_key = crypto::parse_public_key(service_->public_key()).value();
    fetcher_ = std::make_shared<resources::ManifestFetcher>(rt, std::move(*fetch_client), std::move(fetch));
    sync_ = std::make_shared<resources::ManifestSync>(*core_, *fetcher_);
    slot_ = std::make_shared<resources::ResourceManagerSlot>(
        resources::ManagerParts{core_, urls_, engine_, sync_, fetcher_, handler_});
    manager_ = std::make_shared<resources::AcquiringResourceManager>(slot_);
    // This time is kept outside the fixture, so one left by an earlier test could otherwise count
    // as a recent sync for this one.
    resources::forget_acquire_sync_time();

    // The loader reads the slots from the folders the manager installs into.
    model_select::set_storage_dirs(storage::storage_dirs(dir_ / "share" / "kavrel"));
    // Starts from the default model choice, whatever an earlier test had published.
    model_select::publish_choice(model_select::ModelChoice{}, false);
    asr::cloud::set_route_settings(asr::cloud::RouteSettings{});
    install_probe();
    runtime_ = std::make_shared<QwenRuntimeState>();
    // From here on the runtime state can fetch. Its fetcher is built from the same manager that
    // the tests inspect through core_.
    loader::install_decoder_fetcher(runtime_, manager_);
  }

  // Also runs when SetUp stopped halfway, hence the check for an engine.
  void TearDown() override {
    if (engine_) {
      // A withdrawn request can leave its transfer running, so this waits for the engine to fall
      // idle, but no longer than kWait. Otherwise a transfer could still be writing while the
      // folders and the server go away.
      const auto until = std::chrono::steady_clock::now() + devcloud::testing::kWait;
      while (engine_->active_count() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      engine_.reset();
    }
    // The installed probe captures this fixture, so it must be gone before the fixture is
    // destroyed.
    download::set_disk_probe(std::nullopt);
    model_select::set_storage_dirs(std::nullopt);
    asr::cloud::set_route_settings(asr::cloud::RouteSettings{});
    host::detail::reset_for_tests();
  }

  // One volume, "/", with free_ bytes free.
  void install_probe() {
    // The free space is read at each query, so a test can change free_ without installing the
    // probe again.
    download::set_disk_probe(download::DiskProbe{
        [] { return std::vector<fs::path>{"/"}; },
        [this](const fs::path&) -> std::optional<std::uint64_t> { return free_.load(); }});
  }

  // Publishes the slots on the stand-in: the archives, and a manifest listing them.
  void publish(std::optional<Files> encoder, std::optional<Files> decoder) {
    devcloud::catalogue::Catalogue catalogue;
    catalogue.version = 1;
    catalogue.generated_at = "2026-12-01T00:00:00Z";
    auto add = [&](std::string_view id, const char* file, const Files& files) {
      devcloud::catalogue::Entry e;
      e.id = std::string(id);
      e.category = "asr";
      e.display_name = e.id;
      e.version = "1.0.0";
      e.file = file;
      // The size, the digest and the served file all come from this one buffer, so the manifest
      // cannot disagree with the archive.
      e.bytes = std::make_shared<const std::string>(zipped(dir_ / file, files));
      e.size_bytes = e.bytes->size();
      e.sha256 = sha256_hex(*e.bytes);
      files_->put(file, *e.bytes);
      catalogue.entries.push_back(std::move(e));
    };
    // A slot passed as nullopt is neither served nor listed, which is how a test makes a resource
    // unknown to the manifest.
    if (encoder) add(QWEN3_ASR_0_6B.encoder_slot, kEncoderFile, *encoder);
    if (decoder) add(QWEN3_ASR_0_6B.decoder_slot, kDecoderFile, *decoder);
    // Published last, when every archive it lists can already be served.
    service_->publish(devcloud::catalogue::manifest_json(catalogue, cloud_->base_url(), *service_));
  }

  // The lookup result is dereferenced unchecked, so the id must be one of the known roles.
  fs::path role_dir(std::string_view id) const {
    return storage::roles::join_components(*storage::roles::find(id), core_->content_dir());
  }
  // Counts log entries, so a second request for the same archive would show up as 2.
  std::size_t downloads_of(const std::string& file) const {
    std::size_t n = 0;
    for (const auto& served : files_->log()) n += served.name == file ? 1 : 0;
    return n;
  }
  // Passes the generation of this moment, so the call is never stale at its start; tests of
  // staleness call the runtime state directly.
  std::optional<std::string> fetch() { return runtime_->fetch_decoder(runtime_->generation()); }
  void set_auto_download(bool on) {
    // Changes a copy of the settings in force, so the other settings keep their values.
    auto settings = asr::cloud::route_settings();
    settings.auto_download = on;
    asr::cloud::set_route_settings(settings);
  }

  std::optional<devcloud::testing::DevcloudHandle> cloud_;
  std::shared_ptr<devcloud::resources::ManifestService> service_;
  std::shared_ptr<devcloud::downloads::DownloadFiles> files_;
  // Members are destroyed in reverse order. The download handler and the manifest sync are built
  // on references to this core, so it has to be declared before them.
  std::shared_ptr<resources::ResourceManagerCore> core_;
  std::shared_ptr<resources::UrlManager> urls_;
  std::shared_ptr<resources::ResourceDownloadHandler> handler_;
  std::shared_ptr<kavrel::download::DownloadEngine> engine_;
  std::shared_ptr<resources::ManifestFetcher> fetcher_;
  std::shared_ptr<resources::ManifestSync> sync_;
  std::shared_ptr<resources::ResourceManagerSlot> slot_;
  std::shared_ptr<resources::ResourceManager> manager_;
  std::shared_ptr<QwenRuntimeState> runtime_;
  // Atomic because the probe may be asked from another thread than the test's. The default of 100
  // GiB is far above both limits.
  std::atomic<std::uint64_t> free_{100 * kGib};
};

TEST_F(DecoderDownload, DownloadsBothSlotsWhereTheLoaderReadsThem) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  publish(encoder_slot(), decoder_slot());
  ASSERT_FALSE(model_select::current_decoder_installed());

  EXPECT_EQ(fetch(), std::nullopt);
  EXPECT_TRUE(model_select::current_decoder_installed());
  EXPECT_TRUE(model_select::small_encoder_installed());
  const fs::path decoder = role_dir(QWEN3_ASR_0_6B.decoder_slot);
  // The slot is built anew and its first file compared with the installed one, so the bytes
  // survived zipping, transfer and unpacking.
  EXPECT_EQ(resources::testing::slurp(decoder / "decoder.gguf"), decoder_slot().front().second);
  EXPECT_TRUE(model_select::slot_files_verified(QWEN3_ASR_0_6B, role_dir(QWEN3_ASR_0_6B.encoder_slot), decoder));
  EXPECT_TRUE(std::holds_alternative<rec::StateReady>(core_->get_resource(QWEN3_ASR_0_6B.decoder_slot)));
  EXPECT_EQ(downloads_of(kEncoderFile), 1u);
  EXPECT_EQ(downloads_of(kDecoderFile), 1u);

  // Installed: success at once, before the settings and the disk are looked at.
  set_auto_download(false);
  free_ = 0;
  runtime_->bump_generation();
  // Switched-off downloads, a full disk and a stale generation would each refuse a fetch; an
  // installed decoder is recognised before any of them counts.
  EXPECT_EQ(runtime_->fetch_decoder(runtime_->generation() - 1), std::nullopt);
  EXPECT_EQ(downloads_of(kDecoderFile), 1u);
}

TEST_F(DecoderDownload, WithTheEncoderInstalledTwoGibSufficeAndOnlyTheDecoderIsFetched) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  publish(encoder_slot(), decoder_slot());
  put_tree(role_dir(QWEN3_ASR_0_6B.encoder_slot), encoder_slot());
  // 2.5 GiB lies between the 2 GiB needed for the decoder alone and the 3 GiB needed for both
  // slots, so the fetch succeeds only if the installed encoder is taken into account.
  free_ = 5 * kGib / 2;
  EXPECT_EQ(fetch(), std::nullopt);
  EXPECT_TRUE(model_select::current_decoder_installed());
  EXPECT_EQ(downloads_of(kEncoderFile), 0u);
  EXPECT_EQ(downloads_of(kDecoderFile), 1u);
}

TEST_F(DecoderDownload, RefusalsComeBeforeAnyDownload) {
  publish(encoder_slot(), decoder_slot());
  struct Row {
    const char* name;
    // Held as a call so that each row changes the settings, the probe or the generation only when
    // its turn comes.
    std::function<std::optional<std::string>()> call;
    std::string want;
  };
  // Builds a fetcher from the given weak pointers, so a row can hand in an expired one while the
  // generation stays current.
  auto as_of = [this](std::weak_ptr<QwenRuntimeState> runtime, std::weak_ptr<resources::ResourceManager> manager) {
    return download::fetch_base_decoder(download::BaseDecoderFetcher{std::move(runtime), std::move(manager)},
                                        runtime_->generation());
  };
  // Volumes in the system's order, with their free bytes (none: unreadable).
  using Volumes = std::vector<std::pair<fs::path, std::optional<std::uint64_t>>>;
  auto with_volumes = [this](Volumes volumes) {
    download::DiskProbe probe;
    // Both functions keep their own copy of the list, because the probe stays installed after this
    // helper has returned.
    probe.mount_points = [volumes] {
      std::vector<fs::path> out;
      for (const auto& v : volumes) out.push_back(v.first);
      return out;
    };
    probe.available = [volumes](const fs::path& mount) {
      for (const auto& v : volumes)
        if (v.first == mount) return v.second;
      return std::optional<std::uint64_t>(0);
    };
    download::set_disk_probe(std::move(probe));
    return fetch();
  };
  const fs::path top = dir_.root_path() / *dir_.relative_path().begin();  // "/tmp", the test folder's volume
  // The deepest-mount row gives the root 100 GiB and the test folder's volume 2 GiB: the target
  // lies under both, the longer path wins, and 2 is below 3. An unreadable volume and a target on
  // no listed volume are refused with the same text as a full disk.
  const Row rows[] = {
      {"recognition gone",
       [&] {
         // The only owner is a temporary that dies at the end of this statement, so the weak
         // pointer has already expired when it is used.
         std::weak_ptr<QwenRuntimeState> gone = std::make_shared<QwenRuntimeState>();
         return as_of(gone, manager_);
       },
       "recognition is shutting down"},
      {"manager gone",
       [&] {
         std::weak_ptr<resources::ResourceManager> gone = std::make_shared<resources::UnavailableResourceManager>();
         return as_of(runtime_, gone);
       },
       "resource manager is shutting down"},
      {"generation moved on",
       [&] {
         // The generation is moved on first, so the value one below it is one that really was
         // current.
         runtime_->bump_generation();
         return runtime_->fetch_decoder(runtime_->generation() - 1);
       },
       "recognition generation changed"},
      {"downloads switched off",
       [&] {
         set_auto_download(false);
         return fetch();
       },
       "automatic local model downloads are disabled"},
      {"2.5 GiB without the encoder", [&] { return with_volumes({{"/", 5 * kGib / 2}}); },
       "local model needs at least 3 GiB of free disk space"},
      {"the deepest mount holding the target decides",
       [&] { return with_volumes({{"/", 100 * kGib}, {top, 2 * kGib}}); },
       "local model needs at least 3 GiB of free disk space"},
      {"a target on no mounted volume", [&] { return with_volumes({{"/elsewhere", 100 * kGib}}); },
       "local model needs at least 3 GiB of free disk space"},
      {"free space unreadable", [&] { return with_volumes({{"/", std::nullopt}}); },
       "local model needs at least 3 GiB of free disk space"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.call(), std::optional<std::string>(row.want)) << row.name;
    // Puts back the switch and the probe for the next row. The generation may stay moved on, since
    // the other rows read the current one.
    set_auto_download(true);
    install_probe();
  }
  // Both archives were on offer the whole time, so zero requests shows that every row was turned
  // away before a transfer.
  EXPECT_EQ(downloads_of(kEncoderFile) + downloads_of(kDecoderFile), 0u);
}

TEST_F(DecoderDownload, AFailedEncoderAcquisitionEndsWithItsText) {
  publish(std::nullopt, decoder_slot());
  // The decoder is available, yet the fetch ends at the encoder, which is acquired first; the
  // prefix tells which of the two failed.
  EXPECT_EQ(fetch(), std::optional<std::string>("encoder: Resource asr/qwen3-asr-0_6b-encoder-v1 not found in manifest"));
}

TEST_F(DecoderDownload, ADecoderOfAnotherEncoderIsNotTaken) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  // Sixty-four zeros have the form of a SHA-256 digest but differ from the tokenizer's. The file
  // digests are right, so only the comparison of the two slots can refuse this decoder.
  publish(encoder_slot(), decoder_slot(std::string(64, '0')));
  EXPECT_EQ(fetch(), std::optional<std::string>("the local decoder does not match the encoder"));
  EXPECT_FALSE(model_select::slot_files_verified(QWEN3_ASR_0_6B, role_dir(QWEN3_ASR_0_6B.encoder_slot),
                                                 role_dir(QWEN3_ASR_0_6B.decoder_slot)));
}

TEST_F(DecoderDownload, SwitchingDownloadsOffWithdrawsTheWaitAndAFreshRequestGetsTheDecoder) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  publish(encoder_slot(), decoder_slot());
  // With the encoder in place, the decoder's archive is the only transfer the test has to hold
  // back.
  put_tree(role_dir(QWEN3_ASR_0_6B.encoder_slot), encoder_slot());
  devcloud::downloads::Step held;
  // The server sends 1024 bytes and then pauses for 3 s. That leaves time to switch downloads off,
  // and is short of the client's 10 s timeout, so the same transfer can still finish.
  held.stall_after = 1024;
  held.stall_for = 3s;
  files_->push(kDecoderFile, held);

  // fetch() blocks until it has a result, so it runs on its own thread while this one watches the
  // state.
  auto first = std::async(std::launch::async, [this] { return fetch(); });
  // The transfer is under way (its first bytes arrived) and held back by the stand-in.
  const auto until = std::chrono::steady_clock::now() + devcloud::testing::kWait;
  // The state is polled up to a deadline, and the assertion after the loop tells a started
  // transfer from a wait that ran out.
  while (!std::holds_alternative<rec::StateDownloading>(core_->get_resource(QWEN3_ASR_0_6B.decoder_slot)) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(std::holds_alternative<rec::StateDownloading>(core_->get_resource(QWEN3_ASR_0_6B.decoder_slot)));
  set_auto_download(false);
  // Waits for the first fetch to return. It gives up because of the changed setting, although the
  // transfer itself has not failed.
  EXPECT_EQ(first.get(), std::optional<std::string>("decoder acquisition is no longer requested"));
  EXPECT_FALSE(model_select::current_decoder_installed());

  // The withdrawn acquisition let go of the slot: a new request waits for the same transfer.
  set_auto_download(true);
  EXPECT_EQ(fetch(), std::nullopt);
  EXPECT_TRUE(model_select::current_decoder_installed());
  // Still one request: withdrawing ended the wait, not the transfer, and the second fetch joined
  // it.
  EXPECT_EQ(downloads_of(kDecoderFile), 1u);
}

TEST(DecoderDownloadDisk, TheSystemProbeReadsTheVolumeOfTheTarget) {
  // Without a probe of its own the code asks the system, which the other tests avoid so that they
  // do not depend on the machine's disk.
  download::set_disk_probe(std::nullopt);
  const fs::path here = fs::temp_directory_path();
  // None of these folders needs to exist: the answer is that of the volume they would be created
  // on, which is what matters before a first install.
  const auto free = download::free_space_for(here / "not" / "made" / "yet");
  ASSERT_TRUE(free.has_value());
  EXPECT_GT(*free, 0u);
  // The exact figure can change at any moment, so it is only bounded by the volume's capacity.
  EXPECT_LE(*free, fs::space(here).capacity);
  EXPECT_EQ(download::free_space_for(""), std::nullopt);
}

}  // namespace
}  // namespace kavrel::asr::qwen
