// The resource manager's start-up: what it makes of the store a previous run
// left, of the folders the bundle migration moved, of installs whose files
// changed, and of the copies shipped with the application.

#include <chrono>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log/init.h"
#include "engine/download/download_engine.h"
#include "engine/download/resume.h"
#include "engine/resources/resource_downloads.h"
#include "engine/host/event_sink.h"
#include "engine/models/integrity.h"
#include "engine/resources/resource_acquire.h"
#include "engine/resources/resource_manager_core.h"
#include "engine/resources/resource_operations.h"
#include "engine/resources/resource_reconcile.h"
#include "tests/engine/resources/fixture.h"
#include "tests/support/common/captured_log.h"
#include "core/contract/events.h"

namespace kavrel::resources {
namespace {

namespace fs = std::filesystem;
namespace r = ops::records;
using testing::put;
using testing::run;
using Kind = bundle_migration::Outcome::Kind;

struct StartupEvents : host::EventSink {
  void emit(std::string_view name, const json::Value& payload) override {
    std::lock_guard lock(m);
    if (name == ::kavrel::events::kResourceStateChanged) changed.push_back(payload["resource_id"].get<std::string>());
  }
  std::mutex m;
  std::vector<std::string> changed;
};

ResourceMetadata listed(std::string id, ResourceCategory category, json::Timestamp updated, std::string version = "2.0") {
  ResourceMetadata e;
  e.id = std::move(id);
  e.category = category;
  e.display_name = e.id;
  e.version = std::move(version);
  e.url_config = CdnUrl{"https://cdn.kavrel.test/x"};
  e.updated_at = updated;
  return e;
}

template <class S>
bool holds(const StateRecord& s) {
  return std::holds_alternative<S>(s);
}

// A streaming transducer folder, or an offline one (no marker in its encoder).
void startup_transducer(const fs::path& dir, bool streaming = true) {
  put(dir / "tokens.txt", "a 0\n");
  put(dir / "encoder.int8.onnx", streaming ? std::string("xx") + std::string(kStreamingMarker) + "xx" : "xxxxxxxxxxxxxxxxxxxxxxxx");
  put(dir / "decoder.int8.onnx", "d");
  put(dir / "joiner.int8.onnx", "j");
}

class Startup : public testing::TempFolder {
 protected:
  void SetUp() override {
    TempFolder::SetUp();
    places_.roots = {data() / "models", data() / "content"};
    places_.bundle = BundlePlaces{dir_ / "bin", dir_ / "share", dir_ / "lib"};
    places_.migrate = [this](runtime::Runtime&) -> boost::asio::awaitable<std::vector<bundle_migration::Outcome>> {
      ++migrations_;
      co_return outcomes_;
    };
    places_.retired = [this] { return retired_; };
  }
  fs::path data() const { return dir_ / "kavrel"; }
  fs::path store() const { return data() / "store"; }

  // What a previous run left in the store.
  void left(const StateTable& states, std::optional<ResourceManifest> manifest = std::nullopt) {
    put(store() / kStatesFileName, *ResourceStore::states_document(states));
    if (manifest) put(store() / kManifestFileName, *ResourceStore::manifest_document(*manifest));
  }

  // Every entry listed in the manifest and Ready since `t`, but the states given apart.
  void left_ready(const std::vector<ResourceMetadata>& entries, json::Timestamp t, const StateTable& apart = {}) {
    auto manifest = ResourceManifest::empty();
    StateTable states = apart;
    for (const auto& e : entries) {
      manifest.resources.emplace(e.id, e);
      states.emplace(e.id, r::StateReady{t});
    }
    left(states, manifest);
  }

  std::expected<void, ResourceError> start(bool hosted = true) {
    ResourceManagerConfig config;
    config.base_dir = data();
    config.api_base_url = "https://api.kavrel.test";
    services_.folders = ManagerFolders{data(), false};
    auto built = build_manager(std::move(config), testing::rt(), services_);
    if (!built) return std::unexpected(built.error());
    parts_ = std::move(*built);
    if (hosted) parts_->core->set_event_sink(events_);
    return run(initialize_manager(*parts_, testing::rt(), services_, places_));
  }
  StateRecord state(const std::string& id) const { return parts_->core->get_resource(id); }
  // Where the manager installs an entry.
  fs::path installed(const ResourceMetadata& e) const { return parts_->core->storage_layout(e); }

