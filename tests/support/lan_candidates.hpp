/*
 * Builds LanCandidate values for tests, so that a test names only the fields it cares about.
 */
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "web/lan_address.hpp"

namespace quillbox::testing {

// An IPv4 address in host byte order from its four parts.
constexpr std::uint32_t ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  // The first part lands in the top byte, so ip(127, 0, 0, 1) gives 0x7F000001; each part must
  // stay within 0 to 255.
  return a << 24 | b << 16 | c << 8 | d;
}

inline constexpr std::uint32_t kLoopback = ip(127, 0, 0, 1);

inline LanCandidate candidate(std::uint32_t address, std::string friendly = "", std::string description = "",
                              std::uint32_t type = kIfTypeOther, std::uint32_t metric = 0, bool gateway = false) {
  return LanCandidate{std::move(friendly), std::move(description), address, type, metric, gateway};
}

}  // namespace quillbox::testing
