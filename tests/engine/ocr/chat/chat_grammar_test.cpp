// A game's chat profile checked and compiled, sender names taken out of chat rows, system notices.

#include "engine/ocr/chat/chat_grammar.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kavrel::ocr {
namespace {

namespace cg = chat_grammar;

SharedChatGrammar compiled(ChatProfile profile) {
  auto g = cg::check_profile(std::move(profile));
  EXPECT_TRUE(g.has_value()) << (g ? "" : g.error());
  return g ? *g : cg::generic();
}

SharedChatGrammar with_tags(std::vector<std::string> channel, std::vector<std::string> status = {},
                            std::vector<std::string> marks = {}) {
  ChatProfile p;
  p.channel_tags = std::move(channel);
  p.status_tags = std::move(status);
  p.location_marks = std::move(marks);
  return compiled(std::move(p));
}

TEST(ChatGrammar, SenderNamesPerLayout) {
  const auto generic = cg::generic();
  const auto team = with_tags({"Team"});
  const auto tean = with_tags({"Tean"});
  const auto te = with_tags({"TE"});
  const auto party = with_tags({"Party", "Guild"}, {"AFK", "DND"});
  const auto arrow = with_tags({}, {}, {" \u00BB "});
  const auto in = with_tags({}, {}, {"in"});
  const std::optional<SenderName> none;
  const struct {
    const char* row;
    const ChatGrammar* grammar;
    std::optional<SenderName> sender;
  } cases[] = {
      // Channel tags before the name, matched with one edit allowed past two characters.
      {"[Team] Alice", team.get(), SenderName{"Alice", 1, true}},
      {"[Team] Alice", tean.get(), SenderName{"Alice", 1, true}},
      {"[Team] Alice", te.get(), SenderName{"Alice", 0, true}},
      {"[te] Alice", te.get(), SenderName{"Alice", 1, true}},
      {"[tea] Alice", te.get(), SenderName{"Alice", 0, true}},
      {"[T.E.A.M] Alice", team.get(), SenderName{"Alice", 1, true}},
      {"[ ] Alice", team.get(), SenderName{"Alice", 1, true}},
      {"[ ] Alice", generic.get(), SenderName{"Alice", 0, true}},
      // Timestamps and channels.
      {"[12:34] Alice", generic.get(), SenderName{"Alice", 0, true}},
      {"[12:34] [Party] Bob", party.get(), SenderName{"Bob", 1, true}},
      {"(Guild) \u2022 Bob", party.get(), SenderName{"Bob", 1, true}},
      {"\u3010Guild\u3011Alice", party.get(), SenderName{"Alice", 1, true}},
      {"[A][B][C] Alice", generic.get(), SenderName{"[C] Alice", 0, true}},
      {"Team] Alice", generic.get(), SenderName{"Alice", 0, true}},
      {"[Guild Alice", generic.get(), SenderName{"Alice", 0, true}},
      {"(Guild Alice", generic.get(), SenderName{"(Guild Alice", 0, false}},
      // A bracketed sender on its own.
      {"[Team]", generic.get(), SenderName{"Team", 0, false}},
      {"[Warning]", generic.get(), SenderName{"Warning", 0, false}},
      // Status tags after the name.
      {"Alice [AFK]", party.get(), SenderName{"Alice", 1, true}},
      {"Alice [AKF] [Lv 3]", party.get(), SenderName{"Alice", 1, true}},
      {"Alice [AFK)", party.get(), SenderName{"Alice", 1, true}},
      {"Alice\u3010DND\u3011", party.get(), SenderName{"Alice", 1, true}},
      {"[AFK]", party.get(), SenderName{"AFK", 0, false}},
      {"Alice (AFK)", party.get(), SenderName{"Alice (AFK)", 0, false}},
      {"Alice Bob Carol (the third)", generic.get(), SenderName{"Alice Bob Carol (the third)", 0, false}},
      // Location marks.
      {"Alice \u00BB Stormwind", arrow.get(), SenderName{"Alice", 1, true}},
      {"Alice in Stormwind", in.get(), SenderName{"Alice", 1, true}},
      {"Alice inn", in.get(), SenderName{"Alice inn", 0, false}},
      // Normalisation of the row.
      {" \u2022 Alice\t\tSmith \u00B7", generic.get(), SenderName{"Alice Smith", 0, false}},
      {"\uFF22\uFF4F\uFF42", generic.get(), SenderName{"Bob", 0, false}},
      // Rows that name no sender.
      {"http", generic.get(), none},
      {"Warning", generic.get(), none},
      {"\u6CE8\u610F", generic.get(), none},
      {"a/b", generic.get(), none},
      {"[W] a/b", generic.get(), SenderName{"a/b", 0, true}},
      {"Alice Bob Carol Dave", generic.get(), none},
      {"[W] Alice Bob Carol Dave", generic.get(), SenderName{"Alice Bob Carol Dave", 0, true}},
      {"--- ...", generic.get(), none},
      {"Al\x01ice", generic.get(), none},
      {"Al\xC2\x85ice", generic.get(), SenderName{"Al ice", 0, false}},  // U+0085 is white space
      {"", generic.get(), none},
      {"\u2022 \u30FB", generic.get(), none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(cg::parse_sender(*c.grammar, c.row), c.sender);
  }
  EXPECT_EQ(cg::parse_sender(*generic, std::string(64, 'a'))->name, std::string(64, 'a'));
  EXPECT_FALSE(cg::parse_sender(*generic, std::string(65, 'a')));
}

TEST(ChatGrammar, LeadingTags) {
  using Tag = std::optional<std::pair<std::string, std::string>>;
  const struct {
    const char* text;
    Tag tag;
  } cases[] = {
      {"[Team] Alice", Tag{{"Team", " Alice"}}},
      {"[Team) Alice", Tag{{"Team", " Alice"}}},
      {"[ Team ]", Tag{{"Team", ""}}},
      {"[a(b] c", Tag{}},
      {"[0123456789012345678901234] c", Tag{}},
      {"[Guild Alice", Tag{{"Guild", "Alice"}}},
      {"[ Guild Alice", Tag{}},
      {"[Guild7x Alice", Tag{}},
      {"(Guild Alice", Tag{}},
      {"Team] Alice", Tag{{"Team", " Alice"}}},
      {"] Alice", Tag{}},
      {"Alice", Tag{}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(cg::leading_tag(c.text), c.tag);
  }
}

TEST(ChatGrammar, NoticePatterns) {
  const struct {
    std::string templ;
    std::optional<std::string> pattern;
  } cases[] = {
      {"{text} has joined the game.", "^.+?hasjoinedthegame[\\.]?(?:[(\\[].*)?$"},
      {"Welcome to the server", "^(?:w)?elcometotheserver(?:[(\\[].*)?$"},
      {"  You have {n} new messages!! ", "^(?:y)?ouhave[0-9]+newmessages[\\!\\!]?(?:[(\\[].*)?$"},
      {"Hi {name}!", "^hi\\{name\\}[\\!]?(?:[(\\[].*)?$"},
      {"GG", std::nullopt},
      {"{n}", std::nullopt},
      {"{text}: {n}", std::nullopt},
      {" \t ", std::nullopt},
      {std::string(160, 'x'), "^(?:x)?" + std::string(159, 'x') + "(?:[(\\[].*)?$"},
      {std::string(161, 'x'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.templ);
    EXPECT_EQ(cg::notice_pattern(c.templ), c.pattern);
  }
}

TEST(ChatGrammar, SystemNotices) {
  ChatProfile p;
  p.system = {"{text} has joined the game.", "Welcome to the server", "GG", "{n}", "You have {n} new messages",
              "{text}{text}{text}{text}{text}{text}{text}{text} was defeated"};
  const auto g = compiled(std::move(p));
  ASSERT_TRUE(g->notices);
  const struct {
    std::string line;
    bool notice;
  } cases[] = {
      {"Alice has joined the game.", true},
      {"Alice has joined the game", true},
      {"Alice  HAS JOINED the game. (2)", true},
      {"has joined the game.", false},
      {"elcome to the server", true},
      {"WELCOME TO THE SERVER [EU]", true},
      {"Welcome to the server, Alice", false},
      {"You have 3 new messages", true},
      {"You have three new messages", false},
      {"GG", false},
      {"Alice: hello", false},
      {"", false},
      {" \t", false},
      // Many lazy placeholders against a long line stay linear.
      {std::string(20000, 'a') + " was defeated!", false},
      {std::string(20000, 'a') + " was defeated", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 40));
    EXPECT_EQ(cg::is_system_notice(*g, c.line), c.notice);
  }
  EXPECT_FALSE(cg::is_system_notice(*cg::generic(), "Alice has joined the game."));
}

TEST(ChatGrammar, NoticeSetIsSharedAcrossThreads) {
  ChatProfile p;
  p.system = {"{text} has joined the game."};
  const auto g = compiled(std::move(p));
  std::atomic<int> hits = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i)
        if (cg::is_system_notice(*g, "Player" + std::to_string(i) + " has joined the game.") &&
            !cg::is_system_notice(*g, "Player: hi"))
          ++hits;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(hits.load(), 800);
}

TEST(ChatGrammar, ProfileRefusals) {
  auto profile = [](auto edit) {
    ChatProfile p;
    edit(p);
    return p;
  };
  const struct {
    const char* what;
    ChatProfile profile;
    std::string error;
  } cases[] = {
      {"schema 0", profile([](ChatProfile& p) { p.schema = 0; }), "chat profile schema 0 (this build reads 1)"},
      {"schema 2", profile([](ChatProfile& p) { p.schema = 2; }), "chat profile schema 2 (this build reads 1)"},
      {"513 tags", profile([](ChatProfile& p) {
         p.channel_tags.assign(300, "A");
         p.status_tags.assign(213, "B");
       }),
       std::string(cg::kTooLarge)},
      {"513 marks", profile([](ChatProfile& p) { p.location_marks.assign(513, ">"); }), std::string(cg::kTooLarge)},
      {"4097 empty templates", profile([](ChatProfile& p) { p.system.assign(4097, ""); }),
       std::string(cg::kTooLarge)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto g = cg::check_profile(c.profile);
    ASSERT_FALSE(g.has_value());
    EXPECT_EQ(g.error(), c.error);
  }
}

TEST(ChatGrammar, CompileKeepsUsableEntriesOnly) {
  ChatProfile p;
  p.game = "arena";
  p.require_anchor = true;
  p.channel_tags = {"Team", "...", " ", std::string(25, 'x'), std::string(24, 'y'), "team"};
  p.status_tags = {"a f k"};
  p.location_marks = {" \u00BB ", "", "   ", "123456789", "\uFF41t"};
  p.system.assign(4096, std::string(161, 'x'));
  const auto g = compiled(std::move(p));
  EXPECT_EQ(g->channel_keys, (std::vector<TagKey>{U"TEAM", std::u32string(24, U'Y'), U"TEAM"}));
  EXPECT_EQ(g->status_keys, (std::vector<TagKey>{U"AFK"}));
  EXPECT_EQ(g->location_marks, (std::vector<std::string>{"\u00BB", "at"}));
  EXPECT_EQ(g->game, "arena");
  EXPECT_FALSE(g->notices);
  EXPECT_TRUE(g->require_anchor);
  EXPECT_FALSE(compiled(ChatProfile{})->game.has_value());

  const auto gen = cg::generic();
  EXPECT_TRUE(gen->channel_keys.empty() && gen->status_keys.empty() && gen->location_marks.empty());
  EXPECT_FALSE(gen->game || gen->notices || gen->require_anchor);
}

TEST(ChatGrammar, KeysAndFolds) {
  EXPECT_EQ(cg::tag_key(" t.e\u00B7a m "), U"TEAM");
  EXPECT_EQ(cg::tag_key("stra\u00DFe"), U"STRASSE");
  EXPECT_EQ(cg::fold_text("He\u3000LLO \uFF37orld"), "helloworld");
  EXPECT_EQ(cg::alnum_key("A-b 3\u00DF!"), U"ab3\u00DF");
  EXPECT_EQ(cg::alnum_key("\u0130x"), U"i\u0307x");
  EXPECT_EQ(cg::alnum_key("\uFF21"), U"\uFF41");  // not normalised first
  EXPECT_EQ(cg::trim_bullets(" \u2022\u25CF Alice \u30FB\u00B7 "), "Alice");
}

TEST(ChatGrammar, ProfileDocuments) {
  const struct {
    std::string json;
    bool compiles;
    std::string error_start;  // of the refusal
  } cases[] = {
      {R"({"schema": 1})", true, ""},
      {R"( {"schema": 1, "game": "arena", "comment": [1, {"x": null}]} )", true, ""},
      {R"({"schema": 2})", false, "chat profile schema 2 (this build reads 1)"},
      {R"({"game": "arena"})", false, "chat profile: "},
      {R"({"schema": 1, "schema": 1})", false, "chat profile: "},
      {R"({"schema": 1, "game": null})", false, "chat profile: "},
      {R"({"schema": 1, "system": "x"})", false, "chat profile: "},
      {R"({"schema": 1, "channel_tags": [1]})", false, "chat profile: "},
      {R"({"schema": 4294967296})", false, "chat profile: "},
      {R"({"schema": -1})", false, "chat profile: "},
      {R"({"schema": 1} x)", false, "chat profile: "},
      {R"([1])", false, "chat profile: "},
      {"", false, "chat profile: "},
      {"{\"schema\": 1, \"game\": \"" + std::string(cg::kMaxProfileBytes, 'a') + "\"}", false, "chat profile: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json.substr(0, 60));
    auto g = cg::parse_profile(c.json);
    ASSERT_EQ(g.has_value(), c.compiles) << (g ? "" : g.error());
    if (!g) {
      EXPECT_TRUE(g.error().starts_with(c.error_start)) << g.error();
      EXPECT_GT(g.error().size(), c.error_start.size() - (c.error_start == "chat profile: " ? 0 : 1));
    }
  }
  auto g = cg::parse_profile(R"({"schema": 1, "game": "arena", "require_anchor": true,
      "channel_tags": ["Party"], "status_tags": ["AFK"], "location_marks": ["in"],
      "system": ["{text} has joined the game."]})");
  ASSERT_TRUE(g.has_value()) << g.error();
  EXPECT_EQ((*g)->game, "arena");
  EXPECT_TRUE((*g)->require_anchor);
  EXPECT_EQ(cg::parse_sender(**g, "[Party] Bob in Stormwind [AFK]"), (SenderName{"Bob", 3, true}));
  EXPECT_TRUE(cg::is_system_notice(**g, "Bob has joined the game."));
}

}  // namespace
}  // namespace kavrel::ocr