  ManagerServices services_;
  StartupPlaces places_;
  std::vector<bundle_migration::Outcome> outcomes_;
  std::optional<std::vector<std::string>> retired_;
  int migrations_ = 0;
  std::optional<ManagerParts> parts_;
  std::shared_ptr<StartupEvents> events_ = std::make_shared<StartupEvents>();
};

TEST_F(Startup, InterruptedDownloadsAreResetAndTheirPartialsStay) {
  kavrel::testing::CapturedLog log(log::Level::info);
  left({{"asr/a", r::StateDownloading{0.4F, 10, 400, 1000}},
        {"asr/b", r::StatePending{json::Timestamp::now()}},
        {"asr/c", r::StateVerifying{0.9F}},
        {"asr/d", r::StateError{"disk full", false}}});
  // A partial of the interrupted download, and one nobody continued for eight days.
  const download::ResumeManager partials(data() / "downloads");
  for (const auto& [key, age] : {std::pair{"asr/a", std::chrono::hours(1)}, {"asr/old", std::chrono::hours(8 * 24)}}) {
    download::ResumeMetadata record;
    record.resource_key = key;
    record.download_url = "https://cdn.kavrel.test/x";
    record.expected_size = 1000;
    record.bytes_downloaded = 15;
    record.started_at = record.last_updated_at = download::utc_now() - age;
    record.dest_dir = data() / "models" / "asr" / "a";
    put(partials.partial_path(key), "400 bytes of it");
    ASSERT_TRUE(partials.save_metadata(record));
  }
  ASSERT_TRUE(start());
  for (const char* id : {"asr/a", "asr/b", "asr/c"}) EXPECT_TRUE(holds<r::StateAvailable>(state(id))) << id;
  EXPECT_TRUE(holds<r::StateError>(state("asr/d")));
  EXPECT_THAT(events_->changed, ::testing::UnorderedElementsAre("asr/a", "asr/b", "asr/c"));
  EXPECT_TRUE(fs::exists(partials.partial_path("asr/a")));
  EXPECT_TRUE(fs::exists(partials.meta_path("asr/a")));
  EXPECT_FALSE(fs::exists(partials.partial_path("asr/old")));
  EXPECT_TRUE(log.contains("Reclaimed 1 stale partial download(s)"));
  // The states file says so too, for the next start.
  EXPECT_TRUE(holds<r::StateAvailable>(*parts_->core->store().state("asr/a")));
  // The downloader runs, in the base folder's "downloads".
  ASSERT_TRUE(parts_->engine);
  EXPECT_TRUE(log.contains("Resetting interrupted download 'asr/a'"));
  EXPECT_TRUE(log.contains("Download engine started"));
  EXPECT_TRUE(log.contains("ResourceManager initialized with 4 resources in state"));
}

// A crash between the two renames of an archive's swap leaves no live folder,
// the old tree as ".old" and the new one as ".new". Start-up puts back the one
// that is whole and sealed, the new one first, and the resource is installed
// without a download.
TEST_F(Startup, AnInstallCutShortBetweenTheRenamesOfItsSwapIsPutBack) {
  enum class Tree { missing, sealed, unsealed, damaged };
  const struct {
    std::string what;
    Tree fresh, old;
    std::string live;  // the version put back; empty: none
  } cases[] = {
      {"both whole", Tree::sealed, Tree::sealed, "2.0"},
      {"the new one unsealed", Tree::unsealed, Tree::sealed, "1.0"},
      {"the new one damaged", Tree::damaged, Tree::sealed, "1.0"},
      {"only the new one", Tree::sealed, Tree::missing, "2.0"},
      {"only the old one", Tree::missing, Tree::sealed, "1.0"},
      {"neither whole", Tree::damaged, Tree::unsealed, ""},
  };
  const auto t = json::Timestamp::now();
  const ResourceMetadata e = listed("asr/m", ResourceCategory::Asr, t, "2.0");
  auto manifest = ResourceManifest::empty();
  manifest.resources.emplace(e.id, e);
  left({}, manifest);
  ASSERT_TRUE(start(false));  // the folders are known once the manager is built
  const fs::path live = installed(e);
  const fs::path fresh = live.parent_path() / (live.filename().string() + ".new");
  const fs::path old = live.parent_path() / (live.filename().string() + ".old");
  auto make = [&](const fs::path& dir, Tree kind, const std::string& version) {
    if (kind == Tree::missing) return;
    put(dir / "encoder.onnx", "weights " + version);
    put(dir / "sub" / "tokens.txt", "a b");
    if (kind != Tree::unsealed) {
      ASSERT_TRUE(models::integrity::seal(dir, e.id, version));
    }
    if (kind == Tree::damaged) put(dir / "sub" / "tokens.txt", "a c");  // same size
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    parts_.reset();
    for (const auto& dir : {live, fresh, old}) fs::remove_all(dir);
    make(fresh, c.fresh, "2.0");
    make(old, c.old, "1.0");
    left({{e.id, r::StateVerifying{0.5F}}}, manifest);  // where the install had got to
    ASSERT_TRUE(start(false));
    if (c.live.empty()) {
      EXPECT_FALSE(fs::exists(live));
      EXPECT_TRUE(fs::exists(fresh) && fs::exists(old));  // left for the next install
      EXPECT_TRUE(holds<r::StateAvailable>(state(e.id)));
      continue;
    }
    EXPECT_EQ(testing::slurp(live / "encoder.onnx"), "weights " + c.live);
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(old));
    if (c.live == e.version) {
      EXPECT_TRUE(holds<r::StateReady>(state(e.id)));
    } else {
      ASSERT_TRUE(holds<r::StateOutdated>(state(e.id)));
      EXPECT_EQ(std::get<r::StateOutdated>(state(e.id)).local_version, c.live);
      EXPECT_EQ(std::get<r::StateOutdated>(state(e.id)).server_version, e.version);
    }
    // Nothing was fetched: the put-back folder is the install.
    EXPECT_FALSE(integrity_failed(*parts_->core, e.id));
    EXPECT_EQ(parts_->engine->active_count(), 0u);
  }
}

// A states file that could not be read (kept aside) forgets what is installed: each folder whose
// seal names its resource and whose files all match that seal is installed again, at the
// version its seal records; anything less, and a resource the table still holds, stays as it is.
TEST_F(Startup, InstalledFoldersADamagedStatesFileForgotAreTakenBackWhenWhole) {
  enum class Folder { whole, older, changed, unsealed, missing, other_id, extra_file };
  const struct {
    std::string id;
    Folder folder;
    std::string taken;  // "ready", "outdated" or "" (not taken back)
  } cases[] = {
      {"asr/whole", Folder::whole, "ready"},
      {"mt/older", Folder::older, "outdated"},
      {"tts/changed", Folder::changed, ""},
      {"asr/unsealed", Folder::unsealed, ""},
      {"asr/missing", Folder::missing, ""},
      {"asr/other-id", Folder::other_id, ""},
      {"asr/extra-file", Folder::extra_file, ""},
  };
  const auto t = json::Timestamp::now();
  auto manifest = ResourceManifest::empty();
  for (const auto& c : cases) manifest.resources.emplace(c.id, listed(c.id, ResourceCategory::Asr, t, "2.0"));
  const ResourceMetadata kept_available = listed("asr/kept-available", ResourceCategory::Asr, t, "2.0");
  manifest.resources.emplace(kept_available.id, kept_available);
  left({}, manifest);
  ASSERT_TRUE(start(false));  // the folders are known once the manager is built
  auto fill = [&](const ResourceMetadata& e, const std::string& version, const std::string& sealed_as) {
    put(installed(e) / "encoder.onnx", "weights " + version);
    put(installed(e) / "sub" / "tokens.txt", "a b");
    ASSERT_TRUE(models::integrity::seal(installed(e), sealed_as, version));
  };
  for (const auto& c : cases) {
    const ResourceMetadata& e = manifest.resources.at(c.id);
    switch (c.folder) {
      case Folder::whole: fill(e, "2.0", e.id); break;
      case Folder::older: fill(e, "1.0", e.id); break;
      case Folder::changed:
        fill(e, "2.0", e.id);
        put(installed(e) / "sub" / "tokens.txt", "a c");  // the same size
        break;
      case Folder::unsealed: put(installed(e) / "encoder.onnx", "weights 2.0"); break;
      case Folder::missing: break;
      case Folder::other_id: fill(e, "2.0", "asr/someone-else"); break;
      case Folder::extra_file:
        fill(e, "2.0", e.id);
        put(installed(e) / "planted.onnx", "not recorded");
        break;
    }
  }
  fill(kept_available, "2.0", kept_available.id);

  // The states file is damaged beyond reading.
  parts_.reset();
  put(store() / kStatesFileName, "{\"schema_version\": 1, \"states\": {\"asr/whole\": {\"state\": \"rea");
  ASSERT_TRUE(start(false));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const StateRecord s = state(c.id);
    if (c.taken == "ready") {
      EXPECT_TRUE(holds<r::StateReady>(s));
    } else if (c.taken == "outdated") {
      ASSERT_TRUE(holds<r::StateOutdated>(s));
      EXPECT_EQ(std::get<r::StateOutdated>(s).local_version, "1.0");
      EXPECT_EQ(std::get<r::StateOutdated>(s).server_version, "2.0");
    } else {
      EXPECT_FALSE(holds<r::StateReady>(s) || holds<r::StateOutdated>(s));
    }
  }
  bool kept_aside = false;
  for (const auto& f : fs::directory_iterator(store()))
    kept_aside |= f.path().filename().string().starts_with("resource_states.json.corrupt-");
  EXPECT_TRUE(kept_aside);
  // What was taken back is written, so the next start reads it from the file.
  parts_.reset();
  ASSERT_TRUE(start(false));
  EXPECT_TRUE(holds<r::StateReady>(state("asr/whole")));
  EXPECT_TRUE(holds<r::StateOutdated>(state("mt/older")));

