#pragma once
// The translation of one frame result of an automatic screen-OCR run.
//
// Cheap cases are settled here without asking the service: a text without
// letters, a text already in the target language (its Chinese script
// converted when the target asks for another), an engine that is offline and
// a run whose cloud client cannot be used now. Anything else is cut into
// chunks of whole lines, at most 512 characters each, that are translated
// concurrently as tasks of the runtime and joined again in order. A text of a
// known language that this computer translates is not settled as offline or
// not configured: it takes the road speech takes.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/cancellation.h"
#include "core/runtime/work_count.h"
#include "engine/mt/cloud_port.h"

namespace kavrel::host {
class NetworkMonitor;
}
namespace kavrel::runtime {
class Runtime;
}

namespace kavrel::auto_ocr {
struct PipelineResult;
}

namespace kavrel::auto_ocr::ocr_translate {

// The longest chunk sent in one request, in characters.
inline constexpr std::size_t kChunkChars = 512;

// What the game in front asks of every chunk's translation; handed on unchanged.
struct TranslationContext {
  std::optional<mt::TranslationDomain> domain;
};

// The translation client of a run.
struct TranslationClient {
  // The translation the run asks (the service, and this computer where the engine routes its
  // failures there); null when none is configured.
  std::shared_ptr<mt::CloudTranslator> cloud;
  // The shared credential source: true while it can authorise a request.
  // Empty when the client holds none.
  std::function<bool()> credentials;
  // Whether `cloud` translates the pair (source, target) on this computer now, without the
  // service: such a text is asked also while offline or signed out. Empty: never.
  std::function<bool(std::string_view source, std::string_view target)> on_device;

  // Both present, and the credential source says yes.
  bool usable() const;
};

// What the translation found besides what it wrote into the frame result.
struct Outcome {
  // The source language the service named, when the frame's language was
  // "auto" and every translated chunk that named one named the same.
  std::optional<std::string> detected_language;
  // The processing mode of the first chunk that was translated, as the service gave it.
  std::optional<std::string> processing_mode;
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Translates `result.ocr_text` from `result.detected_language` ("auto" while
// unknown) into `result.target_language` and sets "translatedText",
// "translationStatus" and, when chunks were sent, "translateLatencyMs". Never
// fails: every outcome is a status ("no_letters", "same_language", "ok",
// "offline", "not_configured", "failed", "repeated_itself" (every chunk that failed was refused
// for saying a phrase over and over), "quota_exceeded"). A null `network`
// counts as online.
//
// The chunk tasks run on `runtime`. Cancelling `token` drops the call: the
// chunk tasks not finished yet are aborted (one already asking the service
// runs on until it is answered, holding a share of `work` when one is given),
// nothing is written into `result` and the outcome is empty. `result` must outlive the call.
boost::asio::awaitable<Outcome> translate_ocr_text(PipelineResult& result, TranslationContext context,
                                                   std::shared_ptr<const host::NetworkMonitor> network,
                                                   TranslationClient client, runtime::Runtime& runtime,
                                                   runtime::CancellationToken token = {},
                                                   const runtime::WorkCount* work = nullptr);

}  // namespace kavrel::auto_ocr::ocr_translate
