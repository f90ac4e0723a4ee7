#include "engine/pipeline/translation/mt_router_adapter.h"

#include <algorithm>
#include <utility>

#include "core/log/log.h"
#include "core/text/repeated_phrase.h"
#include "core/text/sureness.h"
#include "core/text/white_space.h"
#include "engine/mt/cloud/cloud_mt.h"
#include "engine/mt/router/router.h"

namespace kavrel::pipeline::translation {
namespace {

namespace pt = pipeline::translation;
using mt::RequestKind;
using mt::TranslationDomain;

class PipelineRouter final : public pt::MtRouter {
 public:
  explicit PipelineRouter(std::shared_ptr<mt::MtRouter> router) : router_(std::move(router)) {}

  boost::asio::awaitable<std::expected<pt::RouterAnswer, pt::RouterError>> translate(
      pt::RouterRequest request, runtime::CancellationToken) override {
    // The client abandons the call when its token is cancelled; the routed translation itself
    // runs to its end so the breaker and the statistics see its outcome.
    auto router = router_;
    mt::TranslationRequest routed;
    routed.text = std::move(request.text);
    routed.source = std::move(request.source);
    routed.target = std::move(request.target);
    if (request.domain) routed.domain = domain_from_text(*request.domain);
    routed.kind = request_kind(request.tag);
    routed.hotwords = std::move(request.hotwords);
    // A spoken line is read as it comes: it waits for the cloud only a live line's time.
    routed.live = true;
    auto got = co_await router->translate(std::move(routed));
    if (!got) co_return std::unexpected(pt::RouterError{got.error().text()});
    pt::RouterAnswer answer;
    answer.translated_text = std::move(got->text);
    answer.processing_mode = std::move(got->processing_mode);
    answer.domain_used = std::move(got->domain_used);
    answer.count = got->tokens.value_or(0);
    answer.confidence = got->confidence;
    // A pair the service declined is its answer, not a failure of the service.
    if (got->fallback_reason && !got->pair_declined)
      answer.fallback_reason = std::string(mt::event_word(*got->fallback_reason));
    co_return answer;
  }

  boost::asio::awaitable<std::optional<pt::ImprovedTranslation>> improved_translation(std::string text,
                                                                                     std::string target) override {
    // Only the service's own client keeps tickets; any other cloud has no improved translation.
    auto client = std::dynamic_pointer_cast<mt::cloud::CloudMt>(router_->cloud());
    if (!client) co_return std::nullopt;
    auto got = co_await client->fetch_llm_upgrade(text, std::move(target));
    if (!got) co_return std::nullopt;
    // An improvement that says a phrase over and over where the line does not is none: the line
    // keeps the translation it has.
    if (text::repeats_more_than_source(text, got->text)) {
      log::warn("Improved translation repeated a phrase {} times in a row, its source at most {}: not taken",
                text::most_repeats_in_a_row(got->text), text::most_repeats_in_a_row(text));
      co_return std::nullopt;
    }
    // Nor is one that its translator or the two texts do not stand behind (unsaid profanity, far
    // too long): it would show as a translation over a line that shows what was heard.
    float sureness = text::text_sureness(text, got->text);
    if (got->confidence) sureness = std::min(sureness, *got->confidence);
    if (sureness < text::kSureEnough) {
      log::warn("Improved translation not stood behind ({:.2f}): not taken", sureness);
      co_return std::nullopt;
    }
    co_return pt::ImprovedTranslation{std::move(got->text), std::move(got->processing_mode), sureness};
  }

  bool local_fallback() const override { return router_->local_loaded(); }
  bool service_answering() const override { return router_->health()->answering(); }
  std::shared_ptr<void> line_waits() const override { return router_->health()->line_waits(); }

 private:
  std::shared_ptr<mt::MtRouter> router_;
};

}  // namespace

std::shared_ptr<MtRouter> adapt_mt_router(std::shared_ptr<mt::MtRouter> router) {
  if (!router) return pt::unavailable_router();
  return std::make_shared<PipelineRouter>(std::move(router));
}

RequestKind request_kind(std::uint64_t tag) {
  switch (pt::tag_kind(tag)) {
    case pt::kUpgradableFinalTagKind: return RequestKind::upgradable_final();
    case pt::kPreviewTagKind: return RequestKind::interim(pt::tag_revision(tag));
    default: return RequestKind::final_();
  }
}

std::optional<TranslationDomain> domain_from_text(std::string_view text) {
  text = text::trim_white_space(text);
  if (text.empty()) return std::nullopt;
  TranslationDomain domain;
  const std::size_t colon = text.find(':');
  domain.category = std::string(text.substr(0, colon));
  if (colon != std::string_view::npos) {
    const std::string_view context = text::trim_white_space(text.substr(colon + 1));
    if (!context.empty()) domain.context = std::string(context);
  }
  return domain;
}

}  // namespace kavrel::pipeline::translation
