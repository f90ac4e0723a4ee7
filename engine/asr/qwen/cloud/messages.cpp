/*
 * Maps the gateway's message structs to JSON and back through compile-time descriptions: each
 * struct lists its keys beside its members, and each variant lists the tag words that pick an
 * alternative. The conversion methods at the end hold no field knowledge of their own; they hand
 * the variant to the JSON library, which works from these descriptions. A change to a message
 * therefore needs its struct, its field list and, for a new kind, the variant and its word list
 * changed together.
 */
#include "engine/asr/qwen/cloud/messages.h"

#include <array>
#include <tuple>

#include "core/json/record.h"

namespace c = kavrel::asr::qwen::cloud;

// ---- engine to node ----

template <>
struct kavrel::json::Describe<c::client::Hello> {
  using T = c::client::Hello;
  static constexpr std::string_view name = "Hello";
  // The quoted keys are the wire names and the order here is the order written, so renaming a
  // member is harmless while renaming a key changes the protocol.
  static constexpr auto fields =
      std::tuple{field("lease", &T::lease), field("client", &T::client), field("lang_names", &T::lang_names),
                 field("units", &T::units), field("model", &T::model).omit_if_none()};
};
template <>
struct kavrel::json::Describe<c::client::BiasingSet> {
  using T = c::client::BiasingSet;
  static constexpr std::string_view name = "BiasingSet";
  // The hash is sent as given; nothing here checks that it belongs to the terms, so whoever fills
  // the struct must keep the two in step.
  static constexpr auto fields = std::tuple{field("hash", &T::hash), field("terms", &T::terms)};
};
template <>
struct kavrel::json::Describe<c::client::Cancel> {
  using T = c::client::Cancel;
  static constexpr std::string_view name = "Cancel";
  static constexpr auto fields = std::tuple{field("req_id", &T::req_id)};
};
template <>
struct kavrel::json::Describe<c::client::Ping> {
  using T = c::client::Ping;
  static constexpr std::string_view name = "Ping";
  static constexpr auto fields = std::tuple{field("ts", &T::ts)};
};
template <>
struct kavrel::json::Describe<c::ClientMsg::Variant> {
  static constexpr std::string_view name = "ClientMsg";
  static constexpr std::string_view tag = "t";
  // Matched to the variant's alternatives by position: "cancel" is index 2, as Cancel is in
  // ClientMsg::Variant. Reordering one list without the other would put the wrong tag on a
  // message.
  static constexpr std::array<std::string_view, 4> words = {"hello", "biasing_set", "cancel", "ping"};
};
// Comes after the descriptions above because C++ requires an explicit specialization to be
// declared before the first use that would instantiate it.
KAVREL_JSON_DEFINE(c::ClientMsg::Variant);

// ---- node to engine ----

template <>
struct kavrel::json::Describe<c::ResultMs> {
  using T = c::ResultMs;
  static constexpr std::string_view name = "ResultMs";
  static constexpr auto fields =
      std::tuple{field("wait", &T::wait),   field("prefill", &T::prefill), field("gen", &T::gen),
                 field("total", &T::total), field("enc", &T::enc),         field("enc_wait", &T::enc_wait)};
};
// The message structs get no such definition of their own: their descriptions are visible only in
// this source file, so other code reaches them through the two variants.
KAVREL_JSON_DEFINE(c::ResultMs);

template <>
struct kavrel::json::Describe<c::server::Ready> {
  using T = c::server::Ready;
  static constexpr std::string_view name = "Ready";
  static constexpr auto fields = std::tuple{field("node", &T::node), field("region", &T::region),
                                            field("lease_exp", &T::lease_exp), field("model", &T::model)};
};
template <>
struct kavrel::json::Describe<c::server::Result> {
  using T = c::server::Result;
  static constexpr std::string_view name = "Result";
  // Widths come from the members, so a "passes" of 256 does not fit its 8 bits and fails the whole
  // message.
  static constexpr auto fields =
      std::tuple{field("req_id", &T::req_id),   field("stream_id", &T::stream_id), field("seq_no", &T::seq_no),
                 field("is_final", &T::is_final), field("text", &T::text),         field("verdict", &T::verdict),
                 field("conf", &T::conf),         field("n_tokens", &T::n_tokens), field("passes", &T::passes),
                 field("ms", &T::ms)};
};
template <>
struct kavrel::json::Describe<c::server::Dropped> {
  using T = c::server::Dropped;
  static constexpr std::string_view name = "Dropped";
  static constexpr auto fields = std::tuple{field("req_id", &T::req_id), field("reason", &T::reason)};
};
template <>
struct kavrel::json::Describe<c::server::Drain> {
  using T = c::server::Drain;
  static constexpr std::string_view name = "Drain";
  static constexpr auto fields =
      std::tuple{field("reason", &T::reason), field("reconnect_after_ms", &T::reconnect_after_ms)};
};
template <>
struct kavrel::json::Describe<c::server::Error> {
  using T = c::server::Error;
  static constexpr std::string_view name = "Error";
  static constexpr auto fields = std::tuple{field("code", &T::code), field("message", &T::message)};
};
template <>
struct kavrel::json::Describe<c::server::Pong> {
  using T = c::server::Pong;
  static constexpr std::string_view name = "Pong";
  static constexpr auto fields = std::tuple{field("ts", &T::ts), field("node_ts", &T::node_ts)};
};

template <>
struct kavrel::json::Describe<c::ServerMsg::Variant> {
  static constexpr std::string_view name = "ServerMsg";
  static constexpr std::string_view tag = "t";
  // The same pairing by position holds for reading: "drain" is index 3 and must stay the fourth
  // alternative of ServerMsg::Variant.
  static constexpr std::array<std::string_view, 6> words = {"ready", "result", "dropped", "drain", "error", "pong"};
};
KAVREL_JSON_DEFINE(c::ServerMsg::Variant);

namespace kavrel::asr::qwen::cloud {

std::string ClientMsg::to_json() const {
  // Text that is not UTF-8 goes out with each bad sequence as U+FFFD: only a raw value could fail
  // the writer, and no message holds one.
  auto text = json::to_text(value, json::WriteOptions{.replace_invalid_utf8 = true});
  // The fallback keeps the return type a plain string; it is an object without a tag.
  return text ? std::move(*text) : std::string("{}");
}

std::uint64_t biasing_set_hash(std::string_view terms) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const char ch : terms) {
    // The cast keeps bytes from 0x80 up from being sign-extended where char is signed, which would
    // alter the upper bits and give a different hash. The XOR must come before the multiplication,
    // whose overflow wraps modulo 2^64 as the algorithm expects.
    h ^= static_cast<unsigned char>(ch);
    h *= 0x100000001b3ULL;
  }
  // Terms that are empty give the starting value, not 0, so "no biasing" has to be decided by the
  // caller.
  return h < 2 ? 1 : h;
}

json::Result<ServerMsg> ServerMsg::deserialize(std::string_view text) {
  auto value = json::from_text<Variant>(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return ServerMsg{std::move(*value)};
}

std::expected<std::size_t, std::string> ServerMsg::variant_of(std::string_view tag) {
  return json::variant_index<Variant>(tag);
}

}  // namespace kavrel::asr::qwen::cloud
