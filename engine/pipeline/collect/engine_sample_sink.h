#pragma once
// The engine's training-sample sink: samples go to the host as
// "sdk-training-sample" events while the host state's "training_samples"
// switch is on, and "sdk-training-sample-id" tells the host which sample
// belongs to which shown utterance.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/pipeline/collect/training_sample.h"

namespace kavrel::host {
class HostHooks;
}

namespace kavrel::pipeline::collect {

// The sample as compact JSON text, keys in their fixed order, the optional
// ones left out when absent; none when the metadata cannot be written.
std::optional<std::string> pending_sample_text(const TrainingSample& sample);

class EngineSampleSink final : public TrainingSampleSubmission {
 public:
  // Null hooks: the process's current hooks at each event.
  explicit EngineSampleSink(std::shared_ptr<host::HostHooks> hooks = nullptr) : hooks_(std::move(hooks)) {}
  bool admit() override;
  bool submit(TrainingSample sample) override;
  void bind(std::string_view utterance_id, std::string_view sample_id) override;

 private:
  void emit(std::string_view name, std::string_view payload) const;
  std::shared_ptr<host::HostHooks> hooks_;
};

}  // namespace kavrel::pipeline::collect
