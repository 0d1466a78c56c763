/*
 * Checks how interface addresses, sysfs entries and the kernel's route table are merged into LAN
 * candidates, and how one address is then picked from them. The fixture writes a small fake tree
 * into a temporary directory before each of its tests, which hand the tree's roots to
 * build_lan_candidates together with made-up addresses and flags. Comparing whole lists also pins
 * which interfaces are dropped and in what order the others come out. The last test uses the real
 * machine instead, so it can check just general properties of the result.
 */
#include <gtest/gtest.h>

#include <net/if.h>
#include <ostream>

#include "linux/network_interfaces.hpp"
#include "support/lan_candidates.hpp"
#include "support/temp_dir.hpp"
#include "web/lan_address.hpp"

namespace quillbox {

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in quillbox
// itself and not move into the unnamed namespace below. A failed list comparison then shows
// readable fields.
void PrintTo(const LanCandidate& c, std::ostream* os) {
  *os << "{\"" << c.friendly_name << "\", \"" << c.description << "\", " << ipv4_to_string(c.address) << ", type "
      << c.interface_type << ", metric " << c.metric << ", gateway " << c.has_gateway << "}";
}

namespace {

using testing::TempDir;
using testing::write_text;

using testing::candidate;
using testing::ip;
using testing::kLoopback;

// A fake /sys/class/net and /proc/net/route of a laptop with wired and
// wireless network cards, a container bridge and a few tunnels.
class LinuxInterfacesTest : public ::testing::Test {
 protected:
  // An interface needs both flags to become a candidate: below, eth1 has just IFF_UP and eth2 just
  // IFF_RUNNING, and neither is expected in the result.
  static constexpr unsigned kUpRunning = IFF_UP | IFF_RUNNING;

  void add_interface(const std::string& name, const std::string& type_text) {
    const auto dir = net_dir() / name;
    std::filesystem::create_directories(dir);
    // An empty text leaves the directory without a type file, which is how a test asks for an
    // interface of unknown hardware type.
    if (!type_text.empty()) write_text(dir / "type", type_text);
  }
  void add_device(const std::string& name, const std::string& driver) {
    const auto device = net_dir() / name / "device";
    std::filesystem::create_directories(device);
    if (!driver.empty()) {
      // The link dangles, because no bus directory is created under sys_. The driver name must
      // therefore come from the link's own target, whose last part is the name, and not from
      // following it.
      std::filesystem::create_symlink("../../../../bus/pci/drivers/" + driver, device / "driver");
    }
  }
  std::filesystem::path net_dir() const { return sys_ / "class" / "net"; }

  void SetUp() override {
    add_interface("lo", "772\n");
    add_interface("eth0", "1\n");
    add_device("eth0", "e1000e");
    add_interface("wlan0", "1\n");
    add_device("wlan0", "iwlwifi");
    std::filesystem::create_directories(net_dir() / "wlan0" / "wireless");
    add_interface("wlx1", "1\n");  // a USB stick seen only through its phy link
    add_device("wlx1", "");
    // This link dangles too, so the mere presence of phy80211 has to mark the card as wireless.
    std::filesystem::create_directory_symlink("../../ieee80211/phy1", net_dir() / "wlx1" / "phy80211");
    add_interface("docker0", "1\n");
    add_interface("wg0", "65534\n");
    add_interface("sit1", "776\n");
    add_interface("ppp0", "512\n");
    add_interface("lo2", "772\n");  // a loopback-type device without the loopback flag
    add_interface("eth1", "1\n");
    add_device("eth1", "r8169");

    std::filesystem::create_directories(proc_ / "net");
    // Addresses are little-endian hex: 0101A8C0 is 192.168.1.1. For wlan0 the tests expect metric
    // 600, the lower of its two default routes, and not the 20 of its subnet route. wg0 has no
    // default route, so its lowest metric, 30, counts, while its other route supplies the gateway.
    // The last ppp0 line has an unreadable destination and must be skipped, or its 5 would replace
    // 1024.
    write_text(proc_ / "net" / "route",
               "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
               "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
               "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"
               "wlan0\t00000000\t0100000A\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
               "wlan0\t00000000\t0200000A\t0003\t0\t0\t700\t00000000\t0\t0\t0\n"
               "wlan0\t0000000A\t00000000\t0001\t0\t0\t20\t000000FF\t0\t0\t0\n"
               "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
               "wg0\t0000080A\t0100080A\t0003\t0\t0\t70\t0000FFFF\t0\t0\t0\n"
               "wg0\t0100080A\t00000000\t0005\t0\t0\t30\tFFFFFFFF\t0\t0\t0\n"
               "ppp0\t00000000\t00000000\t0001\t0\t0\t1024\t00000000\t0\t0\t0\n"
               "ppp0\tnot-hex\t00000000\t0003\t0\t0\t5\t00000000\t0\t0\t0\n");
  }

