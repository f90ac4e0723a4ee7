// "models.status", "models.prepare" and "models.cancel": their arguments, the
// counting of every install state, the order of the preparation steps, and
// against the stand-in over TLS the fetch loop, which downloads what the
// capabilities need and stops once a cancel moves the generation on.

#include "engine/ops/handlers/models.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/runtime/runtime.h"
#include "core/crypto/minisign.h"
#include "core/endpoints/detail/testing.h"
#include "core/endpoints/endpoints.h"
#include "devcloud/download_routes.h"
#include "devcloud/resource_routes.h"
#include "engine/engine.h"
#include "engine/ops/dispatch.h"
#include "engine/ops/handlers/mt_services.h"
#include "engine/resources/resource_operations.h"
#include "engine/resources/resource_acquire.h"
#include "engine/resources/resource_manager_core.h"
#include "tests/engine/resources/download_fixture.h"
#include "tests/support/common/temp_dir.h"
#include "tests/engine/resources/zip_helpers.h"
#include "tests/support/common/build_doors.h"

namespace kavrel::ops {
// Failures show the counts as their JSON.
void PrintTo(const CapabilityStatus& status, std::ostream* os) { *os << json::to_text(status).value_or("?"); }
}  // namespace kavrel::ops

namespace kavrel::ops::models {
namespace {

using json::Value;
using namespace std::chrono_literals;
namespace rec = ops::records;
namespace rt = resources::testing;
using Strings = std::vector<std::string>;

// Records the calls of the initialisation handlers and answers from a script.
struct Recorder {
  // The state is static because `handle` is a static function with no object to write to. It
  // therefore outlives a test case, and a test that reads `joined` has to call `reset` first or it
  // sees the calls of an earlier case as well.
  static inline std::mutex lock;
  static inline std::vector<std::string> calls;
  // Name of the one operation that answers with an error; while it is empty, each named call
  // succeeds.
  static inline std::string failing;

