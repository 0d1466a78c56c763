#pragma once

// Choice of the IPv4 address that a phone on the same network should open.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/network_interfaces.hpp"

namespace quillbox {

// False for 0.0.0.0, 255.255.255.255, 127.0.0.0/8, 169.254.0.0/16,
// 224.0.0.0 to 239.255.255.255 and 198.18.0.0/15; true for every other address.
bool is_usable_ipv4(std::uint32_t address);

// The score of a candidate (higher is more likely reachable from a phone);
// nothing when its address is not usable.
std::optional<int> score_lan_candidate(const LanCandidate& candidate);

// The address of the best scored candidate; among equal scores the one that
// comes last. 127.0.0.1 when no candidate has a score.
std::uint32_t choose_lan_address(const std::vector<LanCandidate>& candidates);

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
