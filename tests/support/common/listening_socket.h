#pragma once
// This process's own socket listening on 127.0.0.1:PORT, found among its open
// descriptors: for tests that act on a server's listener from outside it.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace kavrel::testing {

// The descriptor of this process's IPv4 socket listening on `port`, or -1.
inline int listening_socket_on(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in address{};
    socklen_t length = sizeof address;
    int listening = 0;
    socklen_t flag_length = sizeof listening;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sin_family != AF_INET) continue;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) != 0 || !listening) continue;
    if (ntohs(address.sin_port) == port) return fd;
  }
  return -1;
}

}  // namespace kavrel::testing
