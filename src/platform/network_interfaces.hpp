#pragma once

// The network interfaces as the LAN address choice sees them.
//
// Addresses are 32-bit numbers in host byte order: 192.168.1.5 is 0xC0A80105.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillbox {

// Interface type numbers (the IANA ifType values) kept in a candidate.
inline constexpr std::uint32_t kIfTypeOther = 1;
inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr std::uint32_t kIfTypeIeee80211 = 71;
inline constexpr std::uint32_t kIfTypeTunnel = 131;

// One IPv4 unicast address of an interface that is up.
struct LanCandidate {
  std::string friendly_name;
  std::string description;
  std::uint32_t address = 0;
  std::uint32_t interface_type = kIfTypeOther;
  std::uint32_t metric = 0;
  bool has_gateway = false;

  friend bool operator==(const LanCandidate&, const LanCandidate&) = default;
};

// The IPv4 addresses of this machine's interfaces that are up and running,
// loopback interfaces left out, in the system's order.
std::vector<LanCandidate> enumerate_lan_candidates();

// The local address the system would use to reach a public Internet address:
// a UDP socket is connected (which sends nothing) and its own address read.
// Nothing when any step fails.
std::optional<std::uint32_t> probe_route_address();

}  // namespace quillbox
