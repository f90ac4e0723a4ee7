#include "client/training_sample/queue_file.h"

#include <nlohmann/json.hpp>

#include "core/fs/atomic_write.h"
#include "core/fs/read_file.h"
#include "core/fs/set_aside.h"
#include "core/json/record.h"
#include "core/log/log.h"

namespace kavrel::client::training_sample::detail {
// The whole file: a JSON array of queued samples.
struct QueueDocument {
  std::vector<QueuedSample> samples;
};
}  // namespace kavrel::client::training_sample::detail

namespace TSD = kavrel::client::training_sample::detail;
KAVREL_JSON_DECLARE(TSD::QueueDocument);

// The document is its array; each element follows the queued sample's record.
bool kavrel::json::Codec<TSD::QueueDocument>::read(detail::TextSource& source, TSD::QueueDocument& out) {
  return detail::read_member(source, out.samples, detail::Hint{});
}
bool kavrel::json::Codec<TSD::QueueDocument>::read(detail::ValueSource& source, TSD::QueueDocument& out) {
  return detail::read_member(source, out.samples, detail::Hint{});
}
void kavrel::json::Codec<TSD::QueueDocument>::write(detail::TextSink& sink, const TSD::QueueDocument& in) {
  detail::write_member(sink, in.samples);
}
void kavrel::json::Codec<TSD::QueueDocument>::write_value(Value& out, const TSD::QueueDocument& in) {
  detail::write_member(out, in.samples);
}
void kavrel::json::Codec<TSD::QueueDocument>::debug(std::string& out, const TSD::QueueDocument& in) {
  detail::debug_member(out, in.samples);
}

namespace kavrel::client::training_sample {

namespace {
// Far above any real queue; a bigger file is not read into memory.
constexpr std::size_t kMaxQueueBytes = std::size_t{64} << 20;
}  // namespace

bool QueueFile::keep_aside(std::string_view why) {
  auto aside = fs::set_aside(file_);
  if (aside) {
    KLOG_WARN("[TRAIN-SUB] unreadable training queue kept aside as {}: {}", aside->string(), why);
    unreadable_in_place_ = false;
    return true;
  }
  if (aside.error().code == fs::FsErrc::not_found) {
    unreadable_in_place_ = false;
    return true;
  }
  KLOG_WARN("[TRAIN-SUB] unreadable training queue could not be kept aside ({}): {}", aside.error().message(), why);
  unreadable_in_place_ = true;
  return false;
}

std::vector<QueuedSample> QueueFile::load() {
  auto text = fs::read_file(file_, kMaxQueueBytes);
  if (!text) {
    if (text.error().code == fs::FsErrc::not_found) {
      unreadable_in_place_ = false;
      return {};
    }
    keep_aside(text.error().message());
    return {};
  }
  auto samples = json::from_text<detail::QueueDocument>(*text);
  if (!samples) {
    keep_aside(samples.error().text());
    return {};
  }
  unreadable_in_place_ = false;
  return std::move(samples->samples);
}

std::expected<void, std::string> QueueFile::save(const std::vector<QueuedSample>& samples) {
  if (unreadable_in_place_ && !keep_aside("still in place"))
    return std::unexpected(std::string("the unreadable training queue could not be kept aside"));
  auto text = json::to_text(detail::QueueDocument{samples});
  if (!text) return std::unexpected(text.error().message);
  if (auto written = fs::write_json_atomic(file_, *text); !written) return std::unexpected(written.error().message());
  return {};
}

}  // namespace kavrel::client::training_sample
