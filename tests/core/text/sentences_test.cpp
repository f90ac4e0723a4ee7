#include "core/text/sentences.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavrel::text {
namespace {

struct SentenceCase {
  std::string text;
  std::vector<std::string> sentences;
};

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  for (std::string_view s : split_sentences(text)) out.emplace_back(s);
  return out;
}

TEST(Sentences, CutsAfterSentenceEndsAndKeepsEveryWord) {
  const SentenceCase cases[] = {
      {"Where is the bomb? Cover me.", {"Where is the bomb?", "Cover me."}},
      {"  Go left!  Now.\nWait ", {"Go left!", "Now.", "Wait"}},
      {"no capitals here. cover me", {"no capitals here.", "cover me"}},
      {"What?! Really... ok", {"What?!", "Really...", "ok"}},
      {"He said \"Go!\" Then he ran.", {"He said \"Go!\"", "Then he ran."}},
      {"Wait\xE2\x80\xA6 now", {"Wait\xE2\x80\xA6", "now"}},
      {"\xE6\x95\x8C\xE4\xBA\xBA\xE3\x80\x82\xE5\xbf\xab\xEF\xBC\x81", {"\xE6\x95\x8C\xE4\xBA\xBA\xE3\x80\x82", "\xE5\xbf\xab\xEF\xBC\x81"}},
      {"One sentence without an end", {"One sentence without an end"}},
      {"", {}},
      {" \t\n", {}},
      {"...", {"..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split(c.text), c.sentences);
  }
}

TEST(Sentences, FullStopsInsideSentencesDoNotCut) {
  const SentenceCase cases[] = {
      {"I have 2.5 seconds left.", {"I have 2.5 seconds left."}},
      {"Buy armour, e.g. the vest. Then go.", {"Buy armour, e.g. the vest.", "Then go."}},
      {"Ask Dr. Mills and Mr. Lee.", {"Ask Dr. Mills and Mr. Lee."}},
      {"Red vs. blue. Go", {"Red vs. blue.", "Go"}},
      {"Visit kavrel.example.com now", {"Visit kavrel.example.com now"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split(c.text), c.sentences);
  }
}

}  // namespace
}  // namespace kavrel::text