  // A state the table holds is this engine's decision: a whole folder does not overrule it.
  parts_.reset();
  left({{kept_available.id, r::StateAvailable{}}}, manifest);
  ASSERT_TRUE(start(false));
  EXPECT_TRUE(holds<r::StateAvailable>(state(kept_available.id)));
}

TEST_F(Startup, AnEntryUpdatedAfterItsInstallMarksItOutdated) {
  const auto verified = json::Timestamp::now();
  const json::Timestamp later{verified.time + std::chrono::seconds(1)};
  auto manifest = ResourceManifest::empty();
  manifest.resources.emplace("asr/same", listed("asr/same", ResourceCategory::Asr, verified));
  manifest.resources.emplace("asr/newer", listed("asr/newer", ResourceCategory::Asr, later, "3.1"));
  left({{"asr/same", r::StateReady{verified}}, {"asr/newer", r::StateReady{verified}},
        {"asr/unlisted", r::StateReady{verified}}},
       manifest);
  ASSERT_TRUE(start());
  EXPECT_TRUE(holds<r::StateReady>(state("asr/same")));
  EXPECT_TRUE(holds<r::StateReady>(state("asr/unlisted")));
  ASSERT_TRUE(holds<r::StateOutdated>(state("asr/newer")));
  EXPECT_EQ(std::get<r::StateOutdated>(state("asr/newer")).local_version, "unknown");
  EXPECT_EQ(std::get<r::StateOutdated>(state("asr/newer")).server_version, "3.1");
}

