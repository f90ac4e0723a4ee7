// The tier decision's rules as pure functions: the model choice, the cloud
// route's action, the tier flags, the Legacy model lookup and the hard-disk
// test of the 1.7B volume.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/session/tier/decision.h"
#include "engine/session/tier/fetches.h"
#include "engine/resources/resource_manager.h"
#include "tests/support/common/temp_dir.h"

namespace kavrel::session::tier {
namespace {

using asr::cloud::availability::EncoderGpuClass;
using asr::qwen::QWEN3_ASR_1_7B;
using asr::qwen::QWEN3_ASR_0_6B;
using asr::qwen::model_select::LargeNotChosen;
using asr::qwen::model_select::AsrRoute;
using asr::qwen::model_select::Preference;
using VerdictKind = asr::cloud::availability::Verdict::Kind;

// A capable 12 GiB card with 10 GiB free, nothing of the 1.7B model installed, local route.
ChoiceInputs capable() {
  // The rows start from here and change only what they are about. `large_files` stays unset and
  // has three states: unset means no 1.7B part is installed, false means only the encoder is, true
  // means encoder and decoder both are.
  ChoiceInputs in;
  in.vram_known = true;
  in.vram_total = 12 * kGiB;
  in.vram_free = 10 * kGiB;
  in.gpu_class = EncoderGpuClass::Capable;
  // Usable from the start, so a row reaches a working split route by setting `wants_cloud` alone.
  in.cloud_usable = true;
  in.auto_download = false;
  return in;
}

struct ChoiceRow {
  const char* name;
  // A plain function pointer, so the lambdas in the table must not capture anything; they get all
  // they need through the argument.
  void (*edit)(ChoiceInputs&);
  bool large;
  LargeNotChosen reason;
  AsrRoute route;
  // Set when the 1.7B encoder is to be fetched. The split route can ask for it alone.
  bool large_missing;
  // Set when the 1.7B decoder is to be fetched. With nothing installed an automatic download sets
  // both flags; with the encoder already there it sets only this one.
  bool unverified;
};

// Each row gives the chosen model, why the 1.7B one was not taken, the route and the parts to
// fetch. The reason and the route are independent: a split row may still say VramTotal or
// CloudUnavailable.
TEST(ModelChoice, FollowsPreferenceVramAssetsAndCloud) {
  const ChoiceRow rows[] = {
      {"both 1.7B parts installed on a capable card", [](ChoiceInputs& in) { in.large_files = true; }, true,
       LargeNotChosen::None, AsrRoute::Local, false, false},
      {"cloud audio wanted wins over everything",
       [](ChoiceInputs& in) {
         in.large_files = true;
         // Both 1.7B parts are installed and the card is capable, yet the small model is chosen
         // with no reason given, because cloud audio is settled before the local models are
         // compared.
         in.cloud_audio_wanted = true;
       },
       false, LargeNotChosen::None, AsrRoute::CloudAudio, false, false},
      {"preference base", [](ChoiceInputs& in) { in.preference = Preference::Base; }, false,
       LargeNotChosen::Preference, AsrRoute::Local, false, false},
      {"preference base, cloud wanted: split",
       [](ChoiceInputs& in) {
         in.preference = Preference::Base;
         in.wants_cloud = true;
       },
       false, LargeNotChosen::Preference, AsrRoute::Split, false, false},
      {"the 1.7B model failed in this run",
       [](ChoiceInputs& in) {
         in.large_files = true;
         in.large_failed = true;
       },
       false, LargeNotChosen::Refused, AsrRoute::Local, false, false},
      {"preference large with free VRAM below 4 GiB",
       [](ChoiceInputs& in) {
         in.preference = Preference::Large;
         in.large_files = true;
         // An explicit preference skips the checks on the card's total and class but not this one:
         // 3 GiB free is below the 4 GiB needed, whatever the total.
         in.vram_free = 3 * kGiB;
       },
       false, LargeNotChosen::VramFree, AsrRoute::Local, false, false},
      {"preference large with a refusal note",
       [](ChoiceInputs& in) {
         in.preference = Preference::Large;
         in.large_files = true;
         // The note outweighs even an explicit preference for the large model with both parts
         // installed.
         in.refusal_note = true;
       },
       false, LargeNotChosen::Refused, AsrRoute::Local, false, false},
      {"auto with a VRAM total below 8 GiB",
       [](ChoiceInputs& in) {
         in.large_files = true;
         // Free VRAM stays at the 10 GiB set in capable(), so the 6 GiB total alone can be what
         // refuses the model.
         in.vram_total = 6 * kGiB;
       },
       false, LargeNotChosen::VramTotal, AsrRoute::Local, false, false},
      {"auto with 8 GiB but not a capable class",
       [](ChoiceInputs& in) {
         in.large_files = true;
         // The total is still 12 GiB and passes, so the class refuses by itself. It shares the
         // VramTotal reason, which therefore does not prove that the total was too small.
         in.gpu_class = EncoderGpuClass::Small;
       },
       false, LargeNotChosen::VramTotal, AsrRoute::Local, false, false},
      {"auto, capable, nothing installed, no automatic download: assets missing, nothing fetched",
       [](ChoiceInputs&) {}, false, LargeNotChosen::Assets, AsrRoute::Local, false, false},
      {"cloud wanted but not usable: the split reason names it",
       [](ChoiceInputs& in) {
         in.vram_total = 6 * kGiB;
         in.wants_cloud = true;
         // On this 6 GiB card the reason would otherwise be VramTotal. The unusable cloud replaces
         // it, while the route remains Split because that is what was asked for.
         in.cloud_usable = false;
       },
       false, LargeNotChosen::CloudUnavailable, AsrRoute::Split, false, false},
      {"cloud refused counts as unusable",
       [](ChoiceInputs& in) {
         in.vram_total = 6 * kGiB;
         in.wants_cloud = true;
         in.cloud_refused = true;
       },
       false, LargeNotChosen::CloudUnavailable, AsrRoute::Split, false, false},
      {"split with under 2 GiB of VRAM",
       [](ChoiceInputs& in) {
         in.vram_total = 1 * kGiB;
         // Exactly 1 GiB free meets the 1 GiB floor, so the total below 2 GiB is the only thing
         // that fails here.
         in.vram_free = 1 * kGiB;
         in.wants_cloud = true;
       },
       false, LargeNotChosen::VramTotal, AsrRoute::Split, false, false},
      {"split with under 1 GiB free",
       [](ChoiceInputs& in) {
         in.vram_total = 4 * kGiB;
         // The total of 4 GiB passes this time and the half GiB free does not, which changes the
         // reason to VramFree.
         in.vram_free = kGiB / 2;
         in.wants_cloud = true;
       },
       false, LargeNotChosen::VramFree, AsrRoute::Split, false, false},
      {"split serves with the 1.7B encoder installed: the 1.7B set over the split route",
       [](ChoiceInputs& in) {
         in.vram_total = 4 * kGiB;
         in.vram_free = 3 * kGiB;
         in.wants_cloud = true;
         // False means that only the encoder is installed, which is all the split route runs
         // locally. So 4 GiB is enough for the 1.7B set here, although the local route wants 8
         // GiB.
         in.large_files = false;
       },
       true, LargeNotChosen::None, AsrRoute::Split, false, false},
      {"split serves without the 1.7B encoder: the encoder is missing",
       [](ChoiceInputs& in) {
         // The same card as in the row above but with no part installed. The small model serves
         // meanwhile and only the encoder is marked for fetching, even though automatic download
         // is off.
         in.vram_total = 4 * kGiB;
         in.vram_free = 3 * kGiB;
         in.wants_cloud = true;
       },
       false, LargeNotChosen::VramTotal, AsrRoute::Split, true, false},
      {"automatic download on a solid-state volume marks both parts",
       [](ChoiceInputs& in) {
         in.auto_download = true;
         // Has to be set to false explicitly: the automatic download rows go ahead only where the
         // volume is known to be solid-state.
         in.large_volume_hard_disk = false;
       },
       false, LargeNotChosen::Assets, AsrRoute::Local, true, true},
      {"automatic download with the encoder installed wants only the decoder",
       [](ChoiceInputs& in) {
         in.auto_download = true;
         in.large_files = false;
         in.large_volume_hard_disk = false;
       },
       false, LargeNotChosen::Assets, AsrRoute::Local, false, true},
      {"no automatic download onto a hard disk",
       [](ChoiceInputs& in) {
         in.auto_download = true;
         in.large_volume_hard_disk = true;
       },
       false, LargeNotChosen::Assets, AsrRoute::Local, false, false},
      {"no automatic download without a known VRAM total",
       [](ChoiceInputs& in) {
         in.auto_download = true;
         // The 12 GiB stay in `vram_total` but no longer count. The reason is still Assets and not
         // VramTotal, since an unknown total is not taken for a small one.
         in.vram_known = false;
         in.large_volume_hard_disk = false;
       },
       false, LargeNotChosen::Assets, AsrRoute::Local, false, false},
  };
  for (const ChoiceRow& row : rows) {
    SCOPED_TRACE(row.name);
    // A new copy for each row, so no edit carries over to the next.
    ChoiceInputs in = capable();
    row.edit(in);
    const auto choice = choose_model(in);
    EXPECT_EQ(choice.spec->id, (row.large ? QWEN3_ASR_1_7B : QWEN3_ASR_0_6B).id);
    EXPECT_EQ(choice.reason, row.reason);
    EXPECT_EQ(choice.route, row.route);
    EXPECT_EQ(choice.large_missing, row.large_missing);
    EXPECT_EQ(choice.unverified, row.unverified);
  }
}

TEST(ModelChoice, LargeDownloadIsWantedOnlyWhenThePreferenceOrTheCardAsksAndPartsAreMissing) {
  // One object is edited step by step, so each check includes the changes before it; moving or
  // removing a step changes the meaning of those after it.
  ChoiceInputs in = capable();
  EXPECT_TRUE(large_download_wanted(in));
  in.large_files = true;
  EXPECT_FALSE(large_download_wanted(in)) << "both parts installed";
  in.large_files = false;
  EXPECT_TRUE(large_download_wanted(in)) << "the decoder is still missing";
  // One below the limit, which shows that exactly 8 GiB is enough. The total stays this low for
  // the following checks, so the next one proves that preference Large does not look at it.
  in.vram_total = 8 * kGiB - 1;
  EXPECT_FALSE(large_download_wanted(in)) << "auto below 8 GiB";
  in.preference = Preference::Large;
  EXPECT_TRUE(large_download_wanted(in)) << "preference large ignores the card";
  // The decoder is still not installed at this point, so the refusal comes from the preference and
  // not from having everything already.
  in.preference = Preference::Base;
  EXPECT_FALSE(large_download_wanted(in));
}

TEST(CloudAction, TableOverVerdictBusyCandidateResidentAndPreference) {
  struct Row {
    VerdictKind verdict;
    // The rows and the CloudActionInputs below are filled by position. Six bools in a row accept
    // any order, so a field added or moved in one place must be moved in the other.
    bool stale, busy, candidate, resident, cpu, preferred;
    CloudAction expected;
  };
  // Pairs of rows that differ in one input show what that input does. An Available verdict with a
  // resident model gives CloudOnlySwitch only together with `cpu`. When preferred and busy, a
  // fresh Available gives Nothing but a stale one gives ReCheck. A candidate turns ReCheck for a
  // None verdict into FirstCheck. Failed gives Nothing whether or not local is preferred.
  const Row rows[] = {
      // Local model not preferred.
      {VerdictKind::Checking, false, false, false, false, false, false, CloudAction::Stop},
      {VerdictKind::None, false, true, false, false, false, false, CloudAction::FirstCheck},
      {VerdictKind::None, false, false, false, false, false, false, CloudAction::Stop},
      {VerdictKind::Available, false, false, false, true, true, false, CloudAction::CloudOnlySwitch},
      {VerdictKind::Available, false, false, false, true, false, false, CloudAction::Nothing},
      {VerdictKind::Available, false, false, false, false, true, false, CloudAction::Nothing},
      {VerdictKind::Failed, false, true, false, false, false, false, CloudAction::Nothing},
      // Preferred, but a busy candidate with nothing resident takes the same branch.
      {VerdictKind::None, false, true, true, false, false, true, CloudAction::FirstCheck},
      {VerdictKind::Checking, false, true, true, false, false, true, CloudAction::Stop},
      // Preferred with something resident, or nothing busy: nothing.
      {VerdictKind::Checking, false, true, false, true, false, true, CloudAction::Nothing},
      {VerdictKind::None, false, false, false, false, false, true, CloudAction::Nothing},
      // Preferred, busy, nothing resident, not a candidate.
      {VerdictKind::Checking, false, true, false, false, false, true, CloudAction::Stop},
      {VerdictKind::None, false, true, false, false, false, true, CloudAction::ReCheck},
      {VerdictKind::Available, true, true, false, false, false, true, CloudAction::ReCheck},
      {VerdictKind::Available, false, true, false, false, false, true, CloudAction::Nothing},
      {VerdictKind::Failed, false, true, false, false, false, true, CloudAction::Nothing},
  };
  int i = 0;
  for (const Row& r : rows) {
    // The rows have no names, so a failure is identified by its position, counted from 0.
    SCOPED_TRACE(i++);
    CloudActionInputs in{r.verdict, r.stale, r.busy, r.candidate, r.resident, r.cpu, r.preferred};
    // Comparing names instead of enum values makes a failure print the actions in words.
    EXPECT_EQ(cloud_action_name(cloud_action(in)), cloud_action_name(r.expected));
  }
}

TEST(TierRules, FlagsFollowTheTable) {
  struct Row {
    const char* name;
    void (*edit)(RuleInputs&);
    TierFlags expected;  // prefer, fetch, cloud_fetch, legacy, release, load
  };
  const Row rows[] = {
      {"standard, installed, busy, routed: load",
       [](RuleInputs& in) {
         in.decoder_installed = true;
         in.local_preferred = true;
         // Together with the route this turns preference into a load. The next row leaves out only
         // this line and loses the load but keeps `prefer_qwen`.
         in.busy = true;
         in.qwen_route = true;
       },
       {true, false, false, false, false, true}},
      {"nothing busy: never a load",
       [](RuleInputs& in) {
         in.decoder_installed = true;
         in.local_preferred = true;
         in.qwen_route = true;
       },
       {true, false, false, false, false, false}},
      {"decoder missing: fetch it, queue Legacy, no load",
       [](RuleInputs& in) {
         // Legacy is queued along with the decoder fetch, so something can serve the session until
         // the decoder has arrived.
         in.busy = true;
         in.qwen_route = true;
       },
       {true, true, false, true, false, false}},
      {"runtime missing: blocked, released, Legacy only when unserved",
       [](RuleInputs& in) {
         // Being blocked clears the preference, the fetches and the load, and asks for the release
         // of what is held. Legacy is not queued, because the machine is not marked as low in
         // capability.
         in.blocked = true;
         in.runtime_present = false;
         in.busy = true;
       },
       {false, false, false, false, true, false}},
      {"runtime missing on a low-capability machine the cloud does not serve",
       [](RuleInputs& in) {
         in.blocked = true;
         in.runtime_present = false;
         // The one input that adds Legacy to the blocked result. Nothing is busy here, so queueing
         // Legacy does not depend on that.
         in.low_capability = true;
       },
       {false, false, false, true, true, false}},
      {"low capability and the cloud serves: load through the cloud",
       [](RuleInputs& in) {
         in.low_capability = true;
         in.cloud_serves = true;
         // A candidate loads without a decoder, since the cloud does that part, and no fetch is
         // started. The next row is not a candidate: it loads in the same way but fetches the
         // decoder in the background.
         in.cloud_candidate = true;
         in.busy = true;
         in.qwen_route = true;
       },
       {true, false, false, false, false, true}},
      {"the cloud serves a non-candidate without the decoder: background fetch",
       [](RuleInputs& in) {
         in.cloud_serves = true;
         in.busy = true;
         in.qwen_route = true;
       },
       {true, false, true, false, false, true}},
      {"Legacy with an extended language, busy: loaded, nothing else",
       [](RuleInputs& in) {
         // Outside Standard the Qwen model is not preferred, fetched or released, yet a busy lane
         // routed to it still needs it loaded.
         in.standard = false;
         in.busy = true;
         in.qwen_route = true;
       },
       {false, false, false, false, false, true}},
      {"installed but not preferred: Legacy queued beside it",
       [](RuleInputs& in) {
         // Differs from the first row in that `local_preferred` stays off, so the installed
         // decoder is not loaded and Legacy is queued, even with something resident.
         in.decoder_installed = true;
         in.qwen_route = true;
         in.resident = true;
         in.busy = true;
       },
       {true, false, false, true, false, false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The defaults describe a Standard session with the runtime present and every other condition
    // off, so a row names only its departures from that.
    RuleInputs in;
    row.edit(in);
    const TierFlags f = tier_rules(in);
    EXPECT_EQ(f.prefer_qwen, row.expected.prefer_qwen);
    EXPECT_EQ(f.fetch_decoder, row.expected.fetch_decoder);
    EXPECT_EQ(f.cloud_fetch, row.expected.cloud_fetch);
    EXPECT_EQ(f.queue_legacy, row.expected.queue_legacy);
    EXPECT_EQ(f.release, row.expected.release);
    EXPECT_EQ(f.load, row.expected.load);
  }
}

// A store that lists exactly the given resources, the ready ones installed.
class ListedResources final : public resources::UnavailableResourceManager {
 public:
  explicit ListedResources(std::vector<std::string> ids, std::vector<std::string> ready = {})
      : ids_(std::move(ids)), ready_(std::move(ready)) {}
  std::optional<resources::ResourceRecord> get_resource(std::string_view id) const override {
    // Being listed is checked first: an id given only as ready is still unknown to the store. An
    // empty result means that the catalogue lacks the resource, a record that is not Ready means
    // that it is merely not installed, and the lookup treats the two differently.
    if (std::ranges::find(ids_, id) == ids_.end()) return std::nullopt;
    resources::ResourceRecord record{std::string(id), {}, std::nullopt};
    if (std::ranges::find(ready_, id) != ready_.end()) record.state.kind = resources::ResourceState::Kind::Ready;
    return record;
  }

 private:
  std::vector<std::string> ids_, ready_;
};

TEST(RecognizerResource, AWhisperModelServesEveryLanguageWhoseOwnModelTheCatalogueDoesNotList) {
  struct Row {
    const char* code;
    std::vector<std::string> listed, ready;
    std::optional<std::string> expected;
  };
  const std::vector<std::string> all_whisper = {"asr/whisper-tiny", "asr/whisper-base", "asr/whisper-small"};
  // The order the rows show: the language's own model if listed, otherwise the default Whisper if
  // listed, even when another size is already installed. Without the default, the installed sizes
  // decide, small before tiny. With an empty catalogue the language's own model is still named, so
  // "en" has an answer and "pt" has none. "xx" gets nothing even with every Whisper model listed.
  const Row rows[] = {
      {"en", {"asr/zipformer-en", "asr/whisper-tiny"}, {}, "asr/zipformer-en"},
      {"en", {"asr/whisper-tiny"}, {}, "asr/whisper-tiny"},
      {"EN", all_whisper, {}, "asr/whisper-base"},                        // every language's default download
      {"de", all_whisper, {}, "asr/whisper-base"},
      {"ru", all_whisper, {}, "asr/whisper-base"},
      {"auto", all_whisper, {}, "asr/whisper-base"},                      // a lane that detects its language
      {"en", all_whisper, {"asr/whisper-tiny"}, "asr/whisper-base"},      // fetched while tiny serves
      {"es", all_whisper, {"asr/whisper-small"}, "asr/whisper-base"},     // the player's larger one, not measured in time here
      {"en", {"asr/whisper-tiny", "asr/whisper-small"}, {"asr/whisper-tiny"}, "asr/whisper-tiny"},  // no default listed
      {"en", {"asr/whisper-tiny", "asr/whisper-small"}, {"asr/whisper-tiny", "asr/whisper-small"}, "asr/whisper-small"},
      {"de", {"asr/whisper-tiny", "asr/whisper-base"}, {}, "asr/whisper-base"},
      {"de", {"asr/whisper-tiny"}, {}, "asr/whisper-tiny"},
      {"pt", {"asr/whisper-tiny"}, {}, "asr/whisper-tiny"},               // no model of its own
      {"yue", {"asr/whisper-tiny"}, {}, "asr/whisper-tiny"},
      {"auto", {"asr/whisper-tiny"}, {}, "asr/whisper-tiny"},
      {"en", {}, {}, "asr/zipformer-en"},                                 // nothing listed: its own model is asked for
      {"pt", {}, {}, std::nullopt},
      {"xx", all_whisper, {}, std::nullopt},
  };
  // On two cores, where base is every language's default.
  constexpr models::Computer two_cores{2, 16384};
  for (const Row& r : rows) {
    const ListedResources store(r.listed, r.ready);
    EXPECT_EQ(recognizer_resource_for(r.code, &store, two_cores), r.expected) << r.code << " with " << r.listed.size();
  }
  // No store at all answers like an empty catalogue: the language's own model where there is one,
  // otherwise nothing.
  EXPECT_EQ(recognizer_resource_for("en", nullptr), "asr/zipformer-en");
  EXPECT_EQ(recognizer_resource_for("pt", nullptr), std::nullopt);
}

// On a computer that affords Whisper small (four cores, 16 GiB), the start downloads it for every
// language but English, also while base serves the language; English downloads its own base beside
// it; the language's own model still goes first where the catalogue lists it; on as much memory
// with three cores every language downloads base.
TEST(RecognizerResource, AComputerThatAffordsSmallDownloadsItForEveryLanguageButEnglish) {
  struct Row {
    const char* code;
    models::Computer computer;
    std::vector<std::string> listed, ready;
    std::optional<std::string> expected;
  };
  const std::vector<std::string> all_whisper = {"asr/whisper-tiny", "asr/whisper-base", "asr/whisper-small"};
  // Cores first, then memory in MiB. Both have 16384 MiB, so any difference between their rows
  // comes from the core count alone.
  constexpr models::Computer four{4, 16384}, three{3, 16384};
  // What is already installed does not change the choice: "es" with base ready still gets small,
  // and "en" with small ready still gets base. If small is not listed, the choice drops to base
  // rather than to nothing.
  const Row rows[] = {
      {"de", four, all_whisper, {}, "asr/whisper-small"},
      {"auto", four, all_whisper, {}, "asr/whisper-small"},
      {"es", four, all_whisper, {"asr/whisper-base"}, "asr/whisper-small"},  // fetched while base serves
      {"en", four, all_whisper, {}, "asr/whisper-base"},
      {"en", four, all_whisper, {"asr/whisper-small"}, "asr/whisper-base"},  // English keeps its own
      {"de", four, {"asr/whisper-tiny", "asr/whisper-base"}, {}, "asr/whisper-base"},  // small not listed
      {"de", four, {"asr/fast-conformer-de-int8", "asr/whisper-small"}, {}, "asr/fast-conformer-de-int8"},
      {"de", three, all_whisper, {}, "asr/whisper-base"},
  };
  for (const Row& r : rows) {
    const ListedResources store(r.listed, r.ready);
    EXPECT_EQ(recognizer_resource_for(r.code, &store, r.computer), r.expected)
        << r.code << " on " << r.computer.cores << " cores with " << r.listed.size();
  }
}

// Only letter case is forgiven. "en-US" is not cut down to "en", and "d" does not match "de" as a
// prefix, so a caller that holds a region code has to shorten it first.
TEST(LegacyModels, WholeCodeIgnoringAsciiCase) {
  struct Row {
    const char* code;
    std::optional<std::string_view> resource;
  };
  const Row rows[] = {
      {"de", "asr/fast-conformer-de-int8"}, {"DE", "asr/fast-conformer-de-int8"}, {"En", "asr/zipformer-en"},
      {"fa", "asr/fast-conformer-fa-int8"}, {"en-US", std::nullopt},              {"pt", std::nullopt},
      {"", std::nullopt},                   {"d", std::nullopt},
  };
  for (const Row& r : rows) EXPECT_EQ(legacy_model_for(r.code), r.resource) << r.code;
  // Pins the size of the table, so adding or removing a model must be matched here.
  EXPECT_EQ(models::kLegacyModels.size(), 18u);
  EXPECT_EQ(models::find_legacy_model("Ka")->fp16_resource, "asr/fast-conformer-ka-fp16");
}

TEST(HardDiskVolume, TheLongestMountPrefixDecides) {
  // A temporary directory takes the place of the sysfs root and the mount table is passed as text,
  // so the result does not depend on the disks of the machine running the test.
  auto sys = kavrel::testing::TempDir::create();
  ASSERT_TRUE(sys.has_value());
  const std::filesystem::path block = sys->path() / "dev" / "block";
  auto write = [](const std::filesystem::path& file, const char* text) {
    std::filesystem::create_directories(file.parent_path());
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(file) << text;
  };
  // 259:0 is solid-state; 8:0 a rotating disk whose partition 8:1 links below it, as the kernel's
  // block links do (the partition has no queue of its own).
  write(block / "259:0" / "queue" / "rotational", "0\n");
  write(block / "8:0" / "queue" / "rotational", "1\n");
  std::filesystem::create_directories(block / "8:0" / "8:1");
  // The target is relative to the directory that holds the link, so "8:1" leads to 8:0/8:1. The
  // partition has no rotational file itself; the answer is found one level up, in the disk's
  // queue.
  std::filesystem::create_directory_symlink("8:0/8:1", block / "8:1");
  // The third field is the device number looked up under dev/block and the fifth is the mount
  // point. Mount points write a space as the octal escape \040, with the backslash doubled here
  // for C++, so it has to be decoded before paths are compared.
  const std::string mountinfo =
      "22 1 259:0 / / rw,relatime - ext4 /dev/nvme0n1p1 rw\n"
      "30 22 8:1 / /data rw - ext4 /dev/sda1 rw\n"
      "32 30 0:50 / /data/my\\040models rw - tmpfs tmpfs rw\n";
  EXPECT_EQ(volume_is_hard_disk("/home/u/models", mountinfo, sys->path()), false);
  // Both "/" and "/data" contain this path. The longer one wins and leads through 8:1 to the
  // rotating disk 8:0; taking the first match would have given the solid-state root.
  EXPECT_EQ(volume_is_hard_disk("/data/speech/large", mountinfo, sys->path()), true);
  EXPECT_EQ(volume_is_hard_disk("/datax/speech", mountinfo, sys->path()), false) << "a name prefix is no parent";
  // The tmpfs mount is longer than "/data", so the hard disk beneath it does not count. Device
  // 0:50 has no entry under dev/block, and that reads as "not a hard disk" rather than as unknown.
  EXPECT_EQ(volume_is_hard_disk("/data/my models/x", mountinfo, sys->path()), false) << "escaped space, no block device";
  // With no mount to match, the answer is empty, which callers can tell apart from a definite
  // false.
  EXPECT_EQ(volume_is_hard_disk("/x", "", sys->path()), std::nullopt);
}

}  // namespace
}  // namespace kavrel::session::tier
