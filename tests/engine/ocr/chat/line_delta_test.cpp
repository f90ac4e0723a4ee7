// What of a chat line is new: stable sender spellings and line deltas within one run.

#include "engine/ocr/chat/line_delta.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

#include "core/text/edit_distance.h"

namespace kavrel::ocr {
namespace {

namespace ld = line_delta;

TEST(LineDelta, TextKeys) {
  // Look-alikes fall to digits here: l, I, !, | and the dotless i become 1, and o becomes 0, so
  // "Hello World!" gives "he110w0r1d1". Full-width letters become plain ones, and all white space
  // goes, the wide U+3000 too. Brackets, colons and real digits stay.
  const std::pair<const char*, std::u32string> cases[] = {
      {"Hello World!", U"he110w0r1d1"},
      {"\uFF28\uFF45\uFF4C\uFF4C\uFF4F", U"he110"},
      {"\u0131 | I", U"111"},
      {" a\tb\u3000c ", U"abc"},
      {"[12:30]", U"[12:30]"},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(ld::text_key(text), key) << text;
}

TEST(LineDelta, BoundedEditDistanceAgreesWithTheFullDistance) {
  // A fixed seed, so a failing pair comes up again on the next run.
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> length(0, 12);
  // Only the letters a to c, in words of 0 to 12, so that near pairs, equal pairs and empty words
  // all turn up and both answers are tested for each k.
  std::uniform_int_distribution<int> letter(0, 2);
  auto word = [&] {
    std::u32string w(static_cast<std::size_t>(length(rng)), U'a');
    for (char32_t& c : w) c = static_cast<char32_t>(U'a' + letter(rng));
    return w;
  };
  for (int i = 0; i < 3000; ++i) {
    const std::u32string a = word();
    const std::u32string b = word();
    const std::size_t full = text::edit_distance(a, b);
    // The bounded form only says whether the distance is at most k. For a pair at distance 3 it
    // must say no for 0, 1 and 2 and yes for 3 and 4.
    for (std::size_t k = 0; k <= 4; ++k)
      ASSERT_EQ(ld::bounded_edit_distance(a, b, k), full <= k) << "k=" << k << " distance " << full;
  }
}

TEST(LineDelta, SimilarNames) {
  // Longer names allow more misreadings: with twelve characters two pass (Shedowhuntor) and three
  // do not (Shedowhantar), while five or seven characters pass with one. Differing digits never
  // pass, because Player1 and Player2 are two people. Player0 and Playero are alike since o and 0
  // share a key.
  const struct {
    const char* a;
    const char* b;
    bool similar;
  } cases[] = {
      {"Shadowhunter", "\u2022Shadowhunter", true},
      {"Shadowhunter", "[]Shadowhunter", true},
      {"Shadowhunter", "Shadowhuntor", true},
      {"Shadowhunter", "Shedowhuntor", true},
      {"Shadowhunter", "Shedowhantar", false},
      {"Player1", "Player2", false},
      {"Player1", "Playor1", true},
      {"Playa", "Playo", true},
      // Under five characters: exact, extra leading characters or a noisy first character only.
      {"Bob", "Bob", true},
      {"Bob", "Rob", false},
      {"Bob", "#Bob", true},
      {"#Bob", "*Bob", true},
      {"Abob", "Bbob", false},
      {"lbob", "xbob", true},
      {"Bobs", "Bob", false},
      {"Player10", "Player11", false},
      // Look-alike readings of one name.
      {"Player0", "Playero", true},
  };
  // Both names go through name_key first, as the comparison works on keys; the first part of the
  // result is the verdict.
  for (const auto& c : cases)
    EXPECT_EQ(ld::names_similar(ld::name_key(c.a), ld::name_key(c.b)).first, c.similar) << c.a << " ~ " << c.b;
}

TEST(LineDelta, SameSender) {
  // A time or channel tag in brackets before the name is left out on either side. In the Korean
  // names one differing syllable out of three still passes, but one out of two does not.
  const struct {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"Alice", "alice", true},
      {"[12:30] Alice", "Alice", true},
      {"Alice", "[Party] Alice", true},
      {"Alice", "Bob", false},
      {"\uAE40\uBBFC\uC218", "\uAE40\uBBFC\uC8FC", true},
      {"\uAE40\uBBFC", "\uAE40\uC218", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ld::is_same_sender(c.a, c.b), c.same) << c.a << " ~ " << c.b;
}

// Oldest first, as the searches expect; the position in this list is the index that find_extended
// returns. The name is used directly as the sender key.
std::vector<ld::MessageRecord> earlier_lines(std::initializer_list<std::pair<const char*, std::u32string>> lines) {
  std::vector<ld::MessageRecord> out;
  for (const auto& [sender, chars] : lines) out.push_back(ld::MessageRecord{sender, {}, chars});
  return out;
}

TEST(LineDelta, ExtendedLines) {
  const struct {
    const char* why;
    std::vector<ld::MessageRecord> earlier;
    const char* key;
    std::u32string chars;
    // Index of the earlier line that the new one continues, or nothing if the new line stands
    // alone.
    std::optional<std::size_t> want;
  } cases[] = {
      {"8 characters can be extended", earlier_lines({{"Mira", U"abcdefgh"}}), "Mira", U"abcdefghij", 0},
      {"7 cannot", earlier_lines({{"Mira", U"abcdefg"}}), "Mira", U"abcdefghij", std::nullopt},
      {"other digits", earlier_lines({{"Mira", U"Score12points"}}), "Mira", U"Score13pointsnow", std::nullopt},
      {"one misread character", earlier_lines({{"Mira", U"abcdefgh"}}), "Mira", U"abcdefgXij", 0},
      {"two are too many for 8", earlier_lines({{"Mira", U"abcdefgh"}}), "Mira", U"abcdefXYij", std::nullopt},
      {"not longer", earlier_lines({{"Mira", U"abcdefgh"}}), "Mira", U"abcdefgh", std::nullopt},
      {"another sender", earlier_lines({{"Toma", U"abcdefgh"}}), "Mira", U"abcdefghij", std::nullopt},
      {"the newest of two", earlier_lines({{"Mira", U"abcdefgh"}, {"Toma", U"abcdefghi"}, {"Mira", U"abcdefghi"}}),
       "Mira", U"abcdefghijk", 2},
  };
  // In the last case all three lines are a start of the new text. Index 1 belongs to Toma and is
  // passed over, and of Mira's 0 and 2 the newer one wins, so that only what was added last counts
  // as new.
  for (const auto& c : cases) EXPECT_EQ(ld::find_extended(c.earlier, c.key, c.chars), c.want) << c.why;
}

TEST(LineDelta, RepeatedLines) {
  const struct {
    const char* why;
    std::vector<ld::MessageRecord> earlier;
    const char* key;
    std::u32string chars;
    // Misread characters allowed. Differing digits are never excused by it: round12 and round13
    // are one edit apart and still two lines.
    std::size_t k;
    bool want;
  } cases[] = {
      {"the same line", earlier_lines({{"Mira", U"goodgame"}}), "Mira", U"goodgame", 1, true},
      {"a misreading within k", earlier_lines({{"Mira", U"goodgame"}}), "Mira", U"goodgane", 1, true},
      {"two misreadings, k 1", earlier_lines({{"Mira", U"goodgame"}}), "Mira", U"guodgane", 1, false},
      {"one character shorter", earlier_lines({{"Mira", U"goodgame"}}), "Mira", U"goodgam", 1, true},
      {"other digits", earlier_lines({{"Mira", U"round12"}}), "Mira", U"round13", 1, false},
      {"the start of a longer line", earlier_lines({{"Mira", U"goodgameeveryone"}}), "Mira", U"goodgame", 1, true},
      {"a start with other digits", earlier_lines({{"Mira", U"wave12starts"}}), "Mira", U"wave13", 1, false},
      {"a longer new line", earlier_lines({{"Mira", U"goodgame"}}), "Mira", U"goodgameeveryone", 1, false},
      {"another sender", earlier_lines({{"Toma", U"goodgame"}}), "Mira", U"goodgame", 1, false},
      {"any earlier line", earlier_lines({{"Toma", U"hello"}, {"Mira", U"goodgame"}}), "Mira", U"goodgame", 1, true},
  };
  // The test has a direction: a new line that is the start of an earlier one is a repeat, but a
  // longer new line is not, since its end is still to be shown. Finding that case is the task of
  // find_extended.
  for (const auto& c : cases) EXPECT_EQ(ld::is_repeat(c.earlier, c.key, c.chars, c.k), c.want) << c.why;
}

TEST(ChatLineStore, SenderSpellingsStayAsFirstSeen) {
  ChatLineStore store;
  // The order matters, as the first reading fixes the spelling that later, similar readings get
  // back.
  const std::pair<const char*, const char*> readings[] = {
      {"Shadowhunter", "Shadowhunter"}, {"\u2022Shadowhunter", "Shadowhunter"}, {"Shadowhuntor", "Shadowhunter"},
      {"Player1", "Player1"},           {"Player2", "Player2"},                 {"  Bob ", "Bob"},
      {"Bob", "Bob"},                   {"Rob", "Rob"},                         {" \t", " \t"},
  };
  for (const auto& [name, spelling] : readings) EXPECT_EQ(store.normalize_sender(name), spelling) << name;
  // Shadowhunter, Player1, Player2, Bob and Rob. The blank name is given back unchanged and not
  // stored.
  EXPECT_EQ(store.senders(), 5U);
}

TEST(ChatLineStore, TheLeastRecentlyUsedSenderMakesRoom) {
  for (const bool touched : {false, true}) {
    ChatLineStore store;
    store.normalize_sender("Shadowhunter");
    // 255 names, sender1001 to sender1255, fill the store to its 256 together with Shadowhunter.
    // Their different numbers keep them from being taken for one another.
    for (int i = 1; i < 256; ++i) store.normalize_sender("sender" + std::to_string(1000 + i));
    // Reading a known name again makes it the most recent, so Newcomer then pushes out sender1001
    // instead.
    if (touched) store.normalize_sender("Shadowhunter");
    store.normalize_sender("Newcomer");
    EXPECT_EQ(store.senders(), ChatLineStore::kSenders);
    // A slightly misread name shows whether the sender is still known: if so the stored spelling
    // comes back, if not the misreading is kept as a new name.
    EXPECT_EQ(store.normalize_sender("Shadowhuntor"), touched ? "Shadowhunter" : "Shadowhuntor") << touched;
  }
}

TEST(ChatLineStore, LinesWithoutSender) {
  using Step = std::pair<const char*, const char*>;  // text given, delta expected
  // Steps of one case share a store, so each delta depends on the texts before it. A blank row is
  // kept only between two new rows: once "a" is known, "a\n\nb" gives just "b". A long line may
  // repeat with a misread letter, but not with another number, and short lines must match exactly.
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a repeat is not new", {{"hello world", "hello world"}, {"hello world", ""}}},
      {"spacing does not make a line new", {{"a  b", "a  b"}, {" a b ", ""}}},
      {"a blank line between new lines stays",
       {{"a\n\nb", "a\n\nb"}}},
      {"no blank line before the first new line", {{"a", "a"}, {"a\n\nb", "b"}}},
      {"carriage returns", {{"a\r\nb\r\n", "a\nb"}, {"b\r\nc", "c"}}},
      {"a misread repeat of a long line", {{"the match starts in 10", "the match starts in 10"},
                                           {"the match starts ln 10", ""}}},
      {"other numbers are new", {{"the match starts in 10", "the match starts in 10"},
                                 {"the match starts in 20", "the match starts in 20"}}},
      {"short lines must repeat exactly", {{"gg wp", "gg wp"}, {"gg wq", "gg wq"}}},
      {"white space only", {{" \n\t\n", ""}}},
  };
  for (const auto& c : cases) {
    // A fresh store, or a line from one case would be a repeat in the next.
    ChatLineStore store;
    for (const auto& [text, delta] : c.steps) EXPECT_EQ(store.delta_without_sender(text), delta) << c.name;
  }
  ChatLineStore store;
  // Blank text must leave no trace, otherwise it would use up room and push real lines out.
  store.delta_without_sender(" \n\t");
  EXPECT_EQ(store.digests(), 0U);
  EXPECT_EQ(store.recent_lines(), 0U);
}

TEST(ChatLineStore, MessagesWithSender) {
  struct Step {
    const char* sender;
    const char* text;
    const char* delta;
  };
  // A text that is only the start of an earlier message is a cut reading and gives nothing; one
  // that goes on past it gives just the new rows. The third step of the growing message gives only
  // "third row", because the second step's longer text was remembered. The same words from another
  // sender are new.
  const struct {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"a repeat is not new", {{"Alice", "hello there", "hello there"}, {"Alice", "hello there", ""}}},
      {"white space does not count", {{"Alice", "hello there", "hello there"}, {"Alice", "hel lothere", ""}}},
      {"someone else saying it is new", {{"Alice", "gg wp all", "gg wp all"}, {"Bob", "gg wp all", "gg wp all"}}},
      {"the same sender read with a bracket", {{"Alice", "gg wp all", "gg wp all"}, {"[Alice", "gg wp all", ""}}},
      {"a misread repeat", {{"Shadowhunter", "meet me at the bridge now", "meet me at the bridge now"},
                            {"\u2022Shadowhunter", "meet me at the brldge now", ""}}},
      {"other numbers are new", {{"Alice", "need 5 more players", "need 5 more players"},
                                 {"Alice", "need 6 more players", "need 6 more players"}}},
      {"a reading cut by the box", {{"Alice", "the enemy team is pushing mid lane", "the enemy team is pushing mid lane"},
                                    {"Alice", "the enemy team is push", ""}}},
      {"a misread reading cut by the box",
       {{"Alice", "the enemy team is pushing mid lane", "the enemy team is pushing mid lane"},
        {"Alice", "the enemy taam is pushing", ""}}},
      {"a message that grew by a row gives the new row",
       {{"Alice", "first row of the message", "first row of the message"},
        {"Alice", "first row of the message\nsecond row", "second row"},
        {"Alice", "first row of the message\nsecond row\nthird row", "third row"}}},
      {"a grown message read with a small error",
       {{"Alice", "first row of the message", "first row of the message"},
        {"Alice", "first row of the massage\nsecond row", "second row"}}},
      {"white space only", {{"Alice", " \t\n", ""}}},
  };
  for (const auto& c : cases) {
    ChatLineStore store;
    // The text comes first and the sender second, the reverse of their order in Step.
    for (const Step& s : c.steps) EXPECT_EQ(store.delta_with_sender(s.text, s.sender), s.delta) << c.name;
  }
  ChatLineStore store;
  store.delta_with_sender(" \n\t", "Alice");
  EXPECT_EQ(store.digests(), 0U);
  EXPECT_EQ(store.messages(), 0U);
}

TEST(ChatLineStore, BoundsForgetTheOldestFirst) {
  ChatLineStore store;
  ASSERT_EQ(store.delta_with_sender("meet me at the bridge", "Alice"), "meet me at the bridge");
  // Lines with and without a sender share the digests, so these push out the digest of Alice's
  // message but leave her message record alone.
  for (std::size_t i = 0; i < ChatLineStore::kDigests; ++i) store.delta_without_sender("line " + std::to_string(i));
  EXPECT_EQ(store.digests(), ChatLineStore::kDigests);
  EXPECT_EQ(store.recent_lines(), ChatLineStore::kRecentLines);
  // No longer known by digest, but its message record still catches it.
  EXPECT_EQ(store.delta_with_sender("meet me at the bridge", "Alice"), "");
  // Bob's messages fill the message list, and Alice's record, the oldest, drops out of it.
  for (std::size_t i = 0; i < ChatLineStore::kMessages; ++i)
    store.delta_with_sender("message number " + std::to_string(i), "Bob");
  EXPECT_EQ(store.messages(), ChatLineStore::kMessages);
  // A message is new only when both memories have lost it, so the digests are turned over once
  // more before the last check.
  for (std::size_t i = 0; i < ChatLineStore::kDigests; ++i) store.delta_without_sender("more " + std::to_string(i));
  EXPECT_EQ(store.delta_with_sender("meet me at the bridge", "Alice"), "meet me at the bridge");
}

// A line said in one run is shown when it is said again in a later run.
TEST(ChatLineStore, EachRunStartsEmpty) {
  ChatLineStore store;
  EXPECT_TRUE(store.enter_run("run-1"));
  EXPECT_EQ(store.delta_with_sender("gg wp all", "Alice"), "gg wp all");
  EXPECT_EQ(store.delta_without_sender("welcome back"), "welcome back");
  EXPECT_EQ(store.normalize_sender("Shadowhunter"), "Shadowhunter");
  // Entering the same run again reports no change and must keep the memory, as the two empty
  // deltas below show.
  EXPECT_FALSE(store.enter_run("run-1"));
  EXPECT_EQ(store.delta_with_sender("gg wp all", "Alice"), "");
  EXPECT_EQ(store.delta_without_sender("welcome back"), "");

  EXPECT_TRUE(store.enter_run("run-2"));
  // The counts are unsigned and cannot cancel out, so a sum of 0 means that each of them is empty.
  EXPECT_EQ(store.digests() + store.messages() + store.recent_lines() + store.senders(), 0U);
  EXPECT_EQ(store.delta_with_sender("gg wp all", "Alice"), "gg wp all");
  EXPECT_EQ(store.delta_without_sender("welcome back"), "welcome back");
  // Had the spelling from run-1 survived, this would come back as Shadowhunter.
  EXPECT_EQ(store.normalize_sender("Shadowhuntor"), "Shadowhuntor");
}

}  // namespace
}  // namespace kavrel::ocr
