// "auth.status" and "auth.set_credential": the host's credential for the
// engine's sign-in, and the sign-in status.

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/contract/shared.h"
#include "core/json/record.h"
#include "engine/auth/credential.h"
#include "engine/auth/sign_in.h"
#include "engine/ops/args.h"
#include "engine/ops/handlers/handlers.h"

namespace kavrel::ops::credentials {

namespace {

// The sign-in service hands its status over as JSON text. `parse` throws on malformed text, so
// this relies on the service producing valid JSON.
OpResult status_reply(const std::string& status_json) { return reply(nlohmann::json::parse(status_json)); }

}  // namespace

boost::asio::awaitable<OpResult> handle(const json::Value& args, std::shared_ptr<engine::Engine>,
                                        std::string_view name) {
  // The sign-in is a service of the process, which is why the engine argument is unnamed and both
  // operations work without one.
  auth::SignIn& sign_in = auth::service();
  if (name == "auth.status") {
    if (auto none = expect_no_args(args); !none) co_return std::unexpected(std::move(none.error()));
    co_return status_reply(sign_in.status_json());
  }
  if (name != "auth.set_credential") co_return std::unexpected(OpError::unknown_op(name));

  auto read = read_args<CredentialArgs>(args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // Checked before the value, so a call that merely clears the credential must name a known kind
  // too.
  const auto kind = auth::kind_from_word(read->kind);
  if (!kind) co_return std::unexpected(OpError::invalid_args("unknown credential kind (api_key|oauth)"));
  // An absent value means "clear"; it never reaches `check_credential`.
  if (!read->value) {
    std::string cleared = co_await sign_in.clear_credential();
    co_return status_reply(cleared);
  }
  // A refusal leaves the stored credential as it was. It carries a text for people and, under
  // "reason", a code for programs.
  if (auto refusal = auth::check_credential(*read->value, *kind)) {
    json::Value detail = json::Value::object();
    detail["reason"] = std::string(auth::refusal_code(*refusal));
    co_return std::unexpected(OpError::invalid_args(std::string(auth::refusal_text(*refusal))).with_detail(detail));
  }
  std::string status = co_await sign_in.set_credential(*kind, std::move(*read->value), std::move(read->app_id));
  co_return status_reply(status);
}

}  // namespace kavrel::ops::credentials
