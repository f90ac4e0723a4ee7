// Every operation "sdk.ops" lists, called once through the loaded library with
// an empty argument object on an engine pointed at the stand-in cloud, over a
// private sound server, with its resource and hotword managers started; then
// the ones refused for their arguments again with the smallest arguments they
// accept. It fails on a reply that says a service is missing from the build or
// has no body, on a platform text that is not among the platform answers of
// tests/support/common/platform_answers.h for that operation, on a listed name
// the engine then calls unknown, and on a caught panic; it prints every reply
// it read for hidden gaps.

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "devcloud/resource_catalogue.h"
#include "tests/support/common/platform_answers.h"
#include "tests/support/common/scoped_env.h"
#include "tests/support/common/temp_dir.h"
#include "tests/support/devcloud/devcloud_fixture.h"
#include "tests/support/engine_host/engine_host.h"
#include "tests/support/pulse/pulse_daemon.h"

namespace kavrel::testing {
namespace {

using nlohmann::json;

// Calls that would end the engine or start work that outlives the call; they
// are listed as skipped, never called.
const std::set<std::string> kNotCalled = {
    "sdk.shutdown",
};

// Texts that mean the operation's service is missing here rather than that
// this call was refused for its arguments or state.
const std::regex& kMissing = missing_service_text();

const char* status_name(KavrelSdkStatus s) {
  switch (s) {
    case KAVREL_SDK_OK: return "ok";
    case KAVREL_SDK_NULL_ARGUMENT: return "null_argument";
    case KAVREL_SDK_INVALID_ARGUMENT: return "invalid_argument";
    case KAVREL_SDK_ABI_MISMATCH: return "abi_mismatch";
    case KAVREL_SDK_ENGINE: return "engine";
    case KAVREL_SDK_STOPPED: return "stopped";
    case KAVREL_SDK_PANIC: return "panic";
    case KAVREL_SDK_UNKNOWN_OP: return "unknown_op";
    case KAVREL_SDK_NOT_READY: return "not_ready";
    default: return "other";
  }
}

// The message of an error reply (its "message" member, else the last error).
std::string message_of(const TestHost::Reply& r) {
  if (r.out) {
    const json doc = json::parse(*r.out, nullptr, false);
    if (doc.is_object() && doc.contains("message") && doc["message"].is_string()) return doc["message"];
  }
  return r.last_error.value_or("");
}

// Operations that start work which outlives the call (a session, a download, speech): the
// second pass leaves them at their argument refusal.
const std::regex kStartsWork("start|speak|synthesi|presynth|download|acquire|prefetch|queue|learning|record|"
                             "turn_on|request_permission|set_credential|ensure_game|reload_slots|"
                             "voice\\.set_enabled|session_active|capture_active|game\\.set_enabled|npc\\.set_enabled|"
                             "session\\.set_game");

// The smallest arguments an operation accepts, found from its own refusals: a missing field is
// given a string, and a type refusal of the field given last turns it into the type asked for.
// Nothing when the refusals lead nowhere within a few rounds; `refusal` then holds the last one.
std::optional<json> fill_arguments(TestHost& host, const std::string& name, std::string& refusal,
                                   json args = json::object()) {
  static const std::regex missing_field("missing field `([^`]+)`");
  static const std::regex invalid_type("invalid type: .*, expected (.*)");
  static const std::regex unknown_variant("unknown variant `[^`]*`, expected (?:one of )?`([^`]+)`");
  std::string last;
  for (int round = 0; round < 10; ++round) {
    const auto r = host.invoke(name.c_str(), args.dump().c_str());
    if (r.status != KAVREL_SDK_INVALID_ARGUMENT) return args;
    const std::string text = message_of(r);
    refusal = text;
    std::smatch m;
    if (std::regex_search(text, m, missing_field)) {
      last = m[1];
      if (args.contains(last)) return std::nullopt;
      args[last] = "x";
    } else if (!last.empty() && std::regex_search(text, m, unknown_variant)) {
      args[last] = m[1].str();
    } else if (!last.empty() && std::regex_search(text, m, invalid_type)) {
      const std::string want = m[1];
      if (want.find("bool") != std::string::npos) args[last] = true;
      else if (want.find("sequence") != std::string::npos || want.find("array") != std::string::npos) args[last] = json::array();
      else if (want.find("map") != std::string::npos || want.find("struct") != std::string::npos ||
               want.find("object") != std::string::npos) args[last] = json::object();
      else if (want.find("integer") != std::string::npos || want.find("number") != std::string::npos ||
               want.find("float") != std::string::npos || want.find("u8") != std::string::npos ||
               want.find("u16") != std::string::npos || want.find("u32") != std::string::npos ||
               want.find("u64") != std::string::npos || want.find("i32") != std::string::npos ||
               want.find("i64") != std::string::npos || want.find("f32") != std::string::npos ||
               want.find("f64") != std::string::npos || want.find("size") != std::string::npos) args[last] = 1;
      else if (want.find("string") != std::string::npos) args[last] = "x";
      else return std::nullopt;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// The operations that start lasting work, with the arguments the second pass begins from so that
// their bodies are reached without starting any: switches turned off, resources the empty
// catalogue does not hold, the automatic screen reading with the engine's own capture (which this
// platform refuses), speech the unloaded synthesis refuses.
const std::map<std::string, json, std::less<>> kLastingSeeds = {
    {"resource.queue_download", {{"resource_id", "asr/none"}}},
    {"resource.cancel_download", {{"resource_id", "asr/none"}}},
    {"resource.download_order", {{"resource_ids", {"asr/none"}}}},
    {"resource.download_url", {{"resource_id", "asr/none"}}},
    {"resource.acquire", {{"resource_id", "asr/none"}}},
    {"resource.prefetch", {{"resource_id", "asr/none"}}},
    {"resource.reload_slots", {{"slots", json::array()}}},
    {"session.set_game", {{"id", "x"}, {"gaming", false}}},
    {"audio.request_permission", {{"kind", "microphone"}}},
    {"ocr.auto.start", {{"config", {{"monitorIndex", 0}, {"intervalMs", 1000}, {"targetLanguage", "en"}, {"translate", false}}}}},
    {"screen.start", {{"config", {{"monitorIndex", 0}, {"intervalMs", 1000}, {"targetLanguage", "en"}, {"translate", false}}}}},
    {"tts.synthesize", {{"id", "sweep-1"}, {"text", "hello"}, {"lang", "en"}}},
    {"tts.presynth", {{"text", "hello"}, {"lang", "en"}}},
    {"speech.synthesize", {{"id", "sweep-2"}, {"text", "hello"}, {"lang", "en"}}},
    {"auth.set_credential", {{"kind", "api_key"}}},
    {"tts.learning", {{"enabled", false}}},
    {"tts.speak_session", {{"enabled", false}}},
    {"speech.learning", {{"enabled", false}}},
    {"speech.speak_session", {{"enabled", false}}},
    {"voice.set_enabled", {{"enabled", false}}},
    {"voice.speak_test", {{"text", "hello"}, {"lang", "en"}}},
    {"voice.set_session_active", {{"active", false}}},
    {"voice.set_desktop_capture_active", {{"active", false}}},
    {"game.set_enabled", {{"enabled", false}}},
    {"game.set_auto_download", {{"enabled", false}}},
    {"npc.set_enabled", {{"enabled", false}}},
    {"npc.set_auto_download", {{"enabled", false}}},
    {"timeline.record", {{"utterance_id", "x"}, {"kind", "render"}}},
};

class OpSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    auto pulse = PulseDaemon::start();
    ASSERT_TRUE(pulse.has_value()) << pulse.error();
    daemon_ = std::move(*pulse);
    auto started = devcloud::testing::start_devcloud();
    ASSERT_TRUE(started) << started.error();
    cloud_.emplace(std::move(*started));
    host_ = std::make_unique<TestHost>(real_sdk());
    base_ = cloud_->base_url();
    // A published manifest with no resources: the resource operations answer about an empty
    // catalogue, not about a manifest the stand-in never serves.
    auto key = devcloud::testing::build_signing_key();
    ASSERT_TRUE(key) << key.error();
    served_ = devcloud::catalogue::serve(
        cloud_->server(), devcloud::catalogue::Catalogue{.version = 1, .generated_at = "2026-12-01T00:00:00Z", .entries = {}, .service_pairs = {}},
        std::move(*key));
    ASSERT_EQ(host_->create(nullptr, [this](KavrelSdkHostRecord& r) { r.api_base = base_.c_str(); }), KAVREL_SDK_OK);
    // The process's endpoints on this stand-in (an earlier test of the process may have left
    // them on its own), then the managers a host starts before it reads their state.
    for (const auto& [op, args] : {std::pair{"sdk.set_endpoints", json{{"api_base", base_}}},
                                   std::pair{"resource.initialize", json{{"base_dir", (tmp_.path() / "store").string()}}},
                                   std::pair{"hotword.initialize", json{{"dict_dir", (tmp_.path() / "dicts").string()}}},
                                   std::pair{"resource.sync_manifest", json::object()}}) {
      const auto r = host_->invoke(op, args.dump().c_str());
      ASSERT_EQ(r.status, KAVREL_SDK_OK) << op << ": " << message_of(r);
    }
  }
  void TearDown() override {
    host_.reset();  // the engine and its work end before the peers go
    served_ = {};
    cloud_.reset();
    daemon_.reset();
  }

  TempDir tmp_ = *TempDir::create("kavrel-op-sweep-");
  ScopedEnv data_home_{"XDG_DATA_HOME", (tmp_.path() / "data").string()};
  std::unique_ptr<PulseDaemon> daemon_;
  std::optional<devcloud::testing::DevcloudHandle> cloud_;
  devcloud::catalogue::Served served_;
  std::string base_;
  std::unique_ptr<TestHost> host_;
};

TEST_F(OpSweep, NoOperationAnswersThatItsServiceIsMissing) {
  const auto listed = host_->invoke("sdk.ops");
  ASSERT_EQ(listed.status, KAVREL_SDK_OK);
  const json names = json::parse(listed.out.value_or("null"), nullptr, false);
  ASSERT_TRUE(names.is_array() && !names.empty()) << listed.out.value_or("");

  std::ostringstream refused, skipped, by_args;
  std::size_t ok = 0, args = 0, other = 0;
  std::vector<std::string> arg_refused;
  MissingServiceVerdicts verdicts;
  const auto judge = [&](const std::string& name, const std::string& text, const std::string& how) {
    return verdicts.judge(name, text, how);
  };
  for (const auto& entry : names) {
    const std::string name = entry.get<std::string>();
    if (kNotCalled.contains(name)) {
      skipped << "  " << name << "\n";
      continue;
    }
    const auto r = host_->invoke(name.c_str(), "{}");
    EXPECT_NE(r.status, KAVREL_SDK_UNKNOWN_OP) << name << " is listed but unknown: " << message_of(r);
    EXPECT_NE(r.status, KAVREL_SDK_PANIC) << name << ": " << message_of(r);
    if (r.status == KAVREL_SDK_OK) {
      ++ok;
      judge(name, r.out.value_or(""), "{} (answered)");
      continue;
    }
    const std::string text = message_of(r);
    if (judge(name, text, std::string("{} ") + status_name(r.status))) continue;
    if (r.status == KAVREL_SDK_INVALID_ARGUMENT) {
      ++args;
      by_args << (args % 6 == 1 ? "\n  " : " ") << name;
      arg_refused.push_back(name);
    } else {
      ++other;
      refused << "  " << name << "\t" << status_name(r.status) << "\t" << text << "\n";
    }
  }

  // Second pass: the operations refused for their arguments, with the smallest arguments they
  // accept, so their bodies are reached too (not those that start lasting work).
  std::ostringstream deeper, unfilled, left;
  for (const auto& name : arg_refused) {
    const auto seed = kLastingSeeds.find(name);
    const bool lasting = std::regex_search(name, kStartsWork);
    if (lasting && seed == kLastingSeeds.end()) {
      left << " " << name;
      continue;
    }
    std::string refusal;
    const auto filled = fill_arguments(*host_, name, refusal, lasting ? seed->second : json::object());
    if (!filled) {
      judge(name, refusal, "(its own refusal)");
      unfilled << "  " << name << "\t" << refusal << "\n";
      continue;
    }
    const auto r = host_->invoke(name.c_str(), filled->dump().c_str());
    EXPECT_NE(r.status, KAVREL_SDK_PANIC) << name << ": " << message_of(r);
    const std::string text = r.status == KAVREL_SDK_OK ? r.out.value_or("") : message_of(r);
    judge(name, text, filled->dump() + " " + status_name(r.status));
    deeper << "  " << name << " " << filled->dump() << "\t" << status_name(r.status) << "\t" << text.substr(0, 160)
           << "\n";
  }
  // What the seeded calls may have begun ends before the engine goes.
  for (const char* stop : {"ocr.auto.stop", "voice.set_enabled"}) {
    const auto r = host_->invoke(stop, std::string_view(stop) == "voice.set_enabled" ? R"({"enabled":false})" : "{}");
    EXPECT_NE(r.status, KAVREL_SDK_PANIC) << stop;
  }
  // Platform answers the passes above leave at an argument refusal, called with arguments that
  // reach them: each must still give its text.
  const json dxgi = {{"config",
                     {{"monitorIndex", 0}, {"intervalMs", 1000}, {"targetLanguage", "en"}, {"translate", false},
                      {"captureBackend", "dxgi"}}}};
  for (const auto& [name, call] : {std::pair{"audio.turn_on_microphone", json{{"device", "default"}}},
                                   std::pair{"ocr.auto.selection_open", json{{"monitor_index", 0}}},
                                   std::pair{"ocr.auto.start", dxgi}}) {
    if (verdicts.met.contains(name) && !call.contains("config")) continue;
    const auto r = host_->invoke(name, call.dump().c_str());
    judge(name, r.status == KAVREL_SDK_OK ? r.out.value_or("") : message_of(r), call.dump() + " " + status_name(r.status));
    if (call.contains("config")) {
      EXPECT_EQ(message_of(r), "DXGI capture requires Windows");
    }
    EXPECT_TRUE(verdicts.met.contains(name)) << name << " " << call.dump() << " no longer gives its platform answer: "
                                    << (r.status == KAVREL_SDK_OK ? r.out.value_or("") : message_of(r));
  }
  std::ostringstream unmet;
  for (const auto& answer : platform_answers())
    for (const auto op : answer.ops)
      if (!verdicts.met.contains(std::string(op))) unmet << " " << op;

  std::cout << "operations: " << names.size() << ", answered: " << ok << ", refused for their arguments: " << args
            << ", refused otherwise: " << other << ", service missing: " << verdicts.flagged << "\n"
            << "service missing or no body (each a failure):\n"
            << verdicts.missing.str() << "platform answers:\n"
            << verdicts.platform.str() << "listed platform answers not met here (not reached by this sweep):" << unmet.str()
            << "\nrefused for state or another reason (read for hidden gaps):\n"
            << refused.str() << "refused for their arguments:" << by_args.str() << "\nnot called:\n"
            << skipped.str() << "with the smallest arguments they accept:\n"
            << deeper.str() << "no arguments found (the last refusal):\n"
            << unfilled.str() << "left at their argument refusal (they start lasting work; each has its road test):"
            << left.str() << "\n";
}

}  // namespace
}  // namespace kavrel::testing