  // The call is recorded before the script decides its outcome, so a failing step still shows up
  // in `joined`. The lock is held for the whole body, which works because the coroutine has no
  // suspension point between taking and releasing it.
  static boost::asio::awaitable<OpResult> handle(const Value& args, std::shared_ptr<engine::Engine>,
                                                 std::string_view name) {
    std::lock_guard l(lock);
    calls.push_back(std::string(name) + " " + args.dump());
    if (name == failing) co_return std::unexpected(OpError::engine("scripted failure of " + std::string(name)));
    co_return Value{{"ok", true}};
  }
  // Calls are joined with "|" and without a leading separator, each as its name and its arguments
  // as JSON. Two calls without arguments read "mt.init null|resource.sync_manifest null", and no
  // call at all gives an empty string, which the argument test relies on.
  static std::string joined() {
    std::lock_guard l(lock);
    std::string out;
    for (const auto& c : calls) out += (out.empty() ? "" : "|") + c;
    return out;
  }
  static void reset(std::string fail = {}) {
    std::lock_guard l(lock);
    calls.clear();
    failing = std::move(fail);
  }
};

// Ports whose handlers are all the recorder. `folder` without a value plays a system that has no
// per-user folder, and `hotwords` false leaves the hotword port null, in which case the
// preparation leaves that step out. The lambdas capture copies, so the ports stay valid after the
// arguments are gone.
Ports scripted(std::optional<std::filesystem::path> folder, std::set<std::string> present = {}, bool hotwords = false) {
  Ports p;
  p.resource = &Recorder::handle;
  p.hotword = hotwords ? &Recorder::handle : nullptr;
  p.mt = &Recorder::handle;
  p.data_folder = [folder] { return folder; };
  p.present_on_disk = [present](std::string_view id) { return present.contains(std::string(id)); };
  p.local_model_state = [] { return std::string("absent"); };
  return p;
}

// The engine is null, so no resource manager exists behind these calls. `args` and `name` are
// taken by value and live until `run` returns, which keeps them valid while the coroutine works on
// them.
OpResult run_op(std::string name, Value args, Ports ports) {
  return rt::run(handle(args, nullptr, name, std::move(ports)));
}

// The expected JSON of one capability with nothing in transit, hence both byte counts at 0.
// `ready` is derived as installed == packs, so a capability without packs is ready: 0 == 0. The
// `local_model` key belongs to speech alone and is left out otherwise, since the comparison is
// made on the whole object.
Value capability(std::uint64_t packs, std::uint64_t installed, std::uint64_t downloading, std::uint64_t failed,
                 std::uint64_t unavailable, bool speech) {
  Value c = {{"ready", installed == packs}, {"packs", packs},       {"installed", installed},
             {"downloading", downloading},  {"failed", failed},     {"unavailable", unavailable},
             {"bytes_done", 0},             {"bytes_total", 0}};
  if (speech) c["local_model"] = "absent";
  return c;
}

// Wrong arguments have to be refused before the preparation touches a service. The table also
// fixes which complaint wins when two arguments are wrong at once, so reordering the checks in the
// handler changes a message here.
TEST(ModelsOps, ArgumentsAndCapabilitiesAreCheckedFirst) {
  const std::string unknown = "unknown capability 'video' (speech|text|screen|voice)";
  const std::string wait = "`wait` is an argument of models.prepare";
  const struct {
    const char* op;
    Value args;
    std::string message;
  } cases[] = {
      {"models.status", {{"capabilities", {"speech", "video"}}}, unknown},
      {"models.prepare", {{"capabilities", {"video"}}, {"wait", true}}, unknown},
      // The capability list is built before "wait" is looked at.
      {"models.status", {{"capabilities", {"video"}}, {"wait", true}}, unknown},
      {"models.status", {{"wait", true}}, wait},
      {"models.cancel", {{"wait", true}}, wait},
      {"models.status", {{"wait", nullptr}}, "invalid type: null, expected a boolean"},
      {"models.status", {{"languages", "en"}}, "invalid type: string \"en\", expected a sequence"},
      {"models.cancel", {{"language", {"en"}}}, "unknown field `language`, expected one of `languages`, `capabilities`, `wait`"},
  };
  // The recorder is cleared for each case, so the empty `joined` at the end speaks for that case
  // alone. It matters most for "models.prepare", whose `wait` is legal and whose unknown
  // capability must still stop it before the manager is started.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " " + c.args.dump());
    Recorder::reset();
    const OpResult r = run_op(c.op, c.args, scripted("/data"));
    ASSERT_FALSE(r.has_value()) << r->dump();
    EXPECT_EQ(r.error().code(), OpErrorCode::InvalidArgs);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(Recorder::joined(), "");
  }
  // `wait` set to false is accepted outside "models.prepare"; it is the value true that is
  // refused, and null fails earlier as a wrong type.
  EXPECT_TRUE(run_op("models.status", {{"wait", false}}, scripted("/data")).has_value());
}

// With a null engine the counts can come from the disk alone: a resource found there is installed,
// one not found is unavailable.
TEST(ModelsOps, WithoutAManagerEveryResourceIsOnDiskOrUnavailable) {
  // "speech" is named twice but must be counted once. No language is given, so it has 2 packs, of
  // which the segmenter is on disk: 1 installed, 1 unavailable, not ready. Text has no packs and
  // is ready.
  const OpResult status = run_op("models.status", {{"capabilities", {"speech", "speech", "text"}}},
                                 scripted("/data", {"segmenters/sat-3l-sm"}));
  ASSERT_TRUE(status.has_value()) << status.error().message();
  EXPECT_EQ(*status, Value({{"initialized", false},
                            {"capabilities",
                             {{"speech", capability(2, 1, 0, 0, 1, true)}, {"text", capability(0, 0, 0, 0, 0, false)}}}}));

  // No languages: the two resources every speech request needs.
  const OpResult none = run_op("models.status", Value::object(), scripted("/data"));
  ASSERT_TRUE(none.has_value());
  // No `capabilities` are named in this call, and speech is still part of the reply.
  EXPECT_EQ((*none)["capabilities"]["speech"]["packs"], 2);

  // The generation is read first and compared as a difference, because it is shared by the process
  // and other tests move it too. The cancel has to raise it by one even where no manager exists
  // and it finds 0 downloads to end.
  const auto before = cancel_generation().load();
  const OpResult cancelled = run_op("models.cancel", {{"languages", {"en"}}}, scripted("/data"));
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().message();
  EXPECT_EQ((*cancelled)["initialized"], false);
  EXPECT_EQ((*cancelled)["cancelled"], 0);
  // English adds its own pack to the two that speech needs without a language: 2 + 1 = 3.
  EXPECT_EQ((*cancelled)["capabilities"]["speech"]["packs"], 3);
  EXPECT_EQ(cancel_generation().load(), before + 1);
  // `cancelled` is a key of the cancel reply alone; the status taken above must not carry it.
  EXPECT_FALSE(none->contains("cancelled"));
}

// Each row gives the exact text of the calls expected, so both the order and the arguments are
// fixed: the manager gets the folder itself, the hotword step its "hotwords" subfolder, and the
// other two get null.
TEST(ModelsOps, PreparationInitialisesEachServiceInOrder) {
  const std::string folder = "/home/p/.local/share/kavrel";
  const struct {
    const char* name;
    std::optional<std::filesystem::path> folder;
    bool hotwords;
    std::string failing;
    std::string calls;
    std::string error;  // empty: succeeds
  } cases[] = {
      {"manager, router, then the manifest", folder, false, "",
       R"(resource.initialize {"base_dir":")" + folder + R"("}|mt.init null|resource.sync_manifest null)", ""},
      {"with hotword dictionaries", folder, true, "",
       R"(resource.initialize {"base_dir":")" + folder + R"("}|hotword.initialize {"dict_dir":")" + folder +
           R"(/hotwords"}|mt.init null|resource.sync_manifest null)",
       ""},
      {"a failed manager start ends it", folder, true, "resource.initialize",
       R"(resource.initialize {"base_dir":")" + folder + R"("})", "scripted failure of resource.initialize"},
      {"a failed router ends it", folder, false, "mt.init",
       R"(resource.initialize {"base_dir":")" + folder + R"("}|mt.init null)", "scripted failure of mt.init"},
      {"a failed sync does not", folder, false, "resource.sync_manifest",
       R"(resource.initialize {"base_dir":")" + folder + R"("}|mt.init null|resource.sync_manifest null)", ""},
      {"no per-user folder", std::nullopt, true, "", "", "no per-user data directory on this system"},
  };
  // The calls are compared before the outcome, in failing rows too, since they show where the
  // preparation stopped. A failed manager or router leaves the later steps uncalled, a failed
  // manifest sync is passed over, and without a folder nothing is called at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder::reset(c.failing);
    const OpResult r = run_op("models.prepare", {{"languages", {"en"}}}, scripted(c.folder, {}, c.hotwords));
    EXPECT_EQ(Recorder::joined(), c.calls);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // The scripted handlers report success but build no manager, and nothing is on disk. English
      // speech therefore stays at 3 unavailable packs even though the preparation itself
      // succeeded.
      EXPECT_EQ((*r)["capabilities"]["speech"]["unavailable"], 3);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().code(), OpErrorCode::Engine);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

