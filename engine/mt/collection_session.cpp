/*
 * Keeps the process's one collection session and hands out numbered stamps for its records. The id
 * and offset sit behind a mutex, the sequence in an atomic counter. new_session() has to run
 * before next_stamp() gives anything; after clear_session() it gives none again, and uses up no
 * number.
 */
#include "engine/mt/collection_session.h"

#include <sys/random.h>

#include <array>
#include <atomic>
#include <ctime>
#include <mutex>
#include <random>

#include <fmt/format.h>

namespace kavrel::mt::collection {

namespace {

struct Session {
  std::mutex m;
  std::optional<std::string> id;
  std::int32_t utc_offset_minutes = 0;
};

Session& session() {
  static Session s;
  return s;
}

std::atomic<std::uint32_t> g_sequence{0};

std::int32_t local_utc_offset_minutes() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!localtime_r(&now, &local)) return 0;
  // tm_gmtoff is in seconds, positive east of Greenwich: 19800 gives 330 minutes, -18000 gives
  // -300.
  return static_cast<std::int32_t>(local.tm_gmtoff / 60);
}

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

std::string random_uuid_v4() {
  std::array<unsigned char, 16> b{};
  fill_random(b);
  // Sets the version to 4 and the variant bits to binary 10, leaving 122 random bits: 0xAB becomes
  // 0x4B here, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  return fmt::format("{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                     b[14], b[15]);
}

void new_session() {
  // The id and offset are made before the lock is taken, so other threads do not wait on the
  // system calls.
  std::string id = random_uuid_v4();
  std::int32_t offset = local_utc_offset_minutes();
  std::lock_guard lock(session().m);
  session().id = std::move(id);
  session().utc_offset_minutes = offset;
  g_sequence.store(0);
}

std::optional<std::string> current_session_id() {
  std::lock_guard lock(session().m);
  return session().id;
}

void clear_session() {
  std::lock_guard lock(session().m);
  session().id.reset();
  g_sequence.store(0);
}

std::optional<SessionStamp> next_stamp() {
  SessionStamp stamp;
  {
    std::lock_guard lock(session().m);
    if (!session().id) return std::nullopt;
    stamp.session_id = *session().id;
    stamp.utc_offset_minutes = session().utc_offset_minutes;
  }
  stamp.sequence = g_sequence.fetch_add(1);
  return stamp;
}

}  // namespace kavrel::mt::collection
