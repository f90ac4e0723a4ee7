#include "client/collection/collector.h"

#include <map>

#include <nlohmann/json.hpp>

namespace kavrel::client::collection {

void Collector::note_npc_state(const json::Value&) {}
void Collector::note_asr_result(const json::Value&) {}
void Collector::note_translation(const json::Value&) {}
void Collector::note_session_phase(const json::Value&) {}
void Collector::on_audio(const json::Value&, std::span<const std::uint8_t>) {}
std::optional<std::pair<std::string, std::string>> Collector::on_record(const json::Value&) { return std::nullopt; }

void Collector::set_facts(FactsSource facts) {
  std::lock_guard lock(facts_m_);
  facts_ = std::move(facts);
}

bool Collector::has_facts() const {
  std::lock_guard lock(facts_m_);
  return static_cast<bool>(facts_);
}

namespace feedback_registry {

namespace {
// Bounded: the oldest pairs go first.
constexpr std::size_t kMaxPairs = 512;
std::mutex g_m;
std::map<std::string, std::string, std::less<>> g_pairs;
std::vector<std::string> g_order;
}  // namespace

void record(std::string_view utterance_id, std::string_view sample_id) {
  std::lock_guard lock(g_m);
  auto [it, inserted] = g_pairs.insert_or_assign(std::string(utterance_id), std::string(sample_id));
  if (inserted) g_order.emplace_back(utterance_id);
  while (g_order.size() > kMaxPairs) {
    g_pairs.erase(g_order.front());
    g_order.erase(g_order.begin());
  }
}

std::optional<std::string> sample_for(std::string_view utterance_id) {
  std::lock_guard lock(g_m);
  auto it = g_pairs.find(utterance_id);
  if (it == g_pairs.end()) return std::nullopt;
  return it->second;
}

void reset() {
  std::lock_guard lock(g_m);
  g_pairs.clear();
  g_order.clear();
}

}  // namespace feedback_registry

}  // namespace kavrel::client::collection
