// The OCR models of an automatic OCR run on this build's model folder: found
// on the machine, installed as a resource or acquired, the Cyrillic pack taken
// from its own resource, and what goes to the resource store.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/runtime/runtime.h"
#include "engine/ocr/auto/models.h"
#include "engine/resources/resource_manager.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/ocr_models/ocr_models.h"

namespace kavrel::auto_ocr {
namespace {

namespace fs = std::filesystem;
using resources::AcquireError;

// Built on first call and shared by the tests of this suite, since a function-local static is
// initialised once. A failed creation throws instead of dereferencing an empty result, and the
// next call then tries again.
runtime::Runtime& models_runtime() {
  static const std::unique_ptr<runtime::Runtime> rt = [] {
    runtime::RuntimeOptions options;
    options.name = "auto-ocr-models-test";
    options.worker_threads = 1;
    auto created = runtime::Runtime::create(std::move(options));
    if (!created) throw std::runtime_error("cannot create the test runtime");
    return std::move(*created);
  }();
  return *rt;
}

// Acquisitions answer from a script (unscripted: not in the manifest); installed resources too.
class ScriptedStore final : public resources::UnavailableResourceManager {
 public:
  // Looked up by resource id at each call, so a test can let an id fail first and add its folder
  // later.
  std::map<std::string, fs::path> delivers;
  std::map<std::string, fs::path> installed;

  // The request is recorded before the lookup, so a refused acquisition also counts in `requests`.
  // Nothing is awaited while the lock is held, so the coroutine can't be suspended with the mutex
  // taken.
  boost::asio::awaitable<std::expected<fs::path, AcquireError>> acquire(resources::AcquireRequest request) override {
    std::lock_guard lock(m_);
    requests.push_back(request);
    auto it = delivers.find(request.id);
    if (it == delivers.end())
      co_return std::unexpected(AcquireError{AcquireError::Kind::NotFoundInManifest, "no such resource"});
    co_return it->second;
  }
  // Looks only in `installed`: a path scripted in `delivers` never shows up here as already
  // present. Lookups leave no trace in `requests`. The id is copied into a string because the
  // map's default ordering can't search by string_view.
  std::optional<resources::ResourceRecord> get_resource(std::string_view id) const override {
    auto it = installed.find(std::string(id));
    if (it == installed.end()) return std::nullopt;
    return resources::ResourceRecord{it->first, resources::ResourceState{}, it->second};
  }
  std::vector<resources::AcquireRequest> requests;

 private:
  std::mutex m_;
};

class AutoOcrModels : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = kavrel::testing::TempDir::create("auto-ocr-models-");
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs with a null
    // `temp_`.
    ASSERT_TRUE(made) << made.error();
    temp_ = std::make_unique<kavrel::testing::TempDir>(std::move(*made));
    // A model folder with the main set only (no Korean model, no Cyrillic pack).
    bare_ = temp_->path() / "bare";
    fs::create_directories(bare_);
    // Linked rather than copied, so the real model files are used in place. This overload throws
    // if the link can't be made, which fails the test here and not later on a puzzling missing
    // model.
    fs::create_directory_symlink(test::ocr_model_dir() / "v6-small", bare_ / "v6-small");
  }
  // The dereference removes the wrapper block_on puts around the answer. The optional left over is
  // the answer itself, empty when no models are to be had.
  std::optional<ocr::OcrModelPaths> ensure(bool acquire, std::optional<fs::path> present) {
    return *models_runtime().block_on(ensure_ocr_models(store_, acquire, std::move(present)));
  }

  std::shared_ptr<ScriptedStore> store_ = std::make_shared<ScriptedStore>();
  std::unique_ptr<kavrel::testing::TempDir> temp_;
  fs::path bare_;
};

TEST_F(AutoOcrModels, AFolderOnTheMachineIsTakenWithoutAcquiring) {
  // Acquiring is allowed on purpose: the empty request list then shows that a usable folder is
  // preferred, not that downloading was forbidden.
  const auto models = ensure(/*acquire=*/true, test::ocr_model_dir());
  ASSERT_TRUE(models);
  EXPECT_EQ(models->model_dir, test::ocr_model_dir());
  EXPECT_TRUE(models->korean_dir);
  EXPECT_TRUE(models->cyrillic_dir);
  EXPECT_TRUE(store_->requests.empty());
}

