#pragma once
// Which recognition model a stream should run, driven by the language each
// stream is in (from language identification or the user's explicit
// settings). No lock of its own: the model selector serialises every call.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/asr/stream/model_catalogue.h"

namespace kavrel::asr::stream {

class ModelSelectionStrategy {
 public:
  virtual ~ModelSelectionStrategy() = default;
  virtual std::optional<std::string> model_for_stream(std::uint32_t stream,
                                                      const std::vector<std::string>& allowed) const = 0;
  virtual void on_language_detected(std::uint32_t stream, std::string_view language, bool confident,
                                    float confidence) = 0;
  virtual std::optional<std::string> stream_language(std::uint32_t stream) const = 0;
  virtual bool needs_model_switch(std::uint32_t stream, std::string_view model_id) const = 0;
  virtual void clear_stream(std::uint32_t stream) = 0;
  virtual void clear_stream_logged(std::uint32_t stream) = 0;
  virtual std::string default_language() const = 0;
  virtual void set_default_language(std::string_view language) = 0;
};

struct StreamLanguage {
  std::string language;  // empty until a language is set
  float confidence = 0.0F;
};

class LidDrivenStrategy final : public ModelSelectionStrategy {
 public:
  explicit LidDrivenStrategy(std::string default_language);

  // The stream's language first (when it has one), then the default
  // language; with `allowed` not empty, only models in it count.
  std::optional<std::string> model_for_stream(std::uint32_t stream,
                                              const std::vector<std::string>& allowed) const override;
  // Ignored unless confident.
  void on_language_detected(std::uint32_t stream, std::string_view language, bool confident,
                            float confidence) override;
  std::optional<std::string> stream_language(std::uint32_t stream) const override;
  // True when the stream's language is known and `model_id` does not name it.
  bool needs_model_switch(std::uint32_t stream, std::string_view model_id) const override;
  void clear_stream(std::uint32_t stream) override;
  void clear_stream_logged(std::uint32_t stream) override;
  std::string default_language() const override { return default_language_; }
  void set_default_language(std::string_view language) override;

 private:
  std::string default_language_;
  ModelCatalogue catalogue_;
  std::map<std::uint32_t, StreamLanguage> streams_;
};

}  // namespace kavrel::asr::stream
