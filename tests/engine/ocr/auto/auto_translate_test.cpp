// The translation of a frame result against the devcloud's translation route: the
// cases settled without a request, the chunks sent concurrently and joined in order,
// failures, a spent allowance, the language the service names and a dropped call.

#include "engine/ocr/auto/ocr_translate.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "core/runtime/work_count.h"
#include "devcloud/translate_routes.h"
#include "engine/host/network_monitor.h"
#include "engine/host/time_source.h"
#include "engine/mt/cloud/cloud_mt.h"
#include "engine/mt/cloud/platform_refusal.h"
#include "engine/mt/quota_hold.h"
#include "engine/ocr/state/pipeline_result.h"
#include "tests/support/devcloud/devcloud_fixture.h"

namespace kavrel::auto_ocr::ocr_translate {
namespace {

using namespace std::chrono_literals;
namespace dt = devcloud::translate_routes;

class FixedTokens final : public mt::cloud::TokenSource {
 public:
  boost::asio::awaitable<std::optional<std::string>> access_token() override { co_return "tok-1"; }
  void token_refused() override {}
};

PipelineResult frame(std::string text, std::string source, std::string target) {
  PipelineResult r;
  r.ocr_text = std::move(text);
  r.detected_language = std::move(source);
  r.target_language = std::move(target);
  r.translated_text = "earlier";
  r.translation_status = "pending";
  return r;
}

// A line of `words` words, each "<word>", separated by spaces.
std::string line_of(const std::string& word, int words) {
  std::string out;
  for (int i = 0; i < words; ++i) out += (i ? " " : "") + word;
  return out;
}

class OcrTranslateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = devcloud::testing::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    cloud.emplace(std::move(*started));
    runtime::RuntimeOptions ro;
    ro.name = "ocr-translate-test";
    ro.worker_threads = 2;
    rt = std::move(*runtime::Runtime::create(ro));
    auto monitor = host::NetworkMonitor::create({});
    ASSERT_TRUE(monitor) << monitor.error();
    network = std::move(*monitor);
    // Answers by what the text asks for: "zzfail" a server error, "zzloop" the stand-in's refusal
    // of a translation that repeated itself, "zzquota" a spent allowance, "zzslow" an answer too
    // late; "zzko"/"zzja" name that source language.
    // Everything else gets the stand-in's own translation.
    replies = dt::Replies::install(cloud->server(), "POST", dt::kTranslatePath, [this](const devcloud::Request& r) {
      const auto body = nlohmann::json::parse(r.body);
      const std::string text = body.at("text").get<std::string>();
      {
        std::lock_guard lock(m);
        sent.push_back(body);
      }
      if (text.find("zzfail") != std::string::npos) return dt::plain(500, "");
      if (text.find("zzloop") != std::string::npos) {
        return devcloud::json_response(
            500, R"({"detail":{"code":"TRANSLATION_FAILED","message":"The translation repeated itself"}})");
      }
      if (text.find("zzquota") != std::string::npos) return dt::quota_exceeded("daily");
      nlohmann::json extra = {{"processing_mode", "nmt"}};
      if (text.find("zzko") != std::string::npos) extra["detected_source_lang"] = "ko";
      else if (text.find("zzja") != std::string::npos) extra["detected_source_lang"] = "ja";
      else if (body.contains("source_lang")) extra["detected_source_lang"] = body["source_lang"];
      devcloud::Response answer = dt::translation(dt::stand_in_translation(text, body.at("target_lang")), extra.dump());
      if (text.find("zzslow") != std::string::npos) answer.delay = devcloud::testing::kWait;
      return answer;
    });
  }

  mt::cloud::CloudMtOptions options() {
    mt::cloud::CloudMtOptions o;
    o.translate_url = cloud->base_url() + dt::kTranslatePath;
    o.health_url = cloud->base_url() + "/api/health";
    o.token_source = std::make_shared<FixedTokens>();
    o.quota_hold = mt::QuotaHold::create(host::system_time(), nullptr);
    o.platform_refusal = std::make_shared<mt::cloud::PlatformRefusal>(host::system_time());
    o.platform_route = false;
    o.credential_kind = [] { return std::optional<auth::CredentialKind>(auth::CredentialKind::OAuth); };
    o.runtime = rt.get();
    o.http = network::client_builder().no_proxy();
    // Long enough for any answer of a loaded machine, short against an answer held back.
    o.request_timeout = 1s;
    o.retry.max_retries = 0;
    return o;
  }

