#pragma once
// The synthetic qwen3 decoder (scripts/test_models/qwen3_decoder.py): a
// 1024-wide GGUF whose greedy decoding after the prompt's closing newline
// writes "language English<asr_text>good game<|im_end|>", its tokenizer.json
// over the same vocabulary (with the chat and audio markers as added tokens),
// and the broken variants the bad-input tests load.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kavrel::test {

struct Qwen3Decoder {
  std::filesystem::path dir;        // the model folder: decoder.gguf, tokenizer/tokenizer.json
  std::filesystem::path gguf;       // dir / "decoder.gguf"
  std::filesystem::path tokenizer;  // dir / "tokenizer" / "tokenizer.json"
  std::int32_t n_embd = 0;          // 1024, the standard slot's width
  std::int32_t n_vocab = 0;
  std::int32_t eos = 0;             // "<|im_end|>"
  std::int32_t newline = 0;         // "\n", the prompt's last token
  std::map<std::string, std::int32_t> added_tokens;  // "<|im_start|>", "<asr_text>", ...
  std::vector<std::int32_t> chain;  // what greedy decoding writes after the newline, ending with eos
  std::string chain_text;           // "language English<asr_text>good game<|im_end|>"
  std::string transcript;           // "good game"
  std::string language;             // "English"

  // The broken variants.
  std::filesystem::path truncated_gguf;   // cut in the middle of its tensor data
  std::filesystem::path wrong_arch_gguf;  // an architecture llama.cpp does not know
  std::filesystem::path wide_gguf;        // 2048 wide (the large slot's width)
  std::int32_t wide_n_embd = 0;
  std::filesystem::path short_vocab_dir;  // decoder.gguf stops before the added tokens its tokenizer.json carries
  std::int32_t short_n_vocab = 0;

  // A small audio projector for the multimodal library ("qwen3a"), rows as
  // wide as the decoder; every started 100 mel frames give 13 rows.
  std::filesystem::path mmproj;
};

// The generated decoder of this build (the generator runs at build time).
// Aborts the calling test with a clear message when the files are missing.
const Qwen3Decoder& qwen3_decoder();

// The llama.cpp runtime folder of the bootstrap's package.
std::filesystem::path llama_runtime_dir();

// How a model folder gets its files: links to the generated ones, or copies (where a link would
// lead out of a folder that trusts only what lies below it).
enum class Placement { link, copy };

// A 0.6B model folder for the llama.cpp backend in `dir`: "decoder.gguf" (the generated decoder,
// or `gguf` when one is given), "tokenizer/tokenizer.json" and the generated ONNX encoder pair
// ("conv_frontend.onnx", "encoder.onnx"), taken from the variant folder `encoder_variant` when
// one is named.
void lay_out_small_qwen_model(const std::filesystem::path& dir, Placement how,
                              const std::string& encoder_variant = "", const std::filesystem::path& gguf = {});

// Lays the 0.6B model out under `content_root` as an installation leaves it: the encoder slot
// ("speech/standard/encoder": the generated ONNX encoder pair, an external-data file and the
// tokenizer) and the decoder slot ("speech/standard/decoder": the generated decoder), each with
// a "slot.json" whose sizes match and whose tokenizer digest pairs the two. Returns the encoder
// slot's folder.
std::filesystem::path install_small_qwen_slots(const std::filesystem::path& content_root);

}  // namespace kavrel::test
