#include "core/runtime/cancellation.h"

#include "core/runtime/detail/waiter.h"

#include <algorithm>

namespace kavrel::runtime {

namespace detail {

// One token's state. A child forwards its parent's stop request through `link`; the link belongs
// to the child, so a child that goes away unregisters itself from its parent.
struct TokenNode {
  struct Forward {
    std::stop_source target;
    void operator()() noexcept { target.request_stop(); }
  };

  std::stop_source source;
  std::shared_ptr<TokenNode> parent;
  std::optional<std::stop_callback<Forward>> link;
};

}  // namespace detail

CancellationToken::CancellationToken() : node_(std::make_shared<detail::TokenNode>()) {}

CancellationToken::CancellationToken(std::shared_ptr<detail::TokenNode> node,
                                     std::optional<Clock::time_point> deadline)
    : node_(std::move(node)), deadline_(deadline) {}

CancellationToken CancellationToken::timeout_after(Clock::duration d) {
  return CancellationToken(std::make_shared<detail::TokenNode>(), detail::deadline_after(d));
}

void CancellationToken::cancel() const noexcept { node_->source.request_stop(); }

bool CancellationToken::is_cancelled() const noexcept { return node_->source.stop_requested(); }

std::stop_token CancellationToken::stop_token() const noexcept { return node_->source.get_token(); }

CancellationToken CancellationToken::child() const {
  auto node = std::make_shared<detail::TokenNode>();
  node->parent = node_;
  node->link.emplace(node_->source.get_token(), detail::TokenNode::Forward{node->source});
  return CancellationToken(std::move(node), deadline_);
}

CancellationToken CancellationToken::child_with_timeout(Clock::duration d) const {
  CancellationToken c = child();
  if (auto mine = detail::deadline_after(d)) c.deadline_ = c.deadline_ ? std::min(*c.deadline_, *mine) : *mine;
  return c;
}

boost::asio::awaitable<void> CancellationToken::cancelled() const {
  CancellationToken self = *this;  // the frame keeps its own handle
  auto w = detail::Waiter::make();
  w->arm(&self, std::nullopt);
  co_await detail::suspend(std::move(w));
}

bool CancellationToken::wait(std::optional<Clock::duration> timeout) const {
  auto w = detail::Waiter::make();
  w->arm(this, detail::deadline_after(timeout));
  return w->block() != detail::WakeReason::TimedOut;
}

CancelCallback CancellationToken::on_cancel(std::move_only_function<void()> f) const {
  CancelCallback cb;
  cb.node_ = node_;
  cb.cb_ = std::make_unique<CancelCallback::Callback>(node_->source.get_token(), std::move(f));
  return cb;
}

}  // namespace kavrel::runtime
