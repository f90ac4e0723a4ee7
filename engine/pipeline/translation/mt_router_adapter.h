#pragma once
// The translation router as the pipeline's translation client sees it: each
// pipeline request becomes one routed translation without cloud options
// other than its domain and its kind (from the request's tag), and an MtError
// comes back as its display text. The improved translation of an upgradable
// final comes from the router's cloud client.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/mt/cloud_port.h"
#include "engine/pipeline/translation/mt_router.h"

namespace kavrel::mt {
class MtRouter;
}

namespace kavrel::pipeline::translation {

// `router` behind the pipeline's router interface (the refusing router when null).
std::shared_ptr<MtRouter> adapt_mt_router(std::shared_ptr<mt::MtRouter> router);

// The cloud request kind of a pipeline request's tag: an upgradable final,
// a live-tail preview as an interim with its revision as index, anything
// else a plain final.
mt::RequestKind request_kind(std::uint64_t tag);

// The pipeline's domain text as the cloud's domain: "{category}:{context}"
// splits at the first ":", a text without one is a category in the "general"
// context, and a blank text is no domain.
std::optional<mt::TranslationDomain> domain_from_text(std::string_view text);

}  // namespace kavrel::pipeline::translation
