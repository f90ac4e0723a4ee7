#pragma once
// A router over scripted back ends on scripted time, with a small runtime to
// run its translations on.

#include <memory>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "core/runtime/runtime.h"
#include "engine/host/time_source.h"
#include "engine/mt/router/router.h"
#include "tests/support/common/two_workers.h"
#include "tests/support/mt/scripted_translators.h"

namespace kavrel::mt::test {

class RouterFixture : public ::testing::Test {
 public:
  using Outcome = std::expected<TranslationResult, MtError>;

 protected:
  void SetUp() override {
    rt = kavrel::test::two_workers("router-test");
    cloud->time = time;
  }

  // The scripted cloud, the scripted time and the test's runtime for bridge calls.
  RouterDeps deps() {
    RouterDeps d;
    d.cloud = cloud;
    d.time = time;
    d.blocking = rt.get();
    return d;
  }
  std::unique_ptr<MtRouter> make_router() { return std::make_unique<MtRouter>(HybridConfig{}, deps()); }

  static TranslationRequest request(std::string text, std::string source = "en", std::string target = "es") {
    TranslationRequest r;
    r.text = std::move(text);
    r.source = std::move(source);
    r.target = std::move(target);
    return r;
  }

  Outcome run(MtRouter& router, TranslationRequest req = request("hello")) {
    auto got = rt->block_on(router.translate(std::move(req)));
    EXPECT_TRUE(got.has_value());
    return std::move(*got);
  }

  std::shared_ptr<host::ManualTime> time = std::make_shared<host::ManualTime>(1'700'000'000);
  std::shared_ptr<ScriptedCloud> cloud = std::make_shared<ScriptedCloud>();
  std::shared_ptr<ScriptedLocal> local = std::make_shared<ScriptedLocal>();
  std::unique_ptr<runtime::Runtime> rt;
};

}  // namespace kavrel::mt::test
