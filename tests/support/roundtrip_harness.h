// Helpers for round trips: synthetic inputs, file trees, a test JPEG, and an in-process codec that
// codes a segment stream with a fresh predictor so the predictor's structure can be watched bit by
// bit. Directories, files and runs of the program come from support/cli_harness.h.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/test_data.h"

namespace tulvo {
class BitPredictor;
}

namespace tulvo::roundtrip {

using testing::Bytes;

// Every regular file under root, by relative path, with its contents; directories as "<path>/".
// A root that is a file gives one entry named ""; a missing root gives none.
std::vector<std::pair<std::string, Bytes>> treeContents(const std::string& root);

// Deterministic inputs, drawn from testing::TestRandom(seed).
Bytes wordText(std::size_t size, std::uint32_t seed);           // English-like words and lines
Bytes callPatternCode(std::size_t size, std::uint32_t seed);    // x86-like bytes full of E8 calls
Bytes recordTable(std::size_t size);                            // 16-byte little-endian records
// The first `limit` bytes of the concatenated files under the project's src/ directory.
Bytes projectSources(std::size_t limit);
// The first `limit` bytes of an installed executable (/usr/bin/ls or similar); empty if none.
Bytes installedExecutable(std::size_t limit);
// A baseline JPEG of a synthetic width x height photo made with cjpeg; empty if cjpeg is missing.
Bytes baselineJpeg(int width, int height);

// The segment stream writeSegments makes of the chunk.
Bytes segmentStreamOf(const Bytes& chunk);
// One segment header: kind and big-endian length.
Bytes segmentHeader(std::uint8_t kind, std::uint32_t length);

// Codes every byte of `stream` at `level` with a fresh predictor (a session of its own) and
// returns the coded body. afterBit, when given, runs after every coded bit with the predictor and
// the index of the byte that bit belongs to.
Bytes compressStream(const Bytes& stream, int level,
                     const std::function<void(const BitPredictor&, std::size_t byteIndex, int bitIndex)>& afterBit = {});
// Decodes `count` bytes of a body made by compressStream at the same level.
Bytes decompressStream(const Bytes& body, std::size_t count, int level);

}  // namespace tulvo::roundtrip
