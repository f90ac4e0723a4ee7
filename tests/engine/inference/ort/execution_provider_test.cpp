// The execution-provider choice's display text in log lines: fixed, whatever the format asks.

#include "engine/inference/ort/execution_provider.h"

#include <gtest/gtest.h>

namespace kavrel::inference::ort {
namespace {

TEST(ExecutionProviderName, IsWrittenAsItStandsWhateverTheFormat) {
  EXPECT_EQ(fmt::format("{}", ExecutionProvider::DirectML), "DirectML");
  EXPECT_EQ(fmt::format("on {}.", ExecutionProvider::Cpu), "on Cpu.");
  EXPECT_EQ(fmt::format("{:8}|{:>8}|{:*^9}", ExecutionProvider::Cpu, ExecutionProvider::Cpu, ExecutionProvider::DirectML),
            "Cpu|Cpu|DirectML");
}

}  // namespace
}  // namespace kavrel::inference::ort