// A manager whose states are set by hand: every state counts by its rule.
class ModelsCounting : public ::testing::Test {
 protected:
  // The folder has to exist first, since both of the manager's paths lie below it. The other three
  // manager parts are null, so the counting has to work from the core's states and the disk check
  // without a downloader.
  void SetUp() override {
    auto made = kavrel::testing::TempDir::create("models-counting-");
    ASSERT_TRUE(made.has_value());
    dir_.emplace(std::move(*made));
    core_ = std::make_shared<resources::ResourceManagerCore>(
        resources::ResourceManagerConfig{dir_->path() / "base", "https://api.kavrel.test", 30, true},
        resources::ManagerFolders{dir_->path() / "kavrel", false}, rt::rt());
    slot_ = std::make_shared<resources::ResourceManagerSlot>(resources::ManagerParts{core_, nullptr, nullptr, nullptr});
  }
  // Declared before the core and the slot, so it is destroyed after them and the folder outlives
  // the fixture's own references to the manager.
  std::optional<kavrel::testing::TempDir> dir_;
  std::shared_ptr<resources::ResourceManagerCore> core_;
  std::shared_ptr<resources::ResourceManagerSlot> slot_;
};

// The speech row adds up from these states: seven languages and two common resources make 9 packs.
// English, German and Polish are installed, Spanish, French and Italian count as downloading, the
// encoder failed, and Russian is unavailable. That is 3 + 3 + 1 + 1 = 8; the ninth, the segmenter,
// is available but absent and falls in none of the counts.
TEST_F(ModelsCounting, EveryStateCountsByItsRule) {
  const auto now = json::Timestamp::now();
  const struct {
    const char* id;
    rec::ResourceState state;
  } states[] = {
      {"asr/zipformer-en", rec::StateReady{now}},
      {"asr/fast-conformer-de-int8", rec::StateOutdated{"1", "2"}},
      {"asr/fast-conformer-es-int8", rec::StateDownloading{0.3f, 10, 300, 1000}},
      {"asr/fast-conformer-fr-int8", rec::StatePending{now}},
      {"asr/fast-conformer-it-int8", rec::StateVerifying{0.9f}},
      {"asr/fast-conformer-pl-int8", rec::StateError{"gone", true}},   // on disk: installed
      {"asr/qwen3-asr-0_6b-encoder-v1", rec::StateError{"bad", false}},  // not on disk: failed
      {"segmenters/sat-3l-sm", rec::StateAvailable{}},                  // not on disk: none of the three
      {"tts/cosyvoice2-0_5b", rec::StateAvailable{}},                   // on disk: installed
      {"runtime/llama-vulkan-tts", rec::StateDownloading{0.5f, 1, 50, 100}},
  };
  // The states go into memory directly, without any download behind them, so the disk check in
  // `ports` is what decides the rows where disk matters.
  for (const auto& s : states) core_->set_state_in_memory(s.id, s.state);
  // ru has no state (unknown, not on disk: unavailable); the Cyrillic pack has none but is on disk.
  const Ports ports = scripted("/data", {"asr/fast-conformer-pl-int8", "tts/cosyvoice2-0_5b",
                                         "runtime/paddleocr-cyrillic-v5"});
  const ModelsStatus status =
      rt::run(models::status(slot_, {"speech", "screen", "voice", "text"}, {"en", "de", "es", "fr", "it", "pl", "ru"},
                             ports));
  EXPECT_TRUE(status.initialized);
  // The byte counts come from Spanish alone, with 300 of 1000. French is pending and Italian
  // verifying, and although both count as downloading they add no bytes.
  const CapabilityStatus speech{.ready = false, .packs = 9, .installed = 3, .downloading = 3, .failed = 1,
                                .unavailable = 1, .bytes_done = 300, .bytes_total = 1000, .local_model = "absent"};
  EXPECT_EQ(status.capabilities.at("speech"), speech);
  // Russian text on screen needs the Cyrillic pack beside the general one. The first is on disk
  // without a state and counts as installed; the second has neither and is unavailable.
  const CapabilityStatus screen{.ready = false, .packs = 2, .installed = 1, .unavailable = 1, .local_model = std::nullopt};
  EXPECT_EQ(status.capabilities.at("screen"), screen);
  // One voice pack is on disk and the other is half way, at 50 of 100 bytes, so the capability is
  // not ready yet.
  const CapabilityStatus voice{.ready = false, .packs = 2, .installed = 1, .downloading = 1, .bytes_done = 50,
                               .bytes_total = 100, .local_model = std::nullopt};
  EXPECT_EQ(status.capabilities.at("voice"), voice);
  EXPECT_EQ(status.capabilities.at("text"), (CapabilityStatus{.ready = true, .local_model = std::nullopt}));

  // Everything installed: ready.
  core_->set_state_in_memory("runtime/llama-vulkan-tts", rec::StateReady{now});
  // The first voice pack is still merely "available" and counts through the disk, while the second
  // is now ready by its state. Both ways of being installed add up to a ready capability.
  const ModelsStatus ready = rt::run(models::status(slot_, {"voice"}, {}, scripted("/data", {"tts/cosyvoice2-0_5b",
                                                                                             "runtime/llama-vulkan-tts"})));
  EXPECT_TRUE(ready.capabilities.at("voice").ready);

  // An empty slot: not initialised, every state unknown.
  const ModelsStatus empty =
      rt::run(models::status(std::make_shared<resources::ResourceManagerSlot>(), {"speech"}, {"en"}, ports));
  // The states set above live in `core_`, which an empty slot does not hold. None of the three
  // English speech resources is in the disk set of `ports`, so each falls through to unavailable.
  EXPECT_FALSE(empty.initialized);
  EXPECT_EQ(empty.capabilities.at("speech").unavailable, 3u);
}

