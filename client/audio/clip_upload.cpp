#include "client/audio/clip_upload.h"

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "core/log/log.h"
#include "core/url/url.h"
#include "core/endpoints/endpoints.h"
#include "core/endpoints/service_names.h"

namespace kavrel::client::audio {

namespace {

using njson = nlohmann::json;
using Kind = UploadError::Kind;

UploadError err(Kind kind, std::string message, std::uint64_t seconds = 0) {
  return UploadError{kind, std::move(message), seconds};
}

// A success answer of the initiate step that cannot be used.
UploadError unreadable_initiate(std::string problem) {
  return UploadError{Kind::Transient, "initiate parse: " + std::move(problem), 0, true};
}

bool visible_ascii_or_tab(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

bool is_2xx(int status) { return status >= 200 && status <= 299; }

std::string trim_ascii(std::string_view s) {
  const auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

void stoppable_sleep(std::chrono::nanoseconds d, std::stop_token stop) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  cv.wait_for(lock, stop, d, [] { return false; });
}

// A step's time limit, cut to what is left before the settings' deadline.
std::chrono::milliseconds bounded(const UploadSettings& s, std::chrono::milliseconds limit) {
  if (!s.deadline) return limit;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*s.deadline - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(1), limit);
}

}  // namespace

network::Request api_post(const UploadSettings& s, std::string path, const std::string& token, std::string json_body) {
  network::Request r;
  r.method = "POST";
  r.url = s.api_base + path;
  r.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  r.body = std::move(json_body);
  r.timeout = bounded(s, s.api_step_limit);
  return r;
}

namespace {

network::Request api_request(const UploadSettings& s, std::string path, const std::string& token, njson body) {
  return api_post(s, std::move(path), token, body.dump());
}

// The storage URL is used only when it is https on an allowed domain. A build
// made for the local cloud stand-in also takes the stand-in's own storage, on
// the origin of its loopback API base (as it takes the stand-in's downloads).
std::optional<std::string> storage_url_refusal(const UploadSettings& s, std::string_view address) {
  auto parsed = url::parse(address);
  if (!parsed) return "not a URL";
  if (endpoint::takes_stand_in_downloads() && endpoint::is_stand_in_download_url(*parsed, s.api_base))
    return std::nullopt;
  if (parsed->scheme() != "https") return "not https";
  if (parsed->host_kind() != url::HostKind::domain) return "host is not a domain name";
  const std::string_view host = parsed->host();
  for (const auto& domain : s.storage_domains) {
    if (domain.empty()) continue;
    if (host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                           host[host.size() - domain.size() - 1] == '.'))
      return std::nullopt;
  }
  return "host not allowed";
}

// Parses a reply body; a key given twice in one object makes it unreadable
// (which of two upload URLs would be meant?).
std::optional<njson> parse_strict(std::string_view text, std::string& problem) {
  std::vector<std::set<std::string>> open;
  bool duplicate = false;
  auto cb = [&](int, njson::parse_event_t event, njson& parsed) {
    switch (event) {
      case njson::parse_event_t::object_start: open.emplace_back(); break;
      case njson::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case njson::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second) duplicate = true;
        break;
      default: break;
    }
    return true;
  };
  njson doc = njson::parse(text, cb, false);
  if (doc.is_discarded()) {
    problem = "the answer is not JSON";
    return std::nullopt;
  }
  if (duplicate) {
    problem = "a key is given twice";
    return std::nullopt;
  }
  return doc;
}

std::optional<std::string> etag_of(const http::Response& reply) {
  auto value = reply.header("ETag");
  if (!value || !visible_ascii_or_tab(*value)) return std::nullopt;
  std::string_view v = *value;
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

std::expected<void, UploadError> link_sample(const UploadSettings& s, const network::Client& api,
                                             const std::string& token, std::string_view upload_id,
                                             std::string_view sample_ref, std::stop_token stop) {
  auto request = api_request(s, "/api/v1/uploads/" + std::string(upload_id) + "/link-sample", token,
                             njson{{"sample_id", sample_ref}});
  auto reply = api.send(request, stop);
  if (!reply) return std::unexpected(err(Kind::Transient, "link-sample: " + reply.error().message));
  const int status = reply->status;
  if (is_2xx(status)) return {};
  const std::string message = "link-sample status " + status_text(status);
  if (status == 401 || status == 403) return std::unexpected(err(Kind::AuthConsent, message));
  if (status == 429) return std::unexpected(audio_uploader::classify_api_response("link-sample", *reply));
  if (status >= 500 && status <= 599) return std::unexpected(err(Kind::Transient, message));
  return std::unexpected(err(Kind::LinkFailed, message));
}

}  // namespace

