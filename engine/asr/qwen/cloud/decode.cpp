/*
 * Turns one utterance into a gateway request and the reply into a transcript. encode_utterance
 * runs the local encoder; decode_utterance packs its output with language hints, the biasing hash
 * and numbering into a frame, sends it to the session and blocks on a one-shot channel;
 * read_decode_reply maps what comes back. CloudRoute carries the settings shared between decodes,
 * with separate locks for encoder, biasing and hints. Request numbers, stream counters and the
 * list of live sessions are shared by the whole process.
 */
#include "engine/asr/qwen/cloud/decode.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <map>

#include "core/http/client_identity.h"
#include "core/lang/language_codes.h"
#include "core/text/ascii.h"
#include "engine/asr/qwen/cloud_session.h"
#include "engine/asr/qwen/slots.h"
#include "engine/asr/qwen/wire.h"
#include "engine/models/model_families.h"

namespace kavrel::asr::qwen::cloud {

using SteadyClock = std::chrono::steady_clock;

namespace {

std::atomic<std::uint64_t> g_request_counter{0};
std::mutex g_seq_lock;
std::map<std::uint32_t, std::uint64_t> g_seq;

// The handle is weak, so the registry alone doesn't keep a session alive.
struct RegistryEntry {
  std::string url;
  WeakSessionHandle session;
};
std::mutex g_registry_lock;
std::vector<RegistryEntry> g_registry;

// The codes verdict_language may return in normalized form; other verdicts are passed on as they
// came.
constexpr std::array<std::string_view, 35> kSupportedCodes = {
    "zh", "en", "ja", "ko", "vi", "yue", "es", "fr", "de", "ru", "pt", "it", "nl", "pl", "be", "uk", "hr", "hy",
    "ka", "ar", "fa", "id", "th", "tr", "hi", "ms", "sv", "da", "fi", "cs", "tl", "el", "hu", "mk", "ro"};

// Whole milliseconds, rounded down: 1.9999 s gives 1000 + 999 = 1999. A start that lies in the
// future gives 0 instead of wrapping round in the unsigned result.
std::uint64_t elapsed_ms(SteadyClock::time_point since) {
  const auto now = SteadyClock::now();
  if (now < since) return 0;
  const auto d = now - since;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d - s);
  return static_cast<std::uint64_t>(s.count()) * 1000 + static_cast<std::uint64_t>(ns.count()) / 1'000'000;
}

}  // namespace

// ---- the route ----

CloudRoute::CloudRoute(SessionHandle session, std::shared_ptr<SharedEncoder> encoder)
    : lang_names_(cloud_language_name()), session_(std::move(session)), encoder_(std::move(encoder)) {}

// The caller's copy keeps the encoder alive through an encode, even if set_encoder swaps it
// meanwhile.
std::shared_ptr<SharedEncoder> CloudRoute::encoder() const {
  std::shared_lock lock(encoder_lock_);
  return encoder_;
}

void CloudRoute::set_encoder(std::shared_ptr<SharedEncoder> encoder) {
  std::unique_lock lock(encoder_lock_);
  encoder_ = std::move(encoder);
}

// Zero means the route has no encoder; callers have to expect it.
std::uint32_t CloudRoute::width() const {
  std::shared_lock lock(encoder_lock_);
  return encoder_ ? encoder_->width() : 0;
}

// Returns whether the terms changed. The same terms again are dropped before the send, so calling
// this before each utterance costs no traffic.
bool CloudRoute::set_biasing_text(std::string_view terms) {
  std::optional<std::pair<std::string, std::uint64_t>> next;
  // Empty terms become nullopt, so clearing twice also counts as unchanged.
  if (!terms.empty()) next = std::pair{std::string(terms), biasing_set_hash(terms)};
  {
    std::lock_guard lock(biasing_lock_);
    if (biasing_ == next) return false;
    biasing_ = next;
  }
  // Cleared terms go to the node as an empty set, so it stops applying the old ones.
  session_.send(command::SetBiasing{next ? next->second : biasing_set_hash(""), next ? next->first : std::string()});
  return true;
}

