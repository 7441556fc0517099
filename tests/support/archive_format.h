// The parts of an archive this program writes beyond the plain format: the trailer marker on the
// first header line and the trailer after the body. Tests use these to compare our archives
// with the plain format's bytes and to reach the plain format's own failure paths.
#pragma once

#include <string>

#include "frontend/archive_trailer.h"
#include "frontend/entry_list.h"

namespace tulvo::testing {

// The archive as the plain format defines it: the marker removed from the first line and the
// trailer (its length read from its last fields) cut off. An archive without the marker is
// returned unchanged.
std::string plainFormatArchive(const std::string& archive);

// The trailer's bytes, or "" when the archive has no marker.
std::string trailerOf(const std::string& archive);

// The archive at path read as extraction reads it: the header's files and the trailer's
// entries into entries, the trailer's sums into trailer. False when the trailer does not read.
bool readArchiveEntries(const std::string& path, EntryList& entries, ArchiveTrailer& trailer);

}  // namespace tulvo::testing
