// The parts of an archive this program writes beyond the plain format: the trailer marker on the
// first header line and the trailer after the body. Tests use these to compare our archives
// with the plain format's bytes and to reach the plain format's own failure paths.
#pragma once

#include <string>

namespace tulvo::testing {

// The archive as the plain format defines it: the marker removed from the first line and the
// trailer (its length read from its last fields) cut off. An archive without the marker is
// returned unchanged.
std::string plainFormatArchive(const std::string& archive);

// The trailer's bytes, or "" when the archive has no marker.
std::string trailerOf(const std::string& archive);

}  // namespace tulvo::testing