// Text and hash are copied together under the lock, so a reader never gets the hash of one set
// with the text of another.
std::optional<std::pair<std::string, std::uint64_t>> CloudRoute::biasing() const {
  std::lock_guard lock(biasing_lock_);
  return biasing_;
}

void CloudRoute::set_default_hint_codes(std::vector<std::string> codes) {
  std::lock_guard lock(hints_lock_);
  default_hint_codes_ = std::move(codes);
}

std::vector<std::string> CloudRoute::default_hint_codes() const {
  std::lock_guard lock(hints_lock_);
  return default_hint_codes_;
}

// ---- one utterance ----

std::expected<QwenTranscript, QwenError> decode_utterance(const CloudRoute& route, const EncodedUtterance& utterance,
                                                          std::span<const std::string> hint_codes,
                                                          std::uint32_t stream, bool is_final,
                                                          SteadyClock::time_point started) {
  const SessionHandle& session = route.session();
  if (!session.status().connected.load()) return std::unexpected(QwenError::not_ready("cloud session not connected"));
  std::vector<std::string> codes;
  // Codes of the call win over the route's defaults; an empty span means the defaults, not "no
  // hints".
  if (!hint_codes.empty()) {
    codes.assign(hint_codes.begin(), hint_codes.end());
  } else {
    codes = route.default_hint_codes();
  }
  const auto hints = language_hint(route.lang_names(), codes);
  const auto biasing = route.biasing();
  // Only the hash travels with each utterance; the terms went ahead in SetBiasing. Without terms
  // the frame carries 0.
  const std::uint64_t hash = biasing ? biasing->second : 0;
  const std::uint64_t req_id = next_request_id();
  const std::uint64_t seq = next_seq_no(stream);
  // A route without an encoder reports width 0; the frame gets at least 1.
  const std::uint32_t width = std::max<std::uint32_t>(route.width(), 1);
  std::vector<std::int16_t> hint_words(hints.begin(), hints.end());
  auto frame = wire::encode_embedding_frame(is_final, req_id, stream, seq, hash, hint_words, utterance.embeddings, width);

  // The sending end moves into the command and the session answers through it, so each request has
  // a channel of its own and replies can't be mixed up between threads.
  auto [tx, rx] = runtime::oneshot<SessionReply>();
  if (!session.send(command::Decode{std::move(frame), req_id, std::move(tx)}))
    return std::unexpected(QwenError::runtime("cloud session gone"));
  // Interims and finals have limits of their own. They bound this one attempt, apart from any
  // budget the caller keeps across retries.
  const auto limit = is_final ? kFinalDecodeLimit : kInterimDecodeLimit;
  auto reply = rx.recv_blocking(limit);
  if (!reply) {
    (void)session.send(command::Cancel{req_id});
    return std::unexpected(
        QwenError::runtime("cloud decode timed out after " + std::to_string(limit.count()) + " ms"));
  }
  return read_decode_reply(*reply, is_final, utterance.encode_ms, started);
}

// Three kinds of reply: a result becomes a transcript, a dropped request depends on whether it was
// final, and a failure becomes an error with the session's text.
std::expected<QwenTranscript, QwenError> read_decode_reply(const SessionReply& reply, bool is_final,
                                                           std::uint32_t encode_ms,
                                                           SteadyClock::time_point started) {
  if (auto* result = std::get_if<SessionReply::Result>(&reply.value)) {
    const auto* r = std::get_if<server::Result>(&result->message.value);
    if (!r) return std::unexpected(QwenError::runtime("unexpected cloud reply"));
    QwenTranscript out;
    out.text = r->text;
    out.language = verdict_language(r->verdict);
    out.confidence = r->conf;
    DecodeStages stages;
    // Waiting, prefill and generation times come from the gateway, the encode time from this
    // machine; the total is measured here from the caller's start, so it can exceed the sum of the
    // stages.
    stages.wait_ms = r->ms.wait;
    stages.mel_ms = 0;
    stages.encode_ms = encode_ms;
    stages.prefill_ms = r->ms.prefill;
    stages.generate_ms = r->ms.gen;
    stages.passes = r->passes;
    out.stages = stages;
    out.total_ms = elapsed_ms(started);
    return out;
  }
  if (auto* dropped = std::get_if<SessionReply::Dropped>(&reply.value)) {
    // A dropped interim is an empty success, so the cloud-only recognizer neither retries it nor
    // counts a failure. A dropped final has lost text and must be an error; "drain" is told apart
    // as not ready.
    if (!is_final) return QwenTranscript{};
    if (dropped->reason == "drain") return std::unexpected(QwenError::not_ready("cloud handing over"));
    return std::unexpected(QwenError::runtime("cloud dropped final: " + dropped->reason));
  }
  // Failed is the alternative left after the two tests above; std::get would throw if the variant
  // gained another one.
  return std::unexpected(QwenError::runtime("cloud: " + std::get<SessionReply::Failed>(reply.value).text));
}

