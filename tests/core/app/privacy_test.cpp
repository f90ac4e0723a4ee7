#include "core/app/privacy.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

namespace kavrel::privacy {
namespace {

TEST(MaskEmail, Table) {
  const std::pair<std::string, std::string> cases[] = {
      {"alice@example.com", "a***@example.com"},
      {"a@b", "a***@b"},
      {"no-at-sign", "***"},
      {"@example.com", "***"},
      {"alice@", "***"},
      {"", "***"},
      {"al@ice@example.com", "a***@ice@example.com"},  // the domain part keeps the second "@"
      {"\xc3\xa9lodie@example.fr", "\xc3\xa9***@example.fr"},  // é kept whole
      {"\xf0\x9f\x98\x80x@e.org", "\xf0\x9f\x98\x80***@e.org"},
      {"\xff" "bad@x.y", "\xff***@x.y"},  // a malformed first byte stands alone
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(mask_email(input), expected) << input;
}

}  // namespace
}  // namespace kavrel::privacy
