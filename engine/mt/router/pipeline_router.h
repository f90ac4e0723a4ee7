#pragma once
// The translation router as the pipeline's translation client sees it: each
// pipeline request becomes one routed translation without cloud options
// other than its domain, and an MtError comes back as its display text.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/mt/cloud_port.h"
#include "engine/pipeline/translation/mt_router.h"

namespace kavrel::mt {

class MtRouter;

// `router` behind the pipeline's router interface.
std::shared_ptr<pipeline::translation::MtRouter> pipeline_router(std::shared_ptr<MtRouter> router);

// The pipeline's domain text as the cloud's domain: "{category}:{context}"
// splits at the first ":", a text without one is a category in the "general"
// context, and a blank text is no domain.
std::optional<TranslationDomain> domain_from_text(std::string_view text);

}  // namespace kavrel::mt