std::vector<std::string> default_storage_domains() { return {std::string(endpoint::service::kDomain)}; }

std::string status_text(int status) {
  const char* reason = "";
  switch (status) {
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 204: reason = "No Content"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 413: reason = "Payload Too Large"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 426: reason = "Upgrade Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    default: break;
  }
  std::string out = std::to_string(status);
  if (*reason != '\0') out += std::string(" ") + reason;
  return out;
}

std::size_t PacedBody::read(std::span<char> room) {
  if (pos_ == chunk_end_) {
    if (pos_ >= bytes_.size()) return 0;
    chunk_end_ = std::min(bytes_.size(), pos_ + kPaceChunk);
    const auto len = chunk_end_ - pos_;
    if (wait_) wait_(std::chrono::nanoseconds(len * 1'000'000'000ULL / kPaceBytesPerSecond));
  }
  const std::size_t n = std::min(room.size(), chunk_end_ - pos_);
  std::memcpy(room.data(), bytes_.data() + pos_, n);
  pos_ += n;
  return n;
}

namespace audio_uploader {

std::uint64_t retry_after_seconds(std::optional<std::string_view> header) {
  if (!header) return 60;
  std::string v = trim_ascii(*header);
  std::string_view digits = v;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 60;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 60;
  return std::clamp<std::uint64_t>(n, 15, 900);
}

UploadError classify_api_response(std::string_view step, const http::Response& reply) {
  const int status = reply.status;
  std::string message = std::string(step) + " status " + status_text(status);
  if (status == 401 || status == 403) return err(Kind::AuthConsent, std::move(message));
  if (status == 429) {
    auto header = reply.header("Retry-After");
    const std::string shown = header && visible_ascii_or_tab(*header) ? std::string(*header) : "<absent>";
    const auto seconds = retry_after_seconds(header);
    return err(Kind::RateLimit, message + ", Retry-After: " + shown, seconds);
  }
  if (status >= 500 && status <= 599) return err(Kind::Transient, std::move(message));
  if (status >= 400 && status <= 499) return err(Kind::Discard, std::move(message));
  return err(Kind::Transient, std::move(message));
}

UploadError classify_read_error(std::string_view sample_ref, const AudioBufferError& error) {
  std::string message = "read_clip " + std::string(sample_ref) + ": " + error.message();
  switch (error.kind) {
    case AudioBufferError::Kind::Io: return err(error.not_found ? Kind::Discard : Kind::Transient, std::move(message));
    case AudioBufferError::Kind::Keyring: return err(Kind::Transient, std::move(message));
    default: return err(Kind::Discard, std::move(message));
  }
}

bool valid_upload_id(std::string_view id) noexcept {
  if (id.empty() || id.size() > 200 || id == "." || id == ".." || id.find("..") != std::string_view::npos) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
  });
}

}  // namespace audio_uploader

std::expected<void, UploadError> complete_upload(const UploadSettings& settings, const network::Client& api,
                                                 const std::string& token, std::string_view upload_id,
                                                 std::uint64_t size, const std::optional<std::string>& etag,
                                                 std::stop_token stop) {
  njson body = {{"etag", etag ? njson(*etag) : njson(nullptr)}, {"actual_size_bytes", size}};
  auto request = api_request(settings, "/api/v1/uploads/" + std::string(upload_id) + "/complete", token, std::move(body));
  auto reply = api.send(request, stop);
  if (!reply) return std::unexpected(err(Kind::Transient, "complete: " + reply.error().message));
  if (!is_2xx(reply->status)) return std::unexpected(audio_uploader::classify_api_response("complete", *reply));
  return {};
}

