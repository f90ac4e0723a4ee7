#include "engine/pipeline/segments/segment_tracker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "engine/asr/stream/sentence_segmenter.h"
#include "engine/pipeline/segments/text_chars.h"

namespace kavrel::pipeline {
namespace {

using namespace std::chrono_literals;

// One outcome segment as "index kind text", the live tail's kind written "live".
std::string describe(const Segment& s) {
  std::string kind = s.boundary_kind.value_or("live");
  if (s.committed != s.boundary_kind.has_value()) kind += "(committed mismatch)";
  return std::to_string(s.index) + " " + kind + " " + s.text;
}

std::vector<std::string> describe(const IngestOutcome& o) {
  std::vector<std::string> out;
  for (const Segment& s : o.segments) out.push_back(describe(s));
  return out;
}

// A tracker on a clock that the test moves.
struct ClockedTracker {
  std::shared_ptr<std::chrono::milliseconds> now = std::make_shared<std::chrono::milliseconds>(1000);
  SegmentTracker tracker{[now = now] { return *now; }};
};

// A neural segmenter that gives its scripted answers one per call (nothing once
// they run out) and records what it was asked.
class ScriptedSegmenter final : public asr::stream::Segmenter {
 public:
  explicit ScriptedSegmenter(std::vector<std::vector<asr::stream::SplitPoint>> answers = {})
      : answers_(std::move(answers)) {}
  std::vector<asr::stream::SplitPoint> segment(std::string_view text, std::optional<std::string_view> language) override {
    texts.emplace_back(text);
    last_language = language ? std::string(*language) : "<none>";
    const std::size_t call = texts.size() - 1;
    return call < answers_.size() ? answers_[call] : std::vector<asr::stream::SplitPoint>{};
  }
  int calls() const { return static_cast<int>(texts.size()); }
  std::vector<std::string> texts;
  std::string last_language;

