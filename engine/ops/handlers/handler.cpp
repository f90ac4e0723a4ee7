#include "engine/ops/handlers/handler.h"

#include <string>

#include <nlohmann/json.hpp>

#include "engine/ops/op_table.h"

namespace kavrel::ops {

bool serves(const Domain& domain, std::string_view name) noexcept {
  if (!name.starts_with(domain.prefix)) return false;
  if (!domain.excluded_prefix.empty() && name.starts_with(domain.excluded_prefix)) return false;
  return find_op(name) != nullptr;
}

OpError service_not_installed(std::string_view name, std::string_view service) {
  std::string message;
  message.reserve(name.size() + service.size() + 48);
  message.append(name).append(": the ").append(service).append(" service is not installed in this engine");
  return OpError::not_ready(std::move(message));
}

OpResult answer_not_installed(const Domain& domain, std::string_view name) {
  if (serves(domain, name)) return std::unexpected(service_not_installed(name, domain.service));
  return std::unexpected(OpError::unknown_op(name));
}

}  // namespace kavrel::ops
