// The engine's translation router with the real converted t5-small as its
// on-device route (${KAVREL_DEPS_DIR}/real-models/t5-small, linked by
// scripts/bootstrap), against the stand-in that `make run` starts without a
// translation model: it refuses every text, as a cloud that cannot translate
// does. An English text is then translated on this computer, every sentence
// of it; a pair no model translates ends in an error that says so.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/endpoints/endpoints.h"
#include "core/runtime/runtime.h"
#include "devcloud/translate_routes.h"
#include "engine/inference/ort/ort_loader.h"
#include "engine/mt/cloud/cloud_mt.h"
#include "engine/mt/errors.h"
#include "engine/mt/local/local_mt.h"
#include "engine/mt/router/router.h"
#include "engine/ops/handlers/mt_connected.h"
#include "tests/support/common/two_workers.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::mt {
namespace {

namespace fs = std::filesystem;
namespace dt = devcloud::translate_routes;

fs::path model_dir() { return fs::path{KAVREL_DEPS_DIR} / "real-models" / "t5-small"; }

// Hands out the same fixed token on each call, and token_refused does nothing, so a refusal leaves
// that token in use for the next request.
class StaticToken final : public cloud::TokenSource {
 public:
  boost::asio::awaitable<std::optional<std::string>> access_token() override { co_return std::string("tok-1"); }
  void token_refused() override {}
};

class RouterT5Fallback : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the ONNX Runtime library is loaded before any
  // SetUp builds a translator over the model files.
  static void SetUpTestSuite() {
    auto runtime = inference::init_onnxruntime_from(std::string{KAVREL_SHERPA_DIR} + "/libonnxruntime.so");
    ASSERT_TRUE(runtime.has_value()) << runtime.error().message;
  }

  void SetUp() override {
    std::error_code ec;
    // One file of the model stands for the whole folder. Checking it first makes a machine without
    // the model fail here, with the command to run, instead of later with a translation error.
    ASSERT_TRUE(fs::exists(model_dir() / "decoder_with_past_model.onnx", ec))
        << "The converted t5-small is missing at " << model_dir().string() << ": run scripts/bootstrap";
    rt = kavrel::test::two_workers("router-t5-test");
    devcloud::testing::DevcloudOptions options;
    options.server.echo_untranslated = false;  // no model: every text is refused
    auto started = devcloud::testing::start_devcloud(std::move(options));
    ASSERT_TRUE(started) << started.error();
    service.emplace(std::move(*started));
    ASSERT_EQ(host::set_endpoint_override(SdkEndpoints::for_api_base(service->base_url())), std::nullopt);

    // The service as the engine builds it over the installed folder.
    EncoderDecoderTranslator translator;
    translator.model_dir = model_dir();
    LocalMtConfig config;
    // The T5 folder is registered under the id kMadladId, and the same folder is given to the
    // translator above, so the listed model and the loaded one agree.
    config.models.push_back({std::string(LocalMt::kMadladId), "T5 small", model_dir(), "auto", "auto", 0});
    config.translator = std::make_shared<TranslatorSlot>(std::move(translator));
    local = std::make_shared<LocalMt>(std::move(config));
    ops::mt::MtEngineLinks links;
    // The link is a function, so whether the model is present is decided when the router asks, not
    // when it is built. A null result means there is no local route.
    links.local = [l = local]() -> std::shared_ptr<LocalTranslator> { return l->model_present() ? l : nullptr; };
    router = ops::mt::make_engine_router(links);
    // The router made its own cloud client. The cast reaches the concrete type, which has
    // set_token_source, and a null result stops the set-up before it is used.
    auto client = std::dynamic_pointer_cast<cloud::CloudMt>(router->cloud());
    ASSERT_TRUE(client);
    client->set_token_source(std::make_shared<StaticToken>());
  }
  // The override is set through a free function and would outlast this fixture. GoogleTest calls
  // TearDown even after a failed SetUp, so it is cleared in that case too.
  void TearDown() override { (void)host::set_endpoint_override(std::nullopt); }

  // There are two layers of result: the outer one from block_on says whether the task ran to its
  // end, and the inner one, returned here, is the router's translation or error.
  std::expected<TranslationResult, MtError> translate(std::string text, std::string target) {
    TranslationRequest r;
    r.text = std::move(text);
    r.source = "en";
    r.target = std::move(target);
    auto got = rt->block_on(router->translate(std::move(r)));
    EXPECT_TRUE(got.has_value());
    return std::move(*got);
  }
  std::size_t refused_requests() {
    std::size_t n = 0;
    for (const auto& r : service->server().requests()) n += r.path == dt::kTranslatePath;
    return n;
  }

  std::unique_ptr<runtime::Runtime> rt;
  std::optional<devcloud::testing::DevcloudHandle> service;
  std::shared_ptr<LocalMt> local;
  std::shared_ptr<MtRouter> router;
};

TEST_F(RouterT5Fallback, WithTheCloudRefusingEnglishIsTranslatedOnThisComputerEverySentenceOfIt) {
  EXPECT_EQ(router->mode(), MtMode::CloudFirst);
  struct Case {
    std::string text;
    std::string target;
    std::string want;
  };
  const Case cases[] = {
      {"Where is the train station?", "de", "Wo ist der Bahnhof?"},
      {"Where is the bomb? Cover me.", "de", "Wo ist die Bombe? Abdecken Sie mich."},
      {"The house is wonderful.", "fr", "La maison est merveilleuse."},
  };
  std::size_t asked = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " -> " + c.target);
    auto got = translate(c.text, c.target);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->text, c.want);
    EXPECT_EQ(got->processing_mode, "local");
    EXPECT_FALSE(got->cloud);
    EXPECT_TRUE(got->fallback_used);
    // The expected count is 1, 2, then 3, so each translation sends exactly one request to the
    // cloud before falling back; a retry would break the count.
    EXPECT_EQ(refused_requests(), ++asked) << "the cloud was asked first";
  }
}

TEST_F(RouterT5Fallback, APairNoModelTranslatesEndsInAnErrorThatSaysSo) {
  for (const char* target : {"ja", "es"}) {
    SCOPED_TRACE(target);
    auto got = translate("Wait for my signal before you jump down.", target);
    ASSERT_FALSE(got);
    // The error comes from the local route, the last one tried, and not from the cloud's refusal
    // before it.
    EXPECT_EQ(got.error().kind, MtError::Kind::LocalMt);
    EXPECT_TRUE(names_unsupported_pair(got.error().text())) << got.error().text();
    EXPECT_EQ(got.error().text().find("WAIT FOR MY SIGNAL"), std::string::npos);
  }
}

}  // namespace
}  // namespace kavrel::mt
