#pragma once
// The engine's RNNLM selections, one per language. Recognizers built for a
// language get its selection injected; a running recognizer does not pick up a
// change by itself, so callers follow a change with invalidate_rnnlm.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kavrel::asr {

struct RnnlmSelection {
  std::string model_path;
  std::optional<std::string> lodr_fst_path;
  float scale = 0.0F;
  float lodr_scale = 0.0F;
  bool operator==(const RnnlmSelection&) const = default;
};

class RnnlmRegistry {
 public:
  // Stores the selection, replacing any previous one. True when the language
  // had none or a different model path; false when only the LODR path or the
  // scales changed, or nothing did.
  bool register_rnnlm(const std::string& language, RnnlmSelection selection);
  // Removes the language's selection, if any.
  void clear_rnnlm(const std::string& language);
  // A copy of the language's selection (read while a recognizer is built).
  std::optional<RnnlmSelection> selection_for(const std::string& language) const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, RnnlmSelection> selections_;
};

// What invalidation needs of the engine's recognizer table and selector.
class RnnlmRebuildPorts {
 public:
  virtual ~RnnlmRebuildPorts() = default;
  // Every (stream id, model id) of the recognizer table, in walk order.
  virtual void for_each_recognizer(const std::function<void(std::uint32_t, const std::string&)>& visit) = 0;
  // The model the stream should have now.
  virtual std::string model_for_stream(std::uint32_t stream) = 0;
  // The language of a model id, derived from its name.
  virtual std::optional<std::string> language_of_model(std::string_view model_id) = 0;
  // Requests a background rebuild of the stream's recognizer.
  virtual void ensure_recognizer(std::uint32_t stream, const std::string& model_id, bool quiet) = 0;
};

// Rebuilds, in the background, every stream whose recognizer serves the
// language and whose selected model still does. Returns the number of streams
// whose recognizer served it.
std::size_t invalidate_rnnlm(RnnlmRebuildPorts& ports, const std::string& language);

}  // namespace kavrel::asr
