#include "engine/asr/rnnlm/rnnlm_registry.h"

#include <vector>

#include "core/log/log.h"

namespace kavrel::asr {

bool RnnlmRegistry::register_rnnlm(const std::string& language, RnnlmSelection selection) {
  std::lock_guard lock(mutex_);
  auto it = selections_.find(language);
  const bool changed = it == selections_.end() || it->second.model_path != selection.model_path;
  if (changed) {
    KLOG_INFO("[RNNLM] Registered RNNLM for {} (lodr={}): {}", language,
              selection.lodr_fst_path ? std::string_view(*selection.lodr_fst_path) : std::string_view("none"),
              selection.model_path);
  }
  selections_.insert_or_assign(language, std::move(selection));
  return changed;
}

void RnnlmRegistry::clear_rnnlm(const std::string& language) {
  std::lock_guard lock(mutex_);
  selections_.erase(language);
  KLOG_INFO("[RNNLM] Cleared RNNLM for {}", language);
}

std::optional<RnnlmSelection> RnnlmRegistry::selection_for(const std::string& language) const {
  std::lock_guard lock(mutex_);
  auto it = selections_.find(language);
  if (it == selections_.end()) return std::nullopt;
  return it->second;
}

std::size_t invalidate_rnnlm(RnnlmRebuildPorts& ports, const std::string& language) {
  std::vector<std::uint32_t> streams;
  ports.for_each_recognizer([&](std::uint32_t stream, const std::string& model_id) {
    if (ports.language_of_model(model_id) == language) streams.push_back(stream);
  });
  for (std::uint32_t stream : streams) {
    const std::string model = ports.model_for_stream(stream);
    if (ports.language_of_model(model) == language) ports.ensure_recognizer(stream, model, true);
  }
  if (!streams.empty()) {
    KLOG_INFO("[RNNLM] Invalidated {} recognizer(s) for language '{}' (background swap)", streams.size(), language);
  }
  return streams.size();
}

}  // namespace kavrel::asr
