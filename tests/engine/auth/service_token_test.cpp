// The slot of service-token providers: the newest live provider answers.
#include "engine/auth/service_token.h"

#include <gtest/gtest.h>

namespace kavrel::auth {
namespace {

class FixedProvider final : public ServiceTokenProvider {
 public:
  explicit FixedProvider(std::string token) : token_(std::move(token)) {}
  boost::asio::awaitable<std::optional<std::string>> service_token() const override { co_return token_; }
  bool provider_live() const override { return live; }
  bool live = true;

 private:
  std::string token_;
};

TEST(ServiceTokenSlot, AnswersTheNewestLiveProvider) {
  clear_service_token_providers();
  EXPECT_EQ(current_service_token(), nullptr);
  auto first = std::make_shared<FixedProvider>("a");
  register_service_token_provider(first);
  EXPECT_EQ(current_service_token(), first);
  {
    auto second = std::make_shared<FixedProvider>("b");
    register_service_token_provider(second);
    EXPECT_EQ(current_service_token(), second);
    second->live = false;  // its engine is closing
    EXPECT_EQ(current_service_token(), first);
    second->live = true;
  }
  // The slot keeps no provider alive.
  EXPECT_EQ(current_service_token(), first);
  first.reset();
  EXPECT_EQ(current_service_token(), nullptr);
  register_service_token_provider(nullptr);
  EXPECT_EQ(current_service_token(), nullptr);
}

}  // namespace
}  // namespace kavrel::auth
