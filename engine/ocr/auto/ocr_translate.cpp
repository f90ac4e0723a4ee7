/*
 * Translates the text of one read frame and writes text, status and latency into the caller's
 * result. Cheap exits come first: no letters, source already the target language, no network, no
 * usable client. Otherwise the text is split into chunks, each translated by its own task, and the
 * tasks meet in a shared Gathered whose counter wakes the waiting call. That call joins the chunks
 * in order and derives one status from their failures. Cancellation ends it early and aborts the
 * tasks.
 */
#include "engine/ocr/auto/ocr_translate.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include <unicode/uchar.h>

#include "core/lang/language_codes.h"
#include "core/runtime/notify.h"
#include "core/runtime/runtime.h"
#include "core/text/utf8.h"
#include "engine/host/network_monitor.h"
#include "engine/ocr/state/pipeline_result.h"
#include "engine/ocr/translate/translate.h"
#include "engine/zh_script/zh_script.h"

namespace kavrel::auto_ocr::ocr_translate {

namespace {

namespace tr = kavrel::ocr::translate;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

// ASCII letters are tested directly; 0xAA is the first alphabetic code point beyond them, so lower
// ones skip the ICU lookup. A text such as 12:30! has no letter.
bool has_letter(std::string_view text) {
  for (const char32_t c : text::scalars_of(text)) {
    if ((c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z')) return true;
    if (c >= 0xAA && u_isUAlphabetic(static_cast<UChar32>(c))) return true;
  }
  return false;
}

// The text in the target's script: "ok" when that changed it, else "same_language".
void settle_same_language(PipelineResult& result) {
  result.translated_text = zh_script::convert_for_language(result.ocr_text, result.target_language);
  result.translation_status = result.translated_text == result.ocr_text ? "same_language" : "ok";
}

// The chunk outcomes of one call, filled by its chunk tasks.
struct Gathered {
  explicit Gathered(std::size_t n) : done(n), left(n) {}
  std::mutex m;
  std::vector<std::optional<tr::ChunkTranslation>> done;
  std::size_t left;
  runtime::Notify wake;
};

// Counts a chunk task as finished however it ends (answered, thrown, or destroyed unrun).
struct Finished {
  std::shared_ptr<Gathered> gathered;
  ~Finished() {
    bool last = false;
    {
      // The count drops under the lock, but the wake comes after its release, so the waiter does
      // not wake into a held mutex.
      std::lock_guard lock(gathered->m);
      last = --gathered->left == 0;
    }
    if (last) gathered->wake.notify_one();
  }
};

awaitable<void> chunk_task(std::shared_ptr<Gathered> gathered, std::size_t index, tr::TextChunk chunk,
                           std::string target, std::string source, std::shared_ptr<mt::CloudTranslator> cloud,
                           std::optional<mt::TranslationDomain> domain,
                           runtime::WorkCount::Share /*held while the task runs*/) {
  // Built before the await so that a throw still counts the chunk. It is also destroyed after the
  // lock below, which matters because its destructor takes the same mutex.
  Finished finished{gathered};
  auto done = co_await tr::translate_chunk(std::move(chunk), std::move(target), std::move(source), false, *cloud,
                                           std::move(domain), mt::CloudModality::ocr(false));
  std::lock_guard lock(gathered->m);
  gathered->done[index] = std::move(done);
}

// Aborts the chunk tasks still running when the call ends early or is destroyed.
struct Running {
  std::vector<runtime::JoinHandle<void>> tasks;
  ~Running() {
    for (const auto& task : tasks) task.abort();
  }
};

std::uint64_t ms_since(Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

}  // namespace

bool TranslationClient::usable() const { return cloud && credentials && credentials(); }

awaitable<Outcome> translate_ocr_text(PipelineResult& result, TranslationContext context,
                                      std::shared_ptr<const host::NetworkMonitor> network, TranslationClient client,
                                      runtime::Runtime& runtime, runtime::CancellationToken token,
                                      const runtime::WorkCount* work) {
  if (!has_letter(result.ocr_text)) {
    result.translated_text = result.ocr_text;
    result.translation_status = "no_letters";
    co_return Outcome{};
  }
  const bool source_known = result.detected_language != "auto";
  if (source_known && lang::same_language(result.detected_language, result.target_language)) {
    settle_same_language(result);
    co_return Outcome{};
  }
  // The on-device route needs a known source language and skips the network and credential checks
  // below. The translator object is still required, because the chunk tasks call through it.
  const bool on_device = source_known && client.cloud && client.on_device &&
                         client.on_device(result.detected_language, result.target_language);
  if (!on_device && network && (network->force_offline() || !network->online())) {
    result.translation_status = "offline";
    co_return Outcome{};
  }
  if (!on_device && !client.usable()) {
    result.translation_status = "not_configured";
    co_return Outcome{};
  }

  std::vector<tr::TextChunk> chunks = tr::split_into_chunks(result.ocr_text, kChunkChars);
  bool any_text = false;
  // A text without a single chunk of kind Text is settled like one already in the target language.
  for (const auto& chunk : chunks) any_text = any_text || chunk.kind == tr::TextChunk::Kind::Text;
  if (!any_text) {
    settle_same_language(result);
    co_return Outcome{};
  }

  const Clock::time_point start = Clock::now();
  // Shared with the tasks, so one that is still unwinding after an early return writes into live
  // memory.
  auto gathered = std::make_shared<Gathered>(chunks.size());
  Running running;
  running.tasks.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    auto task = chunk_task(gathered, i, chunks[i], result.target_language, result.detected_language, client.cloud,
                           context.domain, work ? work->share() : nullptr);
    running.tasks.push_back(runtime.spawn(std::move(task)));
  }
  // The tasks signal the member while this call waits on the copy, so copies of a Notify must
  // share one signal.
  runtime::Notify wake = gathered->wake;
  const auto on_cancel = token.on_cancel([wake] { wake.notify_one(); });
  while (true) {
    // Tested on every pass, because a wake can come from a cancellation as well as from the last
    // chunk. The result's text and status are left untouched.
    if (token.is_cancelled()) co_return Outcome{};
    {
      std::lock_guard lock(gathered->m);
      if (gathered->left == 0) break;
    }
    co_await wake.notified();
  }
  // Catches a cancellation that came together with the last chunk.
  if (token.is_cancelled()) co_return Outcome{};

  std::string joined;
  bool failed = false;
  bool quota = false;
  // Every chunk that failed was refused for saying a phrase over and over, or not stood behind
  // (then some was).
  bool repeated = true;
  bool unsure = false;
  Outcome outcome;
  bool first_success = true;
  bool languages_agree = true;
  std::optional<std::string> language;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i > 0) joined += '\n';
    // Read without the lock: the count reached 0 under it, and a task stores its answer before it
    // counts itself finished.
    std::optional<tr::ChunkTranslation>& done = gathered->done[i];
    if (!done || !done->translated) {
      // A task that ended without an answer leaves its chunk as it was read.
      joined += done ? done->text : chunks[i].text;
      failed = true;
      quota = quota || (done && !done->not_quota);
      // A chunk without an answer also clears this flag, so it leads to failed unless the quota
      // decides.
      repeated = repeated && done && (done->repeated || done->unsure);
      unsure = unsure || (done && done->unsure);
      continue;
    }
    joined += done->text;
    // The first translated chunk speaks for the whole text.
    if (first_success) outcome.processing_mode = std::move(done->processing_mode);
    first_success = false;
    // A chunk without a detected language has no vote.
    if (done->detected_source) {
      if (!language) language = std::move(done->detected_source);
      else if (!lang::codes_equal(*language, *done->detected_source)) languages_agree = false;
    }
  }
  result.translated_text = std::move(joined);
  // Quota outranks the rest. One translated, one repeated and one unsure chunk give not_sure; add
  // a chunk with no answer and it is failed. The joined text is set in each case, so a partly
  // failed text still carries its translated chunks.
  result.translation_status = quota    ? "quota_exceeded"
                              : !failed ? "ok"
                              : !repeated ? "failed"
                              : unsure  ? "not_sure"
                                        : "repeated_itself";
  // Reported only when the source was auto and the chunks agree: en and ja together leave it
  // unset.
  if (!source_known && languages_agree) outcome.detected_language = std::move(language);
  result.translate_latency_ms = ms_since(start);
  co_return outcome;
}

}  // namespace kavrel::auto_ocr::ocr_translate
