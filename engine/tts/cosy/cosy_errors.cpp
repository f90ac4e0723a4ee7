/*
 * Turns the engine's nested errors into text, each level adding its own prefix and asking the
 * error it carries for the rest. An IoError "denied" passed up through a voiceprint file error
 * reads "voiceprint: io: denied".
 */
#include "engine/tts/cosy/cosy_errors.h"

namespace kavrel::tts::cosy {
namespace {

std::string prefixed(std::string_view prefix, const std::string& text) {
  std::string out{prefix};
  out += text;
  return out;
}

}  // namespace

std::string VoiceprintFileError::text() const {
  return kind_ == Kind::Io ? prefixed("io: ", text_) : text_;
}

std::string AcousticError::text() const {
  return kind_ == Kind::Ort ? prefixed("ort: ", text_) : text_;
}

// A nested file error carries no tag, so any value that is not Tagged is of kind File.
VoiceprintError::Kind VoiceprintError::kind() const noexcept {
  if (const auto* tagged = std::get_if<Tagged>(&value_)) return tagged->kind;
  return Kind::File;
}

std::string VoiceprintError::text() const {
  if (const auto* file = std::get_if<VoiceprintFileError>(&value_)) return file->text();
  const auto& tagged = std::get<Tagged>(value_);
  switch (tagged.kind) {
    case Kind::Ort: return prefixed("ort: ", tagged.text);
    case Kind::Io: return prefixed("io: ", tagged.text);
    // Listed without a default, so that compilers which check enum switches can point out a new
    // kind. Message text goes out bare.
    case Kind::File:
    case Kind::Message: break;
  }
  return tagged.text;
}

// As above, the untagged alternative, here a LlamaError, stands for Library.
LmError::Kind LmError::kind() const noexcept {
  if (const auto* tagged = std::get_if<Tagged>(&value_)) return tagged->kind;
  return Kind::Library;
}

std::string LmError::text() const {
  if (const auto* library = std::get_if<LlamaError>(&value_)) return library->text();
  const auto& tagged = std::get<Tagged>(value_);
  switch (tagged.kind) {
    case Kind::Io: return prefixed("io: ", tagged.text);
    case Kind::Tokenizer: return prefixed("tokenizer: ", tagged.text);
    case Kind::Remote: return prefixed("remote LM: ", tagged.text);
    case Kind::Library:
    case Kind::Message: break;
  }
  return tagged.text;
}

std::string CosyError::text() const {
  // kind() is the variant's index, so each std::get matches its case only while Kind and the
  // alternatives share one order.
  switch (kind()) {
    case Kind::Lm: return prefixed("lm: ", std::get<LmError>(value_).text());
    case Kind::Acoustic: return prefixed("acoustic: ", std::get<AcousticError>(value_).text());
    case Kind::Voiceprint: return prefixed("voiceprint: ", std::get<VoiceprintError>(value_).text());
    case Kind::Audio: return prefixed("audio: ", std::get<Audio>(value_).text);
  }
  return {};
}

}  // namespace kavrel::tts::cosy
