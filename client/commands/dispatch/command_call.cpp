#include "client/commands/dispatch/command_call.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <exception>
#include <vector>

#include "client/commands/windows/absent_tray.h"
#include "core/json/record.h"

namespace kavrel::commands {

std::string missing_key_text(std::string_view command, std::string_view key) {
  std::string out = "command ";
  out.append(command).append(" missing required key ").append(key);
  return out;
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  std::string out = "command ";
  out.append(command).append(" expected a value for key ").append(key).append(
      " but the IPC call used a bytes payload");
  return out;
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  std::string out = "invalid args `";
  out.append(key).append("` for command `").append(command).append("`: ").append(reason);
  return out;
}

std::string not_available_text(std::string_view command, std::string_view service) {
  std::string out(command);
  out.append(": the ").append(service).append(" service is not available in this build");
  return out;
}

namespace detail {

std::optional<std::string> read_value_at(std::string_view text, json::detail::TextReadFn read, void* out) {
  try {
    json::detail::TextSource source(text);
    if (read(source, out)) return std::nullopt;
    std::string message = source.error_message();
    if (message.empty()) message = "unreadable JSON";
    return message;
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
}

template <class T>
bool read_plain(json::detail::TextSource& source, void* out) {
  return json::detail::read_member(source, *static_cast<T*>(out), json::detail::Hint{});
}

template bool read_plain<bool>(json::detail::TextSource&, void*);
template bool read_plain<std::string>(json::detail::TextSource&, void*);
template bool read_plain<std::int8_t>(json::detail::TextSource&, void*);
template bool read_plain<std::int16_t>(json::detail::TextSource&, void*);
template bool read_plain<std::int32_t>(json::detail::TextSource&, void*);
template bool read_plain<std::int64_t>(json::detail::TextSource&, void*);
template bool read_plain<std::uint8_t>(json::detail::TextSource&, void*);
template bool read_plain<std::uint16_t>(json::detail::TextSource&, void*);
template bool read_plain<std::uint32_t>(json::detail::TextSource&, void*);
template bool read_plain<std::uint64_t>(json::detail::TextSource&, void*);
template bool read_plain<float>(json::detail::TextSource&, void*);
template bool read_plain<double>(json::detail::TextSource&, void*);
template bool read_plain<json::Value>(json::detail::TextSource&, void*);
template bool read_plain<std::vector<std::string>>(json::detail::TextSource&, void*);

}  // namespace detail

std::expected<std::optional<std::string_view>, std::string> Call::find(std::string_view key) const {
  if (invocation_.has_bytes_payload())
    return std::unexpected(invalid_args_text(key, command(), bytes_payload_text(command(), key)));
  const std::string_view text = invocation_.json_payload();
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return std::optional<std::string_view>{};
  try {
    using json::detail::Kind;
    json::detail::TextSource source(text);
    Kind kind{};
    if (!source.peek(kind)) return std::unexpected(invalid_args_text(key, command(), source.error_message()));
    // A payload that is no object has no keys.
    if (kind != Kind::Object) return std::optional<std::string_view>{};
    std::optional<std::string_view> found;
    const bool walked = source.object([&](std::string_view member, json::detail::TextSource::Pos) {
      const bool match = member == key;  // the key's view ends with the next read
      Kind value_kind{};
      if (!source.peek(value_kind)) return false;
      // A key given twice: the last value counts, as in any in-memory object.
      if (match) found = text.substr(source.value_pos());
      return source.skip();
    });
    if (!walked || !source.finish())
      return std::unexpected(invalid_args_text(key, command(), source.error_message()));
    return found;
  } catch (const std::exception& e) {
    return std::unexpected(invalid_args_text(key, command(), e.what()));
  }
}

Outcome reply_bool(bool value) { return std::string(value ? "true" : "false"); }

std::string json_string(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

client::tray::TraySink& tray_of(const Services& services) {
  if (services.tray) return *services.tray;
  static AbsentTray absent;
  return absent;
}

}  // namespace kavrel::commands