// The fetch loop and the cancel against the stand-in.
class ModelsFetch : public rt::DownloadRoad {
 protected:
  // A fatal failure in the base SetUp returns from that function alone. Without the check this one
  // would go on to build a slot from parts that may never have been made.
  void SetUp() override {
    DownloadRoad::SetUp();
    if (HasFatalFailure()) return;
    slot_ = std::make_shared<resources::ResourceManagerSlot>(resources::ManagerParts{core_, urls_, engine_, nullptr});
  }
  // The speech resources of English, each a small archive.
  void publish_speech() {
    // The encoder's content is 96 KiB, well above the 16 KiB after which the cancel test holds its
    // transfer back, so there is something left to stop.
    publish("asr/qwen3-asr-0_6b-encoder-v1", "encoder.zip", rt::zip_bytes({{"encoder.onnx", rt::noise(96 << 10)}}));
    publish("asr/zipformer-en", "en.zip",
            rt::zip_bytes({{"tokens.txt", "a b"}, {"encoder.int8.onnx", rt::noise(32 << 10)}}));
    publish("segmenters/sat-3l-sm", "sat.zip",
            rt::zip_bytes({{"model.onnx", rt::noise(16 << 10)}, {"tokenizer.json", "{}"}}),
            {}, resources::ResourceCategory::Segmenter);
  }
  // File names in the order in which the server logged the requests. The tests compare the full
  // list, which catches a wrong order, a repeated download and an unexpected one alike.
  std::vector<std::string> served() const {
    std::vector<std::string> out;
    for (const auto& s : files_->log()) out.push_back(s.name);
    return out;
  }
  std::shared_ptr<resources::ResourceManagerSlot> slot_;
};

