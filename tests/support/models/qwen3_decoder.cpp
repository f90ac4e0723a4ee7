#include "tests/support/models/qwen3_decoder.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/models/test_models.h"

namespace kavrel::test {

namespace {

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

const Qwen3Decoder& qwen3_decoder() {
  static const Qwen3Decoder decoder = read_decoder();
  return decoder;
}

std::filesystem::path llama_runtime_dir() { return KAVREL_LLAMA_DIR; }

}  // namespace kavrel::test
