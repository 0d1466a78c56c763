#pragma once

#ifndef QUILLBOX_LINUX_INTERNALS
#error "Linux backend header: only src/platform/linux and its tests include it"
#endif

// The Linux interface list: getifaddrs(3) for the addresses and flags,
// sysfs for the interface type and driver, /proc/net/route for gateways and
// metrics.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/network_interfaces.hpp"

namespace quillbox {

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

}  // namespace quillbox
