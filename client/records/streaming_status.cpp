#include "client/records/streaming_status.h"

#include "core/json/record.h"

template <>
struct kavrel::json::Describe<kavrel::client::StreamingStatus> {
  using T = kavrel::client::StreamingStatus;
  static constexpr std::string_view name = "StreamingStatus";
  static constexpr auto fields = std::tuple{
      field("running", &T::running),
      field("url", &T::url).secret(),  // carries the token
      field("address", &T::address),
      field("token", &T::token).secret(),
      field("replaced", &T::replaced).omit_if_none(),
  };
};
KAVREL_JSON_DEFINE(kavrel::client::StreamingStatus);

namespace kavrel::client {

std::string StreamingStatus::serialize() const {
  // The bridge's texts are its own ASCII addresses and hex token, so writing cannot fail.
  return json::to_text(*this).value_or(R"({"running":false,"url":null,"address":null,"token":null})");
}

}  // namespace kavrel::client
