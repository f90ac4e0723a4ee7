#pragma once
// Scripted translation back ends for the router's tests: a cloud client and
// an on-device model that answer from queues, in order, and record what they
// were asked.

#include <atomic>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/host/time_source.h"
#include "engine/mt/cloud_port.h"
#include "engine/mt/local/local_translator.h"

namespace kavrel::mt::test {

// Answers scripted outcomes in order; with none left, the text "cloud({target}):{text}".
// Each call first moves `time` on by `delay` when both are set (the request's duration).
class ScriptedCloud final : public CloudTranslator {
 public:
  using Outcome = std::expected<CloudTranslation, CloudMtError>;

  void push(Outcome outcome) {
    std::lock_guard lock(m_);
    script_.push_back(std::move(outcome));
  }
  void push_failures(const CloudMtError& error, int n) {
    for (int i = 0; i < n; ++i) push(std::unexpected(error));
  }
  std::vector<CloudArgs> calls() const {
    std::lock_guard lock(m_);
    return calls_;
  }
  std::size_t call_count() const { return calls().size(); }

  std::shared_ptr<host::ManualTime> time;
  std::chrono::milliseconds delay{0};

  boost::asio::awaitable<Outcome> translate(CloudArgs args) override {
    Outcome out = CloudTranslation{"cloud(" + args.target + "):" + args.text, std::nullopt, std::nullopt,
                                   std::nullopt, std::nullopt};
    {
      std::lock_guard lock(m_);
      calls_.push_back(args);
      if (!script_.empty()) {
        out = std::move(script_.front());
        script_.pop_front();
      }
    }
    if (time) time->advance(delay);
    co_return out;
  }
  // One token per started 4 bytes.
  std::uint32_t estimate_tokens(std::string_view text) const override {
    return static_cast<std::uint32_t>((text.size() + 3) / 4);
  }

 private:
  mutable std::mutex m_;
  std::deque<Outcome> script_;
  std::vector<CloudArgs> calls_;
};

// Answers scripted outcomes in order; with none left, the text "local({target}):{text}".
class ScriptedLocal final : public LocalTranslator {
 public:
  using Outcome = std::expected<std::string, LocalMtError>;

  void push(Outcome outcome) {
    std::lock_guard lock(m_);
    script_.push_back(std::move(outcome));
  }
  int calls() const {
    std::lock_guard lock(m_);
    return calls_;
  }

  // Whether it says it translates the pair asked about (translates()).
  std::atomic<bool> serves_pair{true};
  bool translates(std::string_view, std::string_view) const override { return serves_pair.load(); }

  // How sure it says it is of every answer (translate_scored()); none: it does not say.
  std::optional<float> confidence;
  boost::asio::awaitable<std::expected<ScoredTranslation, LocalMtError>> translate_scored(
      std::string text, std::string source, std::string target) override {
    auto got = co_await translate(std::move(text), std::move(source), std::move(target));
    if (!got) co_return std::unexpected(std::move(got.error()));
    co_return ScoredTranslation{std::move(*got), confidence};
  }

  boost::asio::awaitable<Outcome> translate(std::string text, std::string, std::string target) override {
    Outcome out = "local(" + target + "):" + text;
    {
      std::lock_guard lock(m_);
      ++calls_;
      if (!script_.empty()) {
        out = std::move(script_.front());
        script_.pop_front();
      }
    }
    co_return out;
  }

 private:
  mutable std::mutex m_;
  std::deque<Outcome> script_;
  int calls_ = 0;
};

}  // namespace kavrel::mt::test
