// Session pieces that need no engine: the timeline, the settings answers and
// the operation records.

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/contract/asr_records.h"
#include "core/contract/session_records.h"
#include "core/json/op_reply.h"
#include "engine/ops/handlers/timeline.h"
#include "engine/pipeline/lifecycle/pipeline_state.h"
#include "engine/session/host_context.h"
#include "engine/session/settings_store.h"
#include "engine/timeline/timeline.h"

namespace kavrel::session {
namespace {

using Json = nlohmann::json;
using timeline::Timeline;
using timeline::TimelineSnapshot;

// Steady time and wall time moved by hand, so every offset in these tests is exact. The functions
// handed out by clock() capture `this`, so a FakeClock must outlive the Timeline built from it and
// must not be copied or moved in between.
struct FakeClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  std::uint64_t wall = 1'700'000'000'000;
  Timeline::Clock clock() {
    return {[this] { return now; }, [this] { return wall; }};
  }
  void advance(int ms) {
    now += std::chrono::milliseconds(ms);
    wall += static_cast<std::uint64_t>(ms);
  }
};

// Reduces a snapshot to (stage, offset) pairs in stored order, so that one comparison checks both
// the order and the times. Event values are left out and need their own check.
std::vector<std::pair<std::string, std::uint32_t>> stages(const TimelineSnapshot& s) {
  std::vector<std::pair<std::string, std::uint32_t>> out;
  for (const auto& e : s.events) out.emplace_back(e.stage, e.offset_ms);
  return out;
}

TEST(Timeline, FinalRecognitionBackdatesTheRecordAndOrdersStages) {
  FakeClock fc;
  Timeline t(fc.clock());
  // A stage for a key that has no record yet is dropped rather than opening one; the record has to
  // come from a recognition event first, as with "u1" below.
  t.record("never-started", "render", 0, 0);
  EXPECT_TRUE(t.snapshot_all().empty());

  // The final arrives now, the recogniser was triggered 200 ms ago, and the speech began 1000 ms
  // before that. The record therefore starts 1200 ms in the past, which puts the trigger at offset
  // 1000 and the final at 1200.
  t.record_asr_event("u1", 1, true, 200, 1000, 42);
  auto s = t.lookup("u1");
  ASSERT_TRUE(s);
  EXPECT_EQ(stages(*s), (std::vector<std::pair<std::string, std::uint32_t>>{
                            {"speech_start", 0}, {"asr_final_trigger", 1000}, {"asr_final", 1200}}));
  // The wall-clock start is moved back by the same 1200 ms as the steady one, so adding an event's
  // offset to it gives that event's wall time.
  EXPECT_EQ(s->start_wall_ms, fc.wall - 1200);
  // Back-dated further than the record's age: offset 0, after "speech_start".
  t.record("u1", "render", 1, 5, 5000);
  // The record is 1200 ms old, so going back 5000 ms would give offset -3800, which is held at 0.
  // On equal offsets the new event goes behind the one already there, hence index 1 and not 0.
  EXPECT_EQ(t.lookup("u1")->events[1].stage, "render");
  EXPECT_EQ(t.lookup("u1")->events[1].offset_ms, 0U);

  auto entries = ops::timeline_entries(t.snapshot_all());
  EXPECT_EQ(entries[0]["stream_id"], 1);
  // The whole object is compared, so this also checks that an event recorded without a value has
  // no "v" key, in contrast to "render" below with its 5.
  EXPECT_EQ(entries[0]["events"][0], Json({{"k", "speech_start"}, {"t", 0}}));
  EXPECT_EQ(entries[0]["events"][1], Json({{"k", "render"}, {"t", 0}, {"v", 5}}));
  // The key is left out for a complete record instead of being written as false; the next test
  // covers the truncated case, where it is true.
  EXPECT_FALSE(entries[0].contains("truncated"));
}

TEST(Timeline, FullRecordKeepsMilestonesAndRingEvictsOldest) {
  FakeClock fc;
  Timeline t(fc.clock());
  t.record_asr_event("u", 0, false, 0, 0, 0);  // speech_start, asr_trigger, asr_interim
  while (t.lookup("u")->events.size() < Timeline::kMaxEvents) t.record("u", "asr_interim", 0, 0);
  // One event more than fits. The count stays at kMaxEvents and the record is marked truncated, so
  // a reader can tell that stages are gone.
  t.record("u", "asr_interim", 0, 0);
  auto s = t.lookup("u");
  EXPECT_TRUE(s->truncated);
  EXPECT_EQ(s->events.size(), Timeline::kMaxEvents);
  // A milestone that reaches a full record is still stored, at the back. Room comes from the
  // oldest event that is not a milestone, so "speech_start", which the offsets count from, stays
  // in front.
  t.record("u", "mt_final", 0, 0);
  s = t.lookup("u");
  EXPECT_EQ(s->events.front().stage, "speech_start");
  EXPECT_EQ(s->events[1].stage, "asr_interim");  // the oldest non-milestone ("asr_trigger") went
  EXPECT_EQ(s->events.back().stage, "mt_final");
  EXPECT_EQ(ops::timeline_entries({*s})[0]["truncated"], true);

  // Together with "u" this makes kMaxRecords + 1 keys, so exactly one record has to go. It is "u",
  // the oldest, and "k0" then leads the snapshot, which runs from oldest to newest.
  for (std::size_t i = 0; i < Timeline::kMaxRecords; ++i) t.record_asr_event("k" + std::to_string(i), 0, true, 0, 0, 0);
  auto all = t.snapshot_all();
  EXPECT_EQ(all.size(), Timeline::kMaxRecords);
  EXPECT_EQ(all.front().key, "k0");
  EXPECT_FALSE(t.lookup("u"));
}

// The arguments go native, microphone, desktop, mode. All four are strings, so a swapped pair
// compiles and quietly tests something else.
Settings with(std::string native, std::string mic, std::string desktop, std::string mode = "standard") {
  Settings s;
  s.languages.native = std::move(native);
  s.languages.mic_language = std::move(mic);
  s.languages.desktop_language = std::move(desktop);
  s.models.asr_mode = std::move(mode);
  return s;
}

// Builds switches for a Qwen model that serves the given primary subtags. With {"en", "zh"}, both
// "EN" and "zh-TW" are served, "de" is not, and a code without a primary subtag is refused.
tier::Switches qwen_for(std::vector<std::string> served, std::optional<lang::ZhScript> script = std::nullopt) {
  tier::Switches sw;
  sw.desktop_script = script;
  // `served` is captured by copy because the predicate is stored in the returned switches and is
  // called after this function's parameters are gone.
  auto test = [served](std::string_view code) {
    auto sub = tier::primary_subtag(code);
    if (!sub) return false;
    // std::tolower is undefined for negative values other than EOF, which a plain char can hold,
    // hence the step through unsigned char.
    for (auto& c : *sub) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::find(served.begin(), served.end(), *sub) != served.end();
  };
  sw.qwen = {test, test};
  return sw;
}

// Checks two related lists for the same settings: the languages recognition is limited to, and
// those the session works with. When the first is empty, the second is just the microphone and
// desktop choices as written, repeats included ({"auto", "auto"}). Otherwise it is the first list
// followed by lane choices not yet in it, so two "auto" lanes add a single "auto".
TEST(SessionSettings, LanguageAnswers) {
  using V = std::vector<std::string>;
  const auto sw = qwen_for({"en", "zh", "de"});
  struct Case {
    const char* what;
    Settings s;
    tier::Switches sw;
    V recognition;
    V session;
  };
  Settings multi = with("en", "auto", "auto");
  multi.languages.multi_language_enabled = true;
  // The region is dropped in the recognition answer, so "zh-TW" comes out as "zh" there.
  // resource_languages further down returns the same entry as it was written.
  multi.languages.recognition_languages = {"zh-TW", "de"};
  // Multi-language switched on with an empty list must behave as if no limit were set, not as a
  // session without languages.
  Settings multi_empty = with("en", "auto", "auto");
  multi_empty.languages.multi_language_enabled = true;
  const std::vector<Case> cases = {
      {"initial store", Settings{}, sw, {}, {"auto", "auto"}},
      {"same primary subtag", with("en-US", "auto", "EN"), sw, {}, {"auto", "EN"}},
      {"Traditional desktop side", with("en", "auto", "zh"), qwen_for({"en", "zh"}, lang::ZhScript::Traditional),
       {"en", "zh"}, {"en", "zh", "auto"}},
      {"exact legacy only", with("en", "de", "zh", "legacy"), sw, {}, {"de", "zh"}},
      {"capital Legacy is Standard", with("en", "de", "zh", "Legacy"), sw, {"en", "zh"}, {"en", "zh", "de"}},
      {"multi-language", multi, sw, {"zh", "de"}, {"zh", "de", "auto"}},
      {"multi-language without languages", multi_empty, sw, {}, {"auto", "auto"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(tier::recognition_languages(c.s, c.sw), c.recognition);
    EXPECT_EQ(tier::session_languages(c.s, c.sw), c.session);
  }
  // The pair carries the script that recognition_languages leaves out: for the same settings that
  // list says "zh", while the pair says "zh-Hant" because the desktop script is Traditional.
  EXPECT_EQ(tier::qwen_language_pair(with("en", "auto", "zh"), qwen_for({"en", "zh"}, lang::ZhScript::Traditional)),
            (V{"en", "zh-Hant"}));
  EXPECT_TRUE(tier::qwen_languages(Settings{}, true, sw).empty());
  // What is prepared before a start is what a lane will hear; the player's own language only where one does.
  EXPECT_EQ(tier::resource_languages(with("de", "auto", "de")), (V{"de"}));
  // Both lanes name "en", so it is listed once, and the native "de" is left out because no lane
  // listens for it.
  EXPECT_EQ(tier::resource_languages(with("de", "en", "en")), (V{"en"}));
  EXPECT_EQ(tier::resource_languages(with("de", "ja", "ko")), (V{"ja", "ko"}));
  // An "auto" lane names no language, so with two of them there is nothing to prepare, and the
  // native language does not step in.
  EXPECT_TRUE(tier::resource_languages(with("de", "auto", "auto")).empty());
  EXPECT_EQ(tier::resource_languages(multi), (V{"zh-TW", "de"}));
  // With both lanes switched off their languages do not count, although both are set. In the next
  // check both lanes are on, but the "auto" one still adds nothing.
  EXPECT_TRUE(tier::enabled_lane_languages(with("en", "de", "fr"), false, false, sw).empty());
  EXPECT_EQ(tier::enabled_lane_languages(with("en", "de", "auto"), true, true, sw), (V{"de"}));
}

TEST(SessionSettings, StoreHandsOutStableSnapshots) {
  SettingsStore store;
  // Holds a snapshot across the replace. Were replace to write into the shared object, `before`
  // would turn to "ja" under a reader that is still using it; instead the store hands out a new
  // object and the held one keeps "en".
  auto before = store.current();
  store.replace(with("ja", "ja", "ko"));
  EXPECT_EQ(before->languages.native, "en");
  EXPECT_EQ(store.current()->languages.native, "ja");
}

// A stop acts on the claim it read first; a start that claims after that read is newer.
TEST(SessionLifecycle, StopStepsOnlyActOnTheClaimTheyRead) {
  pipeline::PipelineState life;
  auto first = life.try_begin_init();
  ASSERT_TRUE(first);
  // The number of claims granted so far, here 1. A stop reads it once and passes it to each of its
  // steps, which is how they recognise a claim made in the meantime.
  const auto read_by_stop = life.init_claims();
  life.fire_init_cancel(read_by_stop);
  // The handle given to the claimant is a shared flag that it can poll; firing the cancel sets the
  // flag but does not end the initialisation by itself.
  EXPECT_TRUE((*first)->load());
  // Ends the first initialisation. Without this the second try_begin_init below would be refused,
  // since a claim is not granted while another is initialising.
  life.cancel_init(*first);

  const auto stale = life.init_claims();
  auto newer = life.try_begin_init();
  ASSERT_TRUE(newer);
  // The stop still holds 1 while the newer claim is number 2, so the newer flag stays unset and
  // that start goes on undisturbed.
  life.fire_init_cancel(stale);
  EXPECT_FALSE((*newer)->load());
  // The start's own steps identify themselves by the flag handle, the stop's steps by the claim
  // count. Readiness has to come before the run, and both must succeed for the phase checks below
  // to mean anything.
  ASSERT_TRUE(life.enter_ready(*newer));
  ASSERT_TRUE(life.begin_run());
  life.begin_stop(stale);
  EXPECT_EQ(life.phase(), pipeline::Phase::Running);
  life.begin_stop(life.init_claims());
  EXPECT_EQ(life.phase(), pipeline::Phase::Stopping);
  // Finishing is checked against the count too. A late finish from the stale stop must not end a
  // stop that belongs to a newer claim.
  life.finish_stop(stale);
  EXPECT_EQ(life.phase(), pipeline::Phase::Stopping);
  // A new claim is refused while running or initialising, accepted while stopping.
  auto again = life.try_begin_init();
  ASSERT_TRUE(again);
  EXPECT_FALSE(life.try_begin_init());
  // Three claims were granted: the first, the newer one and this one. The refused attempt just
  // above is not counted, so it cannot make a running stop look stale.
  EXPECT_EQ(life.snapshot().init_claims, 3U);
  life.cancel_init(*newer);  // an older claim cannot end the newer initialisation
  EXPECT_EQ(life.phase(), pipeline::Phase::Initializing);
}

// Codes whose primary subtag is Chinese become plain "zh", whatever the script, region, letter
// case or separator ("zh_TW" as well). Everything else passes through untouched, so "AUTO" is not
// lowered, an unknown code is not rejected, and an absent language stays absent.
TEST(SessionSettings, LaneLanguageFoldsChineseAndKeepsAuto) {
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt}, {"auto", "auto"},   {"zh-Hant", "zh"}, {"zh-hans", "zh"},
      {"zh_TW", "zh"},              {"en", "en"},       {"AUTO", "AUTO"},  {"xx-unknown", "xx-unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.value_or("<absent>"));
    EXPECT_EQ(lane_language(c.in), c.out);
  }
}

TEST(HostGameContext, FromSetGameArguments) {
  using ops::records::SetGameArgs;
  // The id alone decides whether there is a game: without it the result is empty even though a
  // pid, an executable and a name are given.
  EXPECT_FALSE(game_context(SetGameArgs{std::nullopt, 42, "game.exe", "Game", true, true}).has_value());
  struct Case {
    SetGameArgs args;
    std::optional<std::string> exe;
    std::optional<std::string> display_name;
  };
  // Empty or blank texts become absent, and the ideographic space U+3000 counts as blank. The
  // blank test does not trim what it keeps: " Arena " retains both spaces.
  const std::vector<Case> cases = {
      {{"arena", 7, "arena.exe", "Arena", true, false}, "arena.exe", "Arena"},
      {{"arena", std::nullopt, "", " \t\u3000", false, true}, std::nullopt, std::nullopt},
      {{"arena", std::nullopt, std::nullopt, " Arena ", false, false}, std::nullopt, " Arena "},
  };
  for (const auto& c : cases) {
    auto got = game_context(c.args);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->id, "arena");
    EXPECT_EQ(got->exe, c.exe);
    EXPECT_EQ(got->display_name, c.display_name);
    EXPECT_EQ(got->pid, c.args.pid);
    EXPECT_EQ(got->gaming, c.args.gaming);
    EXPECT_EQ(got->manual, c.args.manual);
  }
}

TEST(SessionRecords, StartAndStopArgs) {
  struct Refused {
    const char* what;
    Json args;
    std::string message_start;
  };
  const std::vector<Refused> start = {
      {"unknown key", {{"mic", true}}, "unknown field `mic`"},
      {"gaming null", {{"gaming", nullptr}}, "invalid type: null, expected a boolean"},
      {"device not text", {{"mic_device_id", 3}}, "invalid type: integer `3`, expected a string"},
  };
  // A null argument reads like an empty object: success with every default, so an operation may be
  // called without arguments.
  auto defaults = ops::read_args<ops::records::StartArgs>(nullptr);
  ASSERT_TRUE(defaults);
  EXPECT_FALSE(defaults->mic_enabled || defaults->desktop_enabled || defaults->gaming || defaults->transcription_only);
  EXPECT_FALSE(defaults->translation_previews || defaults->game_id || defaults->mic_device_id);
  EXPECT_EQ(defaults->settings, ops::records::SessionSettings{});
  for (const auto& c : start) {
    SCOPED_TRACE(c.what);
    auto r = ops::read_args<ops::records::StartArgs>(c.args);
    ASSERT_FALSE(r);
    // rfind with position 0 can match only at the very start, which makes this a prefix test. The
    // rest of the message, such as the list of accepted fields, stays free to change without
    // touching this table.
    EXPECT_EQ(r.error().message().rfind(c.message_start, 0), 0U) << r.error().message();
  }
  auto stop = ops::read_args<ops::records::StopArgs>(Json::object());
  ASSERT_TRUE(stop);
  EXPECT_EQ(stop->reason, "stopped");
  EXPECT_FALSE(stop->sign_out);
  auto dup = ops::read_args<ops::records::ReevaluateTierArgs>(Json::object());
  ASSERT_TRUE(dup);
  // This switch is on when left out, unlike the start switches above, so a caller has to send
  // false to keep it quiet.
  EXPECT_TRUE(dup->notify);
}

// Turns any record type's result into "ok" or its error text, so that one table can hold reads of
// different records.
template <class T>
std::string session_read(const Json& args) {
  auto r = ops::read_args<T>(args);
  return r ? std::string("ok") : r.error().message();
}

TEST(SessionRecords, ReadingTable) {
  namespace R = ops::records;
  struct Case {
    const char* what;
    std::string got;
    std::string expect;
  };
  // For these fields null is an error and not the same as leaving the key out; a null `id` is the
  // exception and means that no game is running. The wording also separates a wrong kind ("invalid
  // type") from a right kind outside the range ("invalid value", as for pid -1).
  const std::vector<Case> cases = {
      {"notify null", session_read<R::ReevaluateTierArgs>({{"notify", nullptr}}),
       "invalid type: null, expected a boolean"},
      {"native null", session_read<R::SetLanguagesArgs>({{"native", nullptr}}), "invalid type: null, expected a string"},
      {"set_languages unknown key", session_read<R::SetLanguagesArgs>({{"natve", "en"}}),
       "unknown field `natve`, expected one of `native`, `mic`, `desktop`, `settings`, `gaming`, `game_id`"},
      {"enabled language not text", session_read<R::EnabledLanguagesArgs>({{"enabled_languages", {"en", 3}}}),
       "invalid type: integer `3`, expected a string"},
      {"languages null", session_read<R::RecognitionLanguagesArgs>({{"languages", nullptr}}),
       "invalid type: null, expected a sequence"},
      {"transcription-only unknown key", session_read<R::TranscriptionOnlyArgs>({{"on", true}}),
       "unknown field `on`, expected `enabled`"},
      {"pid out of range", session_read<R::SetGameArgs>({{"id", nullptr}, {"gaming", false}, {"pid", -1}}),
       "invalid value: integer `-1`, expected u32"},
      {"no game is valid", session_read<R::SetGameArgs>({{"id", nullptr}, {"gaming", false}}), "ok"},
      {"reason null", session_read<R::StopArgs>({{"reason", nullptr}}), "invalid type: null, expected a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.got, c.expect);
  }
  // Here an explicit null is accepted and leaves `enabled` off, while `notify` in the table above
  // refuses it. The two must not be merged into one reading rule.
  auto previews = ops::read_args<R::TranslationPreviewsArgs>(Json{{"enabled", nullptr}});
  ASSERT_TRUE(previews);
  EXPECT_FALSE(previews->enabled);
  auto records = ops::read_args<R::RecordsArgs>(Json{{"records", "public"}});
  ASSERT_TRUE(records);
  EXPECT_EQ(records->records, R::RecordsChoice::Public);
  EXPECT_FALSE(records->utterance_audio || records->utterance_audio_max_ms);
}

TEST(SessionRecords, ContextKeepsAbsentNullAndTextApart) {
  auto r = ops::records::read_context_args(Json{{"domain", nullptr}});
  ASSERT_TRUE(r);
  // Two levels of optional: the outer one tells whether the key was sent, the inner one whether it
  // held text. {"domain": null} gives a set outer and an empty inner value, while the unsent
  // `asr_profile` leaves the outer one empty.
  ASSERT_TRUE(r->domain);
  EXPECT_FALSE(*r->domain);
  EXPECT_FALSE(r->asr_profile);
  auto bad = ops::records::read_context_args(Json{{"profile", "x"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "unknown field `profile`, expected `domain` or `asr_profile`");
}

TEST(AsrRecords, ReadingTable) {
  struct Case {
    const char* what;
    // The read is deferred until the loop calls it, so a failure or an exception inside it is
    // reported under its own trace.
    std::function<std::string()> run;
    std::string expect;
  };
  auto msg = [](auto r) { return r ? std::string("ok") : r.error().message(); };
  // `tier` fills the same field as `mode`, which is why sending both counts as a duplicate. The
  // `copy_version` rows mark the u32 limits: 4294967296 is one above the maximum, 0 is allowed,
  // and 1.0 is refused because JSON kept it as a floating-point number, although its value is
  // whole.
  const std::vector<Case> cases = {
      {"tier is another name of mode",
       [&] { return ops::read_args<ops::records::ChooseSessionTierArgs>(Json{{"tier", "local"}})->mode; }, "local"},
      {"mode and tier together",
       [&] { return msg(ops::read_args<ops::records::ChooseSessionTierArgs>(Json{{"mode", "a"}, {"tier", "b"}})); },
       "duplicate field `mode`"},
      {"missing mode", [&] { return msg(ops::read_args<ops::records::SetModeArgs>(Json::object())); },
       "missing field `mode`"},
      {"reevaluate null",
       [&] { return msg(ops::read_args<ops::records::CloudResetArgs>(Json{{"reevaluate", nullptr}})); },
       "invalid type: null, expected a boolean"},
      {"copy_version too large",
       [&] { return msg(ops::read_args<ops::records::CloudAudioChoiceArgs>(Json{{"copy_version", 4294967296LL}})); },
       "invalid value: integer `4294967296`, expected u32"},
      {"copy_version zero",
       [&] { return msg(ops::read_args<ops::records::CloudAudioChoiceArgs>(Json{{"copy_version", 0}})); }, "ok"},
      {"copy_version not whole",
       [&] { return msg(ops::read_args<ops::records::CloudAudioChoiceArgs>(Json{{"copy_version", 1.0}})); },
       "invalid type: floating point `1.0`, expected u32"},
      {"choice null is no choice",
       [&] {
         // Checks success and absence together: a refused read, or a null taken for a real choice,
         // would both give "?".
         auto r = ops::read_args<ops::records::CloudAudioChoiceArgs>(Json{{"choice", nullptr}});
         return r && !r->choice ? std::string("none") : std::string("?");
       },
       "none"},
      {"unknown key",
       [&] { return msg(ops::read_args<ops::records::ModelPreferenceArgs>(Json{{"preference", "auto"}, {"x", 1}})); },
       "unknown field `x`, expected `preference`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.run(), c.expect);
  }
}

TEST(AsrRecords, RepliesWriteSortedKeysAndNullForNonFinite) {
  ops::records::AsrMode mode;
  mode.mode = "standard";
  // JSON has no spelling for infinity, so the field has to reach the text as null for the reply to
  // stay parseable.
  mode.reason_free_gb = std::numeric_limits<double>::infinity();
  mode.available_modes = ops::records::standard_mode_options();
  auto text = kavrel::json::to_value(mode).dump();
  EXPECT_NE(text.find(R"("reason_free_gb":null)"), std::string::npos);
  EXPECT_EQ(kavrel::json::to_value(ops::records::CloudRouteStatus{})["last_denial"], nullptr);
  ops::records::MultiLanguageInfo info;
  // Comparing the full text fixes the key order, the spacing and each default at once, so a new
  // field in this record has to be added here as well.
  EXPECT_EQ(kavrel::json::to_value(info).dump(),
            R"({"active":false,"enabled":false,"engine2":false,"languages":[],"max_languages":3})");
}

}  // namespace
}  // namespace kavrel::session
