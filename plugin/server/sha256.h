// SHA-256, for storing agent tokens as hashes only. Our own, so the plugin links no crypto library
// (the bundle is cross-built for arm64); held to the published test vectors.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace pulseboard {

using Digest = std::array<std::uint8_t, 32>;

[[nodiscard]] Digest Sha256(std::string_view data);
// Lower-case hex, 64 characters.
[[nodiscard]] std::string HexOf(const Digest& d);

// Whether `a` and `b` are the same text, looking at every byte of the longer one whatever differs.
[[nodiscard]] bool SameInConstantTime(std::string_view a, std::string_view b);

}  // namespace pulseboard
