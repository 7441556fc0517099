/*
 * Generates seeded random bytes and moves whole files between disk and memory for the suites.
 */
#include "support/test_data.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace tulvo::testing {

std::string randomBytes(std::size_t length, std::uint32_t seed) {
  TestRandom random(seed);
  std::string bytes(length, '\0');
  // Keeps the top byte: a draw of 0x12345678 gives 0x12.
  for (char& b : bytes) b = static_cast<char>(random.next() >> 24);
  return bytes;
}

Bytes readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeBytes(const std::string& path, const Bytes& bytes) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  // A bare file name has an empty parent, which needs no directory.
  if (!parent.empty()) std::filesystem::create_directories(parent);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open also leaves the stream failed, so this check covers it.
  if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace tulvo::testing
