// The speech-generation records of the multimodal binding against the bundled
// build's own headers: every member at the header's offset with the header's
// size, and every entry point's type the header's.

#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

#include "engine/inference/llama/mtmd_gen.h"
#include "llama.h"
#include "mtmd-helper.h"
#include "mtmd.h"

namespace kavrel::inference::llama::mtmd_gen {
namespace {

// Compares one member's offset, size and alignment across the two records. Size is checked apart
// from the offset because padding can hide a change: a 4-byte member followed by 4 bytes of
// padding can grow to 8 bytes and leave each later offset where it was. Signedness is not
// compared, so a member whose sign matters needs its own type check.
#define EXPECT_SAME_MEMBER(ours, theirs, our_member, their_member)                          \
  EXPECT_EQ(offsetof(ours, our_member), offsetof(theirs, their_member)) << #our_member;     \
  EXPECT_EQ(sizeof(ours::our_member), sizeof(theirs::their_member)) << #our_member;         \
  EXPECT_EQ(alignof(decltype(ours::our_member)), alignof(decltype(theirs::their_member))) << #our_member

TEST(MtmdGenLayout, InfoMatchesTheBundledHeader) {
  // The total size catches what the member checks cannot: a member the header gains at its end
  // shifts no earlier offset, but normally makes the record longer.
  EXPECT_EQ(sizeof(GenAudioInfo), sizeof(mtmd_gen_audio_info));
  EXPECT_EQ(alignof(GenAudioInfo), alignof(mtmd_gen_audio_info));
  EXPECT_SAME_MEMBER(GenAudioInfo, mtmd_gen_audio_info, type, type);
  EXPECT_SAME_MEMBER(GenAudioInfo, mtmd_gen_audio_info, sample_rate, sample_rate);
  EXPECT_SAME_MEMBER(GenAudioInfo, mtmd_gen_audio_info, model_variant, model_variant);
  EXPECT_SAME_MEMBER(GenAudioInfo, mtmd_gen_audio_info, n_voices, n_voices);
  // Layout checks say nothing about enum numbering, so the constants are compared by value.
  EXPECT_EQ(kGenAudioTypeNone, MTMD_GEN_AUDIO_TYPE_NONE);
  EXPECT_EQ(kGenAudioTypeQwen3Tts, MTMD_GEN_AUDIO_TYPE_QWEN3TTS);
}

// The macro matches members by name, so two members of equal width that trade places in the header
// still fail, on their offsets.
TEST(MtmdGenLayout, InputMatchesTheBundledHeader) {
  using Theirs = mtmd_helper_gen_audio_inp;
  EXPECT_EQ(sizeof(GenAudioInput), sizeof(Theirs));
  EXPECT_EQ(alignof(GenAudioInput), alignof(Theirs));
  EXPECT_SAME_MEMBER(GenAudioInput, Theirs, stream, stream);
  EXPECT_SAME_MEMBER(GenAudioInput, Theirs, seq_id, seq_id);
  EXPECT_SAME_MEMBER(GenAudioInput, Theirs, prompt, prompt);
  EXPECT_SAME_MEMBER(GenAudioInput, Theirs, prompt_len, prompt_len);
  EXPECT_SAME_MEMBER(GenAudioInput, Theirs, n_past, n_past);
  EXPECT_SAME_MEMBER(GenAudioInput, Theirs, out_mode, out_mode);
  EXPECT_SAME_MEMBER(GenAudioInput, Theirs, speaker_ref, speaker_ref);
  EXPECT_SAME_MEMBER(GenAudioInput, Theirs, lang, lang);
  EXPECT_SAME_MEMBER(GenAudioInput, Theirs, top_k, top_k);
  EXPECT_SAME_MEMBER(GenAudioInput, Theirs, top_p, top_p);
  EXPECT_SAME_MEMBER(GenAudioInput, Theirs, seed, seed);
  EXPECT_SAME_MEMBER(GenAudioInput, Theirs, out_type, out_type);
  EXPECT_EQ(kOutTypePcm, MTMD_HELPER_GEN_AUDIO_OUTTYPE_PCM);
  EXPECT_EQ(kOutModeAuto, MTMD_HELPER_GEN_AUDIO_OUT_AUTO);
  // The seed is unsigned in the library: an i32 seed of -1 asks for a random one.
  EXPECT_TRUE((std::is_same_v<decltype(Theirs::seed), std::uint32_t>));
}

TEST(MtmdGenLayout, BitmapHelperRecordsMatchTheBundledHeader) {
  using Opt = mtmd_helper_init_opt;
  EXPECT_EQ(sizeof(HelperInitOpt), sizeof(Opt));
  EXPECT_EQ(alignof(HelperInitOpt), alignof(Opt));
  // The header nests these four in video_params while the binding's record holds them directly, so
  // the nested path is measured from the start of the outer record. Only offsets are compared
  // member by member here.
  EXPECT_EQ(offsetof(HelperInitOpt, fps_target), offsetof(Opt, video_params.fps_target));
  EXPECT_EQ(offsetof(HelperInitOpt, ffmpeg_bin_dir), offsetof(Opt, video_params.ffmpeg_bin_dir));
  EXPECT_EQ(offsetof(HelperInitOpt, timestamp_interval_ms), offsetof(Opt, video_params.timestamp_interval_ms));
  EXPECT_EQ(offsetof(HelperInitOpt, no_soundtrack), offsetof(Opt, video_params.no_soundtrack));

  using Wrapper = mtmd_helper_bitmap_wrapper;
  EXPECT_EQ(sizeof(BitmapWrapper), sizeof(Wrapper));
  EXPECT_SAME_MEMBER(BitmapWrapper, Wrapper, bitmap, bitmap);
  // The two sides name this member differently, which is why the macro takes both names.
  EXPECT_SAME_MEMBER(BitmapWrapper, Wrapper, video, video_ctx);
}

TEST(MtmdGenLayout, SamplerChainRecordMatchesTheBundledHeader) {
  using Ours = llama_ffi::SamplerChainParams;
  EXPECT_EQ(sizeof(Ours), sizeof(llama_sampler_chain_params));
  EXPECT_SAME_MEMBER(Ours, llama_sampler_chain_params, no_perf, no_perf);
}

// Each entry point's parameter and result sizes match the header's, in order.
template <class R1, class... A1, class R2, class... A2>
void expect_same_shape(R1 (*)(A1...), R2 (*)(A2...), const char* name) {
  // A fatal failure leaves only this helper; the calling test goes on to its next entry point.
  ASSERT_EQ(sizeof...(A1), sizeof...(A2)) << name;
  // The result is skipped when both sides return void, since void has no size in standard C++.
  if constexpr (!std::is_void_v<R1> || !std::is_void_v<R2>) {
    EXPECT_EQ(sizeof(R1), sizeof(R2)) << name;
    // Size alone would let a float pass for an int32_t, both 4 bytes, yet calling conventions such
    // as x86-64 System V carry them in different registers.
    EXPECT_EQ(std::is_floating_point_v<R1>, std::is_floating_point_v<R2>) << name;
  }
  // The assertion above acts at run time, but this body is compiled for every pair given. Dropping
  // it for unequal counts keeps the loop from being built with an index past the shorter array.
  if constexpr (sizeof...(A1) == sizeof...(A2)) {
    const std::size_t ours[] = {sizeof(A1)...};
    const std::size_t theirs[] = {sizeof(A2)...};
    const bool ours_float[] = {std::is_floating_point_v<A1>...};
    const bool theirs_float[] = {std::is_floating_point_v<A2>...};
    for (std::size_t i = 0; i < sizeof...(A1); ++i) {
      EXPECT_EQ(ours[i], theirs[i]) << name << " argument " << i;
      EXPECT_EQ(ours_float[i], theirs_float[i]) << name << " argument " << i;
    }
  }
}

// Unevaluated: the test never links the library.
#define EXPECT_SAME_SHAPE(ours, fn) expect_same_shape(ours{}, static_cast<decltype(&fn)>(nullptr), #fn)

// The binding's types are value-initialised to null pointers and serve only to deduce the
// signatures; nothing is called through them.
TEST(MtmdGenLayout, EntryPointsTakeWhatTheBundledHeaderDeclares) {
  EXPECT_SAME_SHAPE(GetInfoFn, mtmd_gen_audio_get_info);
  EXPECT_SAME_SHAPE(GenInitFn, mtmd_helper_gen_audio_init);
  EXPECT_SAME_SHAPE(GenHandleFn, mtmd_helper_gen_audio_free);
  EXPECT_SAME_SHAPE(GenHandleFn, mtmd_helper_gen_audio_reset);
  EXPECT_SAME_SHAPE(SetInputFn, mtmd_helper_gen_audio_set_input);
  EXPECT_SAME_SHAPE(StepPromptFn, mtmd_helper_gen_audio_step_prompt);
  EXPECT_SAME_SHAPE(StepGenFn, mtmd_helper_gen_audio_step_gen);
  // On a 64-bit build all five arguments are pointers, so both sides give 8, 8, 8, 8, 8 whatever
  // they point to. The exact type check below covers the pointed-to types.
  EXPECT_SAME_SHAPE(GetOutputFn, mtmd_helper_gen_audio_get_output);
  EXPECT_SAME_SHAPE(InitOptDefaultFn, mtmd_helper_init_opt_default);
  EXPECT_SAME_SHAPE(BitmapInitFromFileFn, mtmd_helper_bitmap_init_from_file);
  // The last output argument is a 64-bit sample count, not a 32-bit one.
  EXPECT_TRUE((std::is_same_v<decltype(&mtmd_helper_gen_audio_get_output),
                              int32_t (*)(mtmd_helper_gen_audio*, int32_t*, const char**, size_t*, int64_t*)>));
}

// The library built from the bundled source exports every entry point the
// talker binds, and opens under the runtime's trust rule.
TEST(MtmdGenLayout, TheBundledLibraryExportsTheGenerationCalls) {
  // The first trust list names the very folder being opened.
  auto library = open_library(KAVREL_MTMD_DIR, RuntimeTrust{{KAVREL_MTMD_DIR}, {}});
  ASSERT_TRUE(library.has_value()) << library.error().text();
  for (const char* name :
       {"mtmd_gen_audio_get_info", "mtmd_helper_gen_audio_init", "mtmd_helper_gen_audio_free",
        "mtmd_helper_gen_audio_reset", "mtmd_helper_gen_audio_set_input", "mtmd_helper_gen_audio_step_prompt",
        "mtmd_helper_gen_audio_step_gen", "mtmd_helper_gen_audio_get_output", "mtmd_helper_init_opt_default",
        "mtmd_helper_bitmap_init_from_file", "mtmd_helper_video_free", "mtmd_bitmap_free", "mtmd_free",
        "mtmd_init_from_file", "mtmd_context_params_default", "mtmd_default_marker"}) {
    // Only the symbol's presence matters, so one placeholder function type serves for all names
    // and the result is never called.
    EXPECT_TRUE(bind<void (*)()>(library->get(), name).has_value()) << name;
  }
  // Shows that bind does report an absent name, so the successes in the loop carry weight.
  auto missing = bind<void (*)()>(library->get(), "mtmd_no_such_call");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), LlamaError::Kind::SymbolMissing);

  // The same folder opened a moment ago, so this refusal comes from the empty trust lists and not
  // from an absent file, although the error kind is RuntimeNotFound.
  auto untrusted = open_library(KAVREL_MTMD_DIR, RuntimeTrust{});
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_EQ(untrusted.error().kind(), LlamaError::Kind::RuntimeNotFound);
}

}  // namespace
}  // namespace kavrel::inference::llama::mtmd_gen