  // Must be declared before sys_ and proc_, whose initializers read it.
  TempDir root_;
  std::filesystem::path sys_ = root_ / "sys";
  std::filesystem::path proc_ = root_ / "proc";
};

TEST_F(LinuxInterfacesTest, MapsInterfacesToCandidates) {
  const std::vector<InterfaceAddress> addresses = {
      {"lo", ip(127, 0, 0, 1), kUpRunning | IFF_LOOPBACK},
      {"eth0", ip(192, 168, 1, 20), kUpRunning},
      {"eth0:1", ip(192, 168, 1, 21), kUpRunning},
      {"wlan0", ip(10, 0, 0, 5), kUpRunning},
      {"wlx1", ip(10, 0, 1, 5), kUpRunning},
      {"docker0", ip(172, 17, 0, 1), kUpRunning},
      {"wg0", ip(10, 8, 0, 1), kUpRunning},
      {"sit1", ip(10, 9, 0, 1), kUpRunning},
      {"ppp0", ip(100, 70, 0, 2), kUpRunning},
      {"lo2", ip(127, 0, 0, 2), kUpRunning},
      {"eth1", ip(192, 168, 9, 9), IFF_UP},       // cable unplugged: not running
      {"eth2", ip(192, 168, 8, 8), IFF_RUNNING},  // administratively down
      {"gone0", ip(192, 168, 7, 7), kUpRunning},  // no sysfs entry at all
  };
  // Keeps the order of the input. The alias eth0:1 keeps its full name but takes driver, type and
  // route from eth0. Both loopback devices are gone, lo2 by its type file alone, while gone0 stays
  // with type Other and no description.
  const std::vector<LanCandidate> expected = {
      candidate(ip(192, 168, 1, 20), "eth0", "e1000e ethernet", kIfTypeEthernet, 100, true),
      candidate(ip(192, 168, 1, 21), "eth0:1", "e1000e ethernet", kIfTypeEthernet, 100, true),
      candidate(ip(10, 0, 0, 5), "wlan0", "iwlwifi wireless", kIfTypeIeee80211, 600, true),
      candidate(ip(10, 0, 1, 5), "wlx1", "wireless", kIfTypeIeee80211, 0, false),
      candidate(ip(172, 17, 0, 1), "docker0", "", kIfTypeEthernet, 0, false),
      candidate(ip(10, 8, 0, 1), "wg0", "", kIfTypeTunnel, 30, true),
      candidate(ip(10, 9, 0, 1), "sit1", "", kIfTypeTunnel, 0, false),
      candidate(ip(100, 70, 0, 2), "ppp0", "", kIfTypeOther, 1024, false),
      candidate(ip(192, 168, 7, 7), "gone0", "", kIfTypeOther, 0, false),
  };
  EXPECT_EQ(build_lan_candidates(addresses, sys_, proc_), expected);
}

TEST_F(LinuxInterfacesTest, MapsHardwareTypes) {
  struct Case {
    const char* type_text;
    std::uint32_t type;
  };
  const Case cases[] = {
      {"768\n", kIfTypeTunnel}, {"769\n", kIfTypeTunnel},    {"776\n", kIfTypeTunnel}, {"778\n", kIfTypeTunnel},
      {"823\n", kIfTypeTunnel}, {"65534\n", kIfTypeTunnel},  {"1\n", kIfTypeEthernet}, {"32\n", kIfTypeOther},
      {"", kIfTypeOther},       {"garbage\n", kIfTypeOther},
  };
  int index = 0;
  for (const auto& c : cases) {
    // A fresh name for each case, if0 to if9, so that no type file from an earlier case is read
    // again.
    const std::string name = "if" + std::to_string(index++);
    add_interface(name, c.type_text);
    const auto candidates = build_lan_candidates({{name, ip(192, 168, 3, 3), kUpRunning}}, sys_, proc_);
    // Stops the test before candidates[0] is read from an empty list.
    ASSERT_EQ(candidates.size(), 1u) << c.type_text;
    EXPECT_EQ(candidates[0].interface_type, c.type) << "type file " << c.type_text;
  }
}

TEST_F(LinuxInterfacesTest, MissingRouteTableLeavesNoGatewayAndMetricZero) {
  // The no-proc directory is not created. Type and driver still come from sysfs, so just the
  // metric and the gateway fall back.
  const auto candidates = build_lan_candidates({{"eth0", ip(192, 168, 1, 20), kUpRunning}}, sys_, root_ / "no-proc");
  EXPECT_EQ(candidates, std::vector<LanCandidate>{
                            candidate(ip(192, 168, 1, 20), "eth0", "e1000e ethernet", kIfTypeEthernet, 0, false)});
}

TEST_F(LinuxInterfacesTest, FakeTreeFeedsTheChoice) {
  // The wired card (600 + 140 + 100 + 80 - 10 = 910) beats the Wi-Fi card
  // (480 + 140 + 100 + 80 - 50 = 750) and the bridge.
  const auto candidates = build_lan_candidates({{"docker0", ip(172, 17, 0, 1), kUpRunning},
                                                {"eth0", ip(192, 168, 1, 20), kUpRunning},
                                                {"wlan0", ip(10, 0, 0, 5), kUpRunning}},
                                               sys_, proc_);
  // The first callable yields no address, so the choice has to come from the candidates. docker0
  // is listed first, so taking the first entry would fail here.
  EXPECT_EQ(pick_lan_address_using([] { return std::optional<std::uint32_t>{}; }, [&] { return candidates; }),
            ip(192, 168, 1, 20));
}

TEST(LanAddressSystemTest, ThisMachineGivesAUsableAddressOrLoopback) {
  // Reads the real interface list; the route probe only connects a UDP
  // socket, which sends nothing.
  for (const auto& c : enumerate_lan_candidates()) {
    EXPECT_NE(c.interface_type, kIfTypeSoftwareLoopback) << c.friendly_name;
    EXPECT_NE(c.address >> 24, 127u) << c.friendly_name;
  }
  const std::uint32_t picked = pick_lan_address();
  // A machine without a network has no usable candidate, so loopback is accepted as the answer.
  EXPECT_TRUE(picked == kLoopback || is_usable_ipv4(picked)) << ipv4_to_string(picked);
}

}  // namespace
}  // namespace quillbox
