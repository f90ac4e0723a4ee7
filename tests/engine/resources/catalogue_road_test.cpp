// The make-run road: the stand-in started through scripts/run-devcloud with the
// catalogue and key pair the project's scripts make, and the engine's own
// manager asked for each model, as the application's loaders ask. The manifest
// is synced over plain http from the loopback API base, its signature checked
// with the build's public key, every file downloaded from the stand-in's own
// origin, checked, installed where its loader looks and sealed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "core/endpoints/endpoints.h"
#include "core/endpoints/detail/testing.h"
#include "core/ocr/ocr_bundle.h"
#include "engine/asr/vad/model_paths.h"
#include "engine/models/integrity.h"
#include "engine/models/model_locations.h"
#include "engine/models/roles.h"
#include "engine/resources/manifest_fetch.h"
#include "engine/resources/resource_acquire.h"
#include "engine/tts/piper/piper_voice.h"
#include "tests/engine/resources/download_fixture.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::resources {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::run;

const fs::path kSource = KAVREL_SOURCE_DIR;

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

class CatalogueRoad : public testing::TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    if (HasFatalFailure()) return;
    const fs::path build = dir_ / "build-app";
    fs::create_directories(build / "devcloud");
    fs::create_symlink(devcloud::testing::devcloud_executable(), build / "devcloud" / "kavrel-devcloud");
    const fs::path key_file = dir_ / "public-key";
    ASSERT_EQ(std::system((quoted(kSource / "scripts" / "make-signing-key") + " " + quoted(build) + " > " +
                           quoted(key_file))
                              .c_str()),
              0);
    auto key = crypto::parse_public_key(testing::slurp(key_file).substr(0, 56));
    ASSERT_TRUE(key) << key.error();
    key_ = *key;
    ASSERT_EQ(std::system((quoted(kSource / "scripts" / "make-catalogue") + " " + quoted(build)).c_str()), 0);

    const fs::path wrapper = dir_ / "run-devcloud";
    std::ofstream(wrapper) << "#!/bin/sh\nexec " << quoted(kSource / "scripts" / "run-devcloud") << " "
                           << quoted(build) << " --host 127.0.0.1 \"$@\"\n";
    fs::permissions(wrapper, fs::perms::owner_all);
    devcloud::testing::DevcloudProcessOptions options;
    options.executable = wrapper;
    // The stand-in reads and checks every file of the catalogue before it listens: models of
    // hundreds of megabytes, longer than the usual start on a loaded machine.
    options.start_timeout = std::chrono::minutes(2);
    auto cloud = devcloud::testing::spawn_devcloud(options);
    ASSERT_TRUE(cloud) << cloud.error();
    cloud_.emplace(std::move(*cloud));
    const std::string api = cloud_->base_url();

    // As the application does: the stand-in's address is the API base in force.
    host::detail::reset_for_tests();
    ASSERT_FALSE(host::set_endpoint_override(SdkEndpoints::for_api_base(api)));

    auto builder = [] { return network::client_builder().no_proxy().timeout(10s); };
    core_ = std::make_shared<ResourceManagerCore>(ResourceManagerConfig{dir_ / "base", api, 30, true},
                                                  ManagerFolders{dir_ / "share" / "kavrel", false}, testing::rt());
    ASSERT_TRUE(core_->store().load());
    auto client = builder().build();
    ASSERT_TRUE(client);
    urls_ = std::make_shared<UrlManager>(testing::rt(), std::move(*client), api, 30);
    handler_ = std::make_shared<ResourceDownloadHandler>(*core_, testing::rt(), urls_, *key);
    auto config = download::DownloadConfig::with_defaults(dir_ / "downloads");
    auto engine = download::DownloadEngine::create(testing::rt(), std::move(config), handler_, builder());
    ASSERT_TRUE(engine) << engine.error().text();
    engine_ = std::move(*engine);
    ASSERT_TRUE(run(engine_->start()));
    auto fetch_client = builder().build();
    ASSERT_TRUE(fetch_client);
    ManifestFetcherConfig fetch;
    fetch.api_base = api;
    fetch.retry_delay_ms = 20;
    fetch.signing_key = *key;
    fetcher_ = std::make_shared<ManifestFetcher>(testing::rt(), std::move(*fetch_client), std::move(fetch));
    sync_ = std::make_shared<ManifestSync>(*core_, *fetcher_);
    slot_ = std::make_shared<ResourceManagerSlot>(ManagerParts{core_, urls_, engine_, sync_});
  }
  void TearDown() override {
    if (engine_) {
      const auto until = std::chrono::steady_clock::now() + devcloud::testing::kWait;
      while (engine_->active_count() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      engine_.reset();
    }
    host::detail::reset_for_tests();
  }

  std::optional<devcloud::testing::DevcloudProcess> cloud_;
  std::optional<crypto::PublicKey> key_;  // the make-run key pair's public half
  std::shared_ptr<ResourceManagerCore> core_;
  std::shared_ptr<UrlManager> urls_;
  std::shared_ptr<ResourceDownloadHandler> handler_;
  std::shared_ptr<download::DownloadEngine> engine_;
  std::shared_ptr<ManifestFetcher> fetcher_;
  std::shared_ptr<ManifestSync> sync_;
  std::shared_ptr<ResourceManagerSlot> slot_;
};