 private:
  std::vector<std::vector<asr::stream::SplitPoint>> answers_;
};

// One hypothesis of a stream and what the tracker answers to it.
struct Step {
  std::string text;
  std::string language;
  bool is_final = false;
  bool provisional = false;
  std::vector<std::string> expected;
  bool retracted = false;
  std::uint32_t retract_from = 0;
};

void run_steps(const std::vector<Step>& steps, SegmentTracker& tracker) {
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    const IngestOutcome o = tracker.ingest(s.text, s.language, s.is_final, s.provisional);
    EXPECT_EQ(describe(o), s.expected) << "step " << i << ": " << s.text;
    EXPECT_EQ(o.retracted, s.retracted) << "step " << i;
    if (s.retracted) {
      EXPECT_EQ(o.retract_from, s.retract_from) << "step " << i;
    }
  }
}

TEST(SegmentTracker, CutsOneHypothesisAtSentenceEnds) {
  struct Case {
    std::string text;
    std::string language;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"Hello world. Next one", "en", {"0 sentence Hello world.", "1 live Next one"}},
      // No white space after the stop: no candidate, the whole text stays open.
      {"Hello world.", "en", {"0 live Hello world."}},
      // A first sentence under eight characters merges with the next one.
      {"Hi. How are you? Fine", "en", {"0 sentence Hi. How are you?", "1 live Fine"}},
      {"First sentence here. Second one too. Third", "en",
       {"0 sentence First sentence here.", "1 sentence Second one too.", "2 live Third"}},
      // Abbreviations (any case, plain suffix test) and initials do not end sentences.
      {"Meet Mr. Smith today. Then go", "en", {"0 sentence Meet Mr. Smith today.", "1 live Then go"}},
      {"Approx. ten of them came. Yes", "en", {"0 sentence Approx. ten of them came.", "1 live Yes"}},
      {"The first. Then", "en", {"0 live The first. Then"}},
      {"Written by J. Smith here. Yes", "en", {"0 sentence Written by J. Smith here.", "1 live Yes"}},
      {"Herr \u00C4. Meier kommt. Gut", "de", {"0 sentence Herr \u00C4. Meier kommt.", "1 live Gut"}},
      // Numbers: a decimal point between digits is no sentence end.
      {"It costs 3. 50 now. Fine", "en", {"0 sentence It costs 3. 50 now.", "1 live Fine"}},
      {"\u4EF7\u683C3.50\u5143\u3002\u597D\u7684", "zh", {"0 sentence \u4EF7\u683C3.50\u5143\u3002", "1 live \u597D\u7684"}},
      // Closing brackets after the mark stay with the sentence.
      {"\u4ECA\u5929\u5929\u6C14\u5F88\u597D\u6211\u4EEC\u53BB\u516C\u56ED\u3002\u300D\u7136\u540E\u56DE\u5BB6", "zh",
       {"0 sentence \u4ECA\u5929\u5929\u6C14\u5F88\u597D\u6211\u4EEC\u53BB\u516C\u56ED\u3002\u300D",
        "1 live \u7136\u540E\u56DE\u5BB6"}},
      {"Well done! ) Next", "en", {"0 sentence Well done! )", "1 live Next"}},
      // Under eight characters with nothing further to join: it waits.
      {"\u4F60\u597D\u3002\u300D\u7136\u540E\u56DE\u5BB6", "zh", {"0 live \u4F60\u597D\u3002\u300D\u7136\u540E\u56DE\u5BB6"}},
      // Only white space and closing marks after the stop: no candidate.
      {"We are done. )", "en", {"0 live We are done. )"}},
      // The fullwidth full stop is not a sentence end; the ideographic one is.
      {"\u4F60\u597D\u4E16\u754C\u5929\u6C14\u5F88\u597D\uFF0E\u7136\u540E", "zh",
       {"0 live \u4F60\u597D\u4E16\u754C\u5929\u6C14\u5F88\u597D\uFF0E\u7136\u540E"}},
      {"\u0915\u094D\u092F\u093E \u0939\u093E\u0932 \u0939\u0948\u0964 \u0920\u0940\u0915", "hi",
       {"0 sentence \u0915\u094D\u092F\u093E \u0939\u093E\u0932 \u0939\u0948\u0964", "1 live \u0920\u0940\u0915"}},
      // The label decides, not the script: labelled Chinese, a Latin text is cut between
      // any two characters.
      {"Hello world.Next one", "zh", {"0 sentence Hello world.", "1 live Next one"}},
      {"Hello world.Next one", "en", {"0 live Hello world.Next one"}},
      // A byte that is not UTF-8 counts as one character and stays in place.
      {"Bad \xFF bytes here. Next", "en", {"0 sentence Bad \xFF bytes here.", "1 live Next"}},
      // Without a language code the text is treated as written with spaces.
      {"\u4ECA\u5929\u7684\u5929\u6C14\u5F88\u597D\u3002\u6211\u4EEC", "", {"0 live \u4ECA\u5929\u7684\u5929\u6C14\u5F88\u597D\u3002\u6211\u4EEC"}},
  };
  for (const Case& c : cases) {
    SegmentTracker tracker;
    EXPECT_EQ(describe(tracker.ingest(c.text, c.language, false, false)), c.expected) << c.text;
  }
}

TEST(SegmentTracker, FollowsAGrowingUtteranceToItsFinal) {
  ClockedTracker f;
  run_steps(
      {
          {"Hello", "en", false, false, {"0 live Hello"}},
          {"Hello world. How", "en", false, false, {"0 sentence Hello world.", "1 live How"}},
          // The recogniser revises the open tail; the committed segment stands.
          {"Hello world. Who are", "en", false, false, {"0 sentence Hello world.", "1 live Who are"}},
          {"Hello world. Who are you? I am", "en", false, false,
           {"0 sentence Hello world.", "1 sentence Who are you?", "2 live I am"}},
          {"Hello world. Who are you? I am fine", "en", true, false,
           {"0 sentence Hello world.", "1 sentence Who are you?", "2 final I am fine"}},
      },
      f.tracker);
  EXPECT_TRUE(f.tracker.pending_tail().empty());
}

