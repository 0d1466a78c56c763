/*
 * Checks how one LAN address is picked for the server, from the bottom up. An address is first
 * tested for being usable, then each usable adapter gets a score, the best score wins, and a route
 * probe can settle the matter before any adapter is listed. The expected scores are exact sums, so
 * changing one weight breaks rows in several tests. Adapters are made up by helpers, so the
 * results do not depend on the machine's network.
 */
#include <gtest/gtest.h>

#include <ostream>

#include "support/lan_candidates.hpp"
#include "web/lan_address.hpp"

namespace quillbox {

// Stands outside the unnamed namespace because GoogleTest finds it by argument-dependent lookup,
// which would not look in there. Failed comparisons then show readable adapters instead of raw
// bytes.
void PrintTo(const LanCandidate& c, std::ostream* os) {
  *os << "{\"" << c.friendly_name << "\", \"" << c.description << "\", " << ipv4_to_string(c.address) << ", type "
      << c.interface_type << ", metric " << c.metric << ", gateway " << c.has_gateway << "}";
}

namespace {

using testing::candidate;
using testing::ip;
using testing::kLoopback;

// The Wi-Fi adapter and the virtual switch of a typical PC with WSL.
const LanCandidate kWifi = candidate(ip(192, 168, 1, 23), "WLAN", "Intel(R) Wi-Fi 6 AX201", kIfTypeIeee80211, 35, true);
const LanCandidate kWslSwitch =
    candidate(ip(172, 29, 0, 1), "vEthernet (WSL)", "Virtual Ethernet Adapter", kIfTypeEthernet, 5000, false);

TEST(LanAddressTest, UsableAddressRanges) {
  struct Case {
    std::uint32_t address;
    bool usable;
  };
  const Case cases[] = {
      {ip(0, 0, 0, 0), false},         {ip(0, 0, 0, 1), true},          {ip(255, 255, 255, 255), false},
      {ip(255, 255, 255, 254), true},  {ip(127, 0, 0, 1), false},       {ip(127, 255, 255, 254), false},
      {ip(126, 255, 255, 255), true},  {ip(128, 0, 0, 0), true},        {ip(169, 254, 0, 0), false},
      {ip(169, 254, 255, 255), false}, {ip(169, 253, 255, 255), true},  {ip(169, 255, 0, 0), true},
      {ip(224, 0, 0, 1), false},       {ip(239, 255, 255, 255), false}, {ip(223, 255, 255, 255), true},
      {ip(240, 0, 0, 1), true},        {ip(198, 18, 0, 0), false},      {ip(198, 19, 255, 255), false},
      {ip(198, 17, 255, 255), true},   {ip(198, 20, 0, 0), true},       {ip(10, 0, 0, 1), true},
      {ip(192, 168, 1, 5), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_usable_ipv4(c.address), c.usable) << ipv4_to_string(c.address);
  }
}

// The metric costs a tenth of its value, rounded down: 35 costs 3, while 5000 would cost 500 but
// stops at the cap of 50.
TEST(LanAddressTest, ScoresTheWorkedExamples) {
  // 600 + 140 + 100 + 80 - 3
  EXPECT_EQ(score_lan_candidate(kWifi), 917);
  // 440 + 100 - 500 + 80 - 50: several virtual words and "ethernet" inside
  // "vethernet", each list counted once.
  EXPECT_EQ(score_lan_candidate(kWslSwitch), 70);
}

TEST(LanAddressTest, ScoresEachRule) {
  struct Case {
    const char* what;
    LanCandidate candidate;
    int score;
  };
  const Case cases[] = {
      {"10/8", candidate(ip(10, 255, 255, 255)), 480},
      {"172.16/12 low end", candidate(ip(172, 16, 0, 0)), 440},
      {"172.16/12 high end", candidate(ip(172, 31, 255, 255)), 440},
      {"just below 172.16/12", candidate(ip(172, 15, 255, 255)), 100},
      {"just above 172.16/12", candidate(ip(172, 32, 0, 0)), 100},
      {"192.168/16", candidate(ip(192, 168, 0, 0)), 600},
      {"next to 192.168/16", candidate(ip(192, 169, 0, 0)), 100},
      {"public address", candidate(ip(8, 8, 8, 8)), 100},
      {"gateway", candidate(ip(8, 8, 8, 8), "", "", kIfTypeOther, 0, true), 240},
      {"Ethernet type", candidate(ip(8, 8, 8, 8), "", "", kIfTypeEthernet), 200},
      {"802.11 type", candidate(ip(8, 8, 8, 8), "", "", kIfTypeIeee80211), 200},
      {"loopback type", candidate(ip(8, 8, 8, 8), "", "", kIfTypeSoftwareLoopback), -400},
      {"tunnel type", candidate(ip(8, 8, 8, 8), "", "", kIfTypeTunnel), -400},
      {"PPP type counts as other", candidate(ip(8, 8, 8, 8), "", "", 23), 100},
      {"virtual word in any case", candidate(ip(8, 8, 8, 8), "VMware Network Adapter VMnet8"), -400},
      {"virtual word in the description", candidate(ip(8, 8, 8, 8), "Local Area Connection", "TAP-Windows"), -400},
      {"physical word", candidate(ip(8, 8, 8, 8), "Ethernet 2", "Realtek PCIe GbE"), 180},
      {"both lists", candidate(ip(8, 8, 8, 8), "Wi-Fi", "Hyper-V Virtual Switch"), -320},
      {"words do not run across the joining space", candidate(ip(8, 8, 8, 8), "Wi", "-Fi"), 100},
      {"metric below 10", candidate(ip(8, 8, 8, 8), "", "", kIfTypeOther, 9), 100},
      {"metric rounds down", candidate(ip(8, 8, 8, 8), "", "", kIfTypeOther, 499), 51},
      {"metric capped at 500", candidate(ip(8, 8, 8, 8), "", "", kIfTypeOther, 4294967295u), 50},
      {"everything negative", candidate(ip(8, 8, 8, 8), "wg0", "", kIfTypeTunnel, 600), -950},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(score_lan_candidate(c.candidate), c.score) << c.what;
  }
}

TEST(LanAddressTest, LinuxVirtualInterfaceNamesCountAsVirtual) {
  // The description is empty, so the interface name alone has to mark these as virtual.
  const char* names[] = {"docker0",    "veth3f2a1b", "virbr0", "br-5c2e8d1f", "tun0",  "wg0",
                         "tailscale0", "ztks5abcde", "lxcbr0", "vboxnet0",    "vmnet1"};
  for (const char* name : names) {
    // 600 + 100 (Ethernet) - 500
    EXPECT_EQ(score_lan_candidate(candidate(ip(192, 168, 5, 1), name, "", kIfTypeEthernet)), 200) << name;
  }
  // The counterpart: an ordinary wired name gets 600 + 100 with no penalty, and no bonus for a
  // physical word either.
  EXPECT_EQ(score_lan_candidate(candidate(ip(192, 168, 5, 1), "enp3s0", "", kIfTypeEthernet)), 700);
}

TEST(LanAddressTest, UnusableAddressGetsNoScore) {
  // The adapter is otherwise ideal, with Wi-Fi, a gateway and metric 0, so only the address can be
  // the reason. The result is no score at all, which differs from a low one.
  for (std::uint32_t address : {ip(169, 254, 1, 1), kLoopback, ip(0, 0, 0, 0), ip(198, 18, 3, 4), ip(230, 1, 1, 1)}) {
    EXPECT_EQ(score_lan_candidate(candidate(address, "WLAN", "Intel Wi-Fi", kIfTypeIeee80211, 0, true)), std::nullopt)
        << ipv4_to_string(address);
  }
}

TEST(LanAddressTest, ChoosesTheHighestScore) {
  const LanCandidate home = candidate(ip(192, 168, 0, 10), "wlan0", "iwlwifi wireless", kIfTypeIeee80211, 600, true);
  // Scores 440 + 100 - 500 = 40. Its metric of 0 beats the 600 of the home adapter, but a metric
  // can cost 50 at most and so cannot outweigh the rest. Both orders are tried to show that
  // position does not matter when scores differ.
  const LanCandidate switch_address = candidate(ip(172, 20, 0, 1), "virbr0", "", kIfTypeEthernet, 0, false);
  EXPECT_EQ(choose_lan_address({home, switch_address}), ip(192, 168, 0, 10));
  EXPECT_EQ(choose_lan_address({switch_address, home}), ip(192, 168, 0, 10));
  EXPECT_EQ(choose_lan_address({kWslSwitch, kWifi}), kWifi.address);
  EXPECT_EQ(choose_lan_address({kWifi, kWslSwitch}), kWifi.address);
}

TEST(LanAddressTest, EqualScoresGoToTheLastCandidate) {
  const LanCandidate first = candidate(ip(192, 168, 1, 2), "eth0", "", kIfTypeEthernet, 100, true);
  const LanCandidate second = candidate(ip(192, 168, 1, 3), "eth0", "", kIfTypeEthernet, 100, true);
  // Metrics 100 and 109 both cost 10 after rounding down, which makes the tie.
  const LanCandidate third = candidate(ip(192, 168, 7, 9), "eth1", "", kIfTypeEthernet, 109, true);  // same score
  ASSERT_EQ(score_lan_candidate(first), score_lan_candidate(third));
  // On a tie the later candidate replaces the earlier one, so the comparison must accept equal
  // scores. Swapping the two swaps the result.
  EXPECT_EQ(choose_lan_address({first, second}), second.address);
  EXPECT_EQ(choose_lan_address({second, first}), first.address);
  EXPECT_EQ(choose_lan_address({first, second, third}), third.address);
  // A lower score after the best one does not take over.
  EXPECT_EQ(choose_lan_address({second, first, kWslSwitch}), first.address);
}

TEST(LanAddressTest, NegativeScoreBeatsNothingButNothingGivesLoopback) {
  // The tunnel type and the name each cost 500, so the score is far below zero. It must still win
  // as the only usable candidate, so the search cannot start from a best score of 0. Loopback is
  // the answer only when no candidate has a score or the list is empty.
  const LanCandidate tunnel = candidate(ip(100, 64, 0, 7), "tailscale0", "", kIfTypeTunnel, 0, false);
  EXPECT_EQ(choose_lan_address({tunnel, candidate(ip(169, 254, 3, 3))}), tunnel.address);
  EXPECT_EQ(choose_lan_address({candidate(ip(169, 254, 3, 3)), candidate(ip(198, 19, 0, 1))}), kLoopback);
  EXPECT_EQ(choose_lan_address({}), kLoopback);
}

TEST(LanAddressTest, RouteProbeWinsWhenUsable) {
  const std::vector<LanCandidate> adapters = {
      candidate(ip(192, 168, 0, 10), "wlan0", "iwlwifi wireless", kIfTypeIeee80211, 600, true),
      candidate(ip(172, 20, 0, 1), "docker0", "", kIfTypeEthernet, 0, false),
  };
  struct Case {
    const char* what;
    std::optional<std::uint32_t> probe;
    std::vector<LanCandidate> adapters;
    std::uint32_t expected;
    // Whether the adapter list should be asked for at all.
    bool enumerates;
  };
  // The first row's probe address belongs to no listed adapter, which shows that a usable probe
  // result is taken as it is. An unusable result is treated like a failed probe, and the adapters
  // decide.
  const Case cases[] = {
      {"VPN address from the probe", ip(10, 8, 0, 6), adapters, ip(10, 8, 0, 6), false},
      {"link-local probe result", ip(169, 254, 12, 5), adapters, ip(192, 168, 0, 10), true},
      {"loopback probe result", kLoopback, adapters, ip(192, 168, 0, 10), true},
      {"failed probe", std::nullopt, adapters, ip(192, 168, 0, 10), true},
      {"failed probe, reversed adapters", std::nullopt, {adapters[1], adapters[0]}, ip(192, 168, 0, 10), true},
      {"no network at all", std::nullopt, {}, kLoopback, true},
  };
  for (const auto& c : cases) {
    // Counts the calls, since a usable probe must skip the listing and any other case must list
    // exactly once.
    int enumerations = 0;
    const auto enumerate = [&] {
      ++enumerations;
      return c.adapters;
    };
    const std::uint32_t picked = pick_lan_address_using([&] { return c.probe; }, enumerate);
    // Compared as text so that a failure shows dotted addresses and not large integers.
    EXPECT_EQ(ipv4_to_string(picked), ipv4_to_string(c.expected)) << c.what;
    EXPECT_EQ(enumerations, c.enumerates ? 1 : 0) << c.what;
  }
}

TEST(LanAddressTest, FormatsDottedDecimal) {
  EXPECT_EQ(ipv4_to_string(0), "0.0.0.0");
  EXPECT_EQ(ipv4_to_string(0xFFFFFFFFu), "255.255.255.255");
  EXPECT_EQ(ipv4_to_string(ip(192, 168, 1, 5)), "192.168.1.5");
  // Octets are written without padding, and a zero in the middle is kept.
  EXPECT_EQ(ipv4_to_string(ip(10, 0, 200, 7)), "10.0.200.7");
}

}  // namespace
}  // namespace quillbox