TEST_F(Startup, ReadyInstallsWhoseFilesChangedSizeAreDemoted) {
  const auto t = json::Timestamp::now();
  const std::vector<ResourceMetadata> entries{
      listed("asr/intact", ResourceCategory::Asr, t), listed("asr/damaged", ResourceCategory::Asr, t),
      listed("asr/unsealed", ResourceCategory::Asr, t), listed("hotword/games/g1/en", ResourceCategory::Hotword, t)};
  left_ready(entries, t);
  ASSERT_TRUE(normalize_owned_slots(std::vector<ops::OwnedSlot>{{ops::PackSlotKind::Hotword, "g1", "en"}}) ==
              std::nullopt);
  ASSERT_TRUE(start(false));  // the folders are known once the manager is built
  for (const auto& e : entries) {
    put(installed(e) / "model.onnx", "weights");
    if (e.id != "asr/unsealed") {
      ASSERT_TRUE(models::integrity::seal(installed(e), e.id, "2.0"));
    }
  }
  put(installed(entries[1]) / "model.onnx", "weights, changed");
  put(installed(entries[3]) / "model.onnx", "the host's pack, changed");
  kavrel::testing::CapturedLog log(log::Level::warn);
  ASSERT_TRUE(start(false));
  EXPECT_TRUE(holds<r::StateReady>(state("asr/intact")));
  EXPECT_TRUE(holds<r::StateAvailable>(state("asr/damaged")));
  EXPECT_TRUE(holds<r::StateReady>(state("asr/unsealed")));
  EXPECT_TRUE(holds<r::StateReady>(state("hotword/games/g1/en")));  // the host's slot: its own to check
  EXPECT_TRUE(log.contains("[INTEGRITY] asr/damaged failed size check"));
  EXPECT_FALSE(log.contains("asr/unsealed"));
  normalize_owned_slots(std::nullopt);
}