TEST_F(ModelsFetch, WaitingDownloadsEveryResourceAndQueueingReturnsAtOnce) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  publish_speech();
  const Ports ports = scripted("/data");
  const ModelsStatus before = rt::run(models::status(slot_, {"speech"}, {"en"}, ports));
  // Published but never looked at: no state yet, so unavailable until it is fetched.
  EXPECT_EQ(before.capabilities.at("speech"), (CapabilityStatus{.packs = 3, .unavailable = 3, .local_model = "absent"}));

  // The fetch is asked for "en-US" and the status for "en": the region must not lead to another
  // resource. The last argument makes the call wait, so the states can be read straight after it.
  ASSERT_TRUE(rt::rt().block_on(fetch(slot_, {"speech"}, {"en-US"}, true)));
  const ModelsStatus after = rt::run(models::status(slot_, {"speech"}, {"en"}, ports));
  EXPECT_EQ(after.capabilities.at("speech"),
            (CapabilityStatus{.ready = true, .packs = 3, .installed = 3, .local_model = "absent"}));
  for (const char* id : {"asr/qwen3-asr-0_6b-encoder-v1", "asr/zipformer-en", "segmenters/sat-3l-sm"})
    EXPECT_TRUE(std::holds_alternative<rec::StateReady>(core_->get_resource(id))) << id;

  // The screen pack is queued and the call returns; the Cyrillic pack is not published and is
  // skipped with a warning, the loop going on.
  publish("runtime/paddleocr-v6-small", "ocr.zip", rt::zip_bytes({{"v6-small/det.onnx", rt::noise(8 << 10)}}), {},
          resources::ResourceCategory::Runtime);
  ASSERT_TRUE(rt::rt().block_on(fetch(slot_, {"screen"}, {"ru"}, false)));
  // The call returned before the download was over, so the state is polled. An error ends the loop
  // as well as success does, and the deadline keeps a stuck download from hanging the test.
  const auto until = std::chrono::steady_clock::now() + devcloud::testing::kWait;
  while (!std::holds_alternative<rec::StateReady>(core_->get_resource("runtime/paddleocr-v6-small")) &&
         !std::holds_alternative<rec::StateError>(core_->get_resource("runtime/paddleocr-v6-small")) &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  const ModelsStatus screen = rt::run(models::status(slot_, {"screen"}, {"ru"}, ports));
  // The small pack accounts for one of the two, and the unpublished Cyrillic one must remain as
  // the single unavailable pack rather than as a failed one.
  EXPECT_EQ(screen.capabilities.at("screen").packs, 2u);
  EXPECT_EQ(screen.capabilities.at("screen").unavailable, 1u);
  // One request per archive: encoder, English and segmenter in the order of the fetch loop, then
  // the screen pack. Speech was not fetched again by the second call.
  EXPECT_EQ(served(), (std::vector<std::string>{"encoder.zip", "en.zip", "sat.zip", "ocr.zip"}));
}

