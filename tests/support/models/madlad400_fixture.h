#pragma once
// A synthetic on-device translation model folder, made at test time: a
// SentencePiece Unigram model trained on a small corpus (language tags as
// user-defined symbols; ids 0 <pad>, 1 <unk>, 2 </s>), its tokenizer.json, and
// the encoder / decoder / decoder-with-past trio of madlad400_models.py.
//
// The models "translate" by copying: greedy decoding gives the source's tokens
// after the language tag, so the expected translation of a text is
// expected_translation(folder, text).

#include <filesystem>
#include <string>
#include <vector>

namespace kavrel::test {

struct MadladModelOptions {
  std::string layout = "fp16";  // fp16 | int4 | int8 | fp32: the file names written
  bool half = true;             // float16 hidden states, logits and caches
  bool decoder_mask = false;    // the decoder takes "decoder_attention_mask"
  bool with_past = true;        // write the decoder with past where the layout has one
};

// The language tags the vocabulary knows.
inline const std::vector<std::string> kMadladTags = {"<2de>", "<2fr>", "<2en>", "<2es>", "<2zh>", "<2pt-BR>"};

// Writes the folder `dir` (created) and returns it. Fails the calling test with
// ADD_FAILURE when a step fails.
std::filesystem::path make_madlad_folder(const std::filesystem::path& dir, const MadladModelOptions& options = {});

// The tokenizer files alone (spiece.model, tokenizer.json) into `dir`.
void write_madlad_tokenizer(const std::filesystem::path& dir);

// What the copying models make of `text`: SentencePiece's own encoding of the
// text, decoded again by SentencePiece (the white space normalised).
std::string expected_translation(const std::filesystem::path& folder, const std::string& text);

// SentencePiece's own ids of `text` (no end token).
std::vector<int> spm_ids(const std::filesystem::path& folder, const std::string& text);

}  // namespace kavrel::test
