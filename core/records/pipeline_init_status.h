#pragma once
// The payload of the pipeline's start-up progress event
// "pipeline-init-status": {"component", "status", "message"}, for example
// {"pipeline-asr", "loading", "Initializing Silero VAD pipeline..."}.

#include <string>

#include "core/json/io.h"

namespace kavrel::records {

struct PipelineInitStatus {
  std::string component;
  std::string status;
  std::string message;

  friend bool operator==(const PipelineInitStatus&, const PipelineInitStatus&) = default;
};

}  // namespace kavrel::records

KAVREL_JSON_DECLARE(kavrel::records::PipelineInitStatus);
