// The enumerations of the application's records: each word reads and writes
// back, other spellings fail naming the words.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/records/app_enums.h"

namespace json = kavrel::json;
using namespace kavrel::client;

namespace {

template <class E>
void expect_words(const std::vector<std::pair<const char*, E>>& words, const char* unknown_message) {
  for (const auto& [word, value] : words) {
    SCOPED_TRACE(word);
    const std::string quoted = std::string("\"") + word + "\"";
    EXPECT_EQ(*json::from_text<E>(quoted), value);
    EXPECT_EQ(*json::from_text<E>("{" + quoted + ": null}"), value);
    EXPECT_EQ(*json::to_text(value), quoted);
  }
  EXPECT_EQ(json::from_text<E>(R"("unknown")").error().message, unknown_message);
}

}  // namespace

TEST(AppEnumsJson, WordsReadAndWriteBack) {
  expect_words<PackageKind>({{"fat", PackageKind::Fat}, {"slim", PackageKind::Slim}},
                            "unknown variant `unknown`, expected `fat` or `slim`");
  expect_words<UpdateChannel>({{"stable", UpdateChannel::Stable}, {"beta", UpdateChannel::Beta}},
                              "unknown variant `unknown`, expected `stable` or `beta`");
  expect_words<GamingActivationMode>({{"auto", GamingActivationMode::Auto}, {"manual", GamingActivationMode::Manual}},
                                     "unknown variant `unknown`, expected `auto` or `manual`");
  expect_words<ForegroundWindowMode>(
      {{"exclusive", ForegroundWindowMode::Exclusive},
       {"borderless", ForegroundWindowMode::Borderless},
       {"windowed", ForegroundWindowMode::Windowed}},
      "unknown variant `unknown`, expected one of `exclusive`, `borderless`, `windowed`");
  expect_words<EngineErrorCode>({{"unknown_op", EngineErrorCode::UnknownOp},
                                 {"invalid_args", EngineErrorCode::InvalidArgs},
                                 {"not_ready", EngineErrorCode::NotReady},
                                 {"engine", EngineErrorCode::Engine}},
                                "unknown variant `unknown`, expected one of `unknown_op`, `invalid_args`, "
                                "`not_ready`, `engine`");
  expect_words<ChatOcrMode>({{"screen", ChatOcrMode::Screen}, {"chat", ChatOcrMode::Chat}},
                            "unknown variant `unknown`, expected `screen` or `chat`");
  expect_words<OcrOutput>({{"popup", OcrOutput::Popup}, {"app", OcrOutput::App}},
                          "unknown variant `unknown`, expected `popup` or `app`");
  expect_words<CaptureMethod>({{"gdi", CaptureMethod::Gdi}, {"dxgi", CaptureMethod::Dxgi}, {"x11", CaptureMethod::X11}},
                              "unknown variant `unknown`, expected one of `gdi`, `dxgi`, `wgc`, `x11`");
  expect_words<GamebarGuideAction>({{"dismissed", GamebarGuideAction::Dismissed},
                                    {"dontRemind", GamebarGuideAction::DontRemind},
                                    {"pinned", GamebarGuideAction::Pinned}},
                                   "unknown variant `unknown`, expected one of `dismissed`, `dontRemind`, `pinned`");
}

TEST(AppEnumsJson, UtteranceOutcomeNeverRefusesAWord) {
  const std::pair<const char*, UtteranceOutcome> words[] = {
      {"translated", UtteranceOutcome::Translated}, {"untranslated", UtteranceOutcome::Untranslated},
      {"dropped", UtteranceOutcome::Dropped},       {"filtered", UtteranceOutcome::Filtered},
      {"empty", UtteranceOutcome::Empty},
  };
  for (const auto& [word, value] : words) {
    const std::string quoted = std::string("\"") + word + "\"";
    EXPECT_EQ(*json::from_text<UtteranceOutcome>(quoted), value) << word;
    EXPECT_EQ(*json::to_text(value), quoted);
  }
  for (const char* text : {R"("retried")", R"({"retried": null})", R"("DROPPED")"}) {
    const auto read = json::from_text<UtteranceOutcome>(text);
    ASSERT_TRUE(read) << text << ": " << read.error().text();
    EXPECT_EQ(*read, UtteranceOutcome::Other) << text;
  }
}

TEST(AppEnumsJson, CapitalisedSpellingFails) {
  EXPECT_EQ(json::from_text<PackageKind>(R"("Fat")").error().message,
            "unknown variant `Fat`, expected `fat` or `slim`");
  EXPECT_EQ(json::from_text<UpdateChannel>(R"({"Beta": null})").error().message,
            "unknown variant `Beta`, expected `stable` or `beta`");
  EXPECT_EQ(json::from_text<CaptureMethod>(R"("WGC")").error().message,
            "unknown variant `WGC`, expected one of `gdi`, `dxgi`, `wgc`, `x11`");
}
