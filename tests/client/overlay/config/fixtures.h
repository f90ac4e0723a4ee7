// Shared pieces of the overlay configuration and studio tests: an event
// recorder standing in for the windows and the broker, and an account whose
// tokens the local cloud stand-in issued.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "client/auth/account_tokens.h"
#include "client/overlay/config_state.h"

namespace kavrel::client::overlay::testing {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
inline void put(const std::filesystem::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

struct Event {
  std::string name;
  std::string payload;
};

class Recorder {
 public:
  // Emits to the windows fail with "window gone" while set.
  bool fail_emits = false;

  Publisher publisher() {
    Publisher p;
    p.emit_all = [this](std::string_view name, std::string_view payload) -> std::expected<void, std::string> {
      std::lock_guard lock(m_);
      windows_.push_back({std::string(name), std::string(payload)});
      if (fail_emits) return std::unexpected(std::string("window gone"));
      return {};
    };
    p.broker = [this](std::string_view name, std::string_view payload) {
      std::lock_guard lock(m_);
      broker_.push_back({std::string(name), std::string(payload)});
    };
    return p;
  }
  std::vector<Event> windows() const {
    std::lock_guard lock(m_);
    return windows_;
  }
  std::vector<Event> broker() const {
    std::lock_guard lock(m_);
    return broker_;
  }
  std::vector<Event> windows_named(std::string_view name) const {
    std::vector<Event> out;
    for (auto& e : windows())
      if (e.name == name) out.push_back(e);
    return out;
  }
  void clear() {
    std::lock_guard lock(m_);
    windows_.clear();
    broker_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<Event> windows_;
  std::vector<Event> broker_;
};

// Signed in as `user_id` with `token`, or signed out.
class FixedAccount final : public auth::AccountTokens {
 public:
  void sign_in(std::string user_id, std::string token) {
    std::lock_guard lock(m_);
    session_ = auth::UserSession{std::move(user_id), "", true};
    token_ = std::move(token);
  }
  void sign_out() {
    std::lock_guard lock(m_);
    session_.reset();
    token_.reset();
  }
  std::optional<std::string> current_access_token() const override {
    std::lock_guard lock(m_);
    return token_;
  }
  std::optional<auth::UserSession> get_session() const override {
    std::lock_guard lock(m_);
    return session_;
  }
  boost::asio::awaitable<std::expected<void, std::string>> refresh_access_token() override {
    co_return std::unexpected(std::string("no refresh here"));
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> get_valid_token() override {
    auto token = current_access_token();
    if (!token) co_return std::unexpected(std::string("nobody is signed in"));
    co_return *token;
  }
  bool expire_token_now(std::chrono::system_clock::time_point) override { return false; }

 private:
  mutable std::mutex m_;
  std::optional<auth::UserSession> session_;
  std::optional<std::string> token_;
};

// Polls `done` until it holds or `limit` passes.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace kavrel::client::overlay::testing
