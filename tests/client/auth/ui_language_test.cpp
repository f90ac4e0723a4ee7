#include "client/auth/ui_language.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kavrel::client::auth {
namespace {

TEST(UiLanguageTest, SetFollowsTheCodeRule) {
  struct Case {
    std::string code;
    bool changed;
  };
  const Case cases[] = {
      {"EN", true}, {"zh-Hant-TW", true}, {"pt_BR", false}, {"", false}, {std::string(17, 'a'), false},
      {std::string(16, 'a'), true}, {"fr\xC3\xA9", false},
  };
  for (const auto& c : cases) {
    UiLanguage holder;
    ASSERT_TRUE(holder.set("de").changed);
    auto out = holder.set(c.code);
    EXPECT_EQ(out.changed, c.changed) << c.code;
    EXPECT_EQ(holder.get(), c.changed ? c.code : "de") << c.code;
    EXPECT_EQ(holder.change_count(), c.changed ? 2u : 1u) << c.code;
    if (c.changed) {
      EXPECT_TRUE(out.had_code);
      EXPECT_EQ(out.change_count, 2u);
    }
  }
}

TEST(UiLanguageTest, SameCodeAndSeedChangeNothing) {
  UiLanguage holder;
  holder.seed("fr");
  EXPECT_EQ(holder.get(), "fr");
  EXPECT_EQ(holder.change_count(), 0u);
  holder.seed("de");
  EXPECT_EQ(holder.get(), "fr");
  EXPECT_FALSE(holder.set("fr").changed);
  EXPECT_EQ(holder.change_count(), 0u);
  UiLanguage empty;
  empty.seed("bad_code");
  empty.seed(std::nullopt);
  EXPECT_EQ(empty.get(), std::nullopt);
  auto first = empty.set("ja");
  EXPECT_TRUE(first.changed);
  EXPECT_FALSE(first.had_code);
}

TEST(UiLanguageTest, AccountBindingIsPerAccount) {
  auto key = ui_language::account_key("user-1");
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(key, ui_language::account_key("user-1"));
  EXPECT_NE(key, ui_language::account_key("user-2"));

  UiLanguage holder;
  EXPECT_FALSE(holder.set_account(std::nullopt));
  EXPECT_TRUE(holder.set_account(AccountUiLanguage{key, "fr"}));
  EXPECT_FALSE(holder.set_account(AccountUiLanguage{key, "fr"}));
  EXPECT_TRUE(holder.account_has("user-1", "fr"));
  EXPECT_FALSE(holder.account_has("user-2", "fr"));
  EXPECT_FALSE(holder.account_has("user-1", "de"));
  EXPECT_TRUE(holder.set_account(std::nullopt));
  EXPECT_FALSE(holder.account_has("user-1", "fr"));
}

TEST(UiLanguageTest, WithField) {
  auto obj = ui_language::with_field(json::Value{{"refresh_token", "r"}, {"ui_language", "old"}}, "fr");
  EXPECT_EQ(obj, (json::Value{{"refresh_token", "r"}, {"ui_language", "fr"}}));
  auto arr = json::Value::array({1, 2});
  EXPECT_EQ(ui_language::with_field(arr, "fr"), arr);
  auto plain = json::Value{{"a", 1}};
  EXPECT_EQ(ui_language::with_field(plain, std::nullopt), plain);
}

}  // namespace
}  // namespace kavrel::client::auth
