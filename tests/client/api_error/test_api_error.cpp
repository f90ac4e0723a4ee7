// Failure bodies of the account service: each shape gives its message and code,
// everything else the trimmed body or "Unknown error".

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "client/api_error/api_error.h"

using kavrel::api_error::parse_api_error;
using kavrel::api_error::ParsedApiError;

TEST(ParseApiError, Shapes) {
  struct Case {
    const char* name;
    std::string body;
    ParsedApiError expected;
  };
  const Case cases[] = {
      {"field errors", R"({"detail":[{"loc":["body","email"],"msg":"  bad email  "},{"msg":"too short"}]})",
       {"bad email; too short", "validation_error"}},
      {"field errors skip unusable elements", R"({"detail":[1,{"loc":[]},{"msg":" "},{"msg":7},{"msg":"ok"}]})",
       {"ok", "validation_error"}},
      {"nested objects are followed", R"({"detail":{"error":{"message":"Token expired","code":"token_expired"}}})",
       {"Token expired", "token_expired"}},
      {"detail text", R"({"detail":"  Not found "})", {"Not found", std::nullopt}},
      {"error text", R"({"error":"rate limited"})", {"rate limited", std::nullopt}},
      {"message with code", R"({"message":"Denied","code":" forbidden "})", {"Denied", "forbidden"}},
      {"msg with numeric code", R"({"msg":"Slow down","code":429})", {"Slow down", std::nullopt}},
      {"blank code", R"({"message":"Denied","code":"  "})", {"Denied", std::nullopt}},
      {"detail decides before message", R"({"message":"second","detail":"first"})", {"first", std::nullopt}},
      {"message decides before msg", R"({"msg":"second","message":"first"})", {"first", std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_api_error(c.body), c.expected);
  }
}

TEST(ParseApiError, FallbackToTheBody) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  const Case cases[] = {
      {"blank error text", R"(  {"error":"   "}  )", R"({"error":"   "})"},
      {"empty detail list", R"({"detail":[]})", R"({"detail":[]})"},
      {"detail number", R"({"detail":5})", R"({"detail":5})"},
      {"detail list without msg", R"({"detail":[{"loc":1}]})", R"({"detail":[{"loc":1}]})"},
      {"error number", R"({"error":false})", R"({"error":false})"},
      {"message not text", R"({"message":{"a":1}})", R"({"message":{"a":1}})"},
      {"no known member", R"({"status":500})", R"({"status":500})"},
      {"not an object", R"(["detail"])", R"(["detail"])"},
      {"not JSON", "  502 Bad Gateway\n", "502 Bad Gateway"},
      {"empty body", "", "Unknown error"},
      {"white space only", " \n\t\u00a0", "Unknown error"},
      {"nested blank", R"({"detail":{"error":{}}})", R"({"detail":{"error":{}}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ParsedApiError parsed = parse_api_error(c.body);
    EXPECT_EQ(parsed.message, c.message);
    EXPECT_FALSE(parsed.code.has_value());
  }
}

TEST(ParseApiError, MessagesKeepThreeHundredCharacters) {
  const std::string long_body(1000, 'x');
  EXPECT_EQ(parse_api_error(long_body).message, std::string(300, 'x'));

  // Characters, not bytes: "é" is two bytes.
  std::string accented;
  for (int i = 0; i < 400; ++i) accented += "\xc3\xa9";
  const ParsedApiError parsed = parse_api_error(R"({"detail":")" + accented + R"("})");
  std::string expected;
  for (int i = 0; i < 300; ++i) expected += "\xc3\xa9";
  EXPECT_EQ(parsed.message, expected);
  EXPECT_EQ(parse_api_error("\xc3\xa9 " + long_body).message.size(), 2 + 1 + 298u);
}
