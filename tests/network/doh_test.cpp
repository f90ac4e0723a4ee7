// DNS-over-HTTPS exchanges against the stand-in's providers over TLS with the
// test CA: the request form, hostile answers, and the race of the providers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devcloud/dns_answers.h"
#include "network/dns/doh.h"
#include "tests/network/support.h"

namespace kavrel::network::testing {
namespace {

using namespace std::chrono_literals;
using devcloud::Response;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::vector<std::string> texts(const dns::LookupResult& r) {
  std::vector<std::string> out;
  if (r)
    for (const auto& a : *r) out.push_back(a.to_string());
  return out;
}

class DohTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = start_tls_cloud();
    ASSERT_TRUE(started) << started.error();
    cloud_.emplace(std::move(*started));
    settings_ = cloud_doh_settings(*cloud_);
    auto client = dns::DohClient::build(settings_);
    ASSERT_TRUE(client) << client.error().message;
    client_.emplace(std::move(*client));
  }
  devcloud::Server& server() { return cloud_->server(); }
  const std::string first_ = "https://doh1.kavrel.test/dns-query";
  const std::string second_ = "https://doh2.kavrel.test/resolve";
  std::optional<devcloud::testing::DevcloudHandle> cloud_;
  dns::DohSettings settings_;
  std::optional<dns::DohClient> client_;
};

TEST_F(DohTest, AsksInTheJsonDialectWithTheFixedQueryForm) {
  auto r = dns::query_record(*client_, first_, "api.kavrel.test", dns::kTypeA);
  EXPECT_THAT(texts(r), ElementsAre("203.0.113.10:0"));
  auto requests = server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/dns-query?name=api.kavrel.test&type=1&edns_client_subnet=0.0.0.0%2F0");
  EXPECT_EQ(requests[0].header("Accept"), "application/dns-json");
  // The request is the production one: the provider's own name on port 443,
  // only the connection is moved to the stand-in's address.
  EXPECT_EQ(requests[0].header("Host"), "doh1.kavrel.test");
}

TEST_F(DohTest, FollowsTheProvidersAliasChain) {
  EXPECT_THAT(texts(dns::query_provider(*client_, second_, "asr.kavrel.test")),
              ElementsAre("203.0.113.20:0", "[2001:db8::20]:0"));
}

// Each row scripts the first provider's answer to an A question for api.kavrel.test.
TEST_F(DohTest, HostileAnswersAreRefused) {
  const std::string good = devcloud::dns_json("api.kavrel.test", 1, {{"api.kavrel.test", 1, "203.0.113.10"}});
  auto padded = [&](std::size_t total) { return good + std::string(total - good.size(), ' '); };
  struct Case {
    const char* label;
    Response answer;
    std::string error;  // empty: success with 203.0.113.10
  } cases[] = {
      {"plain answer", {200, {{"Content-Type", "application/dns-json"}}, good, {}}, ""},
      {"json with a charset, any case", {200, {{"Content-Type", " Application/DNS-JSON ; charset=utf-8"}}, good, {}}, ""},
      {"body of exactly 64 KiB", {200, {{"Content-Type", "application/json"}}, padded(65536), {}}, ""},
      {"body one byte over", {200, {{"Content-Type", "application/json"}}, padded(65537), {}},
       "HTTPS DNS response exceeded size limit"},
      {"server error", {500, {{"Content-Type", "application/json"}}, good, {}},
       "HTTPS DNS returned a non-success HTTP status"},
      {"redirect", {302, {{"Location", "https://doh2.kavrel.test/resolve"}}, "", {}},
       "HTTPS DNS returned a non-success HTTP status"},
      {"text/plain", {200, {{"Content-Type", "text/plain"}}, good, {}}, "HTTPS DNS returned a non-JSON content type"},
      {"no Content-Type", {200, {}, good, {}}, "HTTPS DNS returned a non-JSON content type"},
      {"control byte in Content-Type", {200, {{"Content-Type", "application/json\x01"}}, good, {}},
       "HTTPS DNS returned a non-JSON content type"},
      {"NXDOMAIN", {200, {{"Content-Type", "application/dns-json"}}, devcloud::dns_json("api.kavrel.test", 1, {}, 3), {}},
       "HTTPS DNS returned an unsuccessful or truncated response"},
      {"answer to another question",
       {200, {{"Content-Type", "application/dns-json"}}, devcloud::dns_json("evil.test", 1, {{"evil.test", 1, "203.0.113.66"}}), {}},
       "HTTPS DNS response does not match the query"},
      {"duplicate member", {200, {{"Content-Type", "application/json"}}, R"({"Status":0,"Status":0,"Question":[]})", {}},
       "duplicate field `Status`"},
  };
  for (const auto& c : cases) {
    server().route("GET", "/dns-query", devcloud::respond(c.answer.status, c.answer.headers, c.answer.body));
    auto r = dns::query_record(*client_, first_, "api.kavrel.test", dns::kTypeA);
    if (c.error.empty()) {
      EXPECT_THAT(texts(r), ElementsAre("203.0.113.10:0")) << c.label;
    } else {
      ASSERT_FALSE(r) << c.label;
      EXPECT_THAT(r.error().message, HasSubstr(c.error)) << c.label;
      EXPECT_EQ(r.error().kind, dns::LookupErrorKind::Other) << c.label;
    }
  }
}

