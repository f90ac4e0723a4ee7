// The texts of the synthesis engine's errors: every variant of every stage, nested in place
// behind its prefixes, and each built from the error it carries.

#include "engine/tts/cosy/cosy_errors.h"

#include <gtest/gtest.h>

namespace kavrel::tts::cosy {
namespace {

using inference::llama::LlamaError;

// Each error is written in its own type and converted to CosyError by the struct's first member,
// so the prefixes have to come from the wrapping. LlamaError::symbol_missing("llama_decode") names
// neither LmError nor CosyError, yet its text must begin with "lm: ". Message kinds and the nested
// voiceprint file error add no prefix of their own: a VoiceprintFileError message goes straight
// from "voiceprint: " to its words.
TEST(CosyErrors, EveryVariantShowsItsPrefixedText) {
  const struct {
    CosyError error;
    std::string text;
  } cases[] = {
      {AcousticError::ort("Invalid input name: mu"), "acoustic: ort: Invalid input name: mu"},
      {AcousticError::message("flow output has 3 dims"), "acoustic: flow output has 3 dims"},
      {LmError::message("the model gave no logits"), "lm: the model gave no logits"},
      {LmError::remote("node went away"), "lm: remote LM: node went away"},
      {LmError::tokenizer("vocabulary lacks <|endofprompt|>"), "lm: tokenizer: vocabulary lacks <|endofprompt|>"},
      {LmError{IoError{"No such file or directory"}}, "lm: io: No such file or directory"},
      {LmError{LlamaError::call_failed("llama_decode rc=1")}, "lm: llama.cpp call failed: llama_decode rc=1"},
      {LlamaError::symbol_missing("llama_decode"), "lm: llama.cpp symbol missing: llama_decode"},
      {LlamaError::runtime_not_found("libllama.so"), "lm: llama.cpp runtime not found: libllama.so"},
      {VoiceprintError::ort("bad model"), "voiceprint: ort: bad model"},
      {VoiceprintError::message("recording too short"), "voiceprint: recording too short"},
      {VoiceprintError{IoError{"Permission denied"}}, "voiceprint: io: Permission denied"},
      {VoiceprintFileError{IoError{"Input/output error"}}, "voiceprint: io: Input/output error"},
      {VoiceprintFileError::message("not a KCOSYVP1 file"), "voiceprint: not a KCOSYVP1 file"},
      {CosyError::audio("WAV has 0 channels"), "audio: WAV has 0 channels"},
      {CosyError::audio(""), "audio: "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// Texts alone can't show that the nesting is kept, so this walks down through the accessors, from
// the outer kind to the carried error and its kind.
TEST(CosyErrors, KindsAndCarriedErrorsSurviveTheWayUp) {
  const CosyError library = LlamaError::call_failed("x");
  ASSERT_EQ(library.kind(), CosyError::Kind::Lm);
  // The accessors return pointers, so a fatal assertion guards the dereferences below; a plain
  // EXPECT would go on and read through null.
  ASSERT_NE(library.lm(), nullptr);
  EXPECT_EQ(library.lm()->kind(), LmError::Kind::Library);
  ASSERT_NE(library.lm()->library(), nullptr);
  EXPECT_EQ(library.lm()->library()->kind(), LlamaError::Kind::CallFailed);

  const CosyError file = VoiceprintFileError::message("short");
  ASSERT_NE(file.voiceprint(), nullptr);
  EXPECT_EQ(file.voiceprint()->kind(), VoiceprintError::Kind::File);
  EXPECT_EQ(file.voiceprint()->file()->kind(), VoiceprintFileError::Kind::Message);

  EXPECT_EQ(CosyError{AcousticError::ort("m")}.acoustic()->kind(), AcousticError::Kind::Ort);
  EXPECT_EQ(CosyError::audio("a").kind(), CosyError::Kind::Audio);
  // Asking for a stage that the error does not hold gives null instead of failing.
  EXPECT_EQ(CosyError::audio("a").lm(), nullptr);
  // The wording of a system error differs between platforms, so the expected text is taken from
  // the same error code.
  EXPECT_EQ(IoError::from(std::make_error_code(std::errc::no_such_file_or_directory)).text,
            std::make_error_code(std::errc::no_such_file_or_directory).message());
}

}  // namespace
}  // namespace kavrel::tts::cosy
