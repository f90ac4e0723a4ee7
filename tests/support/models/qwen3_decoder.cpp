/*
 * Gives tests a prebuilt small decoder with its expected results, and lays out model folders from
 * it and the matching encoder files. The description is read from expected.json once, on first
 * use, and the layout functions share that one instance. One layout is a flat folder of copies or
 * links; the other is a pair of slot folders, each with a manifest of sizes and SHA-256 digests
 * computed from the files just placed there.
 */
#include "tests/support/models/qwen3_decoder.h"

#include <openssl/sha.h>

#include <array>
#include <fstream>
#include <iterator>

#include <nlohmann/json.hpp>

#include "tests/support/models/test_models.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/models/test_models.h"

namespace kavrel::test {

namespace {

// Missing test data ends the process, with the path on stderr, since no test could go on without
// it. A key absent from expected.json makes at() throw instead. The model paths are only put
// together here, not checked for existence.
Qwen3Decoder read_decoder() {
  Qwen3Decoder d;
  d.dir = test_model_dir("qwen3_decoder");
  d.gguf = d.dir / "decoder.gguf";
  d.tokenizer = d.dir / "tokenizer" / "tokenizer.json";
  std::ifstream in(d.dir / "expected.json");
  if (!in) {
    std::fprintf(stderr, "the synthetic qwen3 decoder is missing: %s\n", (d.dir / "expected.json").c_str());
    std::abort();
  }
  const nlohmann::json e = nlohmann::json::parse(in);
  d.n_embd = e.at("n_embd").get<std::int32_t>();
  d.n_vocab = e.at("n_vocab").get<std::int32_t>();
  d.eos = e.at("eos").get<std::int32_t>();
  d.newline = e.at("newline").get<std::int32_t>();
  d.added_tokens = e.at("added_tokens").get<std::map<std::string, std::int32_t>>();
  d.chain = e.at("chain").get<std::vector<std::int32_t>>();
  d.chain_text = e.at("chain_text").get<std::string>();
  d.transcript = e.at("transcript").get<std::string>();
  d.language = e.at("language").get<std::string>();
  d.truncated_gguf = d.dir / "bad" / "truncated.gguf";
  d.wrong_arch_gguf = d.dir / "bad" / "wrong_arch.gguf";
  d.wide_gguf = d.dir / "bad" / "wide.gguf";
  d.wide_n_embd = e.at("wide_n_embd").get<std::int32_t>();
  d.short_vocab_dir = d.dir / "bad" / "short_vocab";
  d.short_n_vocab = e.at("short_n_vocab").get<std::int32_t>();
  d.mmproj = d.dir / "mmproj" / "mmproj.gguf";
  return d;
}

}  // namespace

// The static is initialised once, even with several threads calling, and the reference stays valid
// until the process exits.
const Qwen3Decoder& qwen3_decoder() {
  static const Qwen3Decoder decoder = read_decoder();
  return decoder;
}

std::filesystem::path llama_runtime_dir() { return KAVREL_LLAMA_DIR; }

namespace {

// Reads the whole file into memory and returns 64 lower-case hex digits.
std::string sha256_of(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : digest) {
    // High half first: the byte 0xAF becomes 'a' (10) and then 'f' (15).
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// Copies `from` to `to` (following links), creating the folder.
void place(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// The files must already be in the slot in their final form, because sizes and digests are taken
// from disk here; file_size throws for a missing one. Names are relative to the slot and serve as
// the manifest's keys, subfolder included.
void write_manifest(const std::filesystem::path& slot, const std::string& tokenizer_sha,
                    const std::vector<std::string>& files) {
  nlohmann::json manifest = {{"schema_version", 1},
                             {"family", "qwen3-asr-0_6b-onnx-v1"},
                             {"tokenizer_sha256", tokenizer_sha},
                             {"files", nlohmann::json::object()}};
  for (const auto& f : files) {
    manifest["files"][f] = {{"bytes", std::filesystem::file_size(slot / f)}, {"sha256", sha256_of(slot / f)}};
  }
  std::ofstream(slot / "slot.json") << manifest.dump(2);
}

}  // namespace

// An empty encoder_variant takes the encoder files from the base folder, otherwise from the
// subfolder of that name. An empty gguf means the shared decoder, so a test can swap in another
// decoder file and keep the rest.
void lay_out_small_qwen_model(const std::filesystem::path& dir, Placement how, const std::string& encoder_variant,
                              const std::filesystem::path& gguf) {
  const auto& decoder = qwen3_decoder();
  std::filesystem::path encoders = test_model_dir("qwen3_asr_encoder");
  if (!encoder_variant.empty()) encoders /= encoder_variant;
  const auto put = [how](const std::filesystem::path& from, const std::filesystem::path& to) {
    // Copying overwrites an earlier file, but create_symlink throws when the target name exists,
    // so linking needs a fresh folder. The link stores `from` as given: a relative path would be
    // resolved against the link's own folder.
    if (how == Placement::copy) return place(from, to);
    std::filesystem::create_directories(to.parent_path());
    std::filesystem::create_symlink(from, to);
  };
  put(gguf.empty() ? decoder.gguf : gguf, dir / "decoder.gguf");
  put(decoder.tokenizer, dir / "tokenizer" / "tokenizer.json");
  put(encoders / "conv_frontend.onnx", dir / "conv_frontend.onnx");
  put(encoders / "encoder.onnx", dir / "encoder.onnx");
}

// Returns the encoder slot; the decoder slot is its sibling folder "decoder". Running it again on
// the same root overwrites the files and rebuilds both manifests.
std::filesystem::path install_small_qwen_slots(const std::filesystem::path& content_root) {
  const auto& decoder = qwen3_decoder();
  const std::filesystem::path encoders = test_model_dir("qwen3_asr_encoder");
  const std::filesystem::path encoder_slot = content_root / "speech" / "standard" / "encoder";
  const std::filesystem::path decoder_slot = content_root / "speech" / "standard" / "decoder";
  place(encoders / "conv_frontend.onnx", encoder_slot / "conv_frontend.onnx");
  place(encoders / "encoder.onnx", encoder_slot / "encoder.onnx");
  // The package always carries the encoder's external-data file; the generated graph keeps its
  // weights inline, so this one is never read.
  std::ofstream(encoder_slot / "encoder.onnx.data") << "external data";
  place(decoder.tokenizer, encoder_slot / "tokenizer" / "tokenizer.json");
  place(decoder.gguf, decoder_slot / "decoder.gguf");
  // The tokenizer lies only in the encoder slot, yet both manifests carry its digest, which ties
  // the two slots to the same tokenizer.
  const std::string tokenizer_sha = sha256_of(encoder_slot / "tokenizer" / "tokenizer.json");
  // Written after the last file is in place; a file changed later would no longer match its
  // recorded size and digest.
  write_manifest(encoder_slot, tokenizer_sha,
                 {"conv_frontend.onnx", "encoder.onnx", "encoder.onnx.data", "tokenizer/tokenizer.json"});
  write_manifest(decoder_slot, tokenizer_sha, {"decoder.gguf"});
  return encoder_slot;
}

}  // namespace kavrel::test
