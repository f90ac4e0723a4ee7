#pragma once
// Recognizer configurations over the generated model folders
// (scripts/test_models): the int8 file names those folders hold.

#include <filesystem>
#include <string>
#include <utility>

#include "engine/asr/recognizers/model_config.h"

namespace kavrel::test {

// A transducer (streaming Zipformer2 or offline) whose files sit in `dir`.
inline asr::SherpaModelConfig generated_transducer(const std::filesystem::path& dir, std::string id,
                                                   bool streaming) {
  asr::SherpaModelConfig c;
  c.id = std::move(id);
  c.family = asr::ModelFamily::Transducer;
  c.streaming = streaming;
  c.model_path = dir / "encoder.int8.onnx";
  c.tokens_path = dir / "tokens.txt";
  asr::TransducerParams p;
  p.encoder = (dir / "encoder.int8.onnx").string();
  p.decoder = (dir / "decoder.int8.onnx").string();
  p.joiner = (dir / "joiner.int8.onnx").string();
  p.num_threads = 1;
  c.params = p;
  return c;
}

// A FastConformer CTC model whose files sit in `dir`, greedy search.
inline asr::SherpaModelConfig generated_ctc(const std::filesystem::path& dir, std::string id) {
  asr::SherpaModelConfig c;
  c.id = std::move(id);
  c.family = asr::ModelFamily::FastConformer;
  c.model_path = dir / "model.int8.onnx";
  c.tokens_path = dir / "tokens.txt";
  c.params = asr::CtcParams{c.model_path.string(), "greedy_search", "", 1};
  return c;
}

// A streaming Paraformer whose encoder, decoder and tokens sit in `dir`.
inline asr::SherpaModelConfig generated_streaming_paraformer(const std::filesystem::path& dir, std::string id) {
  asr::SherpaModelConfig c;
  c.id = std::move(id);
  c.family = asr::ModelFamily::StreamingParaformer;
  c.streaming = true;
  c.model_path = dir / "encoder.int8.onnx";
  c.tokens_path = dir / "tokens.txt";
  c.params = asr::StreamingParaformerParams{(dir / "encoder.int8.onnx").string(), (dir / "decoder.int8.onnx").string()};
  return c;
}

}  // namespace kavrel::test
