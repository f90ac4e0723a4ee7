#pragma once
// Uploading one buffered clip: register the upload ("initiate"), PUT the WAV
// to the storage URL the service chose, confirm it ("complete") and link it to
// its sample ("link-sample"). Progress after the storage step and after the
// confirmation is recorded in the buffer, so an interrupted upload resumes
// where it stopped. Every failure becomes an UploadError the uploader acts on.
//
// The calls block (the uploader runs them on the runtime's blocking pool);
// each request has its own time limit and ends early when `stop` is requested.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "client/audio/audio_buffer.h"
#include "core/http/response.h"
#include "network/http_client.h"

namespace kavrel::client::audio {

struct UploadError {
  enum class Kind : std::uint8_t { Transient, AuthConsent, RateLimit, Discard, LinkFailed };
  Kind kind = Kind::Transient;
  std::string message;
  std::uint64_t seconds = 0;  // RateLimit: the pause
  // Transient: the service answered with success but in a form this client cannot read.
  bool unreadable_answer = false;

  friend bool operator==(const UploadError&, const UploadError&) = default;
};

inline constexpr std::size_t kPaceChunk = 16384;
inline constexpr std::uint64_t kPaceBytesPerSecond = 131072;

// How uploads reach the network.
struct UploadSettings {
  std::string api_base;
  // Storage URLs must be https on one of these domains or below it.
  std::vector<std::string> storage_domains;
  // The builder of the per-upload storage client (the shared builder in the
  // application; tests give one with their resolver and trust).
  std::function<network::ClientBuilder()> storage_builder;
  std::chrono::milliseconds api_step_limit{30'000};
  // The storage PUT: this much, plus the paced sending time of the body.
  std::chrono::milliseconds storage_step_limit{30'000};
  // Every request of an upload ends by this instant (the gated drain's limit).
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // Waits between paced chunks (tests record them); a stoppable sleep when empty.
  std::function<void(std::chrono::nanoseconds, std::stop_token)> pace_sleep;
};

// The domains storage URLs may use in this build: the service domain.
std::vector<std::string> default_storage_domains();

// "429 Too Many Requests": the number and its standard reason phrase.
std::string status_text(int status);

// The WAV as a stream of chunks of at most 16 KiB, each held back chunk/131072 s.
class PacedBody {
 public:
  PacedBody(std::span<const std::uint8_t> bytes, std::function<void(std::chrono::nanoseconds)> wait)
      : bytes_(bytes), wait_(std::move(wait)) {}
  // The next bytes into `room`; 0 at the end.
  std::size_t read(std::span<char> room);

 private:
  std::span<const std::uint8_t> bytes_;
  std::function<void(std::chrono::nanoseconds)> wait_;
  std::size_t pos_ = 0;
  std::size_t chunk_end_ = 0;
};

namespace audio_uploader {
// A non-2xx answer of an API step.
UploadError classify_api_response(std::string_view step, const http::Response& reply);
UploadError classify_read_error(std::string_view sample_ref, const AudioBufferError& error);
// The pause of a 429 answer's Retry-After: 15..900 s, 60 when unusable.
std::uint64_t retry_after_seconds(std::optional<std::string_view> header);
// An upload id is used as a URL path segment.
bool valid_upload_id(std::string_view id) noexcept;
}  // namespace audio_uploader

// What the initiate call registers for an object.
struct ObjectInfo {
  std::string purpose;       // "audio_sample", "ocr_frame"
  std::string filename;
  std::string content_type;  // also the PUT's Content-Type
  std::string client_ref;    // "client_sample_ref"
};

// Where the storage kept an object's bytes.
struct StoredObject {
  std::string upload_id;
  std::optional<std::string> etag;
};

// Registers `bytes` ("initiate") and PUTs them to the storage URL the
// service chose (https on an allowed domain only). A storage answer outside
// 2xx is Transient, except a client error (4xx but 408 and 429) when
// `discard_refused_bytes` is set: then Discard.
std::expected<StoredObject, UploadError> store_object(const UploadSettings& settings, const network::Client& api,
                                                      const std::string& token, const ObjectInfo& info,
                                                      std::span<const std::uint8_t> bytes, bool pace,
                                                      bool discard_refused_bytes, std::stop_token stop = {});

// A JSON POST to the API with the bearer token, the step's time limit applied.
network::Request api_post(const UploadSettings& settings, std::string path, const std::string& token,
                          std::string json_body);

std::expected<void, UploadError> complete_upload(const UploadSettings& settings, const network::Client& api,
                                                 const std::string& token, std::string_view upload_id,
                                                 std::uint64_t size, const std::optional<std::string>& etag,
                                                 std::stop_token stop = {});

// Uploads `clip` from where its recorded progress stands. The caller holds the clip's claim.
std::expected<void, UploadError> upload_one(const UploadSettings& settings, AudioBuffer& buffer, bool pace,
                                            const network::Client& api, const std::string& token,
                                            const BufferedClip& clip, std::stop_token stop = {});

}  // namespace kavrel::client::audio
