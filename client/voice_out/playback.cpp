#include "client/voice_out/playback.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/log/log.h"

namespace kavrel::client::voice_out::playback {

// ---- shared state ----

bool Shared::admits(std::string_view id, std::uint64_t epoch) const {
  if (!enabled.load()) return false;
  if (epoch < min_epoch.load()) return false;
  if (stopping.load() != 0 && !is_preview(id)) return false;
  std::lock_guard held(stopped.lock);
  return std::find(stopped.value.begin(), stopped.value.end(), id) == stopped.value.end();
}

void Shared::request_over(std::string_view id) {
  std::lock_guard held(active.lock);
  if (auto it = active.value.find(id); it != active.value.end()) active.value.erase(it);
}

void Shared::note_preview(std::string_view id, std::string text, std::string lang) {
  {
    std::lock_guard held(previews.lock);
    previews.value.emplace(id);
  }
  texts.put(id, Spoken{std::move(text), std::move(lang)});
}

void Shared::forget_preview(std::string_view id) {
  std::lock_guard held(previews.lock);
  if (auto it = previews.value.find(id); it != previews.value.end()) previews.value.erase(it);
}

bool Shared::is_preview(std::string_view id) const {
  std::lock_guard held(previews.lock);
  return previews.value.contains(id);
}

void Shared::register_queue(std::weak_ptr<ClearableQueue> queue) {
  std::lock_guard held(sink_queues.lock);
  sink_queues.value.push_back(std::move(queue));
}

void Shared::stop_now() {
  stopping.fetch_add(1);
  {
    std::scoped_lock held(active.lock, stopped.lock);  // active before stopped, everywhere
    for (auto& id : active.value) stopped.value.push_back(id);
    active.value.clear();
    while (stopped.value.size() > kStoppedKept) stopped.value.pop_front();
  }
  generation.fetch_add(1);
  finish_token.fetch_add(1);
  {
    std::lock_guard held(previews.lock);
    previews.value.clear();
  }
  std::lock_guard held(sink_queues.lock);
  std::erase_if(sink_queues.value, [](const std::weak_ptr<ClearableQueue>& weak) {
    auto queue = weak.lock();
    if (!queue) return true;
    queue->clear();
    return false;
  });
}

void Shared::stop_acknowledged() {
  auto n = stopping.load();
  while (n != 0 && !stopping.compare_exchange_weak(n, n - 1)) {
  }
}

void Shared::raise_min_epoch(std::uint64_t epoch) {
  auto current = min_epoch.load();
  while (current < epoch && !min_epoch.compare_exchange_weak(current, epoch)) {
  }
}

// ---- intake ----

namespace {

const json::Value kStopReply = json::Value{{"stop", true}};

// A non-negative JSON integer, if `v` is one.
std::optional<std::uint64_t> non_negative(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
  return std::nullopt;
}

const json::Value* member(const json::Value& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool format_is_ours(const json::Value& payload) {
  if (auto* format = member(payload, "format"); format && format->is_string() && *format != "f32le") return false;
  if (auto* channels = member(payload, "channels")) {
    if (auto n = non_negative(*channels); n && *n != 1) return false;
  }
  return true;
}

std::vector<float> decode_f32le(std::span<const std::uint8_t> bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) {
    std::uint32_t word = std::uint32_t{bytes[4 * i]} | std::uint32_t{bytes[4 * i + 1]} << 8 |
                         std::uint32_t{bytes[4 * i + 2]} << 16 | std::uint32_t{bytes[4 * i + 3]} << 24;
    out[i] = std::bit_cast<float>(word);
  }
  return out;
}

}  // namespace

json::Value accept(Shared& shared, const Sender* sender, const json::Value& payload,
                   std::span<const std::uint8_t> bytes) {
  auto refuse = [&] {
    shared.chunks_refused.fetch_add(1);
    return kStopReply;
  };
  const json::Value* id_value = payload.is_object() ? member(payload, "id") : nullptr;
  if (!id_value || !id_value->is_string()) return refuse();
  const auto& id = id_value->get_ref<const std::string&>();

  std::uint64_t epoch = 0;
  if (auto* e = member(payload, "epoch")) epoch = non_negative(*e).value_or(0);
  const std::uint64_t generation = shared.generation.load(std::memory_order_acquire);
  if (!shared.admits(id, epoch)) return refuse();
  if (!format_is_ours(payload)) {
    KLOG_WARN("[TTS] tts_host.audio: unexpected format; stopping the request");
    return refuse();
  }
  if (!sender) return refuse();

  Chunk chunk;
  chunk.id = id;
  chunk.samples = decode_f32le(bytes);
  chunk.generation = generation;
  auto* last = member(payload, "last");
  chunk.last = last && last->is_boolean() && last->get<bool>();
  if (chunk.last) {
    shared.request_over(id);
  } else {
    std::lock_guard held(shared.active.lock);
    shared.active.value.emplace(id);
  }
  if (auto* rate = member(payload, "sample_rate")) {
    // A rate whose low 32 bits are 0 would stall the resampler: it counts as absent.
    if (auto r = non_negative(*rate); r && static_cast<std::uint32_t>(*r) != 0)
      chunk.sample_rate = static_cast<std::uint32_t>(*r);
  }
  chunk.preview = std::string_view(id).starts_with(kPreviewPrefix) && shared.is_preview(id);
  if (!sender->send(PlayerMsg{std::move(chunk)})) return refuse();
  return json::Value::object();
}

// ---- end of the thread ----

void ThreadEnd::signal() {
  {
    std::lock_guard held(lock_);
    ended_ = true;
  }
  cv_.notify_all();
}

bool ThreadEnd::wait(std::chrono::milliseconds timeout) const {
  std::unique_lock held(lock_);
  return cv_.wait_for(held, timeout, [&] { return ended_; });
}

}  // namespace kavrel::client::voice_out::playback
