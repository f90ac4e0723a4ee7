// What the app output's translation does with each translated line, against the
// devcloud's translation route: a line in the user's own language or in none of
// the expected languages is shown "withdrawn", the language-mismatch watch hears
// each outcome, and a spent daily allowance stops the run.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <variant>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "devcloud/translate_routes.h"
#include "engine/host/time_source.h"
#include "engine/mt/cloud/cloud_mt.h"
#include "engine/mt/cloud/platform_refusal.h"
#include "engine/mt/quota_hold.h"
#include "engine/ocr/auto/capture_completion.h"
#include "engine/ocr/auto/notices.h"
#include "engine/ocr/auto/publishing.h"
#include "engine/ocr/service/read_task.h"
#include "tests/engine/ocr/auto_recording_host.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::auto_ocr {
namespace {

namespace dt = devcloud::translate_routes;
using testing::EventRecorder;
using testing::RecordingOcrHost;

class FixedTokens final : public mt::cloud::TokenSource {
 public:
  boost::asio::awaitable<std::optional<std::string>> access_token() override { co_return "tok-1"; }
  void token_refused() override {}
};

class AutoOcrVerdict : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = devcloud::testing::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    cloud_.emplace(std::move(*started));
    runtime::RuntimeOptions ro;
    ro.name = "auto-ocr-verdict-test";
    ro.worker_threads = 2;
    rt_ = std::move(*runtime::Runtime::create(ro));
    // Short lines whose language the screen cannot guess; the service names it by the text:
    // "qd" German, "qe" English, "qf" French; "qz" is refused for the spent allowance.
    (void)dt::Replies::install(cloud_->server(), "POST", dt::kTranslatePath, [this](const devcloud::Request& r) {
      const auto body = nlohmann::json::parse(r.body);
      {
        std::lock_guard g(bodies_m_);
        bodies_.push_back(body);
      }
      const std::string text = body.at("text").get<std::string>();
      if (text.find("qz") != std::string::npos) return dt::quota_exceeded("daily");
      const char* source = text.find("qd") != std::string::npos   ? "de"
                           : text.find("qf") != std::string::npos ? "fr"
                                                                  : "en";
      return dt::translation(dt::stand_in_translation(text, body.at("target_lang")),
                             nlohmann::json{{"detected_source_lang", source}}.dump());
    });
    mt::cloud::CloudMtOptions o;
    o.translate_url = cloud_->base_url() + dt::kTranslatePath;
    o.health_url = cloud_->base_url() + "/api/health";
    o.token_source = std::make_shared<FixedTokens>();
    o.quota_hold = mt::QuotaHold::create(host::system_time(), nullptr);
    o.platform_refusal = std::make_shared<mt::cloud::PlatformRefusal>(host::system_time());
    o.platform_route = false;
    o.credential_kind = [] { return std::optional<auth::CredentialKind>(auth::CredentialKind::OAuth); };
    o.runtime = rt_.get();
    o.http = network::client_builder().no_proxy();
    o.retry.max_retries = 0;
    auto made = mt::cloud::CloudMt::create(std::move(o));
    ASSERT_TRUE(made);
    client_.cloud = std::move(*made);
    client_.credentials = [] { return true; };

    shared_->state = std::make_shared<AutoOcrState>();
    shared_->state->sink().set(sink_);
    shared_->now = [t0 = Clock::now()] { return t0; };  // no typing hold runs out by itself
  }
  void TearDown() override {
    if (shared_->state) shared_->state->stop("stopped");
  }

  // Starts a screen-text run with app output into German, German being the user's own language.
  void start(bool translate_native_text = false) {
    ops::AutoOcrConfig config;
    config.mode = ops::AutoOcrMode::Screen;
    config.output = ops::AutoOcrOutput::App;
    config.translate = true;
    config.translate_native_text = translate_native_text;
    config.target_language = "de";
    config.candidate_languages = {"de", "en"};
    config.min_confidence = 0.1F;
    auto [id, token] = shared_->state->start_run(config);
    session_.session_id = id;
    session_.token = token;
    session_.config = config;
    arm_language_check(*shared_, id, "de", std::string("en"));
    RunTranslation translation{client_, nullptr, &host_, {}};
    if (domain_) {
      translation.domain = [d = *domain_]() -> boost::asio::awaitable<std::optional<mt::TranslationDomain>> {
        co_return d;
      };
    }
    step_ = frame_publishing(shared_, session_, 0.2, rt_.get(), nullptr, std::move(translation)).read;
  }
  // One frame read with `text` as its only line.
  void read(const std::string& text) {
    ocr::OcrReadOutcome outcome;
    ocr::OcrResult result;
    result.lines.push_back(ocr::OcrLine{text, ocr::Quad{{{0, 0}, {200, 0}, {200, 20}, {0, 20}}}, 0.95F});
    result.text = text;
    result.avg_confidence = 0.95F;
    outcome.result = std::move(result);
    outcome.elapsed_ms = 20;
    FrameRecord record = FrameRecord::start(session_.session_id, records::ScreenRect{0, 0, 100, 100}, ops::CaptureBackend::X11);
    EXPECT_EQ(step_(run_state_, record, CapturedFrame{}, outcome), std::nullopt);
  }
  // The translation status of each result in the history, once none is "disabled" any more.
  std::map<std::string, nlohmann::json> settled(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      const Status s = shared_->state->snapshot();
      std::map<std::string, nlohmann::json> by_text;
      bool waiting = s.batches.size() < count;
      for (const Batch& b : s.batches) {
        waiting = waiting || b.result.at("translationStatus") == "disabled";
        by_text[b.result.at("ocrText").get<std::string>()] = b.result;
      }
      if (!waiting) return by_text;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the translations did not settle";
    return {};
  }

  std::optional<devcloud::testing::DevcloudHandle> cloud_;
  std::mutex bodies_m_;
  std::vector<nlohmann::json> bodies_;  // the translation requests' bodies
  std::optional<mt::TranslationDomain> domain_;  // the game's domain the run is given
  ocr_translate::TranslationClient client_;
  RecordingOcrHost host_;
  std::shared_ptr<EventRecorder> sink_ = std::make_shared<EventRecorder>();
  std::shared_ptr<FrameShared> shared_ = std::make_shared<FrameShared>();
  SessionRun session_;
  RunState run_state_;
  ReadHandler step_;
  std::unique_ptr<runtime::Runtime> rt_;  // last: its tasks end before what they use goes
};

