/*
 * Turns the engine's messages into JSON text, reads the service's frames into typed messages, and
 * builds the errors and host payloads that follow from them. Writing goes through to_json, where
 * std::visit picks a message_json overload. Reading goes through parse_server_message: the text is
 * parsed to a value, a second pass notes repeated keys, and read_message pulls the fields through
 * Members. A field that breaks a rule throws Unreadable, which parse_server_message turns into the
 * error text. No state is kept between calls.
 */
#include "engine/mt/ws/protocol.h"

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/json/io.h"

namespace kavrel::mt::ws {

namespace {

using Ordered = nlohmann::ordered_json;

// ---- writing ----

Ordered context_json(const TranslationContext& c) {
  // Ordered keeps keys in the order they are first assigned, so the order of these statements is
  // the order on the wire. is_final is written even when it holds its default, while the other two
  // appear only when set.
  Ordered out = Ordered::object();
  out["is_final"] = c.is_final;
  if (c.stream_id) out["stream_id"] = *c.stream_id;
  if (c.domain) {
    Ordered d = Ordered::object();
    d["category"] = c.domain->category;
    d["context"] = c.domain->context;
    out["domain"] = std::move(d);
  }
  return out;
}

Ordered message_json(const TranslateMessage& m) {
  Ordered out = Ordered::object();
  out["type"] = "translate";
  out["request_id"] = m.request_id;
  out["text"] = m.text;
  if (m.source_lang) out["source_lang"] = *m.source_lang;
  out["target_lang"] = m.target_lang;
  out["estimated_tokens"] = m.estimated_tokens;
  if (m.context) out["context"] = context_json(*m.context);
  if (m.hotwords) {
    Ordered h = Ordered::object();
    for (const auto& [from, to] : *m.hotwords) h[from] = to;
    out["hotwords"] = std::move(h);
  }
  // The metadata arrives as JSON text, so it is parsed first and goes out as nested JSON;
  // assigning the string itself would send it quoted and escaped. Text that is not valid JSON
  // throws here, and to_json reports that as a failure of the whole message.
  if (m.collection_metadata) out["collection_metadata"] = Ordered::parse(*m.collection_metadata);
  return out;
}

Ordered message_json(const CancelMessage& m) {
  Ordered out = Ordered::object();
  out["type"] = "cancel";
  out["request_id"] = m.request_id;
  return out;
}

Ordered message_json(const PingMessage& m) {
  Ordered out = Ordered::object();
  out["type"] = "ping";
  out["timestamp"] = m.timestamp;
  return out;
}

Ordered message_json(const UsageQueryMessage&) {
  Ordered out = Ordered::object();
  out["type"] = "usage_query";
  return out;
}

// ---- reading ----

struct Unreadable {
  // Thrown by the readers below and caught in parse_server_message. The type does not derive from
  // std::exception, so a handler for that class would let it through.
  std::string message;
};

// The members of one server message, read by name with the absence rules of
// each field kind: required, optional (null counts as absent) or defaulted
// (absent takes the default, null is refused).
// The keys given more than once in a message: "key" for the message object,
// "key/inner" for an object that is a member of it. Deeper objects ("details")
// are free JSON and not looked at.
class RepeatedKeys {
 public:
  using string_t = json::Value::string_t;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::Value::number_integer_t) { return true; }
  bool number_unsigned(json::Value::number_unsigned_t) { return true; }
  bool number_float(json::Value::number_float_t, const string_t&) { return true; }
  bool string(string_t&) { return true; }
  bool binary(json::Value::binary_t&) { return true; }
  bool start_object(std::size_t) {
    // The message object opens with no frames on the stack and gets an empty prefix. An object
    // opened with one frame below it is a direct member, and last_key_ is still its own key: for
    // "features" the prefix becomes "features/". Objects further down, or inside an array, get an
    // empty prefix, which key() uses to skip them.
    frames_.push_back(Frame{true, frames_.size() == 1 ? last_key_ + "/" : std::string(), {}});
    return true;
  }
  bool end_object() {
    frames_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    frames_.push_back(Frame{false, {}, {}});
    return true;
  }
  bool end_array() {
    frames_.pop_back();
    return true;
  }
  bool key(string_t& key) {
    Frame& top = frames_.back();
    // Two levels count: the message itself, and objects with a prefix directly inside it. With
    // {"features":{"a":1,"a":2}} the second "a" fails to insert and "features/a" is recorded.
    if (frames_.size() <= 2 && (frames_.size() == 1 || !top.prefix.empty())) {
      if (!top.keys.insert(key).second) repeated_.insert(top.prefix + key);
    }
    last_key_ = key;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

  const std::set<std::string>& repeated() const noexcept { return repeated_; }

 private:
  struct Frame {
    bool object;
    std::string prefix;  // "key/" for an object member of the message
    std::set<std::string> keys;
  };
  std::vector<Frame> frames_;
  std::string last_key_;
  std::set<std::string> repeated_;
};

class Members {
 public:
  // `repeated`: the message's repeated keys; `prefix`: "" for the message
  // itself, "key/" for its member object "key".
  Members(const json::Value& object, const std::set<std::string>* repeated = nullptr, std::string prefix = {})
      : object_(object), repeated_(repeated), prefix_(std::move(prefix)) {}