TEST_F(CatalogueRoad, EveryModelTheEngineAsksForIsDownloadedAndInstalledWhereItsLoaderLooks) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  // Each id as its loader asks for it, with the loader's own check of the folder.
  struct Asked {
    std::string id;
    std::function<bool(const fs::path&)> loader_check;
  };
  auto role_check = [](std::string_view id) -> std::function<bool(const fs::path&)> {
    const auto* role = storage::roles::find(id);
    if (!role || !role->present) return nullptr;
    return role->present;
  };
  auto non_empty = [](const fs::path& f) {
    std::error_code ec;
    const auto n = fs::file_size(f, ec);
    return !ec && n > 0;
  };
  const Asked asked[] = {
      // The English recognizer has no storage role: sherpa-onnx's Whisper files at the folder's top.
      {"asr/whisper-tiny",
       [non_empty](const fs::path& p) {
         return non_empty(p / "encoder.onnx") && non_empty(p / "decoder.onnx") && non_empty(p / "tokens.txt");
       }},
      {"segmenters/sat-3l-sm", role_check("segmenters/sat-3l-sm")},
      // The on-device translator: the folder of its storage role, which the engine's local route loads.
      {"mt/madlad400-int4-awq", role_check("mt/madlad400-int4-awq")},
      // The translator into English: the folder of its own role, which the local route loads beside it.
      {"mt/t5-into-english", role_check("mt/t5-into-english")},
      {"runtime/paddleocr-v6-small", role_check("runtime/paddleocr-v6-small")},
      {"vad",
       [non_empty](const fs::path& p) { return non_empty(p / "silero_vad.onnx") && non_empty(p / "ten-vad.onnx"); }},
      // This computer's voice: the folder the local voice loads, with its espeak-ng data.
      {std::string{tts::piper::kPiperResource},
       [](const fs::path& p) { return tts::piper::voice_files_present(p); }},
  };
  std::map<std::string, fs::path> installed;
  for (const auto& a : asked) {
    SCOPED_TRACE(a.id);
    ASSERT_TRUE(a.loader_check) << "no loader check known for " << a.id;
    AcquireSpec spec;
    spec.resource_id = a.id;
    spec.stall_timeout = 60s;
    spec.queue_wait_cap = 120s;
    spec.manager = slot_;
    spec.sync_manifest_if_unknown = true;  // the first id finds the manager without a manifest
    spec.loader_check = std::make_shared<const std::function<bool(const fs::path&)>>(a.loader_check);
    auto got = run(acquire(spec));
    ASSERT_TRUE(got) << got.error().text << "\nthe stand-in said:\n" << cloud_->output();
    EXPECT_TRUE(got->fetched);
    installed[a.id] = got->path;
    EXPECT_TRUE(std::holds_alternative<ops::records::StateReady>(core_->get_resource(a.id)));
    EXPECT_TRUE(a.loader_check(got->path)) << got->path;
    // Asked again: the sealed copy answers, with its content check, and nothing is fetched.
    spec.verify_integrity = true;
    auto again = run(acquire(spec));
    ASSERT_TRUE(again) << again.error().text;
    EXPECT_FALSE(again->fetched);
  }
  // The loaders' own path lookups find what was installed: the English recognizer by its
  // catalogue folder names, the voice-activity model below the manager's base folder (which
  // the application sets to its data folder).
  const models::ModelPlaces places = models::data_folder_places(dir_ / "share" / "kavrel");
  EXPECT_EQ(models::whisper_entry_files(places, {"whisper-tiny", "sherpa-onnx-whisper-tiny"}, "tiny").dir,
            installed["asr/whisper-tiny"]);
  platform::Paths paths;
  paths.data_dir = dir_ / "base";
  EXPECT_EQ(asr::silero_vad_model_path(paths), installed["vad"] / asr::kSileroModelFile);
  // The screen-text set passes the check the text reader makes before it loads it (the files the
  // build lays out, byte for byte).
  auto ocr_set = ocr_bundle::verify_v6_bundle(installed["runtime/paddleocr-v6-small"]);
  EXPECT_TRUE(ocr_set) << ocr_set.error().message;
  // Native code: its seal keeps the stand-in's signature of what the archive installed, which
  // the make-run key verifies over the folder as it lies.
  auto sealed = models::integrity::verify_sealed_file(
      dir_ / "share" / "kavrel", installed["runtime/paddleocr-v6-small"] / "v6-small" / "det.onnx", key_);
  EXPECT_TRUE(sealed) << sealed.error().text();
  // One manifest sync served them all, and it came signed from the stand-in itself.
  ASSERT_TRUE(core_->manifest());
  EXPECT_EQ(core_->manifest()->resources.size(), std::size(asked));
}

}  // namespace
}  // namespace kavrel::resources
