#pragma once
// The pipeline's translation client: the one way the translation pipeline
// asks for translations. It hides the translation router behind two
// asynchronous calls and adds its own rules:
//
// - Same language: text whose source code is not "auto" and equals the target
//   code ignoring ASCII case ("EN" and "en", not "en" and "en-US") is answered
//   at once with the text itself, without waiting for the router.
// - One router call at a time: the router sits behind an asynchronous mutex
//   held for the whole call.
// - Every wait has a deadline: a call that has not been answered within
//   `wait_limit` of its start (waiting for the router's turn included) fails
//   with TimedOut; the router call is abandoned and its turn released, so one
//   stuck call cannot hold up every stream.
// - After stop() (the pipeline stopped) every wait in flight ends with
//   Cancelled and later calls fail at once; a router answer that arrives
//   afterwards is dropped. The same holds for a call whose own token is
//   cancelled (a retracted segment).
//
// The deadline runs on the client's TimeSource, so tests drive it with a
// ManualTime.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/runtime/cancellation.h"
#include "engine/pipeline/translation/mt_router.h"

namespace kavrel::host {
class TimeSource;
}

namespace kavrel::pipeline::translation {

class UsageObserver;

// A translated segment.
struct SegmentTranslation {
  std::string translated_text;
  // How it was made, as the router says; "same_language_bypass" for the bypass.
  std::string processing_mode;
  // The domain the router applied; none for the bypass.
  std::optional<std::string> domain_used;
  // Why the cloud gave way to this computer's translator, when it did (RouterAnswer).
  std::optional<std::string> fallback_reason = std::nullopt;
  // How sure the translator is of it, 0 to 1, when the router knows (RouterAnswer).
  std::optional<float> confidence = std::nullopt;
  friend bool operator==(const SegmentTranslation&, const SegmentTranslation&) = default;
};

struct MtFailure {
  enum class Kind {
    // The router refused; the text is its display text.
    Router,
    // No answer within the wait limit.
    TimedOut,
    // The client was stopped or the call's token cancelled.
    Cancelled,
  };
  Kind kind = Kind::Router;
  std::string text;

  // The skip reason of a failed translation: "mt_timeout" or "mt_failed"
  // (a cancelled call is not reported).
  std::string_view reason() const noexcept { return kind == Kind::TimedOut ? "mt_timeout" : "mt_failed"; }
  friend bool operator==(const MtFailure&, const MtFailure&) = default;
};

inline constexpr std::string_view kSameLanguageBypass = "same_language_bypass";

// Whether a translation from `source` into `target` is skipped (see above).
bool is_same_language(std::string_view source, std::string_view target) noexcept;

class MtClient {
 public:
  virtual ~MtClient() = default;
  // Translated text only; never reports usage.
  virtual boost::asio::awaitable<std::expected<std::string, MtFailure>> translate(
      std::string text, std::string source, std::string target, runtime::CancellationToken cancel = {}) = 0;
  // A segment's translation; `tag` goes to the router unchanged, and so do the term pairs.
  virtual boost::asio::awaitable<std::expected<SegmentTranslation, MtFailure>> translate_segment(
      std::string text, std::string source, std::string target, std::optional<std::string> domain,
      std::uint64_t tag, runtime::CancellationToken cancel = {}, std::optional<TermPairs> hotwords = std::nullopt) = 0;
  // Whether the translation service answers, as far as the router knows (MtRouter::service_answering).
  virtual bool service_answering() const { return true; }
  // A line waits for the service while the returned handle is held (MtRouter::line_waits).
  virtual std::shared_ptr<void> line_waits() const { return nullptr; }
};

struct MtClientOptions {
  // Longest wait for one answer, the router's turn included.
  std::chrono::milliseconds wait_limit{10'000};
  // Defaults: the system clock, the process's usage observer.
  std::shared_ptr<host::TimeSource> time;
  std::shared_ptr<UsageObserver> usage;
};

// The client over a shared router.
class RouterMtClient final : public MtClient {
 public:
  explicit RouterMtClient(std::shared_ptr<MtRouter> router, MtClientOptions options = {});
  ~RouterMtClient() override;
  RouterMtClient(const RouterMtClient&) = delete;
  RouterMtClient& operator=(const RouterMtClient&) = delete;

  boost::asio::awaitable<std::expected<std::string, MtFailure>> translate(
      std::string text, std::string source, std::string target, runtime::CancellationToken cancel = {}) override;
  boost::asio::awaitable<std::expected<SegmentTranslation, MtFailure>> translate_segment(
      std::string text, std::string source, std::string target, std::optional<std::string> domain,
      std::uint64_t tag, runtime::CancellationToken cancel = {},
      std::optional<TermPairs> hotwords = std::nullopt) override;

  bool service_answering() const override;
  std::shared_ptr<void> line_waits() const override;

  // Ends every wait in flight and refuses later calls (the bypass still answers).
  void stop();

 private:
  struct Shared;
  boost::asio::awaitable<std::expected<RouterAnswer, MtFailure>> call_router(
      RouterRequest request, runtime::CancellationToken cancel);

  std::shared_ptr<Shared> shared_;
};

}  // namespace kavrel::pipeline::translation
