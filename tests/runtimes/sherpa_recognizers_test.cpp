// The recognizer families, the factory and both controllers on the real
// sherpa-onnx, with tiny generated models and espeak-ng speech fed in 20 ms
// chunks. The models say nonsense: these tests check the mechanics (interims,
// finals, resets, confidences, refusals), not the words.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "engine/asr/recognizers/catalogue.h"
#include "engine/asr/recognizers/controllers.h"
#include "engine/asr/recognizers/model_census.h"
#include "engine/asr/recognizers/sherpa_recognizer.h"
#include "engine/inference/sherpa/sherpa_loader.h"
#include "tests/runtimes/controller_feed.h"
#include "tests/runtimes/runtime_support.h"
#include "tests/runtimes/sherpa_speech.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/models/recognizer_configs.h"
#include "tests/support/sherpa/bundled_sherpa.h"

namespace kavrel::asr {
namespace {

namespace fs = std::filesystem;
using kavrel::test::kSampleRate;

// Adds two folders to the loaded library and speech, so a test reaches what it shares with the
// others through one object.
struct Shared : kavrel::test::SherpaAndSpeech {
  fs::path models;   // this build's generated models, read only
  fs::path scratch;  // this process's own folder for the files a test writes
};

// Loads sherpa-onnx once and speaks one utterance.
const Shared& shared() {
  static const Shared* instance = [] {
    // Not deleted, so the reference from shared() stays valid until the process ends.
    auto* s = new Shared();
    s->models = fs::path{KAVREL_TEST_MODELS_DIR};
    // Static, so the folder object outlives this lambda: the struct keeps just a path, and tests
    // write there long after the first call.
    static auto scratch = kavrel::testing::TempDir::create("kavrel-recog-");
    if (!scratch) {
      // The caller gets an object with models set but nothing loaded, and the recorded failure
      // tells why.
      ADD_FAILURE() << scratch.error();
      return s;
    }
    s->scratch = scratch->path();
    fs::create_directories(s->scratch / "wav");
    // Assigns the base part alone, which leaves models and scratch as set above. The wav folder is
    // made first because the call is given it to work in.
    static_cast<kavrel::test::SherpaAndSpeech&>(*s) = kavrel::test::load_sherpa_and_speech(s->scratch / "wav");
    return s;
  }();
  return *instance;
}

// The id matters beyond naming: "streaming_zipformer" in it is what makes wrap_recognizer choose
// the online controller, which the first test checks.
SherpaModelConfig zipformer_config() {
  return kavrel::test::generated_transducer(shared().models / "zipformer2_streaming", "streaming_zipformer_en_int8",
                                            true);
}

// Its id lacks "streaming_zipformer", so wrap_recognizer gives this recognizer to the offline
// controller; the same holds for the CTC id below.
SherpaModelConfig transducer_config() {
  return kavrel::test::generated_transducer(shared().models / "offline_transducer", "zipformer_ja_int8", false);
}

SherpaModelConfig ctc_config() {
  return kavrel::test::generated_ctc(shared().models / "nemo_ctc", "fast_conformer_de_int8");
}

using kavrel::test::feed_in_20ms_chunks;
using kavrel::test::Utterance;

TEST(SherpaRecognizers, SpeechInTwentyMillisecondChunksYieldsInterimsAndAFinal) {
  const Shared& s = shared();
  ASSERT_FALSE(s.speech.empty());
  struct Case {
    const char* name;
    SherpaModelConfig config;
    // Whether wrap_recognizer must pick the OnlineController; false means it must not.
    bool online;
  };
  const Case cases[] = {
      {"streaming zipformer", zipformer_config(), true},
      {"offline transducer", transducer_config(), false},
      {"fast conformer ctc", ctc_config(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto recognizer = sherpa_real::create_for_model(s.runtime, c.config);
    ASSERT_TRUE(recognizer.has_value()) << recognizer.error().text();
    EXPECT_EQ(recognizer->provider_index(), 0);
    EXPECT_EQ(recognizer->precision(), 0);
    // Moves the recognizer into the controller, so the checks on the recognizer itself come first.
    auto controller = controllers::wrap_recognizer(std::move(*recognizer));
    // Comparing the two bools checks both directions: an online model in the offline controller
    // fails, and so does the reverse.
    EXPECT_EQ(dynamic_cast<OnlineController*>(controller.get()) != nullptr, c.online);

    Utterance run = feed_in_20ms_chunks(*controller, s.speech);
    EXPECT_FALSE(run.interims.empty());
    EXPECT_FALSE(run.final.text.empty());
    EXPECT_EQ(run.final.audio.size(), s.speech.size());
    EXPECT_EQ(controller->partial_text(), std::nullopt) << "finalize starts a new utterance";

    // A second utterance after the final decodes from a clean state, the same way.
    Utterance again = feed_in_20ms_chunks(*controller, s.speech);
    // Text left from the first utterance, or decoder state carried over, could make the second
    // result differ.
    EXPECT_EQ(again.final.text, run.final.text);

    auto entry = model_census::entry(c.config.id);
    ASSERT_TRUE(entry.has_value());
    // Tested as more than zero and not as an exact number, because other tests in this process
    // decode under the same ids.
    EXPECT_GT(entry->decodes, 0u);
    EXPECT_EQ(entry->record.backend, "sherpa-onnx");
  }
}

TEST(SherpaRecognizers, StreamingZipformerReportsConfidenceAndTokens) {
  auto recognizer = sherpa_real::create_for_model(shared().runtime, zipformer_config());
  ASSERT_TRUE(recognizer.has_value()) << recognizer.error().text();
  OnlineController controller{std::move(*recognizer)};
  Utterance run = feed_in_20ms_chunks(controller, shared().speech);
  ASSERT_FALSE(run.final.text.empty());
  // The confidence and tokens are those of the last read, taken before the reset.
  auto tokens = controller.last_tokens();
  ASSERT_TRUE(tokens.has_value());
  auto confidence = controller.last_confidence();
  // A recognizer may report no confidence, which passes; a reported one must be above 0 and at
  // most 1.
  if (confidence) {
    EXPECT_GT(*confidence, 0.0f);
    EXPECT_LE(*confidence, 1.0f);
  }
}

TEST(SherpaRecognizers, ResetDropsTheUtteranceWithoutAResult) {
  // One model for each controller, since the online and the offline one hold a pending utterance
  // in different ways.
  for (auto config : {zipformer_config(), transducer_config()}) {
    SCOPED_TRACE(config.id);
    auto recognizer = sherpa_real::create_for_model(shared().runtime, config);
    ASSERT_TRUE(recognizer.has_value()) << recognizer.error().text();
    auto controller = controllers::wrap_recognizer(std::move(*recognizer));
    const auto& speech = shared().speech;
    (void)controller->accept_waveform(std::span<const float>{speech}.first(speech.size() / 2));
    controller->reset();
    EXPECT_EQ(controller->partial_text(), std::nullopt);
    // Nothing was fed since the reset, so a sample or a word in this final would have to come from
    // the dropped half.
    ControllerFinal final = controller->finalize();
    EXPECT_TRUE(final.audio.empty());
    EXPECT_EQ(final.text, "");
  }
}

TEST(SherpaRecognizers, FaultyModelsAreRefusedBeforeSherpaOnnxSeesThem) {
  const fs::path bad = shared().scratch / "bad";
  fs::create_directories(bad);
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the path is returned.
  auto write = [&](const std::string& name, const std::string& body) {
    std::ofstream{bad / name, std::ios::binary} << body;
    return (bad / name).string();
  };
  // Good models that the cases borrow files from. They are read and not changed, since other tests
  // load them too.
  const fs::path z = shared().models / "zipformer2_streaming";
  const fs::path t = shared().models / "offline_transducer";
  auto truncated = [&](const fs::path& from, const std::string& name) {
    std::ifstream in{from, std::ios::binary};
    std::string body((std::istreambuf_iterator<char>(in)), {});
    return write(name, body.substr(0, body.size() / 2));
  };
  struct Case {
    const char* name;
    SherpaModelConfig config;
    std::string message_part;
  };
  // Each block below starts from a good configuration and spoils one thing, so the refusal can be
  // tied to it.
  std::vector<Case> cases;
  {
    auto c = zipformer_config();
    // The file exists, so the presence check passes and the refusal must come from its empty
    // contents.
    c.tokens_path = write("empty-tokens.txt", "");
    cases.push_back({"empty tokens", c, "Failed to initialize recognizer: Failed to create online recognizer: tokens file"});
  }
  {
    // Every token, then a line the library's tokens reader exits on.
    auto c = zipformer_config();
    std::ifstream in{z / "tokens.txt", std::ios::binary};
    const std::string tokens((std::istreambuf_iterator<char>(in)), {});
    c.tokens_path = write("tokens-bad-line.txt", tokens + "foo bar\n");
    cases.push_back({"tokens line without an id", c, "tokens-bad-line.txt line 65 is not a symbol and an id"});
  }
  {
    auto c = zipformer_config();
    // std::get throws if params holds another alternative, so this relies on the helper filling in
    // TransducerParams. Decoder and joiner stay good.
    std::get<TransducerParams>(c.params).encoder = truncated(z / "encoder.int8.onnx", "truncated-encoder.onnx");
    cases.push_back({"truncated encoder", c, "cannot be opened"});
  }
  {
    // An offline encoder has no streaming metadata.
    auto c = zipformer_config();
    // A well-formed model in the wrong role: it can be opened, so its metadata has to give it
    // away.
    std::get<TransducerParams>(c.params).encoder = (t / "encoder.int8.onnx").string();
    cases.push_back({"encoder without streaming metadata", c, "is not a streaming Zipformer2 encoder"});
  }
  {
    // An encoder in the decoder's place lacks the decoder's metadata.
    auto c = transducer_config();
    std::get<TransducerParams>(c.params).decoder = (t / "encoder.int8.onnx").string();
    cases.push_back({"decoder without metadata", c, "lacks the metadata `vocab_size`"});
  }
  {
    auto c = ctc_config();
    std::get<CtcParams>(c.params).model = (t / "encoder.int8.onnx").string();
    cases.push_back({"ctc model that is a transducer encoder", c, "lacks the metadata `vocab_size`"});
  }
  {
    auto c = ctc_config();
    // Plain text fails earlier than the encoder in the block above: it cannot be opened as a
    // model, so no metadata is reached.
    std::get<CtcParams>(c.params).model = write("text.onnx", "this is not a model");
    cases.push_back({"wrong-type ctc file", c, "cannot be opened"});
  }
  {
    auto c = zipformer_config();
    // params still holds TransducerParams, which does not fit this family, though the files it
    // names exist.
    c.family = ModelFamily::Zipformer;
    cases.push_back({"wrong parameters", c, "Failed to initialize recognizer: Invalid Zipformer configuration"});
  }
  {
    auto c = ctc_config();
    // Nothing writes this name, so the file does not exist. The refusal comes from the presence
    // check and lacks the "Failed to initialize recognizer" prefix.
    c.tokens_path = bad / "missing-tokens.txt";
    cases.push_back({"missing files", c, "Model files not found: Model files not found for: fast_conformer_de_int8"});
  }
  for (const auto& c : cases) {
    auto recognizer = sherpa_real::create_for_model(shared().runtime, c.config);
    ASSERT_FALSE(recognizer.has_value()) << c.name;
    EXPECT_NE(recognizer.error().text().find(c.message_part), std::string::npos)
        << c.name << ": " << recognizer.error().text();
  }
}

// A tokens file that does not belong to the model: sherpa-onnx ends the
// process on the first emitted id the file lacks (a CTC model already on load
// when no blank symbol is named), so fewer ids than the model's vocabulary
// are refused for every family. More lines than the vocabulary are never
// looked up: those models load and decode.
TEST(SherpaRecognizers, TokensFileThatDoesNotMatchTheModel) {
  const fs::path dir = shared().scratch / "tokens-mismatch";
  fs::create_directories(dir);
  // The family's tokens file with only its first `keep` lines (all when
  // negative), then `extra` made-up symbols with the following ids.
  auto tokens = [&](const fs::path& family, int keep, int extra, const std::string& name) {
    std::ifstream in{shared().models / family / "tokens.txt"};
    std::string out, line;
    int lines = 0;
    // lines counts dropped lines too, so extra symbols take the ids after the full file's: with 64
    // lines, 40 extras get ids 64 to 103.
    for (; std::getline(in, line); ++lines) {
      if (keep < 0 || lines < keep) out += line + "\n";
    }
    for (int i = 0; i < extra; ++i) out += "extra" + std::to_string(i) + " " + std::to_string(lines + i) + "\n";
    // The name differs per case because the files are written while the table is built and read
    // later in the loop; with a shared name, cases would find the contents written last.
    std::ofstream{dir / name} << out;
    return dir / name;
  };
  auto paraformer = [] {
    return kavrel::test::generated_streaming_paraformer(shared().models / "streaming_paraformer",
                                                        "paraformer_zh_stream");
  };
  std::string ctc_without_blank;
  {
    std::ifstream in{shared().models / "nemo_ctc" / "tokens.txt"};
    std::string all((std::istreambuf_iterator<char>(in)), {});
    // Both strings have 5 characters and the id after the symbol stays, so the file keeps its
    // lines and ids and loses just the blank's name. The symbol must be present: replace() throws
    // when find() returns npos.
    ctc_without_blank = all.replace(all.find("<blk>"), 5, "blank");
    std::ofstream{dir / "ctc-no-blank.txt"} << ctc_without_blank;
  }
  struct Case {
    const char* name;
    SherpaModelConfig config;
    fs::path tokens;
    std::string refusal;  // empty: the model loads and decodes
  };
  // Ids start at 0, so 64 tokens end at id 63. The 63-line file is the boundary: it stops at id
  // 62, one short, and is refused, while one id too many loads.
  const Case cases[] = {
      {"streaming zipformer, 8 of 64 ids", zipformer_config(), tokens("zipformer2_streaming", 8, 0, "z-short.txt"),
       "names the first 8 token ids but"},
      {"streaming zipformer, last id missing", zipformer_config(), tokens("zipformer2_streaming", 63, 0, "z-63.txt"),
       "emits ids up to 63: the tokens file does not belong to this model"},
      {"streaming zipformer, 40 extra ids", zipformer_config(), tokens("zipformer2_streaming", -1, 40, "z-long.txt"),
       ""},
      {"offline transducer, 2 of 64 ids", transducer_config(), tokens("offline_transducer", 2, 0, "t-short.txt"),
       "names the first 2 token ids but"},
      {"offline transducer, 1 extra id", transducer_config(), tokens("offline_transducer", -1, 1, "t-long.txt"), ""},
      {"ctc, 8 of 64 ids", ctc_config(), tokens("nemo_ctc", 8, 0, "c-short.txt"), "names the first 8 token ids but"},
      {"ctc, every id but no blank symbol", ctc_config(), dir / "ctc-no-blank.txt", "names no blank symbol"},
      {"ctc, 40 extra ids", ctc_config(), tokens("nemo_ctc", -1, 40, "c-long.txt"), ""},
      {"streaming paraformer, 8 of 64 ids", paraformer(), tokens("streaming_paraformer", 8, 0, "p-short.txt"),
       "the decoder picks among 64 tokens, the tokens file names 8"},
      {"streaming paraformer, 40 extra ids", paraformer(), tokens("streaming_paraformer", -1, 40, "p-long.txt"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The table is const and its configuration names the good tokens file, so a copy takes the
    // case's own file.
    SherpaModelConfig config = c.config;
    config.tokens_path = c.tokens;
    auto recognizer = sherpa_real::create_for_model(shared().runtime, config);
    if (!c.refusal.empty()) {
      ASSERT_FALSE(recognizer.has_value());
      EXPECT_EQ(recognizer.error().kind, SherpaError::Kind::InitializationFailed);
      EXPECT_NE(recognizer.error().text().find(c.refusal), std::string::npos) << recognizer.error().text();
      continue;
    }
    ASSERT_TRUE(recognizer.has_value()) << recognizer.error().text();
    auto controller = controllers::wrap_recognizer(std::move(*recognizer));
    // Loading alone would prove little, because a token id is looked up when it is emitted;
    // decoding the whole utterance makes the model use the file.
    EXPECT_FALSE(feed_in_20ms_chunks(*controller, shared().speech).final.text.empty());
  }
}

TEST(SherpaRecognizers, OfflineOnlyOperationsAnswerUnsupported) {
  auto recognizer = sherpa_real::create_for_model(shared().runtime, ctc_config());
  ASSERT_TRUE(recognizer.has_value()) << recognizer.error().text();
  // This model is decoded in whole buffers and has no stream to reset. The text is compared
  // exactly, and it names Paraformer for this CTC model too.
  auto reset = recognizer->reset_stream();
  ASSERT_FALSE(reset.has_value());
  EXPECT_EQ(reset.error().text(), "Unsupported model type: Paraformer");
  EXPECT_FALSE(recognizer->feed_and_decode(shared().speech).has_value());
  // Read before the empty call to compare with afterwards. The entry must exist by now, as the
  // optional is dereferenced at once.
  const auto before = model_census::entry("fast_conformer_de_int8")->decodes;
  EXPECT_EQ(recognizer->transcribe(16000, {}).value(), "");
  EXPECT_EQ(model_census::entry("fast_conformer_de_int8")->decodes, before) << "an empty buffer is not timed";
}

TEST(SherpaRecognizers, AwkwardSamplesNeverCrash) {
  auto recognizer = sherpa_real::create_for_model(shared().runtime, zipformer_config());
  ASSERT_TRUE(recognizer.has_value()) << recognizer.error().text();
  OnlineController controller{std::move(*recognizer)};
  // Not-a-number, both infinities, both ends of the normal range and a value far outside it.
  std::vector<float> odd{NAN, INFINITY, -INFINITY, 1.0f, -1.0f, 5.0f};
  // A hundred blocks of one sample, the NaN at the front of odd, cover input much shorter than a
  // 20 ms chunk.
  for (int i = 0; i < 100; ++i) (void)controller.accept_waveform(std::span<const float>{odd}.first(1));
  (void)controller.accept_waveform(odd);
  (void)controller.accept_waveform(std::vector<float>(10 * kSampleRate, 0.9f));
  ControllerFinal final = controller.finalize();
  // Samples count whatever their value: 100 + 6 + 160000 = 160106. Filtering out the odd ones
  // before they are stored would show here.
  EXPECT_EQ(final.audio.size(), 100u + odd.size() + 10u * kSampleRate);
}

}  // namespace
}  // namespace kavrel::asr

namespace kavrel::asr {
namespace {

// Gives settings that load, so a test changes just the fields it is about. Fields not named here
// keep the struct's defaults.
ZipformerOnlineSettings zipformer_settings() {
  const fs::path dir = shared().models / "zipformer2_streaming";
  ZipformerOnlineSettings s;
  s.encoder = (dir / "encoder.int8.onnx").string();
  s.decoder = (dir / "decoder.int8.onnx").string();
  s.joiner = (dir / "joiner.int8.onnx").string();
  s.tokens = (dir / "tokens.txt").string();
  s.num_threads = 1;
  return s;
}

// The library prints the configuration it parsed from our structs: every value
// we set must come back in its own field, or the declared layout is off.
TEST(SherpaRecognizers, DebugPrintShowsTheValuesWeSet) {
  ZipformerOnlineSettings s = zipformer_settings();
  s.debug = true;
  s.num_threads = 3;
  s.decoding_method = "greedy_search";
  s.max_active_paths = 7;
  s.hotwords_score = 1.5f;
  // These values and the 1.5 above have exact binary forms, so they print without rounding; 17.0
  // prints as 17.
  s.rule1 = 1.75f, s.rule2 = 0.5f, s.rule3 = 17.0f;
  s.modeling_unit = "cjkchar";
  kavrel::test::StderrCapture capture;
  auto made = ZipformerOnlineRecognizer::create(shared().runtime, s);
  const std::string printed = capture.finish();
  ASSERT_TRUE(made.has_value()) << made.error().text() << "\n" << printed;
  // The explicit vector type turns the mix of literals and built strings into std::string. The
  // test does not set sampling_rate, feature_dim, provider, enable_endpoint or blank_penalty, so
  // those values come from the struct's defaults or create().
  for (const std::string& expected : std::vector<std::string>{"sampling_rate=16000", "feature_dim=80", "encoder=\"" + s.encoder + "\"", "decoder=\"" + s.decoder + "\"",
        "joiner=\"" + s.joiner + "\"", "num_threads=3", "debug=True", "provider=\"cpu\"", "modeling_unit=\"cjkchar\"",
        "rule1=EndpointRule(must_contain_nonsilence=False, min_trailing_silence=1.75",
        "min_trailing_silence=0.5", "min_utterance_length=17", "enable_endpoint=True", "max_active_paths=7",
        "hotwords_score=1.5", "decoding_method=\"greedy_search\"", "blank_penalty=0"}) {
    EXPECT_NE(printed.find(expected), std::string::npos) << "missing " << expected << " in:\n" << printed;
  }
}

// A modeling unit that cannot encode the hotwords, or a malformed BPE
// vocabulary, would end the process inside sherpa-onnx: the recognizer comes
// up without the hotwords, or is refused with an error.
TEST(SherpaRecognizers, HotwordsWithAnUnencodableUnitNeverEndTheProcess) {
  const fs::path bad = shared().scratch / "bad-vocab";
  fs::create_directories(bad);
  // The first line is a piece and a score; the second has no score, which makes the vocabulary
  // malformed.
  std::ofstream{bad / "bpe.vocab"} << "\u2581THE -1.5\nnot-a-pair\n";
  const struct {
    const char* unit;
    std::string vocab;
    // Whether a recognizer comes up at all; one that does must have dropped the hotwords.
    bool made;
  } cases[] = {
      {"phone", "", true},
      // The library would end the process reading this vocabulary, hotwords or not: refused first.
      {"bpe", (bad / "bpe.vocab").string(), false},
      {"cjkchar+bpe", (bad / "bpe.vocab").string(), false},
      {"bpe", "", false},  // refused by the library's own check
      {"bpe", "/nonexistent/bpe.vocab", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string{c.unit} + " " + c.vocab);
    // Fresh settings per row keep one row's unit and vocabulary from reaching the next.
    ZipformerOnlineSettings s = zipformer_settings();
    s.modeling_unit = c.unit;
    s.bpe_vocab = c.vocab;
    s.hotwords = std::make_shared<const std::string>("HELLO WORLD");
    auto made = ZipformerOnlineRecognizer::create(shared().runtime, s);
    // Asserting equality means the branch below runs for the "phone" row alone.
    ASSERT_EQ(made.has_value(), c.made);
    if (made) {
      EXPECT_FALSE((*made)->uses_hotwords());
    }
  }
  // The offline transducer stages its hotwords in a file: the same pairs are kept from it.
  TransducerOfflineSettings o;
  const fs::path t = shared().models / "offline_transducer";
  o.encoder = (t / "encoder.int8.onnx").string(), o.decoder = (t / "decoder.int8.onnx").string();
  o.joiner = (t / "joiner.int8.onnx").string(), o.tokens = (t / "tokens.txt").string();
  o.num_threads = 1, o.modeling_unit = "phone";
  o.hotwords = std::make_shared<const std::string>("HELLO WORLD");
  auto offline = OfflineRecognizer::create_transducer(shared().runtime, o);
  EXPECT_TRUE(offline.has_value());
  // o keeps its files and hotwords; just the unit and the vocabulary change, so they must be what
  // turns success into refusal.
  o.modeling_unit = "bpe", o.bpe_vocab = (bad / "bpe.vocab").string();
  EXPECT_FALSE(OfflineRecognizer::create_transducer(shared().runtime, o).has_value());
}

// Families this build does not create answer their documented refusal, files
// present or not, and nothing reaches sherpa-onnx.
TEST(SherpaRecognizers, FamiliesNotBuiltAnswerUnsupported) {
  const fs::path data = shared().scratch / "catalogue-data";
  for (const char* f : {"models/asr/sensevoice_small/model.onnx", "models/asr/sensevoice_small/tokens.txt"}) {
    fs::create_directories((data / f).parent_path());
    // Such contents pass a check for presence but are no model, so an attempt to load them would
    // give a different error from the one expected.
    std::ofstream{data / f} << "not a model";
  }
  auto sensevoice = sherpa_config::entry_for_exact_id(models::data_folder_places(data), "sensevoice_small");
  // The files must count as present, or the refusal below could be the one for missing files.
  ASSERT_TRUE(sensevoice && model_files_present(*sensevoice));

  SherpaModelConfig paraformer = ctc_config();
  // Family and params are changed together and the CTC files exist, so neither a mismatch nor a
  // missing file can be the reason for the refusal.
  paraformer.family = ModelFamily::Paraformer;
  paraformer.params = ParaformerParams{};

  const std::pair<SherpaModelConfig, std::string_view> cases[] = {
      {*sensevoice, "Unsupported model type: SenseVoice"},
      {paraformer, "Unsupported model type: Paraformer"},
  };
  for (const auto& [config, text] : cases) {
    auto made = sherpa_real::create_for_model(shared().runtime, config);
    ASSERT_FALSE(made.has_value());
    // Faulty files give InitializationFailed in the tests above; this kind sets a family that is
    // not built apart from them.
    EXPECT_EQ(made.error().kind, SherpaError::Kind::UnsupportedModel);
    EXPECT_EQ(made.error().text(), text);
  }
}

}  // namespace
}  // namespace kavrel::asr

