// Display texts of the model error and kind values.

#include <gtest/gtest.h>

#include "engine/models/model_error.h"

namespace kavrel::models {
namespace {

// Most kinds put their text after a fixed prefix. not_loaded has no place for one, which its row
// shows by passing a text that must not appear.
TEST(ModelErrorText, EachModelErrorShowsItsText) {
  using K = ModelError::Kind;
  const std::pair<ModelError, const char*> cases[] = {
      {{K::not_loaded, "ignored"}, "Model not loaded"},
      {{K::load_failed, "x"}, "Model load failed: x"},
      {{K::tokenization, "x"}, "Tokenization failed: x"},
      {{K::inference, "x"}, "ONNX inference failed: x"},
      {{K::decoding, "x"}, "Decoding failed: x"},
      {{K::unsupported_language, "tlh"}, "Unsupported language: tlh"},
      {{K::configuration, "x"}, "Configuration error: x"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(to_string(error), text);
  }
}

TEST(ModelErrorText, AsrModelErrorsShowPayloadsPlainly) {
  using K = AsrModelError::Kind;
  // Sets the kind alone, so each case fills in just the fields that its message prints.
  const auto make = [](K kind) {
    AsrModelError e;
    e.kind = kind;
    return e;
  };
  AsrModelError verification = make(K::verification_failed);
  // For this kind text holds the expected digest, while the computed one has a field of its own.
  verification.text = "aa";
  verification.actual_digest = "bb";
  AsrModelError shape = make(K::input_shape);
  // A dimension of -1 is printed as it stands, and the two shapes may differ in length.
  shape.expected_shape = {1, 80, -1};
  shape.actual_shape = {1};
  // The rate is left at its default, which prints as 0Hz.
  AsrModelError rate = make(K::invalid_sample_rate);
  AsrModelError interrupted = make(K::download_interrupted);
  // Here expected is the number before the slash and actual the one after it, giving 1024/4096.
  // Swapping them would reverse the progress shown.
  interrupted.expected = 1024;
  interrupted.actual = 4096;
  AsrModelError big = make(K::audio_too_long);
  big.expected = 4'800'000;
  // The largest unsigned 64-bit value; printed through a signed type it would come out as -1.
  big.actual = 18'446'744'073'709'551'615ULL;
  AsrModelError download = make(K::download_failed);
  // path holds the source address for a failed download and a file path for an I/O error.
  download.path = "http://127.0.0.1:9/m.onnx";
  download.text = "refused";
  AsrModelError io = make(K::io);
  io.path = "/m/x.onnx";
  io.text = "Permission denied";
  AsrModelError dims = make(K::embedding_dimension);
  dims.expected = 192;
  dims.actual = 256;
  const std::pair<AsrModelError, const char*> cases[] = {
      {verification, "Model verification failed: expected SHA256 aa, got bb"},
      {shape, "Input shape mismatch: expected [1, 80, -1], got [1]"},
      {rate, "Invalid sample rate: 0Hz (must be > 0)"},
      {interrupted, "Download interrupted at 1024/4096 bytes"},
      {big, "Audio too long: maximum 4800000 samples allowed, got 18446744073709551615"},
      {download, "Failed to download model from http://127.0.0.1:9/m.onnx: refused"},
      {io, "I/O error for /m/x.onnx: Permission denied"},
      {dims, "Embedding dimension mismatch: config specifies 192, model outputs 256"},
      {make(K::not_initialised), "Model not loaded. Call initialize() first"},
      {make(K::no_device), "No compatible device available"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(to_string(error), text);
  }
}

// The display words start with a capital, unlike the enumerator names, so they cannot be swapped
// for one another.
TEST(ModelErrorText, PlacementAndKind) {
  EXPECT_EQ(to_string(DecodePlacement::local), "Local");
  EXPECT_EQ(to_string(DecodePlacement::cloud), "Cloud");
  EXPECT_EQ(to_string(RecognizerKind::streaming), "Streaming");
  EXPECT_EQ(to_string(RecognizerKind::offline), "Offline");
}

}  // namespace
}  // namespace kavrel::models
