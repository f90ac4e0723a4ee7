// Name normal form, the public-address filter and the validation of one
// DNS-over-HTTPS answer: pure functions, checked against tables.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "network/dns/address.h"
#include "network/dns/answer.h"
#include "network/dns/name.h"

namespace kavrel::dns {
namespace {

using ::testing::ElementsAre;

std::string label(std::size_t n, char c = 'a') { return std::string(n, c); }

TEST(NormalizeDnsName, Table) {
  // 253 bytes: four labels of 63 and one "b" (63*4 + 4 dots = 256 is too long, so 61).
  std::string name253 = label(63) + "." + label(63) + "." + label(63) + "." + label(61);
  ASSERT_EQ(name253.size(), 253u);
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"Example.COM.", "example.com"},
      {"api.kavrel.test", "api.kavrel.test"},
      {"a-b.c0", "a-b.c0"},
      {name253, name253},
      {name253 + ".", name253},
      {name253 + "c", std::nullopt},  // 254 bytes
      {label(63) + ".x", label(63) + ".x"},
      {label(64) + ".x", std::nullopt},
      {"a..b", std::nullopt},
      {"example.com..", std::nullopt},
      {".example.com", std::nullopt},
      {"-a.com", std::nullopt},
      {"a-.com", std::nullopt},
      {"under_score.com", std::nullopt},
      {"caf\xc3\xa9.com", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"a b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_dns_name(c.in), c.out) << c.in;
}

TEST(WithinDomain, SubdomainsCaseAndTrailingDotButNotLookalikes) {
  struct Case {
    const char* host;
    bool within;
  } cases[] = {
      {"kavrel.test", true},      {"API.Kavrel.Test.", true}, {"a.b.kavrel.test", true},
      {"evilkavrel.test", false}, {"kavrel.test.evil", false}, {"kavrel_x.kavrel.test", false},
      {"test", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_within_domain(c.host, "kavrel.test"), c.within) << c.host;
}

TEST(PublicAddress, Table) {
  struct Case {
    const char* ip;
    bool public_;
  } cases[] = {
      {"10.1.2.3", false},        {"127.0.0.1", false},         {"100.100.0.1", false},
      {"169.254.1.1", false},     {"172.20.0.1", false},        {"192.168.0.1", false},
      {"224.0.0.1", false},       {"240.0.0.1", false},         {"255.255.255.255", false},
      {"0.0.0.0", false},         {"100.128.0.1", true},        {"100.63.255.255", true},
      {"172.32.0.1", true},       {"172.15.0.1", true},         {"198.51.100.20", true},
      {"203.0.113.7", true},      {"::1", false},               {"::", false},
      {"fe80::1", false},         {"fd00::1", false},           {"ff02::1", false},
      {"::ffff:192.168.1.1", false}, {"2001:db8::1", true},     {"::ffff:203.0.113.9", true},
      {"3fff::1", true},          {"4000::1", false},
  };
  for (const auto& c : cases) {
    auto ip = IpAddress::parse(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(is_public_address(*ip), c.public_) << c.ip;
  }
}

TEST(IpAddressParse, OnlyAWholeAddressInStandardForm) {
  for (const char* bad : {"203.0.113.7 ", " 203.0.113.7", "203.0.113", "203.0.113.07", "1.2.3.256",
                          "[2001:db8::1]", "fe80::1%eth0", "2001:db8::1 ", "example.com", ""})
    EXPECT_FALSE(IpAddress::parse(bad)) << bad;
  EXPECT_EQ(IpAddress::parse("203.0.113.7")->to_string(), "203.0.113.7");
  EXPECT_EQ(IpAddress::parse("2001:DB8:0:0::1")->to_string(), "2001:db8::1");
}

// ---- parse_response ----

DnsResponse answer_to(std::string name, std::uint16_t type, std::vector<DnsAnswer> answers) {
  return DnsResponse{0, false, {{std::move(name), type}}, std::move(answers)};
}

std::vector<std::string> texts(const LookupResult& r) {
  std::vector<std::string> out;
  if (r)
    for (const auto& a : *r) out.push_back(a.to_string());
  return out;
}

TEST(ParseResponse, RefusalsInOrder) {
  const std::string kMismatch = "HTTPS DNS response does not match the query";
  const std::string kBad = "HTTPS DNS returned an unsuccessful or truncated response";
  struct Case {
    const char* label;
    DnsResponse response;
    std::string host;
    std::string error;
  } cases[] = {
      {"NXDOMAIN even with answers", {3, false, {{"h.test", 1}}, {{"h.test", 1, "203.0.113.1"}}}, "h.test", kBad},
      {"truncated", {0, true, {{"h.test", 1}}, {}}, "h.test", kBad},
      {"invalid host", answer_to("h_x.test", 1, {}), "h_x.test", "invalid DNS host"},
      {"no question", {0, false, {}, {}}, "h.test", kMismatch},
      {"two questions", {0, false, {{"h.test", 1}, {"h.test", 1}}, {}}, "h.test", kMismatch},
      {"AAAA answer to an A query", answer_to("h.test", 28, {}), "h.test", kMismatch},
      {"other name", answer_to("g.test", 1, {}), "h.test", kMismatch},
      {"conflicting aliases",
       answer_to("h.test", 1, {{"h.test", 5, "a.test"}, {"h.test", 5, "b.test"}}),
       "h.test",
       "HTTPS DNS returned conflicting aliases"},
      {"alias loop",
       answer_to("h.test", 1, {{"h.test", 5, "a.test"}, {"a.test", 5, "h.test"}}),
       "h.test",
       "HTTPS DNS returned a cyclic or excessive alias chain"},
  };
  for (const auto& c : cases) {
    auto r = parse_response(c.response, c.host, 1);
    ASSERT_FALSE(r) << c.label;
    EXPECT_EQ(r.error().message, c.error) << c.label;
    EXPECT_EQ(r.error().kind, LookupErrorKind::Other) << c.label;
  }
}

TEST(ParseResponse, QuestionMatchesIgnoringCaseAndTrailingDot) {
  auto r = parse_response(answer_to("H.Test.", 1, {{"h.TEST.", 1, "203.0.113.1"}}), "h.test", 1);
  EXPECT_THAT(texts(r), ElementsAre("203.0.113.1:0"));
}

TEST(ParseResponse, OnlyTheEndOfTheAliasChainCounts) {
  auto r = parse_response(answer_to("h.test", 1,
                                    {{"h.test", 1, "198.51.100.1"},  // the start of the chain: ignored
                                     {"h.test", 5, "a."},
                                     {"a", 5, "b."},
                                     {"h.test", 5, "a"},  // identical repeat
                                     {"x.test", 5, "y.test"},  // off the chain
                                     {"b", 1, "203.0.113.7"}}),
                          "h.test", 1);
  EXPECT_THAT(texts(r), ElementsAre("203.0.113.7:0"));
}

TEST(ParseResponse, FifteenAliasStepsAreFollowedSixteenAreNot) {
  auto chain = [](int steps) {
    std::vector<DnsAnswer> answers;
    std::string from = "h.test";
    for (int i = 0; i < steps; ++i) {
      std::string to = "n" + std::to_string(i) + ".test";
      answers.push_back({from, 5, to});
      from = to;
    }
    answers.push_back({from, 1, "203.0.113.5"});
    return answer_to("h.test", 1, answers);
  };
  EXPECT_THAT(texts(parse_response(chain(15), "h.test", 1)), ElementsAre("203.0.113.5:0"));
  auto r = parse_response(chain(16), "h.test", 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "HTTPS DNS returned a cyclic or excessive alias chain");
}

TEST(ParseResponse, KeepsPublicAddressesOfTheAskedFamilyInOrderWithDuplicates) {
  std::vector<DnsAnswer> a_answers;
  for (const char* ip : {"10.1.2.3", "100.128.0.1", "127.0.0.1", "100.100.0.1", "169.254.1.1", "172.20.0.1",
                         "172.32.0.1", "192.168.0.1", "224.0.0.1", "240.0.0.1", "0.0.0.0", "198.51.100.20",
                         "198.51.100.20", "203.0.113.7 ", "2001:db8::1", "::ffff:203.0.113.9"})
    a_answers.push_back({"h.test", 1, ip});
  a_answers.push_back({"h.test", 28, "203.0.113.50"});  // wrong record type
  EXPECT_THAT(texts(parse_response(answer_to("h.test", 1, a_answers), "h.test", 1)),
              ElementsAre("100.128.0.1:0", "172.32.0.1:0", "198.51.100.20:0", "198.51.100.20:0"));

  std::vector<DnsAnswer> aaaa_answers;
  for (const char* ip : {"::1", "::", "fe80::1", "fd00::1", "ff02::1", "::ffff:192.168.1.1", "2001:db8::1",
                         "::ffff:203.0.113.9", "203.0.113.9"})
    aaaa_answers.push_back({"h.test", 28, ip});
  EXPECT_THAT(texts(parse_response(answer_to("h.test", 28, aaaa_answers), "h.test", 28)),
              ElementsAre("[2001:db8::1]:0", "[::ffff:203.0.113.9]:0"));
}

TEST(ParseResponse, NoAnswerIsAnEmptyListNotAnError) {
  auto r = parse_response(answer_to("h.test", 1, {}), "h.test", 1);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

// The answer document itself: strict shape, unknown members ignored.
TEST(DnsResponseDocument, ShapeRules) {
  struct Case {
    const char* json;
    bool ok;
  } cases[] = {
      {R"({"Status":0,"Question":[{"name":"h","type":1}]})", true},
      {R"({"Status":0,"TC":false,"RD":true,"Comment":"x","Question":[{"name":"h","type":1,"x":2}],
          "Answer":[{"name":"h","type":1,"TTL":5,"data":"203.0.113.1"}]})", true},
      {R"({"Question":[{"name":"h","type":1}]})", false},  // no Status
      {R"({"Status":0})", false},                          // no Question
      {R"({"Status":0,"Status":0,"Question":[]})", false},  // member twice
      {R"({"Status":-1,"Question":[]})", false},
      {R"({"Status":0,"Question":[{"name":"h","type":65536}]})", false},
      {R"({"Status":"0","Question":[]})", false},
      {R"({"Status":0,"Question":[]} x)", false},
      {R"({"Status":0,"Question":[],"Answer":[{"name":"h","type":1}]})", false},  // no data
  };
  for (const auto& c : cases) EXPECT_EQ(json::from_text<DnsResponse>(c.json).has_value(), c.ok) << c.json;
}

}  // namespace
}  // namespace kavrel::dns
