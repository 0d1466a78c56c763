/*
 * Finds the IPv4 address this machine would send from, by connecting a UDP socket and reading back
 * the local address the kernel picked. Any step that fails gives nullopt.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "linux/handles.hpp"
#include "platform/network_interfaces.hpp"

namespace quillbox {
namespace {

// Any globally routed address serves: the probe socket is connected to it but
// nothing is ever sent.
constexpr std::uint32_t kProbeTarget = 0x01010101u;  // 1.1.1.1
constexpr std::uint16_t kProbePort = 80;

}  // namespace

std::optional<std::uint32_t> probe_route_address() {
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket) return std::nullopt;

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return std::nullopt;

  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_addr.s_addr = htonl(kProbeTarget);
  remote.sin_port = htons(kProbePort);
  // Connecting makes the kernel choose a route, which replaces the wildcard address from bind with
  // a concrete one. Without a route it fails here.
  if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) return std::nullopt;

  sockaddr_storage own{};
  socklen_t length = sizeof own;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&own), &length) != 0) return std::nullopt;
  if (own.ss_family != AF_INET || length < sizeof(sockaddr_in)) return std::nullopt;
  return ntohl(reinterpret_cast<const sockaddr_in*>(&own)->sin_addr.s_addr);
}

}  // namespace quillbox
