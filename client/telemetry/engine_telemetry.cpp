/*
 * Hands out a newly made no-op reader, so a holder can call read without a null check.
 */
#include "client/telemetry/engine_telemetry.h"

namespace kavrel::client::telemetry {

namespace {
class Unavailable final : public EngineTelemetry {
 public:
  void read(const json::Value&) override {}
};
}  // namespace

std::shared_ptr<EngineTelemetry> unavailable_engine_telemetry() { return std::make_shared<Unavailable>(); }

}  // namespace kavrel::client::telemetry
