// SHA-256 of a byte string, as 64 lower-case hex digits: the fingerprint the golden archive test
// pins archives with.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tulvo::roundtrip {

std::string sha256Hex(const std::vector<std::uint8_t>& bytes);

}  // namespace tulvo::roundtrip