// A sealer of the pack's "hotwords.yaml" as the hotword service would install it: a plain file
// is rewritten behind a marker and reported with its digests before and after.
std::expected<std::vector<SealedDictionary>, std::string> mark_sealed(const fs::path& folder) {
  std::vector<SealedDictionary> out;
  const fs::path file = folder / "hotwords.yaml";
  if (!fs::exists(file)) return out;
  const std::string text = testing::slurp(file);
  if (text.starts_with("SEALED:")) return out;
  const std::string before = *models::integrity::hash_file(file);
  put(file, "SEALED:" + text);
  out.push_back({"hotwords.yaml", before, *models::integrity::hash_file(file), fs::file_size(file), true});
  return out;
}

// The dictionaries of installed hotword packs (by id prefix or by category) are sealed at rest
// and their integrity records follow, so the size check after it keeps them Ready; other
// installs and installs not Ready are left plain.
TEST_F(Startup, InstalledHotwordPacksAreSealedAtRestBeforeTheirSizesAreChecked) {
  const auto t = json::Timestamp::now();
  const std::vector<ResourceMetadata> entries{
      listed("hotword/base_gaming", ResourceCategory::Other, t), listed("Hotword/by_category", ResourceCategory::Hotword, t),
      listed("hotwords/other", ResourceCategory::Other, t), listed("hotword/pending", ResourceCategory::Hotword, t)};
  left_ready(entries, t, {{"hotword/pending", r::StateError{"x", true}}});
  ASSERT_TRUE(start(false));  // the folders are known once the manager is built
  for (const auto& e : entries) {
    put(installed(e) / "hotwords.yaml", "metadata:\n  name: x\n");
    ASSERT_TRUE(models::integrity::seal(installed(e), e.id, "2.0"));
  }
  auto sealed = [&](const ResourceMetadata& e) { return testing::slurp(installed(e) / "hotwords.yaml").starts_with("SEALED:"); };

  set_dictionary_sealer(mark_sealed);
  kavrel::testing::CapturedLog log(log::Level::info);
  ASSERT_TRUE(start(false));
  EXPECT_TRUE(sealed(entries[0]));
  EXPECT_TRUE(sealed(entries[1]));
  EXPECT_FALSE(sealed(entries[2]));
  EXPECT_FALSE(sealed(entries[3]));
  for (const auto& e : entries) EXPECT_EQ(holds<r::StateReady>(state(e.id)), e.id != "hotword/pending") << e.id;
  EXPECT_TRUE(log.contains("[STARTUP-RECONCILE] Sealed 1 dictionary file(s) of hotword/base_gaming at rest"));
  EXPECT_TRUE(log.contains("[STARTUP-RECONCILE] Sealed 1 dictionary file(s) of Hotword/by_category at rest"));
  EXPECT_FALSE(log.contains("failed size check"));

  // Already sealed: the next start seals nothing and says nothing of it.
  kavrel::testing::CapturedLog again(log::Level::info);
  ASSERT_TRUE(start(false));
  set_dictionary_sealer(nullptr);
  EXPECT_FALSE(again.contains("dictionary file(s)"));
  EXPECT_TRUE(holds<r::StateReady>(state("hotword/base_gaming")));
}

