/*
 * Trains one small SentencePiece model per process and builds test folders around it. The steps
 * depend on each other: the trained bytes are written as spiece.model, a processor loads that file
 * back, tokenizer.json is derived from the loaded pieces, and a Python script then generates the
 * networks for the resulting vocabulary size. The helpers that give ids and expected texts read
 * spiece.model from the folder, so it must be written first. Failures in training, loading or the
 * script are recorded as non-fatal gtest failures, and the calls still return.
 */
#include "tests/support/models/madlad400_fixture.h"

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <fstream>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sentencepiece_processor.h>
#include <sentencepiece_trainer.h>

namespace kavrel::test {

namespace fs = std::filesystem;

namespace {

// The lines of single letters, digits and punctuation put those characters in the vocabulary. A
// character absent here, such as a capital H, encodes as the unknown id 1 and does not survive the
// round trip in expected_translation.
const char* const kCorpus[] = {
    "the quick brown fox jumps over the lazy dog",
    "hello world this is a small test of the translator",
    "good morning how are you today",
    "we will wait here until the others arrive",
    "the weather is nice and the sun is shining",
    "please translate this sentence into another language",
    "a b c d e f g h i j k l m n o p q r s t u v w x y z",
    "one two three four five six seven eight nine ten",
    "players talk in the game chat while the match goes on",
    "guten morgen wie geht es dir heute",
    "bonjour le monde ceci est un petit essai",
    "where is the nearest shop and the station",
    "thank you very much for your help",
    "the team won the last round of the match",
    "0 1 2 3 4 5 6 7 8 9 . , ? ! '",
};

// One trained model per process, copied into every folder.
const std::string& trained_model() {
  // A failed training leaves the lambda normally, so call_once counts it as done: later callers
  // get the empty string and no retry.
  static std::once_flag once;
  static std::string model;
  std::call_once(once, [] {
    // The process id keeps test processes that run at the same time out of each other's scratch
    // files.
    const fs::path scratch = fs::temp_directory_path() / ("kavrel-spm-" + std::to_string(::getpid()));
    fs::create_directories(scratch);
    {
      // The inner scope closes the stream, so the whole corpus is on disk before the trainer opens
      // it by path.
      std::ofstream corpus(scratch / "corpus.txt");
      // Frequent words become whole pieces.
      for (int round = 0; round < 40; ++round) {
        for (const char* line : kCorpus) corpus << line << "\n";
      }
    }
    std::string tags;
    for (const auto& t : kMadladTags) tags += (tags.empty() ? "" : ",") + t;
    // The ids set here are repeated as literals in tokenizer_json (unk_id 1, end token 2) and must
    // change together with them. The identity normalization matches the null normalizer there.
    // With hard_vocab_limit off, 400 is only an upper target, so callers must ask the loaded model
    // for its real size.
    const std::string args = "--input=" + (scratch / "corpus.txt").string() + " --model_prefix=" +
                             (scratch / "spiece").string() +
                             " --vocab_size=400 --model_type=unigram --pad_id=0 --unk_id=1 --eos_id=2 --bos_id=-1"
                             " --user_defined_symbols=" + tags +
                             " --normalization_rule_name=identity --character_coverage=1.0"
                             " --hard_vocab_limit=false --num_threads=1 --minloglevel=2";
    const auto status = sentencepiece::SentencePieceTrainer::Train(args);
    if (!status.ok()) {
      ADD_FAILURE() << "SentencePiece training failed: " << status.ToString();
      return;
    }
    std::ifstream in(scratch / "spiece.model", std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    model = buf.str();
    fs::remove_all(scratch);
  });
  return model;
}

nlohmann::json tokenizer_json(const sentencepiece::SentencePieceProcessor& sp) {
  const std::string meta = "\xE2\x96\x81";
  nlohmann::json added = nlohmann::json::array();
  nlohmann::json vocab = nlohmann::json::array();
  for (int i = 0; i < sp.GetPieceSize(); ++i) {
    const std::string& piece = sp.IdToPiece(i);
    // A piece's position in this array is its id, so pieces are appended in id order without gaps.
    vocab.push_back({piece, sp.IsUnknown(i) || sp.IsControl(i) ? 0.0 : sp.GetScore(i)});
    const bool special = sp.IsControl(i) || sp.IsUnknown(i);
    // Tags are neither control nor unknown pieces, so they are found by name. "</s>" is added with
    // special true, "<2de>" with special false.
    const bool tag = std::find(kMadladTags.begin(), kMadladTags.end(), piece) != kMadladTags.end();
    if (special || tag) {
      added.push_back({{"id", i}, {"content", piece}, {"single_word", false}, {"lstrip", false},
                       {"rstrip", false}, {"normalized", false}, {"special", special}});
    }
  }
  nlohmann::json metaspace = {{"type", "Metaspace"}, {"replacement", meta}, {"prepend_scheme", "always"},
                              {"split", true}};
  // The template appends "</s>" (id 2) after the text's pieces, so ids from tokenizer.json end
  // with one more token than those of spm_ids.
  return {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", added},
      {"normalizer", nullptr},
      {"pre_tokenizer", metaspace},
      {"post_processor",
       {{"type", "TemplateProcessing"},
        {"single", {{{"Sequence", {{"id", "A"}, {"type_id", 0}}}}, {{"SpecialToken", {{"id", "</s>"}, {"type_id", 0}}}}}},
        {"pair", nlohmann::json::array()},
        {"special_tokens", {{"</s>", {{"id", "</s>"}, {"ids", {2}}, {"tokens", {"</s>"}}}}}}}},
      {"decoder", metaspace},
      {"model", {{"type", "Unigram"}, {"unk_id", 1}, {"vocab", vocab}, {"byte_fallback", false}}},
  };
}

// The result is never null: a failed load is recorded, and the unloaded processor is still
// returned.
std::unique_ptr<sentencepiece::SentencePieceProcessor> processor(const fs::path& folder) {
  auto sp = std::make_unique<sentencepiece::SentencePieceProcessor>();
  const auto status = sp->Load((folder / "spiece.model").string());
  EXPECT_TRUE(status.ok()) << status.ToString();
  return sp;
}

}  // namespace

void write_madlad_tokenizer(const fs::path& dir) {
  fs::create_directories(dir);
  const std::string& model = trained_model();
  {
    // Closed before processor() reads the same file back.
    std::ofstream out(dir / "spiece.model", std::ios::binary);
    out << model;
  }
  auto sp = processor(dir);
  std::ofstream out(dir / "tokenizer.json");
  out << tokenizer_json(*sp).dump();
}

fs::path make_madlad_folder(const fs::path& dir, const MadladModelOptions& options) {
  write_madlad_tokenizer(dir);
  const int vocab = processor(dir)->GetPieceSize();
  // The script runs through the shell, which is why MADLAD_NO_PAST=1 can stand in front as an
  // environment setting. The default options with 400 pieces give: python3 '<script>' '<dir>' 400
  // fp16 f16 nomask. The quotes keep a path with spaces in one argument.
  const std::string script = std::string(KAVREL_SOURCE_DIR) + "/tests/support/models/madlad400_models.py";
  const std::string command = std::string(options.with_past ? "" : "MADLAD_NO_PAST=1 ") + "/usr/bin/python3 '" +
                              script + "' '" + dir.string() + "' " + std::to_string(vocab) + " " + options.layout +
                              (options.half ? " f16" : " f32") + (options.decoder_mask ? " mask" : " nomask");
  // This is the raw wait status, not the exit code: on Linux a script that exits with 1 is
  // reported as 256.
  const int rc = std::system(command.c_str());
  if (rc != 0) ADD_FAILURE() << "model generation failed (" << rc << "): " << command;
  return dir;
}

std::vector<int> spm_ids(const fs::path& folder, const std::string& text) {
  auto sp = processor(folder);
  std::vector<int> ids;
  EXPECT_TRUE(sp->Encode(text, &ids).ok());
  return ids;
}

std::string expected_translation(const fs::path& folder, const std::string& text) {
  auto sp = processor(folder);
  std::vector<int> ids;
  EXPECT_TRUE(sp->Encode(text, &ids).ok());
  std::string out;
  EXPECT_TRUE(sp->Decode(ids, &out).ok());
  return out;
}

}  // namespace kavrel::test
