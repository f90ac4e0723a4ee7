#pragma once
// TCP listening sockets whose descriptor, and that of every connection they take, is closed
// in the programs this process starts. A started program (a browser opened for a link, a
// game, a relaunched application) that held one would keep the port bound and a connection
// open after this process closed them: the port could not be listened on again, and a peer
// of a closed connection would see no end and wait for an answer that never comes.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace kavrel::runtime {

// Opens `acceptor` for `endpoint`'s protocol, closed in started programs and non-blocking;
// binding and listening are the caller's.
boost::system::error_code open_listener(boost::asio::ip::tcp::acceptor& acceptor,
                                        const boost::asio::ip::tcp::endpoint& endpoint);

// Waits for the next connection on an acceptor opened by open_listener() and gives it to
// `socket`, closed in started programs. A connection that went away before it was taken is
// passed over. Errors: the wait's (operation_aborted once the acceptor is closed) or the accept's.
boost::asio::awaitable<boost::system::error_code> accept_connection(boost::asio::ip::tcp::acceptor& acceptor,
                                                                    boost::asio::ip::tcp::socket& socket);

}  // namespace kavrel::runtime