TEST_F(Startup, MovedShippedFoldersAreSealedAndMarkedReady) {
  const fs::path en = data() / "content" / "speech" / "legacy" / "en";
  const fs::path sat = data() / "content" / "speech" / "segment";
  startup_transducer(en);
  put(sat / "model.onnx", "m");
  put(sat / "tokenizer.json", "{}");
  outcomes_ = {{Kind::Migrated, {}, "asr/zipformer-en", "zip_en"}, {Kind::Migrated, {}, "segmenters/sat-3l-sm", "sat"},
               {Kind::NoSource, {}, "asr/zipformer-zh", "zip_zh"}};
  left({{"asr/zipformer-zh", r::StateError{"x", true}}});
  ASSERT_TRUE(start());
  EXPECT_EQ(migrations_, 1);
  EXPECT_TRUE(holds<r::StateReady>(state("asr/zipformer-en")));
  auto sidecar = models::integrity::read_sidecar(en);
  ASSERT_TRUE(sidecar && *sidecar);
  EXPECT_EQ((*sidecar)->version, "bundle-0.1.11");
  EXPECT_EQ((*sidecar)->files.size(), 4U);
  // The segmenter is neither sealed nor marked.
  EXPECT_FALSE(fs::exists(sat / models::integrity::kSidecarName));
  EXPECT_TRUE(holds<r::StateUnknown>(state("segmenters/sat-3l-sm")));
  EXPECT_TRUE(holds<r::StateError>(state("asr/zipformer-zh")));
}

TEST_F(Startup, WithoutAnEventSinkNothingIsMigratedNorRetired) {
  retired_ = std::vector<std::string>{"asr/qwen3-asr-0_6b-fp16"};
  left({{"asr/qwen3-asr-0_6b-fp16", r::StateReady{json::Timestamp::now()}}});
  ASSERT_TRUE(start(false));
  EXPECT_EQ(migrations_, 0);
  EXPECT_TRUE(holds<r::StateReady>(state("asr/qwen3-asr-0_6b-fp16")));
  ASSERT_TRUE(start(true));
  EXPECT_EQ(migrations_, 1);
  EXPECT_TRUE(holds<r::StateAvailable>(state("asr/qwen3-asr-0_6b-fp16")));
}

TEST_F(Startup, ShippedCopiesAreMarkedByWhatTheyAreAndWhatTheStateSays) {
  kavrel::testing::CapturedLog log(log::Level::info);
  startup_transducer(dir_ / "share" / "models" / "asr" / "zipformer-en");
  startup_transducer(dir_ / "share" / "models" / "asr" / "zipformer-zh", false);
  const fs::path qwen = dir_ / "share" / "models" / "asr" / "qwen3-asr-0_6b-fp16";
  for (const char* f : {"decoder.gguf", "mmproj.gguf", "encoder.onnx"}) put(qwen / f, "x");
  put(dir_ / "share" / "models" / "vad" / "silero_vad.onnx", "vad");
  left({{"asr/zipformer-zh", r::StateDownloading{}},
        {"asr/qwen3-asr-0_6b-fp16", r::StateError{"bad", false}},
        {"vad/silero_vad", r::StateOutdated{"1", "2"}}});
  ASSERT_TRUE(start());
  EXPECT_TRUE(holds<r::StateReady>(state("asr/zipformer-en")));
  EXPECT_TRUE(holds<r::StateError>(state("asr/qwen3-asr-0_6b-fp16")));
  EXPECT_TRUE(holds<r::StateOutdated>(state("vad/silero_vad")));
  EXPECT_TRUE(log.contains("is bundled locally but marked Outdated"));
  // An offline encoder shipped as a streaming model: its download (reset from the killed run) is asked for again.
  EXPECT_TRUE(log.contains("Bundled streaming model 'asr/zipformer-zh' has an incompatible (offline) encoder"));
  EXPECT_TRUE(holds<r::StateAvailable>(state("asr/zipformer-zh")));
}

TEST_F(Startup, OnlyAStoreThatCannotBeOpenedFailsTheStart) {
  put(store(), "a file where the store's folder belongs");
  auto started = start();
  ASSERT_FALSE(started);
  EXPECT_THAT(started.error().text(), ::testing::HasSubstr("Failed to create store dir: "));

  fs::remove(store());
  put(store() / kStatesFileName, "{ not json");
  ASSERT_TRUE(start());
  EXPECT_TRUE(parts_->core->all_states().empty());
  bool kept = false;
  for (const auto& e : fs::directory_iterator(store()))
    kept |= e.path().filename().string().starts_with("resource_states.json.corrupt-");
  EXPECT_TRUE(kept);
}

}  // namespace
}  // namespace kavrel::resources
