// The cloud-audio developer override through the user's choice: what is sent
// to the engine, what is remembered, and the route report.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client/commands/developer/cloud_audio_dev.h"

namespace kavrel::client::commands::cloud_audio_dev {
namespace {

using Json = nlohmann::json;

// "nothing", "apply <args> remember <choice|none>", "restore <args>".
std::string describe(const ChoiceChange& change) {
  if (std::holds_alternative<NothingToDo>(change)) return "nothing";
  // The remembered choice is optional, and "none" stands for its absence in the text that the
  // cases compare.
  if (const auto* a = std::get_if<Apply>(&change))
    return "apply " + set_cloud_audio_args(change).dump() + " remember " + a->remember.value_or("none");
  // What remains after the two checks above is a restore, whose remembered choice shows only
  // through the arguments sent.
  return "restore " + set_cloud_audio_args(change).dump();
}

TEST(CloudAudioChoice, WhatForcingAndEndingSend) {
  // A default SavedChoice means that nothing is being forced. One built from an empty optional
  // means that forcing began while there was no choice; the two must stay distinct, because ending
  // does nothing for the first and sends a null choice for the second.
  const SavedChoice empty;
  // Shared by every status without a usable choice: cloud is still sent, but there is nothing to
  // go back to.
  const char* apply_none = R"(apply {"choice":"cloud","copy_version":3} remember none)";
  struct Case {
    const char* name;
    bool forced;
    SavedChoice saved;
    const char* status;
    const char* expected;
  };
  // Forcing remembers the choice found in the status, even when that is cloud already. A second
  // force does nothing, since by then the status says cloud and would overwrite the remembered
  // local. Ending with nothing saved leaves a cloud choice of the user's own in place.
  const Case cases[] = {
      {"force over local", true, empty, R"({"choice":"local"})",
       R"(apply {"choice":"cloud","copy_version":3} remember local)"},
      {"force over cloud", true, empty, R"({"choice":"cloud"})",
       R"(apply {"choice":"cloud","copy_version":3} remember cloud)"},
      {"force, no choice", true, empty, R"({})", apply_none},
      {"force, null choice", true, empty, R"({"choice":null})", apply_none},
      {"force, capitalised", true, empty, R"({"choice":"Cloud"})", apply_none},
      {"force, empty text", true, empty, R"({"choice":""})", apply_none},
      {"force, status not an object", true, empty, "null", apply_none},
      {"force twice", true, SavedChoice(std::optional<std::string>("local")), R"({"choice":"cloud"})", "nothing"},
      {"force twice, none remembered", true, SavedChoice(std::optional<std::string>()), R"({})", "nothing"},
      {"end with nothing saved", false, empty, R"({"choice":"cloud"})", "nothing"},
      {"end, local remembered", false, SavedChoice(std::optional<std::string>("local")), R"({"choice":"cloud"})",
       R"(restore {"choice":"local","copy_version":3})"},
      {"end, none remembered", false, SavedChoice(std::optional<std::string>()), R"({})",
       R"(restore {"choice":null})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(describe(choice_change(c.forced, c.saved, Json::parse(c.status))), c.expected) << c.name;
}

TEST(CloudAudioChoice, NothingToDoHasNoArguments) {
  // The null lets a caller tell that there is nothing to send from a restore to no choice, which
  // is an object with a null choice.
  EXPECT_TRUE(set_cloud_audio_args(NothingToDo{}).is_null());
}

TEST(CloudAudioChoice, RestoreArgumentsOnlyForAValidChoice) {
  EXPECT_EQ(restore_choice_args("cloud"), Json::parse(R"({"choice":"cloud","copy_version":3})"));
  EXPECT_EQ(restore_choice_args("local"), Json::parse(R"({"choice":"local","copy_version":3})"));
  // Matching is exact in case and spacing. Any other text is treated like no choice, and the
  // copy_version key is then left out as well.
  for (const char* bad : {"LOCAL", "", "cloud ", "auto"})
    EXPECT_EQ(restore_choice_args(std::string(bad)), Json::parse(R"({"choice":null})")) << bad;
  EXPECT_EQ(restore_choice_args(std::nullopt), Json::parse(R"({"choice":null})"));
}

TEST(CloudAudioReport, TheRouteStatusAsReported) {
  struct Case {
    const char* name;
    const char* status;
    // With knows set, the report says override and takes forced from the status; without it, the
    // report says choice and forced follows through_choice.
    bool knows, through_choice;
    const char* expected;
  };
  // Fields of the wrong type fall back instead of failing: available given as 1 reads as false,
  // forced given as "yes" reads as false, and a reason of 7 or of empty text becomes null. "Cloud"
  // is no valid choice, so it is reported as null. A status that is not an object makes the whole
  // report null, whatever the two flags say.
  const Case cases[] = {
      {"engine override wins over the saved choice",
       R"({"forced":true,"available":true,"active":true,"choice":"local"})", true, true,
       R"({"forced":true,"via":"override","available":true,"active":true,"choice":"local","incapableReason":null})"},
      {"engine override, forced not a boolean", R"({"forced":"yes"})", true, false,
       R"({"forced":false,"via":"override","available":false,"active":false,"choice":null,"incapableReason":null})"},
      {"through the choice, in force", R"({"available":1,"active":true,"choice":"cloud","incapable_reason":"no gpu"})",
       false, true,
       R"({"forced":true,"via":"choice","available":false,"active":true,"choice":"cloud","incapableReason":"no gpu"})"},
      {"through the choice, after a restart", R"({"choice":"Cloud","incapable_reason":""})", false, false,
       R"({"forced":false,"via":"choice","available":false,"active":false,"choice":null,"incapableReason":null})"},
      {"reason of another type", R"({"incapable_reason":7})", false, false,
       R"({"forced":false,"via":"choice","available":false,"active":false,"choice":null,"incapableReason":null})"},
      {"status null", "null", true, true, "null"},
      {"status an array", R"([{"forced":true}])", false, true, "null"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(serialize(override_state(Json::parse(c.status), c.knows, c.through_choice)), c.expected) << c.name;
}

TEST(CloudAudioReport, TheSavedChoiceStartsEmpty) {
  ChoiceBefore& saved = choice_before();
  // The value is shared by the whole process and is read under its mutex. The check holds only
  // while no earlier test in this process has saved a choice.
  std::lock_guard lock(saved.m);
  EXPECT_FALSE(saved.value.has_value());
  // Every call must give the same object, or forcing and ending would not see each other's value.
  // This call runs with the mutex held, so choice_before must not lock it itself.
  EXPECT_EQ(&saved, &choice_before());
}

}  // namespace
}  // namespace kavrel::client::commands::cloud_audio_dev
