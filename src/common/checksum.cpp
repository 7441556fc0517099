/*
 * Each object keeps an XXH3 streaming state on the heap: the constructor resets it before the
 * first update, updates feed it piece by piece, and digest reads it without ending the stream.
 */
#include "common/checksum.h"

#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

namespace tulvo {

struct Checksum64::State {
  XXH3_state_t xxh3;
};

Checksum64::Checksum64() : state_(std::make_unique<State>()) { reset(); }
Checksum64::~Checksum64() = default;
// Copies the running state, so both objects continue separately from the bytes given so far; no
// reset is needed first.
Checksum64::Checksum64(const Checksum64& other) : state_(std::make_unique<State>()) {
  XXH3_copyState(&state_->xxh3, &other.state_->xxh3);
}
Checksum64& Checksum64::operator=(const Checksum64& other) {
  // Self-assignment is skipped because the library copies with memcpy, whose blocks must not
  // overlap.
  if (this != &other) XXH3_copyState(&state_->xxh3, &other.state_->xxh3);
  return *this;
}

void Checksum64::reset() { XXH3_64bits_reset(&state_->xxh3); }

void Checksum64::update(const void* data, std::size_t size) {
  // An empty piece adds nothing, so its data pointer may be null.
  if (size > 0) XXH3_64bits_update(&state_->xxh3, data, size);
}

std::uint64_t Checksum64::digest() const { return XXH3_64bits_digest(&state_->xxh3); }

std::uint64_t Checksum64::of(const void* data, std::size_t size) { return XXH3_64bits(data, size); }

struct Checksum128::State {
  XXH3_state_t xxh3;
};

Checksum128::Checksum128() : state_(std::make_unique<State>()) { XXH3_128bits_reset(&state_->xxh3); }
Checksum128::~Checksum128() = default;

void Checksum128::update(const void* data, std::size_t size) {
  if (size > 0) XXH3_128bits_update(&state_->xxh3, data, size);
}

Digest128 Checksum128::digest() const {
  const XXH128_hash_t hash = XXH3_128bits_digest(&state_->xxh3);
  return Digest128{hash.low64, hash.high64};
}

}  // namespace tulvo
