#include "client/engine_client/op_errors.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/engine_client/engine_client.h"
#include "core/log/log.h"

namespace kavrel::client::engine_client {

namespace {

std::optional<kavrel::ops::OpErrorCode> code_of(std::string_view word) {
  using kavrel::ops::OpErrorCode;
  if (word == "unknown_op") return OpErrorCode::UnknownOp;
  if (word == "invalid_args") return OpErrorCode::InvalidArgs;
  if (word == "not_ready") return OpErrorCode::NotReady;
  if (word == "engine") return OpErrorCode::Engine;
  return std::nullopt;
}

std::string compact(const json::Value& v) { return v.dump(-1, ' ', false, json::Value::error_handler_t::replace); }

}  // namespace

ops::OpError read_op_error(const json::Value& value) {
  auto unreadable = [&] { return ops::OpError::engine(fmt::format("unreadable error: {}", compact(value))); };
  if (!value.is_object()) return unreadable();
  auto code = value.find("code");
  auto message = value.find("message");
  if (code == value.end() || !code->is_string() || message == value.end() || !message->is_string())
    return unreadable();
  auto c = code_of(code->get_ref<const std::string&>());
  if (!c) return unreadable();
  ops::OpError e(*c, message->get<std::string>());
  if (auto d = value.find("detail"); d != value.end() && !d->is_null()) e = std::move(e).with_detail(*d);
  return e;
}

ops::OpError call_error(std::string_view op, const engine_binding::Error& error) {
  if (const auto* body = error.op_body()) {
    json::Value doc{{"code", body->code}, {"message", body->message}};
    if (body->detail) doc["detail"] = *body->detail;
    return read_op_error(doc);
  }
  return ops::OpError::engine(fmt::format("{}: {}", op, error.text()));
}

void resolve_op_result(Pending& pending, const json::Value& payload) {
  std::string problem;
  if (!payload.is_object()) {
    problem = "expected an object";
  } else if (auto id = payload.find("request_id"); id == payload.end()) {
    problem = "missing field `request_id`";
  } else if (!id->is_number_unsigned() && !(id->is_number_integer() && id->get<std::int64_t>() >= 0)) {
    problem = "field `request_id` is not an unsigned integer";
  } else if (auto ok = payload.find("ok"); ok == payload.end()) {
    problem = "missing field `ok`";
  } else if (!ok->is_boolean()) {
    problem = "field `ok` is not a boolean";
  }
  if (!problem.empty()) {
    KLOG_WARN("[ENGINE] sdk-op-result: unreadable: {}", problem);
    return;
  }
  const auto request_id = payload["request_id"].get<std::uint64_t>();
  std::optional<runtime::OneshotSender<OpResult>> slot;
  {
    std::lock_guard lock(pending.m);
    auto it = pending.slots.find(request_id);
    if (it == pending.slots.end()) return;
    slot.emplace(std::move(it->second));
    pending.slots.erase(it);
  }
  OpResult result;
  if (payload["ok"].get<bool>()) {
    auto v = payload.find("value");
    result = v == payload.end() ? json::Value() : *v;
  } else {
    auto e = payload.find("error");
    result = std::unexpected(read_op_error(e == payload.end() ? json::Value() : *e));
  }
  (void)slot->send(std::move(result));  // a caller that stopped waiting drops it
}

}  // namespace kavrel::client::engine_client

namespace kavrel::ops {

std::string to_cmd_error(const OpError& error) {
  if (const json::Value* d = error.detail(); d && d->is_object()) {
    auto t = d->find("ui_token");
    if (t != d->end() && t->is_string() && t->get_ref<const std::string&>() == "mt_not_allowed")
      return std::string(kMtNotAllowedText);
  }
  return error.message();
}

}  // namespace kavrel::ops
