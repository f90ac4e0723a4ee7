#pragma once
// The engine's recognition-mode selector and the process-wide recognition
// choices that are not persisted. The selector starts preferring the local
// Qwen3-ASR decoder unless the host asked for the legacy tier.

#include <atomic>
#include <mutex>

namespace kavrel::asr {

class AsrModeSelector {
 public:
  bool prefer_qwen() const {
    std::lock_guard lock(lock_);
    return prefer_qwen_;
  }
  void set_prefer_qwen(bool on) {
    std::lock_guard lock(lock_);
    prefer_qwen_ = on;
  }
  // A Qwen3-ASR backend was loaded for the session.
  bool qwen_loaded() const {
    std::lock_guard lock(lock_);
    return qwen_loaded_;
  }
  void set_qwen_loaded(bool on) {
    std::lock_guard lock(lock_);
    qwen_loaded_ = on;
  }

 private:
  mutable std::mutex lock_;
  bool prefer_qwen_ = false;
  bool qwen_loaded_ = false;
};

// The tier the user chose at the busy-GPU prompt for this run of the process (not persisted).
inline std::atomic<bool> g_session_tier_legacy{false};
inline std::atomic<bool> g_session_tier_standard{false};

}  // namespace kavrel::asr