  // A key the reader asks for may be given only once; others may repeat.
  const json::Value* find(std::string_view key) const {
    // The check comes before the lookup, since object_ holds just one value for a repeated key and
    // could not show the conflict. Keys that are not asked for do not reach this line, so their
    // repeats pass. A null repeated_ turns the check off.
    if (repeated_ && repeated_->contains(prefix_ + std::string(key)))
      throw Unreadable{fmt::format("duplicate field `{}`", key)};
    auto it = object_.find(std::string(key));
    return it == object_.end() ? nullptr : &*it;
  }

  const std::set<std::string>* repeated() const noexcept { return repeated_; }

  const json::Value& required(std::string_view key) const {
    const json::Value* v = find(key);
    if (!v) throw Unreadable{fmt::format("missing field `{}`", key)};
    return *v;
  }

  const json::Value* optional(std::string_view key) const {
    const json::Value* v = find(key);
    return v && !v->is_null() ? v : nullptr;
  }

  std::string text(std::string_view key) const { return as_text(key, required(key)); }
  std::optional<std::string> maybe_text(std::string_view key) const {
    const json::Value* v = optional(key);
    if (!v) return std::nullopt;
    return as_text(key, *v);
  }
  std::uint64_t u64(std::string_view key) const { return as_u64(key, required(key)); }
  std::uint64_t u64_or(std::string_view key, std::uint64_t fallback) const {
    const json::Value* v = find(key);
    // Only a missing key takes the fallback. A null is a found value, so as_u64 refuses it.
    return v ? as_u64(key, *v) : fallback;
  }
  std::uint32_t u32(std::string_view key) const {
    std::uint64_t v = u64(key);
    // Without this check the cast would wrap: 4294967296 would become 0. The largest value
    // accepted is 4294967295.
    if (v > std::numeric_limits<std::uint32_t>::max())
      throw Unreadable{fmt::format("invalid value: integer `{}`, expected u32 for `{}`", v, key)};
    return static_cast<std::uint32_t>(v);
  }
  float f32(std::string_view key) const { return as_f32(key, required(key)); }
  std::optional<float> maybe_f32(std::string_view key) const {
    const json::Value* v = optional(key);
    if (!v) return std::nullopt;
    return as_f32(key, *v);
  }
  bool boolean(std::string_view key) const { return as_bool(key, required(key)); }
  bool boolean_or(std::string_view key, bool fallback) const {
    const json::Value* v = find(key);
    return v ? as_bool(key, *v) : fallback;
  }

  static std::string as_text(std::string_view key, const json::Value& v) {
    if (!v.is_string()) throw wrong_type(key, v, "a string");
    return v.get<std::string>();
  }
  static std::uint64_t as_u64(std::string_view key, const json::Value& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    // The parser stores non-negative integers as unsigned; this branch takes a non-negative value
    // held as signed. A negative number, or one written with a fraction such as 5.0, falls through
    // to the error.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    throw wrong_type(key, v, "an unsigned integer");
  }
  static float as_f32(std::string_view key, const json::Value& v) {
    if (!v.is_number()) throw wrong_type(key, v, "a number");
    return static_cast<float>(v.get<double>());
  }
  static bool as_bool(std::string_view key, const json::Value& v) {
    if (!v.is_boolean()) throw wrong_type(key, v, "a boolean");
    return v.get<bool>();
  }