TEST_F(DohTest, MalformedJsonFailsWithTheReadersError) {
  server().route("GET", "/dns-query",
                 devcloud::respond(200, {{"Content-Type", "application/json"}}, R"({"Status":0,"Question":[)"));
  auto r = dns::query_record(*client_, first_, "api.kavrel.test", dns::kTypeA);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("at line 1"));
}

TEST_F(DohTest, PrivateAddressesLeaveAProviderWithNoRecords) {
  server().route("GET", "/resolve", [](const devcloud::Request& req) {
    auto name = devcloud::query_param(req.query, "name").value_or("");
    auto type = devcloud::query_param(req.query, "type").value_or("");
    std::vector<devcloud::DnsRecord> records = {{name, 1, "127.0.0.1"}, {name, 1, "192.168.1.1"},
                                                {name, 28, "::1"}, {name, 28, "fd00::1"}};
    return Response{200, {{"Content-Type", "application/dns-json"}},
                    devcloud::dns_json(name, static_cast<std::uint16_t>(std::stoi(type)), records), {}};
  });
  auto r = dns::query_provider(*client_, second_, "api.kavrel.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "HTTPS DNS returned no A/AAAA records");
}

TEST_F(DohTest, OneAnsweredRecordTypeIsEnough) {
  server().route("GET", "/dns-query", [](const devcloud::Request& req) {
    if (devcloud::query_param(req.query, "type") == "28") return devcloud::json_response(503, "{}");
    return devcloud::answer_dns_query(req, devcloud::default_dns_records());
  });
  EXPECT_THAT(texts(dns::query_provider(*client_, first_, "api.kavrel.test")), ElementsAre("203.0.113.10:0"));
}

TEST_F(DohTest, TheOtherProviderAnswersWhenOneFailsAndNoneIsAnError) {
  server().route("GET", "/dns-query", devcloud::respond(500, {}, ""));
  EXPECT_THAT(texts(dns::doh_lookup(settings_, "api.kavrel.test")),
              ElementsAre("203.0.113.10:0", "[2001:db8::10]:0"));

  server().route("GET", "/resolve", devcloud::respond(500, {}, ""));
  auto r = dns::doh_lookup(settings_, "api.kavrel.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "HTTPS DNS providers returned no addresses");
}

TEST_F(DohTest, TheFirstProviderToAnswerWinsAndTheSlowOneIsAbandoned) {
  server().route("GET", "/dns-query", [](const devcloud::Request& req) {
    Response r = devcloud::answer_dns_query(req, {{"api.kavrel.test", 1, "198.51.100.1"}});
    r.delay = 2500ms;  // within the exchange limit, but later than the other provider
    return r;
  });
  // The result comes from the second provider: completion order, not provider order.
  EXPECT_THAT(texts(dns::doh_lookup(settings_, "api.kavrel.test")),
              ElementsAre("203.0.113.10:0", "[2001:db8::10]:0"));
}

TEST_F(DohTest, AnExchangeEndsAtItsThreeSecondLimit) {
  server().route("GET", "/dns-query", [](const devcloud::Request& req) {
    Response r = devcloud::answer_dns_query(req, devcloud::default_dns_records());
    r.delay = 6s;
    return r;
  });
  auto r = dns::query_record(*client_, first_, "api.kavrel.test", dns::kTypeA);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("Timeout"));
}

TEST_F(DohTest, ProvidersAreVerifiedAgainstTheirNames) {
  // Without the test CA the stand-in's certificate is not trusted.
  auto untrusted = dns::doh_lookup(cloud_doh_settings(*cloud_, /*trust_ca=*/false), "api.kavrel.test");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message, "HTTPS DNS providers returned no addresses");

  // A provider name the certificate does not carry fails even with the CA.
  dns::DohSettings wrong = settings_;
  wrong.providers.resize(1);
  wrong.providers[0].host = "unnamed.kavrel.test";
  auto client = dns::DohClient::build(wrong);
  ASSERT_TRUE(client);
  auto r = dns::query_record(*client, "https://unnamed.kavrel.test/dns-query", "api.kavrel.test", dns::kTypeA);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("SSL"));
  EXPECT_TRUE(server().requests().empty());
}

TEST_F(DohTest, BuildFailsWithoutReadableTrust) {
  dns::DohSettings s = settings_;
  s.ca_file = "/nonexistent/ca.pem";
  auto r = dns::doh_lookup(s, "api.kavrel.test");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, HasSubstr("/nonexistent/ca.pem"));
}

}  // namespace
}  // namespace kavrel::network::testing
