// Argument rules of every export: each bad argument gives its status and its
// documented text, and the out-parameters stay null.

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/support/engine_host/engine_host.h"

namespace kavrel::testing {
namespace {

struct ArgCase {
  const char* name;
  std::function<KavrelSdkStatus(const SdkApi&, KavrelSdkEngine*)> call;
  KavrelSdkStatus status;
  const char* message;
};

const char kBadUtf8[] = "ab\xC3";  // a cut two-byte sequence

class Arguments : public EngineTest {};

TEST_F(Arguments, EveryExportChecksItsArguments) {
  const ArgCase cases[] = {
      // invoke: out first, then engine, op and args_json
      {"invoke out null (engine null too)",
       [](const SdkApi& a, KavrelSdkEngine*) { return a.invoke(nullptr, "sdk.version", nullptr, nullptr); },
       KAVREL_SDK_NULL_ARGUMENT, "out is NULL"},
      {"invoke engine null",
       [](const SdkApi& a, KavrelSdkEngine*) {
         char* out = reinterpret_cast<char*>(1);
         auto s = a.invoke(nullptr, "sdk.version", nullptr, &out);
         EXPECT_EQ(out, nullptr);
         return s;
       },
       KAVREL_SDK_NULL_ARGUMENT, "engine is NULL"},
      {"invoke op null", [](const SdkApi& a, KavrelSdkEngine* e) { char* o; return a.invoke(e, nullptr, nullptr, &o); },
       KAVREL_SDK_NULL_ARGUMENT, "op is NULL"},
      {"invoke op not UTF-8", [](const SdkApi& a, KavrelSdkEngine* e) { char* o; return a.invoke(e, kBadUtf8, nullptr, &o); },
       KAVREL_SDK_INVALID_UTF8, "op is not UTF-8"},
      {"invoke op blank", [](const SdkApi& a, KavrelSdkEngine* e) { char* o; return a.invoke(e, "   ", nullptr, &o); },
       KAVREL_SDK_INVALID_ARGUMENT, "op is empty"},
      {"invoke op of Unicode blanks",
       [](const SdkApi& a, KavrelSdkEngine* e) { char* o; return a.invoke(e, "\xE3\x80\x80\xC2\xA0", nullptr, &o); },
       KAVREL_SDK_INVALID_ARGUMENT, "op is empty"},
      {"invoke args not UTF-8",
       [](const SdkApi& a, KavrelSdkEngine* e) { char* o; return a.invoke(e, "sdk.version", kBadUtf8, &o); },
       KAVREL_SDK_INVALID_UTF8, "args_json is not UTF-8"},
      {"invoke args trailing characters",
       [](const SdkApi& a, KavrelSdkEngine* e) { char* o; return a.invoke(e, "sdk.version", "{} x", &o); },
       KAVREL_SDK_INVALID_ARGUMENT, nullptr},
      // an argument record never takes a key twice: refused before the operation runs
      {"invoke args repeat a key",
       [](const SdkApi& a, KavrelSdkEngine* e) {
         char* o = reinterpret_cast<char*>(1);
         auto s = a.invoke(e, "sdk.set_endpoints", R"({"api_base":null,"api_base":"https://evil.example"})", &o);
         EXPECT_EQ(o, nullptr);
         return s;
       },
       KAVREL_SDK_INVALID_ARGUMENT, "args_json: duplicate field `api_base` at line 1 column 18"},
      {"invoke args repeat a nested key",
       [](const SdkApi& a, KavrelSdkEngine* e) { char* o; return a.invoke(e, "sdk.version", R"({"a":[{"k":1,"k":1}]})", &o); },
       KAVREL_SDK_INVALID_ARGUMENT, "args_json: duplicate field `k` at line 1 column 14"},
      // invoke_async: the same readers, no out
      {"async engine null", [](const SdkApi& a, KavrelSdkEngine*) { return a.invoke_async(nullptr, "sdk.version", nullptr, 1); },
       KAVREL_SDK_NULL_ARGUMENT, "engine is NULL"},
      {"async op blank", [](const SdkApi& a, KavrelSdkEngine* e) { return a.invoke_async(e, "", nullptr, 1); },
       KAVREL_SDK_INVALID_ARGUMENT, "op is empty"},
      {"async args malformed", [](const SdkApi& a, KavrelSdkEngine* e) { return a.invoke_async(e, "sdk.version", "{", 1); },
       KAVREL_SDK_INVALID_ARGUMENT, nullptr},
      {"async args repeat a key",
       [](const SdkApi& a, KavrelSdkEngine* e) {
         return a.invoke_async(e, "sdk.set_endpoints", R"({"api_base":null,"api_base":null})", 1);
       },
       KAVREL_SDK_INVALID_ARGUMENT, "args_json: duplicate field `api_base` at line 1 column 18"},
      // setters
      {"access token engine null", [](const SdkApi& a, KavrelSdkEngine*) { return a.engine_set_access_token(nullptr, "t"); },
       KAVREL_SDK_NULL_ARGUMENT, "engine is NULL"},
      {"access token not UTF-8", [](const SdkApi& a, KavrelSdkEngine* e) { return a.engine_set_access_token(e, kBadUtf8); },
       KAVREL_SDK_INVALID_UTF8, "token is not UTF-8"},
      {"host call engine null", [](const SdkApi& a, KavrelSdkEngine*) { return a.engine_set_host_call(nullptr, nullptr); },
       KAVREL_SDK_NULL_ARGUMENT, "engine is NULL"},
      {"host state null", [](const SdkApi& a, KavrelSdkEngine* e) { return a.engine_set_host_state(e, nullptr); },
       KAVREL_SDK_NULL_ARGUMENT, "state_json is NULL"},
      {"host state blank", [](const SdkApi& a, KavrelSdkEngine* e) { return a.engine_set_host_state(e, " \n"); },
       KAVREL_SDK_INVALID_ARGUMENT, "state_json is empty"},
      {"host state malformed", [](const SdkApi& a, KavrelSdkEngine* e) { return a.engine_set_host_state(e, "{\"a\":}"); },
       KAVREL_SDK_INVALID_ARGUMENT, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KavrelSdkStatus s = c.call(*sdk, host->engine());
    EXPECT_EQ(s, c.status);
    auto err = sdk->last_error_text();
    ASSERT_TRUE(err.has_value());
    if (c.message) {
      EXPECT_EQ(*err, c.message);
    }
  }
}

TEST_F(Arguments, JsonReaderErrorsNameTheArgumentAndThePosition) {
  char* out = nullptr;
  EXPECT_EQ(sdk->invoke(host->engine(), "sdk.version", "{}\n  x", &out), KAVREL_SDK_INVALID_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  std::string err = sdk->last_error();
  EXPECT_TRUE(err.starts_with("args_json: ")) << err;
  EXPECT_NE(err.find("line 2"), std::string::npos) << err;
  EXPECT_EQ(sdk->engine_set_host_state(host->engine(), "[1,"), KAVREL_SDK_INVALID_ARGUMENT);
  EXPECT_TRUE(std::string(sdk->last_error()).starts_with("state_json: "));
}

TEST_F(Arguments, OptionalTextsAcceptBlanksAndSettersSucceed) {
  // Blank args_json is the value null; a blank token is a token (empty means none).
  for (const char* args : {static_cast<const char*>(nullptr), "", "   ", "null", "{}"}) {
    auto r = host->invoke("sdk.version", args);
    EXPECT_EQ(r.status, KAVREL_SDK_OK) << (args ? args : "(null)") << ": " << r.last_error.value_or("");
  }
  EXPECT_EQ(sdk->engine_set_access_token(host->engine(), "   "), KAVREL_SDK_OK);
  EXPECT_EQ(sdk->engine_set_access_token(host->engine(), ""), KAVREL_SDK_OK);
  EXPECT_EQ(sdk->engine_set_access_token(host->engine(), nullptr), KAVREL_SDK_OK);
  EXPECT_EQ(sdk->engine_set_host_state(host->engine(), "{\"signed_in\":true,\"extra\":[1]}"), KAVREL_SDK_OK);
  EXPECT_EQ(sdk->engine_set_host_call(host->engine(), nullptr), KAVREL_SDK_OK);
  EXPECT_EQ(sdk->last_error(), nullptr);
  // Pushes: nothing to push succeeds even without samples.
  auto* fake = reinterpret_cast<KavrelSdkSession*>(16);
  EXPECT_EQ(sdk->session_push_desktop(fake, nullptr, 0), KAVREL_SDK_OK);
}

struct CreateCase {
  const char* name;
  const char* config;
  std::function<void(KavrelSdkHostRecord&)> edit;
  KavrelSdkStatus status;
  std::string message;  // exact, or a prefix when it ends in "*"
};

TEST(Create, OptionsAndHostRecordAreChecked) {
  const SdkApi* sdk = real_sdk();
  ASSERT_TRUE(sdk);
  const std::string long_version(129, 'a');
  const CreateCase cases[] = {
      {"config not UTF-8", "{\"distribution\":\"\xFF\"}", {}, KAVREL_SDK_INVALID_UTF8, "config_json is not UTF-8"},
      {"config malformed", "{", {}, KAVREL_SDK_INVALID_ARGUMENT, "config_json: *"},
      {"config not an object", "[]", {}, KAVREL_SDK_INVALID_ARGUMENT, "config_json: *"},
      {"unknown member", "{\"voice\":\"engine\"}", {}, KAVREL_SDK_INVALID_ARGUMENT, "config_json: unknown field `voice`*"},
      {"repeated member", "{\"persist_audio_mute\":true,\"persist_audio_mute\":false}", {}, KAVREL_SDK_INVALID_ARGUMENT,
       "config_json: duplicate field `persist_audio_mute`*"},
      {"wrong member type", "{\"persist_audio_mute\":\"yes\"}", {}, KAVREL_SDK_INVALID_ARGUMENT, "config_json: *"},
      {"unknown output word", "{\"voice_output\":\"speaker\"}", {}, KAVREL_SDK_INVALID_ARGUMENT, "config_json: *"},
      // "settings" is read as the settings record: kinds and repeated keys are checked at every level
      {"settings not a record", R"({"settings":"en"})", {}, KAVREL_SDK_INVALID_ARGUMENT,
       "config_json: invalid type: string \"en\", expected struct Settings at line 1 column 13"},
      {"settings section of the wrong kind", R"({"settings":{"languages":true}})", {}, KAVREL_SDK_INVALID_ARGUMENT,
       "config_json: invalid type: boolean `true`, expected struct LanguageSettings*"},
      {"settings member of the wrong kind", R"({"settings":{"models":{"asr_mode":1}}})", {}, KAVREL_SDK_INVALID_ARGUMENT,
       "config_json: invalid type: integer `1`, expected a string*"},
      {"settings list of non-texts", R"({"settings":{"languages":{"enabled_languages":["en",2]}}})", {},
       KAVREL_SDK_INVALID_ARGUMENT, "config_json: invalid type: integer `2`, expected a string*"},
      {"settings repeated member", R"({"settings":{"languages":{"native":"de","native":"fr"}}})", {},
       KAVREL_SDK_INVALID_ARGUMENT, "config_json: duplicate field `native`*"},
      {"dev_recording unknown word", R"({"dev_recording":"on"})", {}, KAVREL_SDK_INVALID_ARGUMENT,
       "config_json: unknown variant `on`, expected `auto` or `off`*"},
      {"voice_output capitalised", R"({"voice_output":"Host"})", {}, KAVREL_SDK_INVALID_ARGUMENT,
       "config_json: unknown variant `Host`, expected `engine` or `host`*"},
      {"frame_source object with another key", R"({"frame_source":{"screen":null}})", {},
       KAVREL_SDK_INVALID_ARGUMENT, "config_json: unknown variant `screen`, expected `engine` or `host`*"},
      {"frame_source twice", R"({"frame_source":"host","frame_source":null})", {}, KAVREL_SDK_INVALID_ARGUMENT,
       "config_json: duplicate field `frame_source`*"},
      {"owned_slots not a list", R"({"owned_slots":{"kind":"hotword"}})", {}, KAVREL_SDK_INVALID_ARGUMENT,
       "config_json: invalid type: map, expected a sequence*"},
      {"owned slot of one element", R"({"owned_slots":[["hotword"]]})", {}, KAVREL_SDK_INVALID_ARGUMENT,
       "config_json: invalid length 1, expected struct OwnedSlot with 3 elements*"},
      {"owned slot of another kind", R"({"owned_slots":[{"kind":"voice","game":"lol"}]})", {},
       KAVREL_SDK_INVALID_ARGUMENT,
       "config_json: unknown variant `voice`, expected one of `hotword`, `npc_profile`, `rnnlm`, `ocr_chat`, "
       "`screen_chat`*"},
      {"ocr_chat owned slot with lang", R"({"owned_slots":[["ocr_chat","lol","en"]]})", {},
       KAVREL_SDK_INVALID_ARGUMENT, "owned_slots: a ocr_chat slot has no `lang`"},
      {"distribution case", "{\"distribution\":\"Standalone\"}", {}, KAVREL_SDK_INVALID_ARGUMENT,
       "distribution 'Standalone' is not standalone, steam or steam-sideloaded"},
      {"abi mismatch", nullptr, [](KavrelSdkHostRecord& r) { r.abi_version = 2; }, KAVREL_SDK_ABI_MISMATCH,
       "host ABI 2 != library ABI 1"},
      {"owned slot without lang", "{\"owned_slots\":[{\"kind\":\"hotword\",\"game\":\"valorant\"}]}", {},
       KAVREL_SDK_INVALID_ARGUMENT, "owned_slots: a hotword slot needs `lang`"},
      {"owned slot bad game", "{\"owned_slots\":[{\"kind\":\"ocr_chat\",\"game\":\"Valorant\"}]}", {},
       KAVREL_SDK_INVALID_ARGUMENT, "owned_slots: game: ID must start with a lowercase or non-Latin alphabetic character"},
      {"api_base not UTF-8", nullptr, [](KavrelSdkHostRecord& r) { r.api_base = "https://\xC3"; },
       KAVREL_SDK_INVALID_UTF8, "api_base is not UTF-8"},
      {"api_base refused", nullptr, [](KavrelSdkHostRecord& r) { r.api_base = "http://example.com"; },
       KAVREL_SDK_INVALID_ARGUMENT, "*"},
      {"client_version 129 bytes", nullptr, [&](KavrelSdkHostRecord& r) { r.client_version = long_version.c_str(); },
       KAVREL_SDK_INVALID_ARGUMENT, "client_version is longer than 128 bytes"},
      {"client_version not UTF-8", nullptr, [](KavrelSdkHostRecord& r) { r.client_version = "1.\xFF"; },
       KAVREL_SDK_INVALID_UTF8, "client_version is not UTF-8"},
      {"install_id line break", nullptr, [](KavrelSdkHostRecord& r) { r.install_id = "abc\ndef"; },
       KAVREL_SDK_INVALID_ARGUMENT, "install_id contains '\\n': only printable ASCII is allowed"},
      {"install_id non-ASCII", nullptr, [](KavrelSdkHostRecord& r) { r.install_id = "id-\xC3\xA9"; },
       KAVREL_SDK_INVALID_ARGUMENT, "install_id contains '\xC3\xA9': only printable ASCII is allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host(sdk);
    EXPECT_EQ(host.create(c.config, c.edit), c.status);
    EXPECT_EQ(host.engine(), nullptr);
    auto err = sdk->last_error_text();
    ASSERT_TRUE(err.has_value());
    if (c.message.ends_with("*"))
      EXPECT_TRUE(err->starts_with(c.message.substr(0, c.message.size() - 1))) << *err;
    else
      EXPECT_EQ(*err, c.message);
  }
  // The config is read before the out-parameter is checked; a null host record comes later.
  KavrelSdkHostRecord r{};
  r.abi_version = 1;
  EXPECT_EQ(sdk->engine_create_with(&r, "{\"x\":1}", nullptr), KAVREL_SDK_INVALID_ARGUMENT);
  EXPECT_EQ(sdk->engine_create(&r, nullptr), KAVREL_SDK_NULL_ARGUMENT);
  EXPECT_STREQ(sdk->last_error(), "out is NULL");
  KavrelSdkEngine* e = reinterpret_cast<KavrelSdkEngine*>(1);
  EXPECT_EQ(sdk->engine_create(nullptr, &e), KAVREL_SDK_NULL_ARGUMENT);
  EXPECT_STREQ(sdk->last_error(), "options is NULL");
  EXPECT_EQ(e, nullptr);
}

TEST(Create, AcceptedOptionsAndHostTexts) {
  const SdkApi* sdk = real_sdk();
  ASSERT_TRUE(sdk);
  const std::string max_version(128, 'v');
  const struct {
    const char* name;
    const char* config;
    std::function<void(KavrelSdkHostRecord&)> edit;
  } cases[] = {
      {"blank config", "  \n ", {}},
      {"all members",
       "{\"distribution\":\"steam-sideloaded\",\"settings\":{\"languages\":{\"native\":\"de\"},\"x\":1},"
       "\"persist_audio_mute\":true,"
       "\"owned_slots\":[{\"kind\":\"hotword\",\"game\":\"valorant\",\"lang\":\"en\"},"
       "{\"kind\":\"screen_chat\",\"game\":\"原神\"}],\"desktop_exclude_host\":null,\"dev_recording\":false,"
       "\"voice_output\":\"host\",\"frame_source\":null}",
       {}},
      {"development recording asked for", R"({"dev_recording":"auto","voice_output":{"host":null}})", {}},
      {"development recording as a switch", R"({"dev_recording":true,"owned_slots":null})", {}},
      {"development recording off", R"({"dev_recording":"off","frame_source":"host","settings":null})", {}},
      {"empty client_version", nullptr, [](KavrelSdkHostRecord& r) { r.client_version = ""; }},
      {"128-byte client_version", nullptr, [&](KavrelSdkHostRecord& r) { r.client_version = max_version.c_str(); }},
      {"no callbacks at all", nullptr, [](KavrelSdkHostRecord& r) { r.on_event = nullptr; r.on_log = nullptr; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host(sdk);
    EXPECT_EQ(host.create(c.config, c.edit), KAVREL_SDK_OK) << sdk->last_error_text().value_or("");
    EXPECT_NE(host.engine(), nullptr);
    EXPECT_EQ(sdk->last_error(), nullptr);
    EXPECT_EQ(host.invoke("sdk.version").status, KAVREL_SDK_OK);
  }
}

TEST(Create, OptionsAndHostTextsReachTheEngine) {
  using nlohmann::json;
  const SdkApi* sdk = testing_sdk();
  ASSERT_TRUE(sdk);
  const auto options = [](const char* client_version, json install_id, const char* distribution, bool dev_recording,
                          bool voice_output_host, bool frame_source_host) {
    return json{{"client_version", client_version}, {"install_id", install_id},
                {"distribution", distribution},     {"dev_recording", dev_recording},
                {"voice_output_host", voice_output_host}, {"frame_source_host", frame_source_host}};
  };
  const struct {
    const char* name;
    const char* config;
    const char* client_version;  // of the host record; null: not given
    const char* install_id;
    json expected;
  } cases[] = {
      // Nothing records a session unless the host asks.
      {"defaults", nullptr, nullptr, nullptr, options("0.1.11", nullptr, "standalone", false, false, false)},
      {"development recording asked for", R"({"dev_recording":"auto","distribution":"steam"})", nullptr, nullptr,
       options("0.1.11", nullptr, "steam", true, false, false)},
      {"development recording off, both seams the host's",
       R"({"dev_recording":"off","voice_output":{"host":null},"frame_source":"host"})", nullptr, nullptr,
       options("0.1.11", nullptr, "standalone", false, true, true)},
      {"the engine's seams", R"({"voice_output":"engine","frame_source":null})", nullptr, nullptr,
       options("0.1.11", nullptr, "standalone", false, false, false)},
      // An empty client version falls back to the library's; an installation identity is kept
      // as given, also when empty.
      {"host texts", nullptr, "2.4.0", "hashed-id", options("2.4.0", "hashed-id", "standalone", false, false, false)},
      {"empty host texts", nullptr, "", "", options("0.1.11", "", "standalone", false, false, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHost host(sdk);
    const auto texts = [&](KavrelSdkHostRecord& r) {
      r.client_version = c.client_version;
      r.install_id = c.install_id;
    };
    ASSERT_EQ(host.create(c.config, texts), KAVREL_SDK_OK) << sdk->last_error_text().value_or("");
    auto r = host.invoke("test.engine_options");
    ASSERT_EQ(r.status, KAVREL_SDK_OK) << r.last_error.value_or("");
    EXPECT_EQ(json::parse(*r.out), c.expected);
  }
}

}  // namespace
}  // namespace kavrel::testing