  TranslationClient client(mt::cloud::CloudMtOptions o) {
    TranslationClient c;
    c.cloud = std::move(*mt::cloud::CloudMt::create(std::move(o)));
    c.credentials = [] { return true; };
    return c;
  }
  TranslationClient client() { return client(options()); }

  Outcome translate(PipelineResult& result, TranslationClient c, TranslationContext context = {}) {
    auto handle = rt->spawn(translate_ocr_text(result, std::move(context), network, std::move(c), *rt));
    auto done = handle.join();
    EXPECT_TRUE(done) << done.error().message;
    return done ? *done : Outcome{};
  }

  std::size_t requests() {
    std::lock_guard lock(m);
    return sent.size();
  }

  std::optional<devcloud::testing::DevcloudHandle> cloud;
  std::unique_ptr<runtime::Runtime> rt;
  std::shared_ptr<host::NetworkMonitor> network;
  std::shared_ptr<dt::Replies> replies;
  std::mutex m;
  std::vector<nlohmann::json> sent;
};

TEST_F(OcrTranslateTest, CheapCasesAreSettledWithoutARequest) {
  struct Case {
    const char* name;
    std::string text, source, target;
    bool offline = false;
    bool no_cloud = false;
    bool no_credentials = false;
    std::string translated, status;
  };
  const std::string simplified = "这个国家说话";
  const std::string traditional = "這個國家說話";
  const Case cases[] = {
      {"clock time", "12:34 - 5/6 !!", "auto", "de", false, false, false, "12:34 - 5/6 !!", "no_letters"},
      {"empty", "", "auto", "de", false, false, false, "", "no_letters"},
      {"case only", "hello there", "EN", "en", false, false, false, "hello there", "same_language"},
      {"to traditional", simplified, "zh", "zh-TW", false, false, false, traditional, "ok"},
      {"already traditional", traditional, "zh-Hans", "zh-Hant", false, false, false, traditional,
       "same_language"},
      {"forced offline", "hello there", "auto", "de", true, false, false, "earlier", "offline"},
      {"no cloud service", "hello there", "en", "de", false, true, false, "earlier", "not_configured"},
      {"no credentials", "hello there", "en", "de", false, false, true, "earlier", "not_configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    network->set_force_offline(c.offline);
    TranslationClient using_client = client();
    if (c.no_cloud) using_client.cloud.reset();
    if (c.no_credentials) using_client.credentials = [] { return false; };
    PipelineResult result = frame(c.text, c.source, c.target);
    EXPECT_EQ(translate(result, using_client), Outcome{});
    EXPECT_EQ(result.translated_text, c.translated);
    EXPECT_EQ(result.translation_status, c.status);
    EXPECT_EQ(result.translate_latency_ms, 0u);
  }
  EXPECT_EQ(requests(), 0u);
}

// The engine's routed translation as the run sees it: this computer's answer for every text.
class OnThisComputer final : public mt::CloudTranslator {
 public:
  boost::asio::awaitable<std::expected<mt::CloudTranslation, mt::CloudMtError>> translate(mt::CloudArgs args) override {
    asked += 1;
    co_return mt::CloudTranslation{"[here " + args.source_hint + "] " + args.text, "local", {}, {}, {}};
  }
  std::uint32_t estimate_tokens(std::string_view) const override { return 0; }
  std::atomic<int> asked{0};
};

// A text of a known language whose pair this computer translates takes its road also while the
// engine is offline or signed out; an unknown source, or a pair it does not translate, is settled
// as before without asking.
TEST_F(OcrTranslateTest, APairThisComputerTranslatesIsAskedWhileOfflineOrSignedOut) {
  struct Case {
    const char* name;
    std::string source, target;
    bool offline = false;
    bool credentials = true;
    std::string status;
  };
  const Case cases[] = {
      {"offline, on this computer", "de", "en", true, true, "ok"},
      {"signed out, on this computer", "de", "en", false, false, "ok"},
      {"offline, unknown source", "auto", "en", true, true, "offline"},
      {"offline, another pair", "de", "fr", true, true, "offline"},
      {"signed out, another pair", "de", "fr", false, false, "not_configured"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    network->set_force_offline(c.offline);
    auto here = std::make_shared<OnThisComputer>();
    TranslationClient routed;
    routed.cloud = here;
    routed.credentials = [ok = c.credentials] { return ok; };
    routed.on_device = [](std::string_view source, std::string_view target) { return source == "de" && target == "en"; };
    PipelineResult result = frame("wir gewinnen heute", c.source, c.target);
    translate(result, routed);
    EXPECT_EQ(result.translation_status, c.status);
    EXPECT_EQ(here->asked.load(), c.status == "ok" ? 1 : 0);
    // The chunk's own guess of its language names the source it is asked in.
    if (c.status == "ok") {
      EXPECT_TRUE(result.translated_text.starts_with("[here ")) << result.translated_text;
    } else {
      EXPECT_EQ(result.translated_text, "earlier");
    }
  }
  network->set_force_offline(false);
  EXPECT_EQ(requests(), 0u);
}

TEST_F(OcrTranslateTest, AnUnknownSourceInTheTargetLanguageStillGoesToTheService) {
  PipelineResult result = frame("hello there", "auto", "en");
  const Outcome outcome = translate(result, client(), {mt::TranslationDomain{"gaming", "fps"}});
  EXPECT_EQ(result.translated_text, "[en] HELLO THERE");
  EXPECT_EQ(result.translation_status, "ok");
  ASSERT_EQ(requests(), 1u);
  EXPECT_EQ(sent[0].at("domain"), (nlohmann::json{{"category", "gaming"}, {"context", "fps"}}));
  EXPECT_EQ(outcome.processing_mode, "nmt");
}

TEST_F(OcrTranslateTest, ChunksAreSentConcurrentlyAndJoinedInOrder) {
  // Three lines too long to share a chunk, and a paragraph break; each chunk is held
  // back by the service until all three were sent, so they must be in flight together.
  const std::string a = line_of("alpha", 60), b = line_of("bravo", 60), c = line_of("charlie", 40);
  std::atomic<int> arrived{0};
  std::atomic<int> alone{0};  // chunks answered without the others in flight
  replies = dt::Replies::install(cloud->server(), "POST", dt::kTranslatePath, [&](const devcloud::Request& r) {
    const auto body = nlohmann::json::parse(r.body);
    ++arrived;
    const auto deadline = std::chrono::steady_clock::now() + devcloud::testing::kWait;
    while (arrived < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    if (arrived < 3) ++alone;
    return dt::translation(dt::stand_in_translation(body.at("text"), body.at("target_lang")));
  });
  mt::cloud::CloudMtOptions o = options();
  o.request_timeout = devcloud::testing::kWait + 5s;
  PipelineResult result = frame(a + "\n" + b + "\n\n" + c, "en", "de");
  translate(result, client(o));
  EXPECT_EQ(arrived.load(), 3);
  EXPECT_EQ(alone.load(), 0);
  const std::string want = dt::stand_in_translation(a, "de") + "\n" + dt::stand_in_translation(b, "de") + "\n\n" +
                           dt::stand_in_translation(c, "de");
  EXPECT_EQ(result.translated_text, want);
  EXPECT_EQ(result.translation_status, "ok");
}

TEST_F(OcrTranslateTest, FailedChunksKeepTheirTextAndASpentAllowanceWins) {
  struct Case {
    const char* name;
    std::string second, third;
    std::string status;
  };
  const Case cases[] = {
      {"server error", line_of("zzfail", 60), line_of("charlie", 60), "failed"},
      {"late answer", line_of("zzslow", 60), line_of("charlie", 60), "failed"},
      // Said over and over: the line says so, unless another chunk failed otherwise.
      {"repeated itself", line_of("zzloop", 60), line_of("charlie", 60), "repeated_itself"},
      {"repeated itself and failed", line_of("zzloop", 60), line_of("zzfail", 60), "failed"},
      {"quota and late", line_of("zzquota", 60), line_of("zzslow", 60), "quota_exceeded"},
  };
  const std::string first = line_of("alpha", 60);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineResult result = frame(first + "\n" + c.second + "\n" + c.third, "en", "de");
    translate(result, client());
    const std::string third = c.third.starts_with("zz") ? c.third : dt::stand_in_translation(c.third, "de");
    EXPECT_EQ(result.translated_text, dt::stand_in_translation(first, "de") + "\n" + c.second + "\n" + third);
    EXPECT_EQ(result.translation_status, c.status);
  }
}

TEST_F(OcrTranslateTest, NoServiceListeningFailsEveryChunk) {
  mt::cloud::CloudMtOptions o = options();
  const std::string url = o.translate_url;
  cloud->stop();
  o.translate_url = url;
  PipelineResult result = frame("hello there\n\nsee you", "en", "de");
  EXPECT_EQ(translate(result, client(o)), Outcome{});
  EXPECT_EQ(result.translated_text, "hello there\n\nsee you");
  EXPECT_EQ(result.translation_status, "failed");
}

TEST_F(OcrTranslateTest, TheLanguageTheServiceNamesIsReturnedOnlyWhenAllAgree) {
  struct Case {
    const char* name;
    std::string source, first, second;
    std::optional<std::string> detected;
  };
  const Case cases[] = {
      {"both korean", "auto", "zzko one", "zzko two", "ko"},
      {"korean and japanese", "auto", "zzko one", "zzja two", std::nullopt},
      {"one names none", "auto", "zzko one", "zzfail two", "ko"},
      {"source was known", "en", "zzko one", "zzko two", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PipelineResult result = frame(c.first + "\n\n" + c.second, c.source, "de");
    EXPECT_EQ(translate(result, client()).detected_language, c.detected);
  }
}

TEST_F(OcrTranslateTest, ADroppedCallLeavesTheResultAsItWas) {
  // The service holds both answers until the dropped call has returned; the chunks still being
  // answered are counted as the caller's work until they are.
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto answered = std::make_shared<std::atomic<int>>(0);
  replies = dt::Replies::install(cloud->server(), "POST", dt::kTranslatePath, [this, released, answered](const devcloud::Request& r) {
    {
      std::lock_guard lock(m);
      sent.push_back(nlohmann::json::parse(r.body));
    }
    const auto deadline = std::chrono::steady_clock::now() + devcloud::testing::kWait;
    while (!*released && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ++*answered;
    return dt::translation("late");
  });
  mt::cloud::CloudMtOptions o = options();
  o.request_timeout = devcloud::testing::kWait + 5s;
  PipelineResult result = frame("hello one\n\nhello two", "en", "de");
  runtime::CancellationToken token;
  runtime::WorkCount work;
  auto handle = rt->spawn(translate_ocr_text(result, {}, network, client(o), *rt, token, &work));
  const auto deadline = std::chrono::steady_clock::now() + devcloud::testing::kWait;
  while (requests() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(requests(), 2u);
  token.cancel();
  auto done = handle.join();
  EXPECT_EQ(answered->load(), 0);  // the call returned without waiting for the service
  // Both chunks are still being answered, and counted as the caller's work until they are.
  EXPECT_EQ(work.outstanding(), 2);
  *released = true;
  EXPECT_TRUE(work.wait_drained(devcloud::testing::kWait));
  EXPECT_EQ(answered->load(), 2);
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, Outcome{});
  EXPECT_EQ(result.translated_text, "earlier");
  EXPECT_EQ(result.translation_status, "pending");
  EXPECT_EQ(result.translate_latency_ms, 0u);
}

}  // namespace
}  // namespace kavrel::auto_ocr::ocr_translate
