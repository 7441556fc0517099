// PendingFile: an extracted file while it is being written, under a temporary name in its own
// directory, until commit() gives it its name.
//
// The temporary is the file's name plus ".tmp-" and six random characters (temporary_pattern.h),
// created with O_CREAT | O_EXCL | O_NOFOLLOW relative to the directory's descriptor, so it is
// always a new file in that very directory. commit() renames it to the file's name without ever
// replacing what stands there (renameat2 with RENAME_NOREPLACE, or where the file system or kernel
// lacks it, a hard link to the name and the temporary unlinked), unless the caller asks it to
// replace. Destroyed uncommitted (a failure, the unwinding of a fatal error or a signal), it
// removes the temporary: whatever happens, no file stands under a stored name that was not
// completely written and checked.
//
// Easy to get wrong: a run killed outright (SIGKILL, power loss) leaves the temporary, never a
// partial file under the stored name, so a later run extracts that name again instead of
// comparing with a fragment.
#pragma once

#include <cstdio>

#include "common/resource_meter.h"
#include "common/tracked_string.h"
#include "frontend/output_tree.h"

namespace tulvo {

class PendingFile {
 public:
  // Nothing is created yet; parent is the file's directory, name its last name there.
  PendingFile(ResourceMeter& meter, DirectoryHandle parent, const char* name);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  // Creates the temporary file and opens its stream: 0, or the system's reason.
  int create();
  std::FILE* stream() { return stream_; }
  // Flushes and closes the stream: 0, or the reason a write did not reach the file.
  int close();
  // Gives the closed temporary its name: 0, EEXIST when something stands under the name (never
  // replaced unless replaceExisting), or another reason. The temporary stays until discard or the
  // destructor when this fails.
  int commit(bool replaceExisting);
  // Closes the stream and removes the temporary, once; nothing after commit.
  void discard();

 private:
  DirectoryHandle parent_;
  const char* name_;
  TrackedString temporaryName_;
  std::FILE* stream_ = nullptr;
  bool created_ = false;  // the temporary stands and is this object's to remove
};

}  // namespace tulvo
