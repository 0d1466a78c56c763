#pragma once

// Choice of the IPv4 address that a phone on the same network should open.
//
// Addresses are 32-bit numbers in host byte order: 192.168.1.5 is 0xC0A80105.

#include <cstdint>
#include <filesystem>
#include <functional>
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

// False for 0.0.0.0, 255.255.255.255, 127.0.0.0/8, 169.254.0.0/16,
// 224.0.0.0 to 239.255.255.255 and 198.18.0.0/15; true for every other address.
bool is_usable_ipv4(std::uint32_t address);

// The score of a candidate (higher is more likely reachable from a phone);
// nothing when its address is not usable.
std::optional<int> score_lan_candidate(const LanCandidate& candidate);

// The address of the best scored candidate; among equal scores the one that
// comes last. 127.0.0.1 when no candidate has a score.
std::uint32_t choose_lan_address(const std::vector<LanCandidate>& candidates);

// The local address the system would use to reach a public Internet address:
// a UDP socket is connected (which sends nothing) and its own address read.
// Nothing when any step fails.
std::optional<std::uint32_t> probe_route_address();

// One IPv4 address entry of the system's interface list.
struct InterfaceAddress {
  std::string name;  // the interface name or address label ("eth0", "eth0:1")
  std::uint32_t address = 0;
  unsigned int flags = 0;  // IFF_* flags of the interface
};

// The IPv4 entries of getifaddrs(3), in the order it returns them; empty
// when the call fails.
std::vector<InterfaceAddress> list_interface_addresses();

// Turns interface addresses into candidates, in order. Interfaces that are not
// both IFF_UP and IFF_RUNNING, IFF_LOOPBACK interfaces and loopback-type
// interfaces are left out. The interface type, description, gateway and
// metric come from `sysfs_root`/class/net/<if>/ and `procfs_root`/net/route.
std::vector<LanCandidate> build_lan_candidates(const std::vector<InterfaceAddress>& addresses,
                                               const std::filesystem::path& sysfs_root,
                                               const std::filesystem::path& procfs_root);

// build_lan_candidates over this machine's interfaces, /sys and /proc.
std::vector<LanCandidate> enumerate_lan_candidates();

using RouteProbe = std::function<std::optional<std::uint32_t>()>;
using CandidateSource = std::function<std::vector<LanCandidate>()>;

// The route probe's address when it is usable (the candidates are then not
// looked at); otherwise the choice among the candidates.
std::uint32_t pick_lan_address_using(const RouteProbe& probe, const CandidateSource& candidates);

// pick_lan_address_using with this machine's route probe and interfaces.
std::uint32_t pick_lan_address();

// Dotted decimal: 0xC0A80105 -> "192.168.1.5".
std::string ipv4_to_string(std::uint32_t address);

}  // namespace quillbox