TEST_F(ModelsFetch, ACancelStopsTheLoopAfterTheResourceUnderWay) {
  KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
  publish_speech();
  // The encoder, first in order, is held back part way.
  files_->push("encoder.zip", devcloud::downloads::Step{.stall_after = 16 << 10, .stall_for = 3s});
  // The loop runs as a task of its own, since this thread has to watch it and cancel it while the
  // encoder's transfer is stalled.
  auto fetching = rt::rt().spawn(fetch(slot_, {"speech"}, {"en"}, true));
  const auto until = std::chrono::steady_clock::now() + devcloud::testing::kWait;
  // Transferring, and its bytes have reached the server: a Pending one may not have been
  // asked for yet, and a cancel now takes effect before a Downloading one's request is sent.
  auto under_way = [&] {
    return std::holds_alternative<rec::StateDownloading>(core_->get_resource("asr/qwen3-asr-0_6b-encoder-v1")) &&
           !files_->log().empty();
  };
  while (!under_way() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(under_way());

  // The count covers the encoder alone. The two resources behind it had not been asked for and so
  // are no downloads to cancel.
  EXPECT_EQ(rt::run(cancel_downloads(slot_, {"speech"}, {"en"})), 1u);
  // The loop has to be over before the log is read; while it runs, it could still ask for the next
  // archive after the check had passed.
  ASSERT_TRUE(fetching.join());
  // Nothing after the cancelled resource was asked for.
  EXPECT_EQ(served(), std::vector<std::string>{"encoder.zip"});
  // Either state will do: whether the loop had looked at this resource before it stopped does not
  // matter, as long as no download of it began.
  EXPECT_TRUE(std::holds_alternative<rec::StateAvailable>(core_->get_resource("asr/zipformer-en")) ||
              std::holds_alternative<rec::StateUnknown>(core_->get_resource("asr/zipformer-en")));
  const ModelsStatus after = rt::run(models::status(slot_, {"speech"}, {"en"}, scripted("/data")));
  EXPECT_FALSE(after.capabilities.at("speech").ready);
  EXPECT_EQ(after.capabilities.at("speech").installed, 0u);
  // Nothing is left to cancel.
  EXPECT_EQ(rt::run(cancel_downloads(slot_, {"speech"}, {"en"})), 0u);
}

// The whole road through the dispatcher of an engine: "models.prepare" starts the engine's
// resource manager on the service's signed manifest, downloads what English speech needs and
// answers it ready; a second prepare fetches nothing.
class ModelsEngine : public rt::DownloadRoad {
 protected:
  // GoogleTest runs TearDown even when SetUp ends early, so TearDown must cope with an engine that
  // was never built.
  void SetUp() override {
    KAVREL_SKIP_UNLESS_TEST_SERVICE_NAMES();
    DownloadRoad::SetUp();
    if (HasFatalFailure()) return;
    host::detail::reset_for_tests();
    ASSERT_EQ(host::set_endpoint_override(SdkEndpoints::for_api_base(api())), std::nullopt);
    service_ = devcloud::resources::ManifestService::install(cloud_->server());
    nlohmann::json resources = nlohmann::json::object();
    // Size and digest are computed from the very bytes put on the server, so the manifest entry
    // matches the download. A fixed digest here would make the archive fail its check.
    auto add = [&](const std::string& id, const char* category, const std::string& name, const std::string& bytes) {
      files_->put(name, bytes);
      resources[id] = {{"id", id},
                       {"category", category},
                       {"display_name", id},
                       {"description", "d"},
                       {"version", "1.0.0"},
                       {"size_bytes", bytes.size()},
                       {"sha256", sha256_of(bytes)},
                       {"url_config", {{"type", "cdn"}, {"url", url(name)}}},
                       {"updated_at", "2026-03-01T00:00:00Z"}};
    };
    add("asr/qwen3-asr-0_6b-encoder-v1", "asr", "encoder.zip", rt::zip_bytes({{"encoder.onnx", rt::noise(64 << 10)}}));
    add("asr/zipformer-en", "asr", "en.zip", rt::zip_bytes({{"tokens.txt", "a b"}, {"encoder.int8.onnx", rt::noise(8 << 10)}}));
    add("segmenters/sat-3l-sm", "segmenter", "sat.zip",
        rt::zip_bytes({{"model.onnx", rt::noise(8 << 10)}, {"tokenizer.json", "{}"}}));
    service_->publish(nlohmann::json{{"version", 1},
                                     {"generated_at", "2026-03-01T00:00:00Z"},
                                     {"schema_version", 1},
                                     {"resources", resources}}
                          .dump());
    // The manager gets the public key of the service that signs the manifest, so the service has
    // to be installed before this point. A key from elsewhere would not fit the signature.
    auto services = std::make_shared<resources::ManagerServices>();
    services->http = builder();
    services->signing_key = crypto::parse_public_key(service_->public_key()).value();
    // This folder differs from the "data" folder that `ports` hands to the preparation, which lets
    // the test tell which of the two the manager ended up using.
    services->folders = resources::ManagerFolders{dir_ / "share" / "kavrel", false};
    engine::EngineParts parts;
    parts.resource_services = std::move(services);
    parts.mt = ops::mt::production_mt_services();
    engine_of_test_ = std::make_shared<engine::Engine>(std::move(parts), rt::rt());
  }
  // The order counts: the engine first, then the endpoint override, which is not owned by the
  // fixture and would otherwise reach the next test, and the base fixture last. Resetting an
  // engine that was never made does nothing.
  void TearDown() override {
    // The manager's downloads end before the fixture's folders go.
    engine_of_test_.reset();
    host::detail::reset_for_tests();
    DownloadRoad::TearDown();
  }
  // The real handlers with two answers replaced: the folder stays inside the fixture's own, and
  // the local model is reported absent whatever the machine holds, as the expected reply spells it
  // out.
  Ports ports() const {
    Ports p = default_ports();
    p.data_folder = [folder = dir_ / "data"] { return std::optional<std::filesystem::path>(folder); };
    p.local_model_state = [] { return std::string("absent"); };
    return p;
  }
  OpResult call(std::string name, Value args) {
    return rt::run(handle(args, engine_of_test_, name, ports()));
  }

  std::shared_ptr<devcloud::resources::ManifestService> service_;
  std::shared_ptr<engine::Engine> engine_of_test_;
};

TEST_F(ModelsEngine, PrepareStartsTheManagerDownloadsWhatSpeechNeedsAndAnswersReady) {
  const Value args = {{"languages", {"en-GB"}}, {"capabilities", {"speech", "text"}}, {"wait", true}};
  // `wait` is true, so the reply is made after the downloads and can already show 3 of 3
  // installed.
  const OpResult prepared = call("models.prepare", args);
  ASSERT_TRUE(prepared.has_value()) << prepared.error().message();
  EXPECT_EQ((*prepared)["initialized"], true);
  EXPECT_EQ((*prepared)["capabilities"]["speech"],
            Value({{"ready", true}, {"packs", 3}, {"installed", 3}, {"downloading", 0}, {"failed", 0},
                   {"unavailable", 0}, {"bytes_done", 0}, {"bytes_total", 0}, {"local_model", "absent"}}));
  EXPECT_EQ((*prepared)["capabilities"]["text"]["ready"], true);
  // The manager lives where the preparation put it, and its manifest came signed from the service.
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "data" / "store"));
  EXPECT_FALSE(service_->log().empty());
  // Three archives, three requests. The same number after the second preparation shows that it
  // asked for none of them again.
  EXPECT_EQ(files_->log().size(), 3u);

  // Everything is installed: a second preparation fetches nothing, and a cancel finds nothing.
  ASSERT_TRUE(call("models.prepare", args).has_value());
  EXPECT_EQ(files_->log().size(), 3u);
  const OpResult cancelled = call("models.cancel", {{"languages", {"en"}}});
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().message();
  EXPECT_EQ((*cancelled)["cancelled"], 0);
  EXPECT_EQ((*cancelled)["capabilities"]["speech"]["ready"], true);
}

}  // namespace
}  // namespace kavrel::ops::models
