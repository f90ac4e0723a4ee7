#pragma once
// The one error type of the engine binding, and the kind of a failed engine
// status. Its text reaches users and logs unchanged.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/json/value_fwd.h"

namespace kavrel::engine_binding {

// The kind of a failed status: 1 to 9 name a kind, anything else is Unknown
// and keeps its number.
class ErrorKind {
 public:
  enum class Code : std::uint8_t {
    NullArgument = 1,
    InvalidArgument,
    InvalidUtf8,
    AbiMismatch,
    Engine,
    Stopped,
    Panic,
    UnknownOp,
    NotReady,
    Unknown,
  };

  static ErrorKind from_status(std::int32_t status) noexcept;

  Code code() const noexcept { return code_; }
  std::int32_t status() const noexcept { return status_; }
  // The variant's name ("UnknownOp"); "Unknown(42)" for an unknown status.
  std::string text() const;

  friend bool operator==(const ErrorKind&, const ErrorKind&) = default;

 private:
  ErrorKind(Code code, std::int32_t status) : code_(code), status_(status) {}
  Code code_;
  std::int32_t status_;
};

// The engine's own error body, as left in a failed call's reply.
struct OpErrorBody {
  std::string code;
  std::string message;
  std::shared_ptr<const json::Value> detail;  // null when absent (a JSON null counts as absent)
};

class Error {
 public:
  enum class Variant : std::uint8_t {
    LibraryNotFound,
    Load,
    AbiMismatch,
    Status,
    Op,
    NulByte,
    ReplyNotJson,
    CurrentExe,
  };

  static Error library_not_found(std::string path);
  static Error load(std::string loader_text);
  static Error abi_mismatch(std::uint32_t found, std::uint32_t expected);
  static Error status(ErrorKind kind, std::string message);
  static Error op(OpErrorBody body, ErrorKind kind);
  static Error nul_byte(std::string text, std::size_t position);
  static Error reply_not_json(std::string reader_error);
  static Error current_exe(std::string os_error);

  Variant variant() const noexcept { return variant_; }
  // Status and Op only; NullArgument/0 otherwise.
  ErrorKind kind() const noexcept { return kind_; }
  std::int32_t status() const noexcept { return kind_.status(); }
  // Op only.
  const OpErrorBody* op_body() const noexcept { return variant_ == Variant::Op ? &body_ : nullptr; }
  // The path, the loader's text, the last-error message, the offending text,
  // the reader's error or the system's error, by variant.
  const std::string& detail() const noexcept { return detail_; }
  std::uint32_t found_abi() const noexcept { return found_; }
  std::uint32_t expected_abi() const noexcept { return expected_; }
  std::size_t nul_position() const noexcept { return position_; }

  std::string text() const;

 private:
  explicit Error(Variant v) : variant_(v), kind_(ErrorKind::from_status(0)) {}
  Variant variant_;
  ErrorKind kind_;
  std::string detail_;
  OpErrorBody body_;
  std::uint32_t found_ = 0;
  std::uint32_t expected_ = 0;
  std::size_t position_ = 0;
};

}  // namespace kavrel::engine_binding