 private:
  static Unreadable wrong_type(std::string_view key, const json::Value& v, std::string_view expected) {
    return Unreadable{fmt::format("invalid type: {}, expected {} for `{}`", v.type_name(), expected, key)};
  }

  // Held by reference, so the value must outlive this object and the pointers that find returns.
  // In parse_server_message it is a local that outlasts the read.
  const json::Value& object_;
  const std::set<std::string>* repeated_;
  std::string prefix_;
};

// An object, or an array holding the values in declaration order (a shorter
// array leaves the rest at their defaults).
template <class T, std::size_t N>
T read_flags_record(const Members& parent, std::string_view key, const json::Value& v,
                    const std::array<std::string_view, N>& names, auto assign) {
  // Names the record does not mention keep the defaults of T. assign receives the position in
  // `names`, whichever form the value came in, and throws when the value has the wrong type.
  T out{};
  if (v.is_object()) {
    // This prefix has to match the one RepeatedKeys builds, or repeats inside the record would go
    // unnoticed.
    Members m(v, parent.repeated(), std::string(key) + "/");
    for (std::size_t i = 0; i < N; ++i)
      if (const json::Value* f = m.find(names[i])) assign(out, i, *f);
    return out;
  }
  if (v.is_array()) {
    // With three names, [true, false] sets the first two and leaves the third alone, [] sets
    // nothing, and four values are refused.
    if (v.size() > N) throw Unreadable{fmt::format("invalid length {} for `{}`", v.size(), key)};
    for (std::size_t i = 0; i < v.size(); ++i) assign(out, i, v[i]);
    return out;
  }
  throw Unreadable{fmt::format("invalid type: {}, expected an object for `{}`", v.type_name(), key)};
}

SessionFeatures read_features(const Members& parent, const json::Value& v) {
  // The order matters twice: it ties each name to a branch of the lambda, and it is the order in
  // which the array form is read.
  static constexpr std::array<std::string_view, 3> kNames{"batch_enabled", "priority_queue", "streaming_translation"};
  return read_flags_record<SessionFeatures>(parent, "features", v, kNames, [](SessionFeatures& f, std::size_t i, const json::Value& x) {
    bool b = Members::as_bool(kNames[i], x);
    (i == 0 ? f.batch_enabled : i == 1 ? f.priority_queue : f.streaming_translation) = b;
  });
}

WSVerificationInfo read_verification(const Members& parent, const json::Value& v) {
  static constexpr std::array<std::string_view, 3> kNames{"required", "message", "tokens_if_verified"};
  return read_flags_record<WSVerificationInfo>(parent, "verification", v, kNames,
                                               [](WSVerificationInfo& w, std::size_t i, const json::Value& x) {
                                                 if (i == 0) w.required = Members::as_bool(kNames[i], x);
                                                 if (i == 1) w.message = Members::as_text(kNames[i], x);
                                                 if (i == 2) w.tokens_if_verified = Members::as_u64(kNames[i], x);
                                               });
}

ServerMessage read_message(const Members& m) {
  // The type is read first because it decides which keys are asked for. Inside a kind, fields are
  // read in statement order, so the first bad one gives the error text.
  const std::string type = Members::as_text("type", m.required("type"));
  if (type == "session_init") {
    SessionInitMessage out;
    out.session_id = m.text("session_id");
    out.tier = m.text("tier");
    out.tokens_remaining = m.u64("tokens_remaining");
    out.tokens_limit = m.u64("tokens_limit");
    out.max_text_length = m.u64("max_text_length");
    out.server_time = m.u64_or("server_time", 0);
    // The two records differ on null: `features` uses find, so a null reaches the reader and is
    // refused, while a null `verification` counts as absent and leaves the optional empty.
    if (const json::Value* f = m.find("features")) out.features = read_features(m, *f);
    if (const json::Value* v = m.optional("verification")) out.verification = read_verification(m, *v);
    return out;
  }
  if (type == "translation") {
    TranslationMessage out;
    out.request_id = m.text("request_id");
    out.translation = m.text("translation");
    out.tokens_used = m.u32("tokens_used");
    out.tokens_remaining = m.u64("tokens_remaining");
    out.latency_ms = m.u64("latency_ms");
    out.source_lang_detected = m.maybe_text("source_lang_detected");
    out.confidence = m.maybe_f32("confidence");
    out.processing_mode = m.maybe_text("processing_mode");
    out.domain_used = m.maybe_text("domain_used");
    return out;
  }
  if (type == "cancelled") return CancelledMessage{m.text("request_id"), m.text("reason")};
  if (type == "notification") {
    NotificationMessage out;
    out.notification_id = m.text("notification_id");
    out.level = m.text("level");
    out.title = m.text("title");
    out.message = m.text("message");
    out.dismissible = m.boolean_or("dismissible", false);
    out.expires_at = m.maybe_text("expires_at");
    return out;
  }
  if (type == "usage_update") {
    UsageUpdateMessage out;
    out.tokens_used = m.u64("tokens_used");
    out.tokens_remaining = m.u64("tokens_remaining");
    out.tokens_limit = m.u64("tokens_limit");
    out.usage_percent = m.f32("usage_percent");
    out.warning = m.boolean("warning");
    out.reset_at = m.maybe_text("reset_at");
    return out;
  }
  if (type == "usage_warning") {
    UsageWarningMessage out;
    out.warning_level = m.text("warning_level");
    out.tokens_remaining = m.u64("tokens_remaining");
    out.tokens_limit = m.u64("tokens_limit");
    out.usage_percent = m.f32("usage_percent");
    out.message = m.text("message");
    return out;
  }
  // These values fill the struct by position and must follow its declaration order; tokens_used
  // and tokens_limit share a type, so a swap would still compile. Braced lists evaluate left to
  // right, so a missing `tier` is reported before a missing `reset_at`.
  if (type == "quota_exceeded")
    return QuotaExceededMessage{m.text("tier"), m.u64("tokens_used"), m.u64("tokens_limit"), m.text("reset_at")};
  if (type == "pong") return PongMessage{m.u64("timestamp"), m.u64("server_time")};
  if (type == "error") {
    ErrorMessage out;
    out.code = m.text("code");
    out.message = m.text("message");
    out.request_id = m.maybe_text("request_id");
    if (const json::Value* d = m.optional("details")) out.details = d->dump();
    return out;
  }
  throw Unreadable{fmt::format("unknown variant `{}`", type)};
}

// A 32-bit float as the JSON number of its shortest decimal form, or null when
// it is not finite.
json::Value percent_value(float percent) {
  if (!std::isfinite(percent)) return nullptr;
  // Going through text avoids the digits a plain widening would show: 87.3f as a double prints as
  // 87.30000305175781, while "87.3" read back gives 87.3.
  return std::stod(fmt::format("{}", percent));
}

}  // namespace

std::expected<std::string, std::string> to_json(const ClientMessage& message) {
  try {
    std::string out;
    out.reserve(128);
    // dump throws on strings that are not valid UTF-8; the handler below returns that as the
    // error, as it does for metadata that fails to parse.
    out += std::visit([](const auto& m) { return message_json(m).dump(); }, message);
    return out;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::expected<ServerMessage, std::string> parse_server_message(std::string_view text) {
  // Unlisted keys may repeat; a repeated key the message's kind reads is refused
  // when it is read.
  auto value = json::parse(text);
  if (!value) return std::unexpected(value.error().text());
  if (!value->is_object())
    return std::unexpected(fmt::format("invalid type: {}, expected a server message object", value->type_name()));
  RepeatedKeys repeated;
  // An object value keeps one member per key, so repeats cannot be seen in `value`; this second
  // pass over the text collects them. It has to finish before read_message, which consults the set
  // on each lookup.
  json::Value::sax_parse(text, &repeated);
  try {
    return read_message(Members(*value, &repeated.repeated()));
  } catch (const Unreadable& u) {
    return std::unexpected(u.message);
  }
}

WebSocketError error_for_code(const ErrorMessage& m) {
  using K = WebSocketError::Kind;
  if (m.code == "rate_limited") {
    std::uint64_t retry_ms = 1000;
    // Parsing without exceptions yields a discarded value for bad text, which is not an object, so
    // the default of 1000 stays. A retry_after_ms of 2500 replaces it, 0 does too, and -5, 2.5 or
    // "2500" leave it as it is.
    const json::Value details = m.details ? json::Value::parse(*m.details, nullptr, false) : json::Value();
    if (details.is_object()) {
      auto it = details.find("retry_after_ms");
      if (it != details.end()) {
        if (it->is_number_unsigned()) retry_ms = it->get<std::uint64_t>();
        else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) retry_ms = static_cast<std::uint64_t>(it->get<std::int64_t>());
      }
    }
    return WebSocketError(K::RateLimited, {}, retry_ms);
  }
  if (m.code == "token_expired" || m.code == "token_invalid") return WebSocketError(K::TokenExpired);
  if (m.code == "text_too_long") return WebSocketError(K::TextTooLong, {}, 0, 0);
  if (m.code == "quota_exceeded") return WebSocketError(K::QuotaExceeded);
  if (m.code == "invalid_request" || m.code == "invalid_language") return WebSocketError(K::InvalidRequest, m.message);
  // A code not matched above lands here, so an unfamiliar one still gives an error carrying the
  // server's message.
  return WebSocketError(K::ServerError, m.message);
}

SessionInfo session_info_of(const SessionInitMessage& m) {
  // Filled by position, and SessionInfo puts verification before the token counts, unlike the
  // message. server_time is not carried over.
  return SessionInfo{m.session_id, m.tier, m.verification, m.tokens_remaining, m.tokens_limit, m.max_text_length,
                     m.features};
}

json::Value session_event(const SessionInfo& s) {
  json::Value out = json::Value::object();
  out["session_id"] = s.session_id;
  out["tier"] = s.tier;
  out["tokens_remaining"] = s.tokens_remaining;
  out["tokens_limit"] = s.tokens_limit;
  out["max_text_length"] = s.max_text_length;
  out["features"] = json::Value{{"batch_enabled", s.features.batch_enabled},
                                {"priority_queue", s.features.priority_queue},
                                {"streaming_translation", s.features.streaming_translation}};
  if (s.verification) {
    out["verification"] = json::Value{{"required", s.verification->required},
                                      {"message", s.verification->message},
                                      {"tokens_if_verified", s.verification->tokens_if_verified}};
  } else {
    // The key is written as null rather than left out, so a listener finds `verification` in every
    // session event.
    out["verification"] = nullptr;
  }
  return out;
}

json::Value notification_event(const NotificationMessage& m) {
  json::Value out = json::Value::object();
  out["id"] = m.notification_id;
  out["level"] = m.level;
  out["title"] = m.title;
  out["message"] = m.message;
  out["dismissible"] = m.dismissible;
  out["expires_at"] = m.expires_at ? json::Value(*m.expires_at) : json::Value(nullptr);
  return out;
}

json::Value usage_warning_event(const UsageWarningMessage& m) {
  json::Value out = json::Value::object();
  out["level"] = m.warning_level;
  out["usage_percent"] = percent_value(m.usage_percent);
  out["message"] = m.message;
  return out;
}

json::Value usage_update_warning_event(const UsageUpdateMessage& m) {
  json::Value out = json::Value::object();
  out["level"] = "warning";
  out["usage_percent"] = percent_value(m.usage_percent);
  // The text rounds to a whole number while usage_percent keeps its fraction: 99.6 gives "Usage at
  // 100%" beside 99.6. `warning` is not tested here, so that choice is the caller's.
  out["message"] = fmt::format("Usage at {:.0f}%", m.usage_percent);
  return out;
}

json::Value quota_exceeded_event(const QuotaExceededMessage& m) {
  json::Value out = json::Value::object();
  out["tier"] = m.tier;
  out["tokens_used"] = m.tokens_used;
  out["tokens_limit"] = m.tokens_limit;
  out["reset_at"] = m.reset_at;
  return out;
}

}  // namespace kavrel::mt::ws
