/*
 * Ranks the PC's IPv4 addresses and picks the one a phone should open. A usable address from the
 * route probe wins outright; otherwise each candidate is scored by address range, gateway,
 * interface type, adapter names and metric, and the highest score is kept. Addresses are integers
 * with the first octet in the top byte, and loopback is the answer when nothing usable turns up.
 */
#include "web/lan_address.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "core/text.hpp"

namespace quillbox {
namespace {

constexpr std::uint32_t kLoopbackAddress = 0x7F000001u;  // 127.0.0.1

constexpr std::array<std::string_view, 21> kVirtualWords = {
    "virtual", "vethernet", "wsl", "hyper-v", "vmware", "virtualbox", "tunnel", "tap", "vpn",     "meta", "docker",
    "veth",    "virbr",     "br-", "tun",     "wg",     "tailscale",  "zt",     "lxc", "vboxnet", "vmnet"};

constexpr std::array<std::string_view, 6> kPhysicalWords = {"realtek", "intel",    "qualcomm",
                                                            "wi-fi",   "wireless", "ethernet"};

bool contains_any(std::string_view text, auto const& words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view word) { return text.find(word) != std::string_view::npos; });
}

// `network` must have its host bits clear, or nothing matches. Length 0 is handled apart because
// shifting a 32-bit value by 32 is undefined; length 12 gives the mask 0xFFF00000.
bool in_network(std::uint32_t address, std::uint32_t network, int prefix_length) {
  const std::uint32_t mask = prefix_length == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix_length);
  return (address & mask) == network;
}

}  // namespace

bool is_usable_ipv4(std::uint32_t address) {
  if (address == 0 || address == 0xFFFFFFFFu) return false;
  const std::uint32_t first_octet = address >> 24;
  if (first_octet == 127) return false;
  if (first_octet >= 224 && first_octet <= 239) return false;
  if (in_network(address, 0xA9FE0000u, 16)) return false;  // 169.254.0.0/16
  // A 15-bit prefix covers two second octets, 18 and 19.
  if (in_network(address, 0xC6120000u, 15)) return false;  // 198.18.0.0/15
  return true;
}

std::optional<int> score_lan_candidate(const LanCandidate& candidate) {
  const std::uint32_t address = candidate.address;
  if (!is_usable_ipv4(address)) return std::nullopt;

  int score = 100;
  if (in_network(address, 0x0A000000u, 8)) {
    score = 480;
  } else if (in_network(address, 0xAC100000u, 12)) {
    score = 440;
  } else if (in_network(address, 0xC0A80000u, 16)) {
    score = 600;
  }
  if (candidate.has_gateway) score += 140;

  switch (candidate.interface_type) {
    case kIfTypeEthernet:
    case kIfTypeIeee80211: score += 100; break;
    case kIfTypeSoftwareLoopback:
    case kIfTypeTunnel: score -= 500; break;
    default: break;
  }

  const std::string name = ascii_lower(candidate.friendly_name + " " + candidate.description);
  // Both lists may match, each counting once: "vEthernet" contains "vethernet" and "ethernet", a
  // net -420.
  if (contains_any(name, kVirtualWords)) score -= 500;
  if (contains_any(name, kPhysicalWords)) score += 80;

  // Capped before the division, so the metric costs at most 50 points.
  score -= static_cast<int>(std::min<std::uint32_t>(candidate.metric, 500) / 10);
  return score;
}

std::uint32_t choose_lan_address(const std::vector<LanCandidate>& candidates) {
  std::optional<int> best_score;
  std::uint32_t best = kLoopbackAddress;
  for (const auto& candidate : candidates) {
    const auto score = score_lan_candidate(candidate);
    if (!score) continue;
    // Scores can be negative, so the first scored candidate is accepted through the empty
    // optional, not by comparison with zero.
    if (!best_score || *score >= *best_score) {
      best_score = score;
      best = candidate.address;
    }
  }
  return best;
}

std::uint32_t pick_lan_address_using(const RouteProbe& probe, const CandidateSource& candidates) {
  if (probe) {
    if (const auto probed = probe(); probed && is_usable_ipv4(*probed)) return *probed;
  }
  if (!candidates) return kLoopbackAddress;
  return choose_lan_address(candidates());
}

std::uint32_t pick_lan_address() { return pick_lan_address_using(probe_route_address, enumerate_lan_candidates); }

std::string ipv4_to_string(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

}  // namespace quillbox
