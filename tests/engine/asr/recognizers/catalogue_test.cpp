/*
 * Checks how an id or a language leads to a recognizer entry, and how the files on disk shape that
 * entry. A temporary data folder stands in for the real one: tests drop small files into it, look
 * entries up through its places, and compare the paths, provider and parameter variant that come
 * back. Files have to be written before the lookup, because the entry picks its paths from what it
 * finds at that moment. Later tests take such entries further, into file validation, the hotword
 * and language model setters, the model selector and the vocabulary checks.
 */
#include "engine/asr/recognizers/catalogue.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/asr/recognizers/sherpa_common.h"
#include "tests/support/common/confined_cores.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::asr {
namespace {

namespace fs = std::filesystem;

// A private data folder for one test, so that models installed on the machine cannot influence a
// lookup.
struct CatalogueFolder {
  testing::TempDir dir = *testing::TempDir::create("kavrel-catalogue-");
  // Built from the directory's path, so it must stay declared after dir: members are initialised
  // in declaration order.
  models::ModelPlaces where = models::data_folder_places(dir.path());

  fs::path asr() const { return models::installed_asr_root(where); }
  // Writes the named files (a few bytes each) where an installed model of that folder lies.
  fs::path install(const std::string& folder, std::initializer_list<std::string> files) const {
    const fs::path d = asr() / folder;
    for (const auto& f : files) {
      // Creates the parent of each file and not just the model folder, which lets names such as
      // fp16/model.fp16.onnx be used.
      fs::create_directories((d / f).parent_path());
      // The temporary stream closes at the end of the statement, so the byte is on disk before any
      // lookup. The integrity test counts on this size of 1.
      std::ofstream(d / f) << "x";
    }
    return d;
  }
};

// Hyphens become underscores and a missing _int8 is filled in: fast-conformer-de turns into
// fast_conformer_de and then fast_conformer_de_int8. Ids that exist without the suffix, such as
// zipformer_en, are found as they are. Another precision is not swapped for INT8, so
// zipformer_ja_fp16 finds nothing.
TEST(RecognizerCatalogue, IdsResolveAfterNormalisation) {
  CatalogueFolder f;
  const struct {
    std::string_view asked;
    std::optional<std::string_view> found;
  } cases[] = {
      {"fast-conformer-de", "fast_conformer_de_int8"},
      {"streaming_zipformer_zh", "streaming_zipformer_zh_int8"},
      {"fast-conformer-transducer-uk", "fast_conformer_transducer_uk_int8"},
      {"sensevoice-small", "sensevoice_small"},
      {"zipformer_en", "zipformer_en"},
      {"zipformer-ja-int8", "zipformer_ja_int8"},
      {"zipformer_ja_fp16", std::nullopt},
      {"zipformer_ru_fp32", std::nullopt},
      {"fast_conformer_xx_int8", std::nullopt},
      {"fast_conformer_transducer_", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    const auto entry = resolve_model_config(f.where, c.asked);
    // Asserted before the values are read, so that the expected id is dereferenced only when both
    // sides have one.
    ASSERT_EQ(entry.has_value(), c.found.has_value());
    if (entry) {
      EXPECT_EQ(entry->id, *c.found);
    }
  }
  // Exact lookup does not normalise.
  EXPECT_FALSE(sherpa_config::entry_for_exact_id(f.where, "fast-conformer-de-int8"));
  // The catalogue knows this model as zipformer_ja_int8, and the exact lookup does not add the
  // suffix.
  EXPECT_FALSE(sherpa_config::entry_for_exact_id(f.where, "zipformer_ja"));
}

TEST(RecognizerCatalogue, LanguagesFindTheirDefaultEntry) {
  // The default Whisper model depends on the number of cores, so the test limits them before the
  // first lookup and keeps the limit until it ends. The assertion after it stops the test where
  // the limit cannot be set.
  const testing::ConfinedCores two(2);  // where base is the Whisper download of every language
  ASSERT_TRUE(two.confined());
  CatalogueFolder f;
  // Codes match in either case, and some names do too: ZH, Chinese and cmn lead to one entry. A
  // region changes the result, since zh-TW goes to Whisper and not to the Chinese Zipformer.
  // German is not understood as a name, although de is as a code.
  const struct {
    std::string_view language;
    std::optional<std::string_view> id;
  } cases[] = {
      {"ZH", "streaming_zipformer_zh_int8"}, {"Chinese", "streaming_zipformer_zh_int8"},
      {"cmn", "streaming_zipformer_zh_int8"}, {"english", "streaming_zipformer_en_int8"},
      {"ja", "zipformer_ja_int8"},            {"Russian", "zipformer_ru_int8"},
      {"VI", "zipformer_vi_int8"},            {"zh-TW", "whisper_base"},
      {"de", "whisper_base"},                 {"ko", "whisper_base"},
      {"auto", "whisper_base"},               {"xx", std::nullopt},
      {"German", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.language);
    const auto entry = sherpa_config::catalogue_entry(f.where, c.language);
    ASSERT_EQ(entry.has_value(), c.id.has_value());
    // Without an entry there must be no default id either, so the two functions agree on unknown
    // languages.
    if (!entry) {
      EXPECT_FALSE(sherpa_config::default_model_id(c.language));
      continue;
    }
    EXPECT_EQ(entry->id, *c.id);
    // Languages served by Whisper are the case where the two functions differ: there is an entry,
    // but no default id.
    if (entry->family == ModelFamily::Whisper) {
      // No default of its own: the default Whisper model, to be downloaded, set to the language.
      EXPECT_FALSE(model_files_present(*entry));
      EXPECT_FALSE(sherpa_config::default_model_id(c.language));
      continue;
    }
    // Default ids carry the sherpa/ prefix, while the entry's own id does not.
    EXPECT_EQ(sherpa_config::default_model_id(c.language), "sherpa/" + std::string{*c.id});
  }
}

// Walks through every id of the language table, plus one that is missing from it, with nothing
// installed.
TEST(RecognizerCatalogue, EveryEntryIsCompleteAndConsistent) {
  CatalogueFolder f;
  const auto ids = model_language_table_ids();
  std::vector<std::string> all = ids;
  // This entry can be looked up but is not in the language table, hence 33 ids here and 32 in the
  // table.
  all.emplace_back("zipformer_en");
  ASSERT_EQ(all.size(), 33u);
  for (const auto& id : all) {
    SCOPED_TRACE(id);
    const auto e = sherpa_config::entry_for_exact_id(f.where, id);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->id, id);
    EXPECT_FALSE(e->display_name.empty());
    EXPECT_EQ(e->sample_rate, 16000u);
    EXPECT_EQ(e->multilingual, id == "sensevoice_small");
    // Exactly one of the two holds: an entry either names its single language or is multilingual.
    // A single language is then also the whole content of its languages list.
    EXPECT_EQ(e->language.has_value(), !e->multilingual);
    if (e->language) {
      EXPECT_EQ(e->languages, std::vector<std::string>{*e->language});
    }
    // The family decides which parameter variant the factory expects.
    switch (e->family) {
      // Both transducer families share one parameter type, and the entry's model path is its
      // encoder.
      case ModelFamily::Transducer:
      case ModelFamily::FastConformerTransducer:
        ASSERT_TRUE(std::holds_alternative<TransducerParams>(e->params));
        EXPECT_EQ(std::get<TransducerParams>(e->params).encoder, e->model_path.native());
        break;
      case ModelFamily::FastConformer:
        ASSERT_TRUE(std::holds_alternative<CtcParams>(e->params));
        EXPECT_EQ(std::get<CtcParams>(e->params).decoding_method, "greedy_search");
        break;
      case ModelFamily::SenseVoice: ASSERT_TRUE(std::holds_alternative<SenseVoiceParams>(e->params)); break;
      case ModelFamily::Zipformer: ASSERT_TRUE(std::holds_alternative<StreamingZipformerParams>(e->params)); break;
      // Reached by any family without a case above, Whisper included, so a new family in the table
      // needs its own case here.
      default: ADD_FAILURE() << "no catalogue entry uses " << family_name(e->family);
    }
    // Nothing is installed: default paths under the data folder, and the entry is not available.
    EXPECT_FALSE(model_files_present(*e));
    // Even a default path for files that do not exist must lie in the folder that was passed in.
    EXPECT_TRUE(e->model_path.native().starts_with(f.dir.path().native()));
  }
}

TEST(RecognizerCatalogue, FixedTextsOfSampleEntries) {
  CatalogueFolder f;
  // One or two samples per family. Ids known to the role layout default to content/speech/legacy
  // with the language code, the others to a folder under models/asr.
  const struct {
    std::string_view id, display;
    ModelFamily family;
    bool streaming;
    std::uint64_t size_mb;
    SherpaProvider provider;
    std::string_view default_folder;  // under the data folder: the role layout for ids it knows
  } cases[] = {
      {"streaming_zipformer_zh_int8", "Streaming Zipformer Chinese (INT8, 2025-06-30)", ModelFamily::Transducer, true, 70,
       SherpaProvider::Cpu, "content/speech/legacy/zh"},
      {"zipformer_ja_int8", "ReazonSpeech Japanese (INT8)", ModelFamily::Transducer, false, 154, SherpaProvider::Cpu,
       "content/speech/legacy/ja"},
      {"zipformer_vi_int8", "VietASR Vietnamese (INT8)", ModelFamily::Transducer, false, 65, SherpaProvider::Cpu,
       "content/speech/legacy/vi"},
      {"fast_conformer_uk_int8", "Fast Conformer Ukrainian (INT8)", ModelFamily::FastConformer, false, 115,
       SherpaProvider::Cpu, "content/speech/legacy/uk"},
      {"fast_conformer_transducer_ar_int8", "Fast Conformer Arabic Transducer (INT8)",
       ModelFamily::FastConformerTransducer, false, 180, SherpaProvider::Auto, "models/asr/fast-conformer-transducer-ar-int8"},
      {"sensevoice_small", "SenseVoice Small (Multilingual)", ModelFamily::SenseVoice, false, 1024, SherpaProvider::Cpu,
       "models/asr/sensevoice_small"},
      {"zipformer_en", "Zipformer English (DEPRECATED)", ModelFamily::Zipformer, true, 800, SherpaProvider::Auto,
       "models/asr/zipformer_en"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto e = sherpa_config::entry_for_exact_id(f.where, c.id);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->display_name, c.display);
    EXPECT_EQ(e->family, c.family);
    EXPECT_EQ(e->streaming, c.streaming);
    EXPECT_EQ(e->size_mb, c.size_mb);
    EXPECT_EQ(e->provider, c.provider);
    // Compares the folder alone, since the file name differs by family; the Japanese encoder's
    // name is checked after the loop.
    EXPECT_EQ(e->model_path.parent_path(), f.dir.path() / c.default_folder);
  }
  // Used without a check because the loop has already asserted that this entry exists.
  const auto ja = sherpa_config::entry_for_exact_id(f.where, "zipformer_ja_int8");
  EXPECT_EQ(std::get<TransducerParams>(ja->params).modeling_unit, "cjkchar");
  EXPECT_EQ(ja->model_path.filename(), "encoder.int8.onnx");
}

TEST(RecognizerCatalogue, InstalledFilesAreFoundAndMakeEntriesAvailable) {
  CatalogueFolder f;
  EXPECT_TRUE(sherpa_config::available_entries(f.where).empty());
  // The second candidate folder of the English entry, with an FP16 encoder and a BPE vocabulary.
  const fs::path en = f.install("zipformer-en", {"tokens.txt", "encoder-epoch-99.fp16.onnx", "decoder.onnx",
                                                 "joiner.int8.onnx", "joiner.onnx", "bpe.vocab"});
  // The Ukrainian CTC model under its "ua" folder, with an FP16 model in fp16/.
  const fs::path uk = f.install("sherpa-onnx-nemo-stt_ua_fastconformer_hybrid_large_pc-int8",
                                {"tokens.txt", "model.int8.onnx", "fp16/model.fp16.onnx", "bpe.vocab"});
  f.install("sensevoice_small", {"model.onnx", "tokens.txt"});

  const auto e = resolve_model_config(f.where, "streaming-zipformer-en");
  ASSERT_TRUE(e);
  const auto& p = std::get<TransducerParams>(e->params);
  EXPECT_EQ(e->model_path, en / "encoder-epoch-99.fp16.onnx");
  // The INT8 joiner wins over the plain one even though the encoder next to it is FP16.
  EXPECT_EQ(p.joiner, (en / "joiner.int8.onnx").native());
  EXPECT_EQ(p.bpe_vocab, (en / "bpe.vocab").native());
  // The unit follows from the bpe.vocab found in the folder.
  EXPECT_EQ(p.modeling_unit, "bpe");
  EXPECT_EQ(e->provider, SherpaProvider::Auto);
  EXPECT_TRUE(model_files_present(*e));

  const auto ctc = resolve_model_config(f.where, "fast-conformer-uk");
  ASSERT_TRUE(ctc);
  // The FP16 model in the subfolder is preferred to model.int8.onnx, while the tokens still come
  // from the folder above.
  EXPECT_EQ(ctc->model_path, uk / "fp16" / "model.fp16.onnx");
  EXPECT_EQ(ctc->tokens_path, uk / "tokens.txt");
  EXPECT_EQ(std::get<CtcParams>(ctc->params).modeling_unit, "bpe");
  // The same id has the CPU provider when nothing is installed; with the FP16 model it changes to
  // Auto.
  EXPECT_EQ(ctc->provider, SherpaProvider::Auto);

  // Listed entries appear whether or not their files exist, available ones only with their files.
  // The Ukrainian model is installed and resolves by id, yet it is in neither list.
  std::vector<std::string> listed, available;
  for (const auto& l : sherpa_config::listed_entries(f.where)) listed.push_back(l.id);
  for (const auto& a : sherpa_config::available_entries(f.where)) available.push_back(a.id);
  EXPECT_EQ(listed, (std::vector<std::string>{"streaming_zipformer_zh_int8", "streaming_zipformer_en_int8",
                                              "zipformer_ja_int8", "zipformer_ru_int8", "zipformer_vi_int8",
                                              "sensevoice_small", "whisper_tiny", "whisper_base", "whisper_small",
                                              "whisper_large_v3_turbo"}));
  EXPECT_EQ(available, (std::vector<std::string>{"streaming_zipformer_en_int8", "sensevoice_small"}));
}

TEST(RecognizerCatalogue, ValidationChecksTheWeightFilesOfEachVariant) {
  CatalogueFolder f;
  const fs::path en = f.install("zipformer-en", {"tokens.txt"});
  // The length 4 is needed because the literal contains zero bytes, at which a plain C string
  // would end. With the 2044 bytes after it each file is 2048 bytes long, and validation accepts
  // it.
  const std::string onnx_like = std::string{"\x08\x00\x00\x00", 4} + std::string(2044, '\x01');
  for (const char* name : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx"}) {
    std::ofstream(en / name, std::ios::binary) << onnx_like;
  }
  // Resolved after the three files are written, so the entry points at them.
  const auto transducer = *resolve_model_config(f.where, "streaming-zipformer-en");
  // A copy whose parameter variant is replaced; the tokens path stays that of the transducer. Its
  // second file, t.onnx, is not created.
  auto streaming_paraformer = transducer;
  streaming_paraformer.params = StreamingParaformerParams{(en / "encoder.int8.onnx").native(), (en / "t.onnx").native()};
  auto ctc = *resolve_model_config(f.where, "fast-conformer-de");
  // Only the parameter is redirected and model_path is left alone. The expected weights then show
  // that CTC takes its file from the parameters, while SenseVoice below uses model_path.
  std::get<CtcParams>(ctc.params).model = (en / "joiner.int8.onnx").native();
  const auto sensevoice = *resolve_model_config(f.where, "sensevoice-small");
  const struct {
    const char* name;
    SherpaModelConfig config;
    std::vector<fs::path> weights;
  } cases[] = {
      {"transducer", transducer, {en / "encoder.int8.onnx", en / "decoder.int8.onnx", en / "joiner.int8.onnx"}},
      {"streaming paraformer", streaming_paraformer, {en / "encoder.int8.onnx", en / "t.onnx"}},
      {"ctc", ctc, {en / "joiner.int8.onnx"}},
      {"sensevoice", sensevoice, {sensevoice.model_path}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Collecting the files does not require them to exist: t.onnx and the SenseVoice model are
    // both absent. The order is encoder, decoder, joiner.
    EXPECT_EQ(models::weight_files(model_file_set(c.config)), c.weights);
    EXPECT_EQ(model_file_set(c.config).tokens, c.config.tokens_path);
  }
  // Has to run before the record is written, because the same entry is refused afterwards.
  EXPECT_EQ(validate_model_files(transducer), std::nullopt);
  EXPECT_EQ(validate_model_files(streaming_paraformer),
            "cannot stat " + (en / "t.onnx").string() + ": No such file or directory");
  // The resource manager's record of the folder is compared too.
  std::ofstream(en / ".kavrel-integrity.json")
      << R"({"schema_version":1,"resource_id":"asr/zipformer-en","version":"1","recorded_at":"2026-12-01T10:00:00Z",)"
         R"("files":[{"path":"tokens.txt","size":999,"sha256":""}]})";
  // tokens.txt holds the single byte from install, so the recorded size of 999 cannot match. The
  // message names the file and both sizes.
  EXPECT_EQ(validate_model_files(transducer), "integrity sidecar size mismatch: size mismatch for " +
                                                  (en / "tokens.txt").string() + ": recorded 999 but on disk 1");
}

// The three setters may be called on an entry of any family; one without the matching fields must
// come out with the parameter type it had.
TEST(RecognizerCatalogue, SettersTouchOnlyTheFamiliesThatTakeThem) {
  CatalogueFolder f;
  auto hot = std::make_shared<const std::string>("KAVREL");
  for (const char* id : {"zipformer_ru_int8", "fast_conformer_transducer_de_int8", "zipformer_en",
                         "fast_conformer_de_int8", "sensevoice_small"}) {
    SCOPED_TRACE(id);
    auto e = *sherpa_config::entry_for_exact_id(f.where, id);
    sherpa_config::set_hotwords(e, hot, 2.5f);
    sherpa_config::set_language_model(e, "lm.onnx", 0.1f);
    sherpa_config::set_lodr(e, "lodr.fst", -0.2f);
    if (auto* t = std::get_if<TransducerParams>(&e.params)) {
      // Compares pointers and not text: the entry shares the caller's hotword string instead of
      // holding its own copy.
      EXPECT_EQ(t->hotwords, hot);
      EXPECT_EQ(t->hotwords_score, 2.5f);
      EXPECT_EQ(t->lm, "lm.onnx");
      EXPECT_EQ(t->lm_scale, 0.1f);
      EXPECT_EQ(t->lodr_fst, "lodr.fst");
      EXPECT_EQ(t->lodr_scale, -0.2f);
      // Passing no model clears the one set before. The pointer t still sees the change, because
      // the setter edits the variant in place.
      sherpa_config::set_language_model(e, std::nullopt, 0.0f);
      EXPECT_FALSE(t->lm);
    } else if (auto* z = std::get_if<StreamingZipformerParams>(&e.params)) {
      EXPECT_EQ(z->hotwords, hot);
      EXPECT_EQ(z->hotwords_score, 2.5f);
    } else {
      // A second lookup gives an untouched entry to compare with, as these families have no
      // hotword field to inspect.
      const auto fresh = *sherpa_config::entry_for_exact_id(f.where, id);
      if (auto* c = std::get_if<CtcParams>(&e.params)) {
        EXPECT_EQ(c->model, std::get<CtcParams>(fresh.params).model);
      }
      EXPECT_EQ(e.params.index(), fresh.params.index());
    }
  }
  // Each entry ends with its loop pass and gives up its share, so a count of 1 also shows that no
  // setter stored the string elsewhere.
  EXPECT_EQ(hot.use_count(), 1);  // dropped by the families that do not keep hotwords
}

TEST(RecognizerCatalogue, LegacyListAndSelectorTable) {
  const auto r = legacy_models::registry();
  ASSERT_EQ(r.models.size(), 4u);
  EXPECT_EQ(r.models[1].id, "paraformer-zh");
  EXPECT_EQ(r.models[1].display_name, "Paraformer Chinese");
  EXPECT_EQ(r.models[1].path, "models/asr/paraformer-zh.onnx");
  EXPECT_EQ(r.models[1].size_mb, 512u);
  EXPECT_EQ(r.models[0].languages, (std::vector<std::string>{"en", "zh", "ja", "ko", "yue"}));
  EXPECT_TRUE(r.models[3].languages.empty());
  EXPECT_EQ(r.models[3].kind, legacy_models::LegacyModelKind::Whisper);
  EXPECT_TRUE(r.models[3].multilingual);
  EXPECT_TRUE(r.loaded->empty());
  EXPECT_EQ(r.generation, 3);

  const auto ids = model_language_table_ids();
  ASSERT_EQ(ids.size(), 32u);
  // Positions are fixed because the table is also read by index below. The samples mark the edges
  // of the runs: CTC from 5 to 17, transducers from 18 to 30, SenseVoice last at 31.
  EXPECT_EQ(ids[0], "streaming_zipformer_zh_int8");
  EXPECT_EQ(ids[4], "zipformer_vi_int8");
  EXPECT_EQ(ids[5], "fast_conformer_de_int8");
  EXPECT_EQ(ids[12], "fast_conformer_uk_int8");
  EXPECT_EQ(ids[17], "fast_conformer_fa_int8");
  EXPECT_EQ(ids[18], "fast_conformer_transducer_de_int8");
  EXPECT_EQ(ids[30], "fast_conformer_transducer_fa_int8");
  EXPECT_EQ(ids[31], "sensevoice_small");
  EXPECT_EQ(model_language_table()[31].languages.size(), 5u);

  const auto selector = make_model_selector();
  EXPECT_EQ(selector->default_language(), "en");
  EXPECT_EQ(selector->languages_snapshot(), (std::vector<std::string>{"zh", "en", "ja", "ko", "vi"}));
  // A language without a default model falls back to the table: German finds its Fast Conformer id.
  selector->set_stream_language("de", "de", "de");
  EXPECT_EQ(selector->stream_backend(0), "fast_conformer_de_int8");
}

TEST(HotwordUnits, PairsSherpaCannotEncodeAreNamed) {
  CatalogueFolder f;
  // install puts one byte into each file; the three writes below replace that with the real test
  // contents.
  const fs::path dir = f.install("v", {"bpe.vocab", "bad.vocab", "empty.vocab"});
  const fs::path vocab = dir / "bpe.vocab", bad = dir / "bad.vocab", empty = dir / "empty.vocab";
  // A sound vocabulary has a piece and its score on each line. U+2581 is the mark SentencePiece
  // puts at the start of a word.
  std::ofstream(vocab) << "<unk> 0\n\u2581THE -3.25\nS -4\n";
  std::ofstream(bad) << "<unk> 0\nTHE\n";
  // Opening with trunc and writing nothing removes the byte from install and leaves an empty file.
  std::ofstream(empty, std::ios::trunc);
  // Units without BPE need no vocabulary; those with it need a readable file with a score on every
  // line. Names are matched exactly, so BPE in capitals is refused even with a sound file.
  const struct {
    std::string_view unit;
    std::string vocab;
    bool sound;
  } cases[] = {
      {"", "", true},
      {"cjkchar", "", true},
      {"bpe", vocab.native(), true},
      {"cjkchar+bpe", vocab.native(), true},
      {"bpe", "", false},
      {"cjkchar+bpe", (f.asr() / "missing.vocab").native(), false},
      {"bpe", f.asr().native(), false},  // a folder is no vocabulary
      {"bpe", bad.native(), false},    // a line without its score
      {"bpe", empty.native(), false},
      {"char", "", false},
      {"BPE", vocab.native(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string{c.unit} + " / " + c.vocab);
    // The function returns a problem or nothing, hence the negation: sound means that no problem
    // was named.
    EXPECT_EQ(!hotword_unit_problem(c.unit, c.vocab).has_value(), c.sound);
  }
  // The vocabulary itself is checked for every BPE model, hotwords or not.
  EXPECT_TRUE(bpe_vocab_problem("bpe", bad.native()));
  EXPECT_TRUE(bpe_vocab_problem("cjkchar+bpe", empty.native()));
  EXPECT_FALSE(bpe_vocab_problem("bpe", vocab.native()));
  // The broken file is ignored here because the unit does not use BPE.
  EXPECT_FALSE(bpe_vocab_problem("cjkchar", bad.native()));
  // The two checks differ on a missing file: hotword_unit_problem reports it, as the missing.vocab
  // row shows, while this one lets it pass.
  EXPECT_FALSE(bpe_vocab_problem("bpe", "/nonexistent/bpe.vocab"));  // the library refuses it itself
}

}  // namespace
}  // namespace kavrel::asr
