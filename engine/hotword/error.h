#pragma once
// The one error of the hotword dictionaries: a kind and, for every kind but
// Lock, a text. Its display form has a fixed prefix per kind.

#include <string>
#include <utility>

namespace kavrel::hotword {

struct HotwordError {
  enum class Kind { Io, Parse, Validation, Lock, Export };

  Kind kind = Kind::Io;
  std::string text;

  static HotwordError io(std::string t) { return {Kind::Io, std::move(t)}; }
  static HotwordError parse(std::string t) { return {Kind::Parse, std::move(t)}; }
  static HotwordError validation(std::string t) { return {Kind::Validation, std::move(t)}; }
  static HotwordError lock() { return {Kind::Lock, {}}; }
  static HotwordError export_failed(std::string t) { return {Kind::Export, std::move(t)}; }

  // "IO error: ...", "Failed to parse dictionary: ...", "Validation error: ...",
  // "Lock acquisition failed", "Failed to export hotwords: ...".
  std::string display() const {
    switch (kind) {
      case Kind::Io: return "IO error: " + text;
      case Kind::Parse: return "Failed to parse dictionary: " + text;
      case Kind::Validation: return "Validation error: " + text;
      case Kind::Lock: return "Lock acquisition failed";
      case Kind::Export: return "Failed to export hotwords: " + text;
    }
    return text;
  }

  friend bool operator==(const HotwordError&, const HotwordError&) = default;
};

}  // namespace kavrel::hotword
