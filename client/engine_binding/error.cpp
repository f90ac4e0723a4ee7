#include "client/engine_binding/error.h"

#include <fmt/format.h>

namespace kavrel::engine_binding {

ErrorKind ErrorKind::from_status(std::int32_t status) noexcept {
  if (status >= 1 && status <= 9) return ErrorKind(static_cast<Code>(status), status);
  return ErrorKind(Code::Unknown, status);
}

std::string ErrorKind::text() const {
  switch (code_) {
    case Code::NullArgument: return "NullArgument";
    case Code::InvalidArgument: return "InvalidArgument";
    case Code::InvalidUtf8: return "InvalidUtf8";
    case Code::AbiMismatch: return "AbiMismatch";
    case Code::Engine: return "Engine";
    case Code::Stopped: return "Stopped";
    case Code::Panic: return "Panic";
    case Code::UnknownOp: return "UnknownOp";
    case Code::NotReady: return "NotReady";
    case Code::Unknown: break;
  }
  return fmt::format("Unknown({})", status_);
}

Error Error::library_not_found(std::string path) {
  Error e(Variant::LibraryNotFound);
  e.detail_ = std::move(path);
  return e;
}

Error Error::load(std::string loader_text) {
  Error e(Variant::Load);
  e.detail_ = std::move(loader_text);
  return e;
}

Error Error::abi_mismatch(std::uint32_t found, std::uint32_t expected) {
  Error e(Variant::AbiMismatch);
  e.found_ = found;
  e.expected_ = expected;
  return e;
}

Error Error::status(ErrorKind kind, std::string message) {
  Error e(Variant::Status);
  e.kind_ = kind;
  e.detail_ = std::move(message);
  return e;
}

Error Error::op(OpErrorBody body, ErrorKind kind) {
  Error e(Variant::Op);
  e.kind_ = kind;
  e.body_ = std::move(body);
  return e;
}

Error Error::nul_byte(std::string text, std::size_t position) {
  Error e(Variant::NulByte);
  e.detail_ = std::move(text);
  e.position_ = position;
  return e;
}

Error Error::reply_not_json(std::string reader_error) {
  Error e(Variant::ReplyNotJson);
  e.detail_ = std::move(reader_error);
  return e;
}

Error Error::current_exe(std::string os_error) {
  Error e(Variant::CurrentExe);
  e.detail_ = std::move(os_error);
  return e;
}

std::string Error::text() const {
  switch (variant_) {
    case Variant::LibraryNotFound: return fmt::format("Kavrel SDK library not found at {}", detail_);
    case Variant::Load: return fmt::format("loading the Kavrel SDK library: {}", detail_);
    case Variant::AbiMismatch:
      return fmt::format("library ABI {} does not match this wrapper's ABI {}", found_, expected_);
    case Variant::Status: return fmt::format("{}: {}", kind_.text(), detail_);
    case Variant::Op: return fmt::format("{}: {}: {}", kind_.text(), body_.code, body_.message);
    case Variant::NulByte: return "argument contains a NUL byte";
    case Variant::ReplyNotJson: return fmt::format("reply is not JSON: {}", detail_);
    case Variant::CurrentExe: return fmt::format("locating the executable: {}", detail_);
  }
  return {};
}

}  // namespace kavrel::engine_binding
