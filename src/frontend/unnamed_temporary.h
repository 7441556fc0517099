// Unnamed temporary files: the transform check's segment streams, the spool of standard input and
// of files written to standard output.
//
// Each is created in the temporary directory ($TMPDIR when it is set and not empty, the
// convention every program follows, else /tmp) with mkstemp and unlinked at once, so it goes when
// it is closed, at the end of the run or when the process is killed: no name is left behind on
// any path out of the run.
#pragma once

#include <cstdio>

namespace tulvo {

// $TMPDIR when it is set and not empty, else "/tmp".
const char* temporaryDirectory();

// A new, empty file in directory, unlinked at once and open for reading and writing; null with
// errno set when it cannot be made.
std::FILE* createUnnamedTemporary(const char* directory = temporaryDirectory());

}  // namespace tulvo
