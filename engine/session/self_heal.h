#pragma once
// Model self-heal: when a recognition model proves unusable during a session
// ("asr-model-corrupt"), the model that was damaged is downloaded again in the
// background (a Whisper model its own download; another, its language's INT8
// model and FP16 add-on), and once one is back the running recognition engine
// rebuilds that language's recognizers. Each resource id is
// handed to self-heal at most once per engine (the application runs one).

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json/value_fwd.h"
#include "engine/session/tier/lanes.h"

namespace kavrel::runtime {
class Runtime;
}  // namespace kavrel::runtime
namespace kavrel::resources {
class ResourceManager;
}  // namespace kavrel::resources

namespace kavrel::session::self_heal {

// The resource ids already handed to self-heal; ids are only ever added.
class HealedSet {
 public:
  // Adds each id; answers, in order, those that were not in the set yet.
  std::vector<std::string> claim(const std::vector<std::string>& ids);

 private:
  std::mutex lock_;
  std::unordered_set<std::string> ids_;
};

// What self-heal works with. `with_pipeline` runs a step with the session's pipeline under the
// session controller's state lock (the step is skipped without one); `tasks` must outlive the task.
struct HealServices {
  std::shared_ptr<resources::ResourceManager> resources;
  tier::WithPipeline with_pipeline;
  runtime::Runtime* tasks = nullptr;
  std::shared_ptr<HealedSet> healed;
};

// The downloads that bring back the damaged recognizer `model_id` of `language`: a Whisper
// model's entry id gives that model's download alone; any other model, the INT8 model and then
// the FP16 add-on of the language's Legacy row (whole code, any ASCII case), empty for a
// language without a row.
std::vector<std::string> model_ids_for(std::string_view language, std::string_view model_id = {});

// The entry for an "asr-model-corrupt" payload: claims the ids of its "model_id" and "language"
// and spawns `reload_failed_model` for the new ones without waiting. Anything but an object with
// a text "language" whose model has a download does nothing.
void repair_model_dirs(const HealServices& services, const json::Value& payload);

// Downloads each id again (fresh, 120 s stall time-out, 1800 s queue cap), logging failures, and
// when at least one came back asks the running recognition engine to rebuild the language's
// recognizers. Answers whether a re-download succeeded.
boost::asio::awaitable<bool> reload_failed_model(HealServices services, std::string language,
                                                 std::vector<std::string> ids);

}  // namespace kavrel::session::self_heal
