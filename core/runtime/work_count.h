#pragma once
// WorkCount: the detached work of one owner (tasks left to finish on their own), counted so the
// owner's end can wait for it.
//
// share() hands out a share; a task keeps it for as long as it runs (copies of one share count
// once). drained() waits until every share handed out so far is gone, or the limit passes.
// Copies of a WorkCount count the same work.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace kavrel::runtime {

namespace detail {
struct WorkCountState;
}

class WorkCount {
 public:
  using Share = std::shared_ptr<const void>;

  WorkCount();

  Share share() const;
  // The shares still held.
  int outstanding() const;
  // True once no share is held; false when `limit` passed first.
  boost::asio::awaitable<bool> drained(std::chrono::steady_clock::duration limit) const;
  // The same for a plain thread.
  bool wait_drained(std::chrono::steady_clock::duration limit) const;

 private:
  std::shared_ptr<detail::WorkCountState> state_;
};

}  // namespace kavrel::runtime
