/*
 * Ties the three JSON keys of the start-up status record to its members, so the shared JSON code
 * can handle it.
 */
#include "core/records/pipeline_init_status.h"

#include "core/json/record.h"

template <>
struct kavrel::json::Describe<kavrel::records::PipelineInitStatus> {
  using T = kavrel::records::PipelineInitStatus;
  static constexpr std::string_view name = "PipelineInitStatus";
  static constexpr auto fields = std::tuple{
      field("component", &T::component),
      field("status", &T::status),
      field("message", &T::message),
  };
};
KAVREL_JSON_DEFINE(kavrel::records::PipelineInitStatus);