// Three outcomes to tell apart: an error, an empty optional when the audio yields no rows, and the
// embeddings. The errors are marked as local, since the gateway had no part in them.
std::expected<std::optional<EncodedUtterance>, QwenError> encode_utterance(const CloudRoute& route,
                                                                           std::span<const float> samples) {
  auto encoder = route.encoder();
  if (!encoder) return std::unexpected(QwenError::local_side("encode: no speech encoder"));
  auto encoded = encoder->encode(samples);
  if (!encoded) return std::unexpected(QwenError::local_side("encode: " + encoded.error().fmt()));
  if (encoded->rows == 0) return std::optional<EncodedUtterance>{};
  // Checked before any frame is built, so an utterance that is too long fails here and isn't sent.
  if (encoded->rows > kMaxFrameRows)
    return std::unexpected(QwenError::local_side("utterance of " + std::to_string(encoded->rows) +
                                                 " audio tokens exceeds the cloud frame limit"));
  return std::optional<EncodedUtterance>(EncodedUtterance{std::move(encoded->embeddings), encoded->ms});
}

// Measures the encoder alone: nothing goes to the gateway, and the transcript returned has just
// its total time set. Input under 16000 samples isn't encoded and reports the default time.
std::expected<QwenTranscript, QwenError> encode_utterance_timed(const CloudRoute& route,
                                                                std::span<const float> samples) {
  if (samples.size() < 16000) return QwenTranscript{};
  const auto start = SteadyClock::now();
  auto encoded = encode_utterance(route, samples);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  QwenTranscript out;
  out.total_ms = whole_ms_since(start);
  return out;
}

std::expected<QwenTranscript, QwenError> decode_samples(const CloudRoute& route, std::span<const float> samples,
                                                        std::span<const std::string> hint_codes, std::uint32_t stream,
                                                        bool is_final) {
  const auto started = SteadyClock::now();
  // Tested before encoding so that no encoder run is wasted on a dead session. decode_utterance
  // tests again because the connection can drop during the encode.
  if (!route.session().status().connected.load())
    return std::unexpected(QwenError::not_ready("cloud session not connected"));
  auto encoded = encode_utterance(route, samples);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  if (!*encoded) return QwenTranscript{};
  return decode_utterance(route, **encoded, hint_codes, stream, is_final, started);
}

// ---- numbering and names ----

std::uint64_t next_request_id() { return g_request_counter.fetch_add(1) + 1; }

// A new stream's entry starts at 0, so its first number is 1. The lock makes lookup and increment
// one step, and each stream counts on its own.
std::uint64_t next_seq_no(std::uint32_t stream) {
  std::lock_guard lock(g_seq_lock);
  return ++g_seq[stream];
}