std::expected<StoredObject, UploadError> store_object(const UploadSettings& settings, const network::Client& api,
                                                      const std::string& token, const ObjectInfo& info,
                                                      std::span<const std::uint8_t> bytes, bool pace,
                                                      bool discard_refused_bytes, std::stop_token stop) {
  // Initiate.
  njson init_body = {{"purpose", info.purpose},
                    {"filename", info.filename},
                    {"content_type", info.content_type},
                    {"size_bytes", bytes.size()},
                    {"client_sample_ref", info.client_ref}};
  auto init_request = api_request(settings, "/api/v1/uploads/initiate", token, std::move(init_body));
  auto init = api.send(init_request, stop);
  if (!init) return std::unexpected(err(Kind::Transient, "initiate: " + init.error().message));
  if (!is_2xx(init->status)) return std::unexpected(audio_uploader::classify_api_response("initiate", *init));
  std::string upload_id;
  std::string upload_url;
  {
    std::string problem = "the answer is not a JSON object";
    auto parsed = parse_strict(init->body, problem);
    if (!parsed || !parsed->is_object()) return std::unexpected(unreadable_initiate(problem));
    njson& doc = *parsed;
    for (const char* key : {"upload_id", "upload_url"}) {
      auto it = doc.find(key);
      if (it == doc.end()) return std::unexpected(unreadable_initiate(std::string("missing field `") + key + "`"));
      if (!it->is_string())
        return std::unexpected(unreadable_initiate(std::string("field `") + key + "` is not a string"));
    }
    upload_id = doc["upload_id"].get<std::string>();
    upload_url = doc["upload_url"].get<std::string>();
  }
  if (!audio_uploader::valid_upload_id(upload_id))
    return std::unexpected(unreadable_initiate("unusable upload id"));
  // The URL's query may carry a signature: it is never written into a message.
  if (auto refusal = storage_url_refusal(settings, upload_url))
    return std::unexpected(unreadable_initiate("storage URL refused (" + *refusal + ")"));

  // Storage PUT, through a plain client of its own: no API headers, no token, no redirects.
  auto builder = settings.storage_builder ? settings.storage_builder() : network::client_builder();
  const auto pace_time = std::chrono::milliseconds(pace ? bytes.size() * 1000 / kPaceBytesPerSecond : 0);
  builder.max_redirects(0).timeout(bounded(settings, settings.storage_step_limit + pace_time));
  auto storage = builder.build();
  if (!storage) return std::unexpected(err(Kind::Transient, "r2 put: " + storage.error().message));
  network::Request put;
  put.method = "PUT";
  put.url = upload_url;
  put.headers = {{"Content-Type", info.content_type}};
  std::optional<PacedBody> paced;
  if (pace) {
    auto sleeper = settings.pace_sleep;
    paced.emplace(bytes, [sleeper, stop](std::chrono::nanoseconds d) {
      if (sleeper) sleeper(d, stop);
      else stoppable_sleep(d, stop);
    });
    put.body_reader = [&paced, stop](std::span<char> room) -> std::size_t {
      if (stop.stop_requested()) return 0;
      return paced->read(room);
    };
    put.body_length = bytes.size();
  } else {
    put.body.assign(bytes.begin(), bytes.end());
  }
  auto stored = storage->send(put, stop);
  if (!stored) return std::unexpected(err(Kind::Transient, "r2 put: " + stored.error().message));
  if (!is_2xx(stored->status)) {
    const int st = stored->status;
    const bool refused = st >= 400 && st <= 499 && st != 408 && st != 429;
    return std::unexpected(
        err(discard_refused_bytes && refused ? Kind::Discard : Kind::Transient, "r2 put status " + status_text(st)));
  }
  return StoredObject{std::move(upload_id), etag_of(*stored)};

}

std::expected<void, UploadError> upload_one(const UploadSettings& settings, AudioBuffer& buffer, bool pace,
                                            const network::Client& api, const std::string& token,
                                            const BufferedClip& clip, std::stop_token stop) {
  const std::string& ref = clip.sample_ref;
  // A recorded upload id that cannot be a path segment is not trusted: start afresh.
  const bool resumable = clip.upload_id && audio_uploader::valid_upload_id(*clip.upload_id);
  if (resumable && clip.completed) return link_sample(settings, api, token, *clip.upload_id, ref, stop);
  if (resumable) {
    auto done = complete_upload(settings, api, token, *clip.upload_id, clip.bytes, clip.etag, stop);
    if (!done) return done;
    if (auto marked = buffer.mark_completed(ref); !marked)
      KLOG_WARN("[AUDIO-UP] failed to persist completed flag: {}", marked.error().message());
    KLOG_INFO("[AUDIO-UP] resumed clip {} at complete (bytes were already in R2)", ref);
    return link_sample(settings, api, token, *clip.upload_id, ref, stop);
  }

  auto wav = buffer.read_clip(clip);
  if (!wav) return std::unexpected(audio_uploader::classify_read_error(ref, wav.error()));
  auto object = store_object(settings, api, token, ObjectInfo{"audio_sample", ref + ".wav", "audio/wav", ref}, *wav, pace,
                             false, stop);
  if (!object) return std::unexpected(std::move(object.error()));
  const std::string& upload_id = object->upload_id;
  const auto& etag = object->etag;
  if (auto marked = buffer.mark_bytes_uploaded(ref, upload_id, etag); !marked)
    KLOG_WARN("[AUDIO-UP] failed to persist upload_id: {}", marked.error().message());

  auto done = complete_upload(settings, api, token, upload_id, wav->size(), etag, stop);
  if (!done) return done;
  if (auto marked = buffer.mark_completed(ref); !marked)
    KLOG_WARN("[AUDIO-UP] failed to persist completed flag: {}", marked.error().message());
  return link_sample(settings, api, token, upload_id, ref, stop);
}

}  // namespace kavrel::client::audio