TEST_F(AutoOcrVerdict, LinesInTheUsersOwnLanguageOrOutsideTheExpectedOnesAreWithdrawn) {
  start();
  for (const char* text : {"qd 1", "qe 2", "qf 3"}) read(text);
  const auto results = settled(3);
  ASSERT_EQ(results.size(), 3u);
  struct Case {
    const char* text;
    const char* status;
    const char* detected;
  };
  for (const Case& c : {Case{"qd 1", "withdrawn", "de"}, Case{"qe 2", "ok", "en"}, Case{"qf 3", "withdrawn", "fr"}}) {
    SCOPED_TRACE(c.text);
    const nlohmann::json& r = results.at(c.text);
    EXPECT_EQ(r.at("translationStatus"), c.status);
    EXPECT_EQ(r.at("detectedLanguage"), c.detected);
  }
  EXPECT_EQ(results.at("qe 2").at("translatedText"), dt::stand_in_translation("qe 2", "de"));
  // A withdrawal shows in an update, as the other outcomes do.
  bool shown = false;
  for (const auto& update : sink_->named("auto-ocr-update"))
    for (const auto& b : update.at("batches")) shown = shown || b.at("result").at("translationStatus") == "withdrawn";
  EXPECT_TRUE(shown);
  EXPECT_TRUE(shared_->state->snapshot().running);
}

// A run given the game's translation domain sends it with each chat line.
TEST_F(AutoOcrVerdict, TheGamesDomainGoesWithEachLinesTranslation) {
  domain_ = mt::TranslationDomain{"gaming", "cs2"};
  start();
  read("qe push mid now");
  settled(1);
  domain_.reset();
  start();
  read("qe rotate b site");
  settled(1);
  std::lock_guard g(bodies_m_);
  ASSERT_EQ(bodies_.size(), 2U);
  EXPECT_EQ(bodies_[0].at("domain"), (nlohmann::json{{"category", "gaming"}, {"context", "cs2"}}));
  // Without a game's domain the request keeps the service's default.
  EXPECT_EQ(bodies_[1].value("domain", nlohmann::json()), (nlohmann::json{{"category", "gaming"}, {"context", "general"}}));
}

TEST_F(AutoOcrVerdict, WhenTheUsersOwnLanguageIsTranslatedTooItIsNotWithdrawn) {
  start(/*translate_native_text=*/true);
  read("qd 1");
  const auto results = settled(1);
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results.at("qd 1").at("translationStatus"), "same_language");
}

TEST_F(AutoOcrVerdict, SixLinesInTheUsersOwnLanguagePromptOnce) {
  start();
  for (int i = 1; i <= 8; ++i) read("qd " + std::to_string(i));
  (void)settled(8);
  const auto prompts = sink_->named("system-notification");
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(prompts[0].at("id"), "lang-mismatch-suspected");
  // The watch heard the outcome the line had before it was withdrawn.
  EXPECT_EQ(prompts[0].at("mismatch").at("sameLanguage"), 6);
  EXPECT_EQ(prompts[0].at("mismatch").at("desktopLanguage"), "en");
}

TEST_F(AutoOcrVerdict, ASpentAllowanceStopsTheRunAndAsksForAUsageRefresh) {
  start();
  read("qz 1");
  // The stop comes first, then the host is asked to refresh the usage.
  auto refresh_asked = [&] {
    for (const auto& report : host_.reports())
      if (report.session_id == session_.session_id &&
          std::holds_alternative<host::session_report::UsageRefreshDue>(report.kind))
        return true;
    return false;
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!refresh_asked() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(refresh_asked());
  EXPECT_FALSE(shared_->state->snapshot().running);
  EXPECT_EQ(shared_->state->take_stop_reason(session_.session_id), "quota");
  // The refused line shows why.
  bool shown = false;
  for (const auto& update : sink_->named("auto-ocr-update"))
    for (const auto& b : update.at("batches")) shown = shown || b.at("result").at("translationStatus") == "quota_exceeded";
  EXPECT_TRUE(shown);
}

}  // namespace
}  // namespace kavrel::auto_ocr
