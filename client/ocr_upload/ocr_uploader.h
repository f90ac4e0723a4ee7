#pragma once
// Uploading the OCR image samples of the sealed sample buffer: per sample the
// metadata goes to "POST /api/v1/training/ocr-samples", the image through the
// presigned upload (initiate, storage PUT, complete), then the sample is
// deleted locally. Progress is kept in the buffer's index (metadata posted,
// upload id and entity tag), so a sample cut off half-way resumes where it
// stopped. Samples of another account, or without one, are deleted unsent.
//
// The calls block; the caller runs them off the interactive threads.

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "client/audio/clip_upload.h"
#include "client/screen_capture/ocr_sample_buffer.h"
#include "network/http_client.h"

namespace kavrel::runtime {
class Runtime;
class Notify;
class Interval;
}  // namespace kavrel::runtime

namespace kavrel::client::auth {
class AccountTokens;
}

namespace kavrel::client::ocr_upload {

using audio::UploadError;
using audio::UploadSettings;

inline constexpr const char* kOcrSamplesPath = "/api/v1/training/ocr-samples";
inline constexpr std::uint32_t kMaxAttemptsPerPass = 5;
inline constexpr std::uint32_t kMaxTransientFailures = 4;  // the fifth discards the sample

// The switches the uploads obey, shared with the sampler and the consent runtime.
struct UploadGates {
  std::shared_ptr<std::atomic<bool>> enabled;              // screen-sample collection allowed
  std::shared_ptr<std::atomic<std::uint32_t>> active_sessions;  // running automatic-OCR sessions
  std::shared_ptr<std::atomic<std::uint64_t>> auth_paused_until;  // Unix seconds
  std::shared_ptr<std::atomic<std::uint64_t>> rate_paused_until;
  // Raised when uploads may go again (collection switched on, the last automatic-OCR run
  // ended): the task's next pass starts without waiting for its timer. May be empty.
  std::shared_ptr<const runtime::Notify> wake;
};

struct DrainResult {
  std::uint32_t uploaded = 0;
  std::uint32_t dropped = 0;
  std::optional<std::string> stopped;  // "account", "consent", "session", "transient", "auth", "rate_limited"
  bool refused = false;                // an authorisation or consent refusal: the consent state wants a re-check
};

// A buffer read failure as an upload outcome: missing files, files that do not
// open and malformed records are final (Discard); other I/O and keychain failures are Transient.
UploadError read_err(const screen_capture::OcrBufferError& error);

// The metadata body: {"samples": [the record]}, keys sorted at every level.
std::string metadata_body(const OcrImageSample& sample);

// Uploads one claimed sample from where its recorded progress stands.
std::expected<void, UploadError> upload_one(const UploadSettings& settings, screen_capture::OcrSampleBuffer& buffer,
                                            const network::Client& api, const std::string& token,
                                            const ocr_buffer::BufferedSample& entry, std::stop_token stop = {});

// One pass over the pending samples with a valid access token: at most five
// attempts; stops on the first transient, authorisation or rate-limit failure.
DrainResult drain_with_token(const UploadSettings& settings, screen_capture::OcrSampleBuffer& buffer,
                             const UploadGates& gates, const network::Client& api, const std::string& token,
                             std::stop_token stop = {});

// Waits for the task's next pass: the interval's tick, or a raise of `wake` (when given)
// before it, which leaves the interval as it was. True when woken.
boost::asio::awaitable<bool> next_pass(runtime::Interval& interval, const runtime::Notify* wake);

// The upload task: a pass every 30 seconds (the first at once), or as soon as
// `wake` is raised, while collection is on, no automatic OCR runs and no pause holds. A refusal for
// sign-in or consent reasons raises `refused` (the consent re-check). Ends at
// once without a buffer.
boost::asio::awaitable<void> run(std::shared_ptr<screen_capture::OcrSampleBuffer> buffer,
                                 std::shared_ptr<auth::AccountTokens> tokens, UploadGates gates,
                                 const runtime::Notify* refused, runtime::Runtime& rt, UploadSettings settings,
                                 std::function<network::Client()> api_client);

}  // namespace kavrel::client::ocr_upload
