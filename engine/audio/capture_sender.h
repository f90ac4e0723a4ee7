#pragma once
// The sending side of the capture channel, which the capture thread reads.
// Sources forward blocks of samples through it and the engine sends its other
// capture messages; when the capture thread has gone, both are dropped
// without a word: a source has nothing better to do with its samples.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/runtime/channel.h"

namespace kavrel::audio {

// The one stream that is not a stream in the capture thread's sense.
inline constexpr std::string_view kMicStreamName = "mic";

// A block of samples of a named stream. `is_stream` is false only for "mic".
struct CaptureSamples {
  std::string stream;
  std::vector<float> samples;
  bool is_stream = true;
};

// A capture message: samples, or one of the capture thread's other messages.
template <class... Others>
using CaptureMessage = std::variant<CaptureSamples, Others...>;

template <class... Others>
class CaptureSender {
 public:
  using Message = CaptureMessage<Others...>;

  explicit CaptureSender(runtime::UnboundedSender<Message> tx) : tx_(std::move(tx)) {}

  // Copies `samples` into a samples message of `stream`.
  void forward(std::string_view stream, std::span<const float> samples) const {
    (void)tx_.send(Message{CaptureSamples{std::string(stream), std::vector<float>(samples.begin(), samples.end()),
                                          stream != kMicStreamName}});
  }

  void send(Message message) const { (void)tx_.send(std::move(message)); }

 private:
  runtime::UnboundedSender<Message> tx_;
};

}  // namespace kavrel::audio
