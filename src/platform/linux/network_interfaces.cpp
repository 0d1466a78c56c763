#include "linux/network_interfaces.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <optional>
#include <string_view>
#include <system_error>

#include "core/file.hpp"

namespace quillbox {
namespace {

// The kernel's files report no size of their own: these bound what is read.
constexpr std::size_t kRouteTableLimit = 16 * 1024 * 1024;
constexpr std::size_t kSysfsValueLimit = 4096;

// Hardware types of /sys/class/net/<if>/type (the ARPHRD_* numbers).
constexpr unsigned long kArphrdEther = 1;
constexpr unsigned long kArphrdLoopback = 772;
constexpr std::array<unsigned long, 6> kArphrdTunnels = {
    768,    // ARPHRD_TUNNEL (IP in IP)
    769,    // ARPHRD_TUNNEL6
    776,    // ARPHRD_SIT
    778,    // ARPHRD_IPGRE
    823,    // ARPHRD_IP6GRE
    65534,  // ARPHRD_NONE (tun, WireGuard)
};

// Bit tested in the hexadecimal Flags column: 0003 has it set, 0001 does not.
constexpr unsigned long kRtfGateway = 0x0002;

// Needed before parse_number, which rejects the newline that ends a sysfs value. Text of nothing
// but whitespace gives an empty view.
std::string_view trim_ascii(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

// Accepts a number only if it fills the whole text and fits T. "100" parses in base 10, while
// "100\n", " 100", "0x10" in base 16 and out-of-range values give nullopt.
template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
  T value{};
  const auto* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
  if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

// Does not follow a final symlink, so a dangling link still counts as present. Any error, such as
// denied access, counts as absent.
bool path_exists(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
}

// The metrics are optional so that a real metric of 0 stays distinct from having no such route.
struct InterfaceRoutes {
  bool has_gateway = false;
  std::optional<std::uint32_t> default_metric;   // smallest metric of its default gateway routes
  std::optional<std::uint32_t> smallest_metric;  // smallest metric of all its routes
};

// Reads the IPv4 routing table in the /proc/net/route layout:
// Iface Destination Gateway Flags RefCnt Use Metric Mask MTU Window IRTT.
std::map<std::string, InterfaceRoutes, std::less<>> read_routes(const std::filesystem::path& route_file) {
  std::map<std::string, InterfaceRoutes, std::less<>> routes;
  auto content = read_file(route_file, kRouteTableLimit);
  if (!content.ok()) return routes;
  std::string_view rest = content.value();
  bool header = true;
  while (!rest.empty()) {
    const auto line_end = rest.find('\n');
    std::string_view line = rest.substr(0, line_end);
    rest = line_end == std::string_view::npos ? std::string_view{} : rest.substr(line_end + 1);
    if (header) {
      header = false;
      continue;
    }
    std::vector<std::string_view> fields;
    std::size_t pos = 0;
    while (pos < line.size()) {
      const auto start = line.find_first_not_of(" \t\r", pos);
      if (start == std::string_view::npos) break;
      auto end = line.find_first_of(" \t\r", start);
      if (end == std::string_view::npos) end = line.size();
      fields.push_back(line.substr(start, end - start));
      pos = end;
    }
    if (fields.size() < 8) continue;
    const auto destination = parse_number<std::uint32_t>(fields[1], 16);
    const auto flags = parse_number<unsigned long>(fields[3], 16);
    const auto metric = parse_number<std::uint32_t>(fields[6], 10);
    const auto mask = parse_number<std::uint32_t>(fields[7], 16);
    if (!destination || !flags || !metric || !mask) continue;

    auto it = routes.find(fields[0]);
    if (it == routes.end()) it = routes.emplace(std::string(fields[0]), InterfaceRoutes{}).first;
    InterfaceRoutes& entry = it->second;
    entry.smallest_metric = std::min(entry.smallest_metric.value_or(*metric), *metric);
    if ((*flags & kRtfGateway) != 0) {
      entry.has_gateway = true;
      if (*destination == 0 && *mask == 0) {
        entry.default_metric = std::min(entry.default_metric.value_or(*metric), *metric);
      }
    }
  }
  return routes;
}

struct InterfaceKind {
  std::uint32_t type = kIfTypeOther;
  std::string description;
};

InterfaceKind read_interface_kind(const std::filesystem::path& interface_dir) {
  InterfaceKind kind;
  std::optional<unsigned long> hardware_type;
  if (auto text = read_file(interface_dir / "type", kSysfsValueLimit); text.ok()) {
    hardware_type = parse_number<unsigned long>(trim_ascii(text.value()), 10);
  }
  const bool wireless = path_exists(interface_dir / "wireless") || path_exists(interface_dir / "phy80211");
  const bool has_device = path_exists(interface_dir / "device");

  if (hardware_type == kArphrdEther) {
    kind.type = wireless ? kIfTypeIeee80211 : kIfTypeEthernet;
  } else if (hardware_type == kArphrdLoopback) {
    kind.type = kIfTypeSoftwareLoopback;
  } else if (hardware_type &&
             std::find(kArphrdTunnels.begin(), kArphrdTunnels.end(), *hardware_type) != kArphrdTunnels.end()) {
    kind.type = kIfTypeTunnel;
  }

  std::error_code ec;
  const auto driver = std::filesystem::read_symlink(interface_dir / "device" / "driver", ec);
  if (!ec) kind.description = driver.filename().string();
  auto append = [&](std::string_view word) {
    if (!kind.description.empty()) kind.description += ' ';
    kind.description += word;
  };
  if (wireless) {
    append("wireless");
  } else if (hardware_type == kArphrdEther && has_device) {
    append("ethernet");
  }
  return kind;
}

}  // namespace

std::vector<InterfaceAddress> list_interface_addresses() {
  std::vector<InterfaceAddress> result;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return result;
  for (const ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // getifaddrs may return entries with a null address, so that test must come before sa_family
    // is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET || entry->ifa_name == nullptr) continue;
    InterfaceAddress item;
    item.name = entry->ifa_name;
    item.address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
    item.flags = entry->ifa_flags;
    result.push_back(std::move(item));
  }
  ::freeifaddrs(list);
  return result;
}

std::vector<LanCandidate> build_lan_candidates(const std::vector<InterfaceAddress>& addresses,
                                               const std::filesystem::path& sysfs_root,
                                               const std::filesystem::path& procfs_root) {
  std::vector<LanCandidate> candidates;
  const auto routes = read_routes(procfs_root / "net" / "route");
  const auto net_dir = sysfs_root / "class" / "net";
  // Caches by device, so "eth0" and "eth0:1" cost one sysfs read.
  std::map<std::string, InterfaceKind, std::less<>> kinds;

  for (const auto& entry : addresses) {
    constexpr unsigned int kUpAndRunning = IFF_UP | IFF_RUNNING;
    // Comparing with the full mask demands both bits; a plain non-zero test would let through an
    // interface that is up but not running.
    if ((entry.flags & kUpAndRunning) != kUpAndRunning || (entry.flags & IFF_LOOPBACK) != 0) continue;

    // An address label such as "eth0:1" belongs to the device "eth0".
    const std::string device = entry.name.substr(0, entry.name.find(':'));
    // The name becomes one path component below net_dir; these values would resolve to some other
    // directory.
    if (device.empty() || device == "." || device == ".." || device.find('/') != std::string::npos) continue;

    auto kind_it = kinds.find(device);
    if (kind_it == kinds.end()) kind_it = kinds.emplace(device, read_interface_kind(net_dir / device)).first;
    const InterfaceKind& kind = kind_it->second;
    if (kind.type == kIfTypeSoftwareLoopback) continue;

    LanCandidate candidate;
    // Keeps the full label, such as "eth0:1", while kind and routes are looked up by device.
    candidate.friendly_name = entry.name;
    candidate.description = kind.description;
    candidate.address = entry.address;
    candidate.interface_type = kind.type;
    if (const auto route = routes.find(device); route != routes.end()) {
      candidate.has_gateway = route->second.has_gateway;
      // The default route's metric wins even over a smaller one: default 600 and a local route at
      // 100 give 600. Without a default gateway route, the smallest metric is used.
      candidate.metric = route->second.default_metric.value_or(route->second.smallest_metric.value_or(0));
    }
    candidates.push_back(std::move(candidate));
  }
  return candidates;
}

std::vector<LanCandidate> enumerate_lan_candidates() {
  return build_lan_candidates(list_interface_addresses(), "/sys", "/proc");
}

}  // namespace quillbox