// While the utterance is one breath long, its hypotheses are one segment however its recogniser
// punctuates them, from the first interim to the final; once it has grown past a breath they are
// cut at their sentence ends as before, and they stay cut.
TEST(SegmentTracker, AnUtteranceOfOneBreathIsOneSegment) {
  struct Said {
    Step step;
    bool one_breath;
  };
  const struct {
    const char* name;
    std::vector<Said> steps;
  } cases[] = {
      {"a comma heard as a full stop",
       {
           {{"They took the tower. We have", "en", false, false, {"0 live They took the tower. We have"}}, true},
           {{"They took the tower. We have to retake it", "en", true, false,
             {"0 final They took the tower. We have to retake it"}},
            true},
       }},
      {"two sentences, past a breath by the final",
       {
           {{"We need backup at the north tower. The enemy", "en", false, false,
             {"0 live We need backup at the north tower. The enemy"}},
            true},
           {{"We need backup at the north tower. The enemy is coming. Left", "en", true, false,
             {"0 sentence We need backup at the north tower.", "1 sentence The enemy is coming.", "2 final Left"}},
            false},
       }},
      {"cut once past a breath, a revision that would fit one stays cut",
       {
           {{"Hold the bridge until I get there. Then run", "en", false, false,
             {"0 sentence Hold the bridge until I get there.", "1 live Then run"}},
            false},
           {{"Hold the bridge until I get there. Go. Run", "en", true, false,
             {"0 sentence Hold the bridge until I get there.", "1 final Go. Run"}},
            true},
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClockedTracker f;
    for (const Said& said : c.steps) {
      f.tracker.keep_one_breath_whole(said.one_breath);
      run_steps({said.step}, f.tracker);
    }
  }
}

TEST(SegmentTracker, LateDuplicateAndEmptyFinals) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      // A blank final adds no segment: it would be an empty line.
      {"empty final", {{"", "en", true, false, {}}}},
      {"white-space final", {{" \u3000\t", "en", true, false, {}}}},
      {"empty interim", {{"", "en", false, false, {}}}},
      // A white-space tail still shows as an (empty) live tail.
      {"white-space interim", {{"  ", "en", false, false, {"0 live "}}}},
      // The same final twice: the second finds nothing new and adds nothing.
      {"duplicate final",
       {{"Good morning all. Bye", "en", true, false, {"0 sentence Good morning all.", "1 final Bye"}},
        {"Good morning all. Bye", "en", true, false, {"0 sentence Good morning all.", "1 final Bye"}}}},
      // A final that an interim's sentence already holds whole adds nothing.
      {"final held by the committed sentence",
       {{"Good morning all. How are you", "en", false, false, {"0 sentence Good morning all.", "1 live How are you"}},
        {"Good morning all.", "en", true, false, {"0 sentence Good morning all."}}}},
      // Leading punctuation of the new tail belongs to the segment before it.
      {"punctuation after the cut",
       {{"Good morning all. Bye", "en", false, false, {"0 sentence Good morning all.", "1 live Bye"}},
        {"Good morning all.\u201D Bye", "en", false, false, {"0 sentence Good morning all.", "1 live Bye"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockedTracker f;
    run_steps(c.steps, f.tracker);
  }
}

TEST(SegmentTracker, LanguageChangeMidUtterance) {
  ClockedTracker f;
  // Eight characters, then an open tail; the cut rules follow the language of each call.
  run_steps(
      {
          {"\u4ECA\u5929\u7684\u5929\u6C14\u5F88\u597D\u3002\u6211\u4EEC", "zh", false, false,
           {"0 sentence \u4ECA\u5929\u7684\u5929\u6C14\u5F88\u597D\u3002", "1 live \u6211\u4EEC"}},
          // Labelled English now: no white space, so no candidate in the Chinese tail.
          {"\u4ECA\u5929\u7684\u5929\u6C14\u5F88\u597D\u3002\u6211\u4EEC\u4E00\u8D77\u53BB\u516C\u56ED\u3002\u7136", "en",
           false, false,
           {"0 sentence \u4ECA\u5929\u7684\u5929\u6C14\u5F88\u597D\u3002",
            "1 live \u6211\u4EEC\u4E00\u8D77\u53BB\u516C\u56ED\u3002\u7136"}},
          {"\u4ECA\u5929\u7684\u5929\u6C14\u5F88\u597D\u3002\u6211\u4EEC\u4E00\u8D77\u53BB\u516C\u56ED\u3002\u7136", "zh",
           false, false,
           {"0 sentence \u4ECA\u5929\u7684\u5929\u6C14\u5F88\u597D\u3002",
            "1 sentence \u6211\u4EEC\u4E00\u8D77\u53BB\u516C\u56ED\u3002", "2 live \u7136"}},
          {"\u4ECA\u5929\u7684\u5929\u6C14\u5F88\u597D\u3002\u6211\u4EEC\u4E00\u8D77\u53BB\u516C\u56ED\u3002\u7136 ok then. See",
           "en", false, false,
           {"0 sentence \u4ECA\u5929\u7684\u5929\u6C14\u5F88\u597D\u3002",
            "1 sentence \u6211\u4EEC\u4E00\u8D77\u53BB\u516C\u56ED\u3002", "2 sentence \u7136 ok then.", "3 live See"}},
      },
      f.tracker);
}

TEST(SegmentTracker, ProvisionalSegmentsAreTakenBackWhenTheFirmTextDiffers) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::size_t committed_chars;
  };
  const std::vector<Case> cases = {
      {"second segment revised",
       {{"One sentence here. Two sentence there. Tail", "en", false, true,
         {"0 sentence One sentence here.", "1 sentence Two sentence there.", "2 live Tail"}},
        {"One sentence here. Another thing", "en", false, false,
         {"0 sentence One sentence here.", "1 live Another thing"}, true, 1}},
       17},
      {"first segment revised",
       {{"One sentence here. Two sentence there. Tail", "en", false, true,
         {"0 sentence One sentence here.", "1 sentence Two sentence there.", "2 live Tail"}},
        {"  Won sentence", "en", false, false, {"0 live Won sentence"}, true, 0}},
       2},
      // The firm text still holds both segments (with a closing mark between): nothing is taken back.
      {"confirmed",
       {{"One sentence here. Two sentence there. Tail", "en", false, true,
         {"0 sentence One sentence here.", "1 sentence Two sentence there.", "2 live Tail"}},
        {"One sentence here.\u201D Two sentence there. Tail end", "en", false, false,
         {"0 sentence One sentence here.", "1 sentence Two sentence there.", "2 live Tail end"}}},
       38},
      // A firm segment before the mark that the firm text no longer holds goes too.
      {"mismatch before the mark",
       {{"First part is here. Next", "en", false, false, {"0 sentence First part is here.", "1 live Next"}},
        {"First part is here. Second bit now. More", "en", false, true,
         {"0 sentence First part is here.", "1 sentence Second bit now.", "2 live More"}},
        {"Totally different words now", "en", false, false, {"0 live Totally different words now"}, true, 0}},
       0},
      // A later provisional call does not move the mark set by the first one.
      {"mark from the first provisional cut",
       {{"Alpha sentence one. Beta", "en", false, true, {"0 sentence Alpha sentence one.", "1 live Beta"}},
        {"Alpha sentence one. Beta sentence two. Gamma", "en", false, true,
         {"0 sentence Alpha sentence one.", "1 sentence Beta sentence two.", "2 live Gamma"}},
        {"Alpha version one. Delta", "en", false, false, {"0 sentence Alpha version one.", "1 live Delta"}, true, 0}},
       18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockedTracker f;
    run_steps(c.steps, f.tracker);
    EXPECT_EQ(f.tracker.committed_chars(), c.committed_chars);
  }
}

// A recogniser that decodes the whole utterance again may revise its start: the sentences cut from
// an earlier hypothesis that the next firm one no longer starts with are taken back, from the first
// that differs, and that hypothesis is cut afresh, so the final's own words are its segments. A
// confirmed provisional cut is firm from then on and is reconciled like any other.
TEST(SegmentTracker, SegmentsTheNextFirmTextRevisesAreTakenBack) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"confirmed provisional cut revised later",
       {{"Alpha sentence one. Beta", "en", false, true, {"0 sentence Alpha sentence one.", "1 live Beta"}},
        {"Alpha sentence one. Beta", "en", false, false, {"0 sentence Alpha sentence one.", "1 live Beta"}},
        {"Alpha version one. Gamma", "en", false, false, {"0 sentence Alpha version one.", "1 live Gamma"}, true, 0}}},
      {"final revises the interim's sentence",
       {{"Drop the bar near the red card. Drop the", "en", false, false,
         {"0 sentence Drop the bar near the red card.", "1 live Drop the"}},
        {"Drop the bar near the red car.", "en", true, false, {"0 final Drop the bar near the red car."}, true, 0}}},
      {"final revises the second sentence only",
       {{"We need backup here. Enemy is on the left. They", "en", false, false,
         {"0 sentence We need backup here.", "1 sentence Enemy is on the left.", "2 live They"}},
        {"We need backup here. Enemies on the left. They push", "en", true, false,
         {"0 sentence We need backup here.", "1 sentence Enemies on the left.", "2 final They push"}, true, 1}}},
      {"final keeps the interim's sentences",
       {{"We need backup here. The enemy", "en", false, false, {"0 sentence We need backup here.", "1 live The enemy"}},
        {"We need backup here. The enemy is left", "en", true, false,
         {"0 sentence We need backup here.", "1 final The enemy is left"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClockedTracker f;
    run_steps(c.steps, f.tracker);
  }
}

TEST(SegmentTracker, ThirdIdenticalSentenceIsRefusedAndStopsPrefixMatching) {
  ClockedTracker f;
  run_steps({{"Good game. Good game. Good game. Next", "en", false, false,
              {"0 sentence Good game.", "1 sentence Good game.", "2 live Next"}}},
            f.tracker);
  EXPECT_TRUE(f.tracker.repetition_stopped());
  EXPECT_EQ(f.tracker.committed_chars(), 32u);
  // The prefix is no longer re-derived from the text: a revision before the
  // committed point is not noticed and the count stays.
  run_steps({{"Bad game. Good game. Good game. Next one. Ok", "en", false, false,
              {"0 sentence Good game.", "1 sentence Good game.", "2 sentence Next one.", "3 live Ok"}}},
            f.tracker);
  EXPECT_EQ(f.tracker.committed_chars(), 41u);
}

TEST(SegmentTracker, LengthCapsCutLongTailsOncePerCall) {
  auto words = [](std::size_t n) {
    std::string s;
    while (s.size() + 5 <= n) s += s.empty() ? "word" : " word";
    while (s.size() < n) s += "x";
    return s;
  };
  {
    // 250 characters without sentence marks: cut at the last white space within 200.
    const std::string text = words(250);
    SegmentTracker tracker;
    const IngestOutcome o = tracker.ingest(text, "en", false, false);
    ASSERT_EQ(o.segments.size(), 2u);
    EXPECT_EQ(o.segments[0].boundary_kind, "soft_cap");
    EXPECT_EQ(o.segments[0].text, text.substr(0, 199));
    EXPECT_EQ(o.segments[1].text, text.substr(200));
    EXPECT_FALSE(o.segments[1].committed);
  }
  {
    // 450 characters: still one soft cut, the rest stays open until the next call.
    const std::string text = words(450);
    SegmentTracker tracker;
    IngestOutcome o = tracker.ingest(text, "en", false, false);
    ASSERT_EQ(o.segments.size(), 2u);
    EXPECT_EQ(o.segments[1].text.size(), 250u);
    o = tracker.ingest(text, "en", false, false);
    ASSERT_EQ(o.segments.size(), 3u);
    EXPECT_EQ(o.segments[1].boundary_kind, "soft_cap");
    EXPECT_EQ(o.segments[1].text, text.substr(200, 194));
  }
  {
    // 600 characters: one hard cut within the first 480.
    const std::string text = words(600);
    SegmentTracker tracker;
    const IngestOutcome o = tracker.ingest(text, "en", false, false);
    ASSERT_EQ(o.segments.size(), 2u);
    EXPECT_EQ(o.segments[0].boundary_kind, "hard_cap");
    EXPECT_EQ(o.segments[0].text, text.substr(0, 479));
    EXPECT_EQ(o.segments[1].text, text.substr(480));
  }
  {
    // Break punctuation wins over white space; closing marks after it stay with the piece.
    std::string text = words(100) + ",\u201D" + words(150);
    SegmentTracker tracker;
    const IngestOutcome o = tracker.ingest(text, "en", false, false);
    ASSERT_EQ(o.segments.size(), 2u);
    EXPECT_EQ(o.segments[0].text, words(100) + ",\u201D");
  }
  {
    // Chinese without marks: 100 characters, cut at exactly 70; Korean also caps at 70.
    std::string zh;
    for (int i = 0; i < 100; ++i) zh += "\u5B57";
    SegmentTracker tracker;
    const IngestOutcome o = tracker.ingest(zh, "zh", false, false);
    ASSERT_EQ(o.segments.size(), 2u);
    EXPECT_EQ(o.segments[0].text, zh.substr(0, 70 * 3));
    SegmentTracker ko_tracker;
    const IngestOutcome ko = ko_tracker.ingest(words(100), "ko", false, false);
    ASSERT_EQ(ko.segments.size(), 2u);
    EXPECT_EQ(ko.segments[0].boundary_kind, "soft_cap");
    SegmentTracker en_tracker;
    EXPECT_EQ(en_tracker.ingest(words(100), "en", false, false).segments.size(), 1u);
  }
}

TEST(SegmentTracker, NeuralBoundaryPicksTheBestAdmissibleCandidate) {
  // 40 characters, so candidates may lie at byte 28 at most.
  const std::string text = "aaaa bbbb cccc dddd eeee ffff gggg hhhh ";
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float ninf = -std::numeric_limits<float>::infinity();
  struct Case {
    std::string name;
    std::vector<asr::stream::SplitPoint> candidates;
    std::optional<std::size_t> cut;
  };
  const std::vector<Case> cases = {
      {"highest score", {{10, 0.2F}, {20, 0.9F}, {15, 0.5F}}, 20},
      {"ties go to the later one", {{20, 0.7F}, {10, 0.7F}}, 10},
      {"positive zero above negative zero", {{20, 0.0F}, {10, -0.0F}}, 20},
      {"limit is inclusive", {{28, 0.1F}, {29, 5.0F}, {10, 0.0F}}, 28},
      {"NaN, -inf and 0 are ignored", {{0, 9.0F}, {10, nan}, {15, ninf}, {20, -3.0F}}, 20},
      {"nothing admissible", {{0, 1.0F}, {35, 1.0F}, {10, nan}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSegmenter seg({c.candidates});
    SegmentTracker tracker;
    const IngestOutcome o = tracker.ingest(text, "en", false, false, &seg);
    ASSERT_FALSE(seg.texts.empty());
    EXPECT_EQ(seg.texts[0], text);
    EXPECT_EQ(seg.last_language, "en");
    if (c.cut) {
      ASSERT_EQ(o.segments.size(), 2u);
      EXPECT_EQ(o.segments[0].boundary_kind, "neural");
      EXPECT_EQ(o.segments[0].text, std::string(segment_text::trim(text.substr(0, *c.cut))));
    } else {
      ASSERT_EQ(o.segments.size(), 1u);
      EXPECT_FALSE(o.segments[0].committed);
    }
  }
}

TEST(SegmentTracker, NeuralSegmenterRunsAtMostOncePer200Milliseconds) {
  ClockedTracker f;
  ScriptedSegmenter seg;
  const std::string text = "a sentence without any marks at all yet";
  auto call = [&] { f.tracker.ingest(text, "", false, false, &seg); };
  call();
  EXPECT_EQ(seg.calls(), 1);
  EXPECT_EQ(seg.last_language, "<none>");
  *f.now += 199ms;
  call();
  EXPECT_EQ(seg.calls(), 1);
  *f.now += 1ms;
  call();
  EXPECT_EQ(seg.calls(), 2);
  // A clock that reads earlier than the stamp allows nothing and keeps the stamp.
  *f.now -= 500ms;
  call();
  *f.now += 699ms;
  call();
  EXPECT_EQ(seg.calls(), 2);
  *f.now += 1ms;
  call();
  EXPECT_EQ(seg.calls(), 3);
  // A final clears the stamp: the next utterance may use the segmenter at once.
  f.tracker.ingest(text, "", true, false, &seg);
  EXPECT_EQ(seg.calls(), 3);
  f.tracker.ingest(text + " and then many more words follow", "", false, false, &seg);
  EXPECT_EQ(seg.calls(), 4);
}

TEST(SegmentTracker, ShortPiecesJoinTheNextOneAndKeepTheFirstKind) {
  struct Case {
    std::string text;
    std::vector<std::vector<asr::stream::SplitPoint>> answers;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // "Hi." ends a sentence but is short; the neural cut that follows completes it.
      {"Hi. this has no marks at all in the rest of it", {{{9, 1.0F}}},
       {"0 sentence Hi. this has", "1 live no marks at all in the rest of it"}},
      // Two neural cuts, the first too short on its own.
      {"abc defgh ijklmnop qrstu", {{{3, 1.0F}}, {{7, 1.0F}}}, {"0 neural abc defgh", "1 live ijklmnop qrstu"}},
      // A short first piece with nothing to join goes back in front of the tail.
      {"abc defgh ijklmnop qrstu", {{{3, 1.0F}}}, {"0 live abc defgh ijklmnop qrstu"}},
  };
  for (const Case& c : cases) {
    ScriptedSegmenter seg(c.answers);
    SegmentTracker tracker;
    EXPECT_EQ(describe(tracker.ingest(c.text, "en", false, false, &seg)), c.expected) << c.text;
  }
}

}  // namespace
}  // namespace kavrel::pipeline