// Hints are positions in lang_names, not codes. Codes without a display name or without a place in
// the list are skipped and repeats collapse: if the name for "th" stands at 2, the codes th, th
// give {2}. The order of the codes is kept.
std::vector<std::uint16_t> language_hint(std::span<const std::string> lang_names, std::span<const std::string> codes) {
  std::vector<std::uint16_t> out;
  for (const auto& code : codes) {
    const std::string_view name = lang::get_language_display_name(code);
    if (name == "Unknown") continue;
    auto it = std::find(lang_names.begin(), lang_names.end(), name);
    if (it == lang_names.end()) continue;
    const auto at = static_cast<std::uint16_t>(it - lang_names.begin());
    if (std::find(out.begin(), out.end(), at) == out.end()) out.push_back(at);
  }
  return out;
}

// The order is part of the protocol: hints are positions in this list, and the session sends the
// same list in its configuration. A language added in the middle, here or in one of the model
// families, shifts all positions behind it.
std::vector<std::string> cloud_language_name() {
  static constexpr std::array<std::string_view, 15> kFirst = {"yue", "id", "th", "tr", "hi", "ms", "sv", "da",
                                                              "fi",  "cs", "tl", "el", "hu", "mk", "ro"};
  // Then the languages with models of their own: the Zipformers' and the Fast Conformers'.
  static constexpr auto kSecond = models::family("zipformer").languages;
  static constexpr auto kThird = models::family("fast_conformer").languages;
  static constexpr std::array<std::string_view, 3> kFourth = {"ko", "vi", "pt"};
  std::vector<std::string> out;
  // Duplicates are found by display name, not by code, so a language keeps the place where its
  // name first turned up.
  auto walk = [&out](std::span<const std::string_view> codes) {
    for (auto code : codes) {
      const std::string_view name = lang::get_language_display_name(code);
      if (name == "Unknown" || std::find(out.begin(), out.end(), name) != out.end()) continue;
      out.emplace_back(name);
    }
  };
  walk(kFirst);
  walk(kSecond);
  walk(kThird);
  walk(kFourth);
  return out;
}

// Any width other than 2048, including 0 without an encoder, counts as the smaller model. The
// cloud-only watch picks its memory figures by this name.
std::string_view cloud_model_name(const CloudRoute& route) {
  return route.width() == 2048 ? "qwen3-asr-1.7b" : "qwen3-asr-0.6b";
}

// A missing or empty verdict and "none" in any case mean no language. A supported one is returned
// as its code; anything else comes back in its original spelling, not normalized.
std::optional<std::string> verdict_language(const std::optional<std::string>& verdict) {
  if (!verdict || verdict->empty() || text::ascii_lower(*verdict) == "none") return std::nullopt;
  const std::string_view code = lang::normalize_language_code(*verdict);
  for (auto supported : kSupportedCodes)
    if (code == supported) return std::string(supported);
  return *verdict;
}

SessionHandle session_for(std::string_view gateway_url, bool cpu_only, std::string_view protocol) {
  (void)cpu_only;
  // Held through the start of a new session, so two callers with the same address can't both start
  // one.
  std::lock_guard lock(g_registry_lock);
  std::optional<SessionHandle> found;
  // One pass drops entries whose session has ended and picks the first live one for this address.
  // Live sessions for other addresses stay.
  std::erase_if(g_registry, [&](const RegistryEntry& e) {
    auto live = e.session.upgrade();
    if (!live) return true;
    if (!found && e.url == gateway_url) found = std::move(live);
    return false;
  });
  // A reused session keeps the settings it was started with; the protocol argument matters only
  // when a new one is created.
  if (found) return std::move(*found);
  SessionConfig config;
  config.gateway_url = std::string(gateway_url);
  config.lang_names = cloud_language_name();
  config.client = http::client_identity().version;
  config.idle_timeout = std::chrono::seconds(120);
  config.protocol = std::string(protocol);
  if (is_large(model_for_gateway_url(gateway_url))) config.model = std::string(QWEN3_ASR_1_7B.id);
  config.units = 1;
  SessionHandle handle = spawn_session_thread(std::move(config));
  // The registry gets a weak handle and the caller the strong one, so the session's life depends
  // on those who use it.
  g_registry.push_back(RegistryEntry{std::string(gateway_url), handle.downgrade()});
  return handle;
}

}  // namespace kavrel::asr::qwen::cloud
