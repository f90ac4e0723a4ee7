#include "engine/pipeline/collect/collection_session.h"

#include "engine/pipeline/collect/training_sample.h"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <ctime>
#include <random>

#include "core/text/uuid.h"

namespace kavrel::pipeline::collection_session {

namespace {

// The identifier and offset live in the process's session record, which the
// utterance records read; the numbering is the counter beside it.
collect::TranslationSessionRecord& slot() { return collect::TranslationSessionRecord::global(); }

std::atomic<std::uint32_t> g_sequence{0};

void fill_random(std::array<unsigned char, 16>& bytes) {
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == bytes.size()) return;
  // getrandom is missing or refused: the C++ library's own entropy source.
  std::random_device device;
  for (auto& b : bytes) b = static_cast<unsigned char>(device());
}

}  // namespace

std::int32_t local_utc_offset_minutes() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local)) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff / 60);
}

std::string random_uuid_v4() {
  std::array<unsigned char, 16> b{};
  fill_random(b);
  return text::uuid_v4_text(b);
}

void begin() {
  std::string id = random_uuid_v4();
  const std::int32_t offset = local_utc_offset_minutes();
  slot().set(std::move(id), offset);
  g_sequence.store(0);
}

void clear() {
  slot().set(std::nullopt, std::nullopt);
  g_sequence.store(0);
}

std::optional<std::string> current_id() { return slot().current().session_id; }

std::pair<bool, std::int32_t> tz_offset() {
  const auto now = slot().current();
  return {now.session_id.has_value(), now.client_tz_offset.value_or(0)};
}

std::uint32_t take_sequence() { return g_sequence.fetch_add(1); }
std::uint32_t peek_sequence() { return g_sequence.load(); }

}  // namespace kavrel::pipeline::collection_session