TEST_F(AutoOcrModels, WithoutModelsOnlyAPermittedRunAcquiresThem) {
  EXPECT_FALSE(ensure(/*acquire=*/false, std::nullopt));
  EXPECT_FALSE(ensure(/*acquire=*/false, temp_->path()));  // a folder without models counts as none
  EXPECT_TRUE(store_->requests.empty());

  // The acquisition fails: none, nothing more.
  EXPECT_FALSE(ensure(/*acquire=*/true, std::nullopt));
  ASSERT_EQ(store_->requests.size(), 1u);

  // The same store now delivers, so the earlier failure must not be remembered: the second call
  // has to ask again, which makes two requests.
  store_->delivers[std::string(kPaddleResource)] = test::ocr_model_dir();
  const auto models = ensure(/*acquire=*/true, std::nullopt);
  ASSERT_TRUE(models);
  EXPECT_EQ(models->model_dir, test::ocr_model_dir());
  ASSERT_EQ(store_->requests.size(), 2u);
  // A reference into the vector, valid only while no further acquisition appends to it.
  const resources::AcquireRequest& asked = store_->requests[1];
  EXPECT_EQ(asked.id, "runtime/paddleocr-v6-small");
  EXPECT_EQ(asked.stall_timeout, std::chrono::seconds(180));
  EXPECT_EQ(asked.queue_wait_cap, std::chrono::seconds(1800));
  ASSERT_TRUE(asked.ready);
  EXPECT_TRUE(asked.ready(test::ocr_model_dir()));
  // `temp_` exists but holds no model set at its top level, so the readiness check has to look
  // inside the folder and not just test that it exists.
  EXPECT_FALSE(asked.ready(temp_->path()));
}

// Found even though acquiring is off. `bare_` is enough: the main set alone counts as models,
// without the Korean model or the Cyrillic pack.
TEST_F(AutoOcrModels, TheInstalledModelResourceCountsAsPresent) {
  store_->installed[std::string(kPaddleResource)] = bare_;
  const auto models = ensure(/*acquire=*/false, std::nullopt);
  ASSERT_TRUE(models);
  EXPECT_EQ(models->model_dir, bare_);
  EXPECT_TRUE(store_->requests.empty());
}

TEST_F(AutoOcrModels, TheCyrillicPackComesFromItsInstalledResourceOnly) {
  const auto without = ensure(/*acquire=*/true, bare_);
  ASSERT_TRUE(without);
  // A missing pack leaves only this field empty; the main models are still returned.
  EXPECT_FALSE(without->cyrillic_dir);
  EXPECT_TRUE(store_->requests.empty());  // never downloaded here

  // The pack is added from a place outside the model folder: `bare_` is passed as before, and only
  // `cyrillic_dir` changes.
  store_->installed[std::string(kCyrillicResource)] = test::ocr_model_dir() / "cyrillic";
  const auto with = ensure(/*acquire=*/true, bare_);
  ASSERT_TRUE(with);
  EXPECT_EQ(with->cyrillic_dir, test::ocr_model_dir() / "cyrillic");
}

// Three fetches in turn: nothing scripted, a folder without the pack, and a folder holding it.
TEST_F(AutoOcrModels, FetchingTheCyrillicPack) {
  EXPECT_FALSE(*models_runtime().block_on(fetch_cyrillic_pack(store_)));
  store_->delivers[std::string(kCyrillicResource)] = temp_->path();  // no pack in it
  EXPECT_FALSE(*models_runtime().block_on(fetch_cyrillic_pack(store_)));
  store_->delivers[std::string(kCyrillicResource)] = test::ocr_model_dir();
  // The delivered path is the parent folder, yet the answer names the pack's own subfolder.
  EXPECT_EQ(*models_runtime().block_on(fetch_cyrillic_pack(store_)), test::ocr_model_dir() / "cyrillic");
  // One request per fetch, the two failed ones included.
  ASSERT_EQ(store_->requests.size(), 3u);
  EXPECT_EQ(store_->requests[0].id, "runtime/paddleocr-cyrillic-v5");
  EXPECT_TRUE(store_->requests[0].ready(test::ocr_model_dir() / "cyrillic"));
  EXPECT_FALSE(store_->requests[0].ready(bare_));
}

}  // namespace
}  // namespace kavrel::auto_ocr
