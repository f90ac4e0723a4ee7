// The streaming Paraformer check on metadata as ONNX Runtime reports it: a
// sound encoder and decoder pass, open dimensions pass, and every shape that
// would end the process inside sherpa-onnx is named in the refusal.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/inference/ort/model_metadata.h"

namespace kavrel::asr {
namespace {

// Features in one frame. The encoder takes lfr_window_size frames at once, so its input width is
// 80 * 7 = 560.
constexpr std::int64_t kFeatures = 80;

// Commas stand only between values, so the list holds exactly count of them, as the length check
// on neg_mean and inv_stddev needs.
std::string repeated(const char* value, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i == 0 ? "" : ",") + std::string{value};
  return out;
}

struct Pair {
  inference::ModelMetadata encoder, decoder;
};

// 7-frame windows, 16-wide encoder output, two decoder blocks of kernel 11, 64 tokens.
Pair sound_pair() {
  Pair p;
  // The numbers hang together: neg_mean and inv_stddev hold one value for each of the 560 input
  // features, and 16 returns as the width of enc, acoustic_embeds and the caches. Change one
  // without the others and the pair no longer passes.
  p.encoder.custom = {{"vocab_size", "64"},          {"lfr_window_size", "7"},    {"lfr_window_shift", "6"},
                      {"encoder_output_size", "16"}, {"decoder_num_blocks", "2"}, {"decoder_kernel_size", "11"},
                      {"neg_mean", repeated("-1.5", 560)}, {"inv_stddev", repeated("0.25", 560)}};
  // A size of -1 is an open dimension, which passes whatever size is expected there.
  p.encoder.inputs = {{"speech", "float", {-1, -1, 560}}, {"speech_lengths", "int32", {-1}}};
  p.encoder.outputs = {{"enc", "float", {-1, -1, 16}}, {"enc_len", "int32", {-1}}, {"alphas", "float", {-1, -1}}};
  // Four fixed inputs come first, then one cache per decoder block: 4 + 2 = 6. The last dimension
  // of a cache is the kernel size less one, 11 - 1 = 10.
  p.decoder.inputs = {{"enc", "float", {-1, -1, 16}},
                      {"enc_len", "int32", {-1}},
                      {"acoustic_embeds", "float", {-1, -1, 16}},
                      {"acoustic_embeds_len", "int32", {-1}},
                      {"in_cache_0", "float", {-1, 16, 10}},
                      {"in_cache_1", "float", {-1, 16, 10}}};
  // Two fixed outputs and one cache per block make 2 + 2 = 4.
  p.decoder.outputs = {{"logits", "float", {-1, -1, 64}},
                       {"sample_ids", "int64", {-1, -1}},
                       {"out_cache_0", "float", {-1, 16, 10}},
                       {"out_cache_1", "float", {-1, 16, 10}}};
  return p;
}

TEST(StreamingParaformerCheck, SoundPairAndOpenDimensionsPass) {
  Pair p = sound_pair();
  EXPECT_TRUE(inference::check_streaming_paraformer(p.encoder, p.decoder, kFeatures, 64).has_value());
  // Open sizes everywhere: the vocabulary then comes from vocab_size.
  for (auto* list : {&p.encoder.inputs, &p.encoder.outputs, &p.decoder.inputs, &p.decoder.outputs}) {
    // The pair is changed in place, so the calls below see the same names, element types and
    // counts, with only the sizes open.
    for (auto& t : *list) {
      for (auto& d : t.shape) d = -1;
    }
  }
  EXPECT_TRUE(inference::check_streaming_paraformer(p.encoder, p.decoder, kFeatures, 64).has_value());
  auto short_tokens = inference::check_streaming_paraformer(p.encoder, p.decoder, kFeatures, 63);
  ASSERT_FALSE(short_tokens.has_value());
  EXPECT_EQ(short_tokens.error(), "the decoder picks among 64 tokens, the tokens file names 63");
}

TEST(StreamingParaformerCheck, ShapesSherpaWouldEndTheProcessOnAreRefused) {
  struct Case {
    const char* name;
    // Alters a fresh sound pair, so the message can be traced to this one change.
    std::function<void(Pair&)> damage;
    std::string error;
    // Cases that leave this out pass 64, the sound pair's vocabulary; the last case damages
    // nothing and gives 10 instead.
    std::int64_t tokens = 64;
  };
  // Damage to the encoder's metadata can surface as a decoder message: a kernel of 5 calls for
  // caches of length 4 where 10 is declared, and 3 blocks call for 4 + 3 = 7 inputs where 6 exist.
  // A value that is not a number is reported ahead of a wrong length: "1,one" holds two values
  // instead of 560, yet the message names the word.
  const std::vector<Case> cases = {
      {"missing key", [](Pair& p) { p.encoder.custom.erase("decoder_kernel_size"); },
       "encoder: missing metadata `decoder_kernel_size`"},
      {"zero shift (division by zero)", [](Pair& p) { p.encoder.custom["lfr_window_shift"] = "0"; },
       "encoder: metadata `lfr_window_shift` is not a positive integer: 0"},
      {"non-numeric size", [](Pair& p) { p.encoder.custom["vocab_size"] = "64x"; },
       "encoder: metadata `vocab_size` is not a positive integer: 64x"},
      {"kernel of one leaves empty caches", [](Pair& p) { p.encoder.custom["decoder_kernel_size"] = "1"; },
       "encoder: metadata `decoder_kernel_size` must be at least 2, found 1"},
      {"mean for one frame, not seven", [](Pair& p) { p.encoder.custom["neg_mean"] = repeated("0", 80); },
       "encoder: metadata `neg_mean` holds 80 values, expected 560"},
      {"scale with a word in it", [](Pair& p) { p.encoder.custom["inv_stddev"] = "1,one"; },
       "encoder: metadata `inv_stddev` holds a value that is not a number: one"},
      {"features of another width", [](Pair& p) { p.encoder.inputs[0].shape[2] = 80; },
       "encoder input `speech` dimension 2 is 80, expected 560"},
      {"int64 lengths", [](Pair& p) { p.encoder.inputs[1].element_type = "int64"; },
       "encoder input `speech_lengths` is int64, expected int32"},
      {"no alphas", [](Pair& p) { p.encoder.outputs.pop_back(); }, "encoder has 2 outputs, expected 3"},
      {"output narrower than encoder_output_size", [](Pair& p) { p.encoder.outputs[0].shape[2] = 8; },
       "encoder output `enc` dimension 2 is 8, expected 16"},
      {"more blocks than caches", [](Pair& p) { p.encoder.custom["decoder_num_blocks"] = "3"; },
       "decoder has 6 inputs, expected 7 (decoder_num_blocks 3)"},
      {"no token ids", [](Pair& p) { p.decoder.outputs.erase(p.decoder.outputs.begin() + 1); },
       "decoder has 3 outputs, expected 4 (decoder_num_blocks 2)"},
      {"cache of another kernel", [](Pair& p) { p.encoder.custom["decoder_kernel_size"] = "5"; },
       "decoder input `in_cache_0` dimension 2 is 10, expected 4"},
      {"cache output of another width", [](Pair& p) { p.decoder.outputs[3].shape[1] = 32; },
       "decoder output `out_cache_1` dimension 1 is 32, expected 16"},
      {"embeddings as a matrix", [](Pair& p) { p.decoder.inputs[2].shape = {-1, 16}; },
       "decoder input `acoustic_embeds` has 2 dimensions, expected 3"},
      {"more logits than tokens", [](Pair&) {}, "the decoder picks among 64 tokens, the tokens file names 10", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = sound_pair();
    c.damage(p);
    auto checked = inference::check_streaming_paraformer(p.encoder, p.decoder, kFeatures, c.tokens);
    ASSERT_FALSE(checked.has_value());
    // The whole message is compared, so a change in wording, or in which check answers first,
    // shows up here.
    EXPECT_EQ(checked.error(), c.error);
  }
}

}  // namespace
}  // namespace kavrel::asr
