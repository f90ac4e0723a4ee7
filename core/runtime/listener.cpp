/*
 * Creates and accepts TCP sockets with direct system calls, so that close-on-exec is set in the
 * same step that makes the descriptor, and then hands each one to Asio. open_listener() prepares
 * the acceptor that accept_connection() waits on. Until assign() succeeds the descriptor belongs
 * to this code, which closes it on failure.
 */
#include "core/runtime/listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kavrel::runtime {

namespace {

using boost::system::error_code;
using tcp = boost::asio::ip::tcp;

// Call it straight after the failed call, before anything else can overwrite errno.
error_code last_error() { return error_code(errno, boost::system::system_category()); }

}  // namespace

error_code open_listener(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return last_error();
  error_code ec;
  acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return ec;
  }
  // Taken without blocking: a connection reset between the wait and the accept is no wait.
  acceptor.non_blocking(true, ec);
  return ec;
}

boost::asio::awaitable<error_code> accept_connection(tcp::acceptor& acceptor, tcp::socket& socket) {
  for (;;) {
    error_code ec;
    co_await acceptor.async_wait(tcp::acceptor::wait_read, boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec) co_return ec;
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR || err == ECONNABORTED) continue;
      co_return error_code(err, boost::system::system_category());
    }
    const tcp protocol = acceptor.local_endpoint(ec).protocol();
    if (!ec) socket.assign(protocol, fd, ec);
    // Covers a failure of either local_endpoint() or assign(); in both cases `socket` did not take
    // fd.
    if (ec) ::close(fd);
    co_return ec;
  }
}

}  // namespace kavrel::runtime
