// Engine calls from command bodies: replies read into the command's record,
// and every failure as one text.

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "client/commands/audio/audio_commands.h"
#include "client/commands/dispatch/engine_call.h"
#include "core/json/record.h"

namespace kavrel::commands::testing {

// Runs single engine calls through call_op against a scripted engine and checks the typed value or
// the error text that comes out. The helper run() owns the engine and the event loop, and finishes
// the call before it returns, so a test reads like a plain function call. This record and its JSON
// description below stand in for a command's own reply type with several required fields.
struct Languages {
  bool active = false;
  bool enabled = false;
  std::vector<std::string> languages;
  bool engine2 = false;
  std::uint32_t max_languages = 0;
};

}  // namespace kavrel::commands::testing

KAVREL_JSON_DECLARE(kavrel::commands::testing::Languages);
template <>
struct kavrel::json::Describe<kavrel::commands::testing::Languages> {
  using T = kavrel::commands::testing::Languages;
  // The described name is independent of the C++ type's name.
  static constexpr std::string_view name = "MultiLanguageInfo";
  // The order here is part of the format: a reply in array form is read by position, so moving a
  // field changes which element it receives.
  static constexpr auto fields = std::tuple{field("active", &T::active), field("enabled", &T::enabled),
                                            field("languages", &T::languages), field("engine2", &T::engine2),
                                            field("max_languages", &T::max_languages)};
};
KAVREL_JSON_DEFINE(kavrel::commands::testing::Languages);

namespace kavrel::commands {
namespace {

namespace ec = client::engine_client;
using json::Value;
using testing::Languages;

// Answers every call with one scripted result.
class OneReply : public ec::EngineOps {
 public:
  explicit OneReply(ec::OpResult result) : result_(std::move(result)) {}
  // The operation's name and arguments are ignored. The result is a member and so is copied out,
  // which leaves it in place for a further call.
  boost::asio::awaitable<ec::OpResult> call(std::string, Value) override { co_return result_; }

 private:
  ec::OpResult result_;
};

// T is the type the command wants to read; the scripted result is either a JSON value or an engine
// error.
template <class T>
std::expected<T, std::string> run(ec::OpResult scripted, std::string op = "asr.multi_language") {
  // Lives on this stack frame while the coroutine refers to it, which holds because the loop below
  // has run the call to its end before the function returns.
  OneReply engine(std::move(scripted));
  boost::asio::io_context io;
  auto done = boost::asio::co_spawn(io, ops::call_op<T>(engine, std::move(op), Value::object()),
                                    boost::asio::use_future);
  // Must come before get(): nothing else drives this loop, so waiting on the future first would
  // block for ever. An exception from the coroutine would be rethrown by get().
  io.run();
  return done.get();
}

template <class T>
std::string failure(const std::expected<T, std::string>& got) {
  // A call that succeeds against expectation gives a fixed text, so the comparison fails with a
  // readable message and error() is not called on a value.
  return got ? std::string("(read without error)") : got.error();
}

TEST(CallOp, ReadsTheReplyIntoTheCommandsType) {
  EXPECT_EQ(run<bool>(Value(true)).value(), true);
  EXPECT_EQ(run<std::string>(Value("/data/hotwords")).value(), "/data/hotwords");
  // Null is accepted only because the type is optional; the same reply read as a plain boolean is
  // an error in the next test.
  EXPECT_EQ(run<std::optional<std::string>>(Value(nullptr)).value(), std::nullopt);
  EXPECT_EQ(run<std::optional<std::string>>(Value("gpu")).value(), "gpu");
  EXPECT_EQ(run<std::vector<std::string>>(Value::parse(R"(["en","ja"])")).value(),
            (std::vector<std::string>{"en", "ja"}));
  // Asking for a bare JSON value passes the reply through without any shape check.
  EXPECT_EQ(run<Value>(Value::parse(R"({"any":[1]})")).value(), Value::parse(R"({"any":[1]})"));

  // Keys the record does not name are ignored; the array form reads in declared order.
  auto info = run<Languages>(Value::parse(
      R"({"active":true,"enabled":true,"languages":["en"],"engine2":false,"max_languages":3,"later":1})"));
  ASSERT_TRUE(info.has_value()) << info.error();
  EXPECT_EQ(info->max_languages, 3U);
  // By position this is active true, enabled false, languages de, engine2 true and max_languages
  // 2.
  auto as_array = run<Languages>(Value::parse(R"([true,false,["de"],true,2])"));
  ASSERT_TRUE(as_array.has_value()) << as_array.error();
  EXPECT_EQ(as_array->languages, std::vector<std::string>{"de"});

  // The mute reply: null is none, a missing side is false.
  using Mute = std::optional<audio::AudioMuteConfig>;
  EXPECT_EQ(run<Mute>(Value(nullptr)).value(), std::nullopt);
  // The missing microphone side takes its default here, unlike the Languages record, where a
  // missing max_languages is an error.
  EXPECT_EQ(run<Mute>(Value::parse(R"({"desktopMuted":true})")).value(),
            (audio::AudioMuteConfig{.mic_muted = false, .desktop_muted = true}));
}

TEST(CallOp, AReplyOfAnotherShapeIsOneUnexpectedReplyText) {
  struct Row {
    const char* reply;
    // A plain function pointer is enough, since the lambdas below capture nothing; each one fixes
    // the type to read and the operation's name.
    std::string (*read)(ec::OpResult);
    const char* names;  // a part of the reader's description
  };
  auto as_bool = [](ec::OpResult r) { return failure(run<bool>(std::move(r), "asr.pipeline_ready")); };
  auto as_info = [](ec::OpResult r) { return failure(run<Languages>(std::move(r), "asr.multi_language")); };
  auto as_list = [](ec::OpResult r) {
    return failure(run<std::vector<std::string>>(std::move(r), "asr.enabled"));
  };
  // The object without max_languages must name the missing field. In the list, "en" reads well and
  // the number 3 after it is what fails.
  const Row rows[] = {
      {"null", as_bool, "expected a boolean"},
      {R"({"active":true,"enabled":true,"languages":[],"engine2":false})", as_info, "max_languages"},
      {R"(["en",3])", as_list, "expected a string"},
      {R"({"en":1})", as_list, "expected a sequence"},
  };
  for (const auto& row : rows) {
    const std::string text = row.read(Value::parse(row.reply));
    EXPECT_TRUE(text.find(": unexpected reply: ") != std::string::npos) << text;
    // Only a part of the reader's wording is compared, which shows that its reason survives in the
    // text.
    EXPECT_TRUE(text.find(row.names) != std::string::npos) << row.reply << " -> " << text;
  }
  // The rows look for the marker anywhere in the text; this pins the operation's name to the very
  // front.
  EXPECT_TRUE(as_bool(Value(nullptr)).starts_with("asr.pipeline_ready: unexpected reply: "));
}

TEST(CallOp, TheEnginesErrorIsItsMessageOrTheFixedDownloadText) {
  // An engine error is passed on word for word, without the operation's name that an unexpected
  // reply carries.
  EXPECT_EQ(failure(run<bool>(std::unexpected(ops::OpError::engine("the session is already running")))),
            "the session is already running");
  // The ui_token in the detail decides the text: with mt_not_allowed the engine's own message is
  // dropped and the fixed sentence takes its place.
  auto refused = ops::OpError::engine("model downloads are off").with_detail(Value::parse(R"({"ui_token":"mt_not_allowed"})"));
  EXPECT_EQ(failure(run<bool>(std::unexpected(refused))),
            "MT model downloads are not available in this build. Please use cloud translation.");
}

}  // namespace
}  // namespace kavrel::commands
