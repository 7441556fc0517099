// Options, archive creation and reading, and the end of the run.
#include "frontend/command_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "coder/body_decoder.h"
#include "coder/body_encoder.h"
#include "common/byte_io.h"
#include "common/tracked_array.h"
#include "common/tracked_string.h"
#include "frontend/archive_header.h"
#include "frontend/archive_trailer.h"
#include "frontend/error_report.h"
#include "frontend/file_flow.h"
#include "frontend/input_list.h"
#include "frontend/input_spool.h"
#include "frontend/memory_budget.h"
#include "frontend/name_selection.h"
#include "frontend/piped_archive.h"
#include "frontend/output_tree.h"
#include "frontend/progress_display.h"
#include "frontend/quoted_name.h"
#include "frontend/run_options.h"
#include "frontend/run_status.h"
#include "frontend/signal_watch.h"
#include "frontend/tree_restorer.h"
#include "frontend/stream_buffer.h"
#include "frontend/temporary_pattern.h"
#include "modelling/kernel_choice.h"

namespace tulvo {

namespace {

// What a run does with an archive it reads.
enum class ReadMode { kExtract, kTest, kList };

[[noreturn]] void refuseExisting(const char* archiveName) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: already exists (--force replaces it)\n", QuotedName(archiveName).c_str());
  fatalError();
}

// A line of the run's own on out (the progress display's stream), or nothing when the run is
// quiet (out is null).
__attribute__((format(printf, 2, 3))) void say(std::FILE* out, const char* format, ...) {
  if (out == nullptr) return;
  std::va_list arguments;
  va_start(arguments, format);
  std::vfprintf(out, format, arguments);
  va_end(arguments);
}

// The new archive while it is being written: a file next to the archive's name, which replaces
// it only through commit(). Destroyed without commit (a fatal error unwinding), it removes the
// temporary file and leaves whatever stood under the archive's name untouched. The temporary is
// the registered CleanupPath while it exists, so a second signal removes it as well.
class PendingArchive {
 public:
  PendingArchive(ResourceMeter& meter, const char* archiveName) : archiveName_(archiveName), temporaryName_(meter, archiveName) {
    makeTemporaryPattern(temporaryName_);
    const int descriptor = ::mkstemp(temporaryName_.data());
    if (descriptor < 0) {
      reportError(archiveName, errno);
      fatalError();
    }
    created_ = true;
    // A second signal, which ends the process without unwinding, removes it too.
    CleanupPath::set(temporaryName_.c_str());
    // mkstemp makes the file private; an archive gets the permissions any new file would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(descriptor, 0666 & ~mask);
    stream_ = ::fdopen(descriptor, "wb+");
    if (stream_ == nullptr) {
      const int error = errno;
      ::close(descriptor);
      reportError(archiveName, error);
      fatalError();
    }
    useLargeBuffer(stream_);
  }
  ~PendingArchive() {
    if (stream_ != nullptr) std::fclose(stream_);
    if (created_) {
      std::remove(temporaryName_.c_str());
      CleanupPath::clear();
    }
  }
  PendingArchive(const PendingArchive&) = delete;
  PendingArchive& operator=(const PendingArchive&) = delete;

  std::FILE* stream() { return stream_; }

  // Ends the run when something written so far did not reach the file.
  void checkWritten() {
    if (std::ferror(stream_) != 0) {
      reportError(archiveName_, errno);
      fatalError();
    }
  }

  // Flushes and closes the file and gives it the archive's name: over whatever stands there when
  // replace is set, and only where nothing does otherwise (an archive that appeared since the run
  // checked is not replaced either).
  void commit(bool replace) {
    checkWritten();
    std::FILE* stream = stream_;
    stream_ = nullptr;
    if (std::fclose(stream) != 0) {
      reportError(archiveName_, errno);
      fatalError();
    }
    if (replace ? std::rename(temporaryName_.c_str(), archiveName_) != 0 : !renameWithoutReplacing()) {
      if (errno == EEXIST) refuseExisting(archiveName_);
      reportError(archiveName_, errno);
      fatalError();
    }
    CleanupPath::clear();
    created_ = false;
  }

 private:
  // renameat2 with RENAME_NOREPLACE; where the file system has no such rename, a hard link to the
  // name (which fails on anything standing there) and the temporary name removed.
  bool renameWithoutReplacing() {
    if (::renameat2(AT_FDCWD, temporaryName_.c_str(), AT_FDCWD, archiveName_, RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (::link(temporaryName_.c_str(), archiveName_) != 0) return false;
    ::unlink(temporaryName_.c_str());
    return true;
  }

  const char* archiveName_;
  TrackedString temporaryName_;
  std::FILE* stream_ = nullptr;
  bool created_ = false;
};

// Closes a stream when a fatal error unwinds past it.
struct StreamCloser {
  std::FILE* stream;
  ~StreamCloser() {
    if (stream != nullptr) std::fclose(stream);
  }
};

void printSummary(std::FILE* out, const ResourceMeter& meter) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - meter.startTime).count();
  say(out, "Time %1.2f sec, used %" PRId64 " bytes of memory\n", seconds, meter.peakBytes);
}

// The one stored name standard input may get: --name NAME, or "stdin".
constexpr char kStandardInputName[] = "stdin";

// Adds standard input (spooled) to the list under storedName.
void appendSpooledInput(InputList& list, const InputSpool& spool, const char* storedName) {
  if (storedName[0] == '\0' || !nameFitsHeader(storedName) || storedNameRefused(storedName)) {
    std::fflush(stdout);
    std::fprintf(stderr, "--name %s: an archive cannot store this name (empty, absolute, with a \"..\" component, or holding CR, LF, TAB or 0x1A)\n",
                 QuotedName(storedName).c_str());
    fatalError();
  }
  ArchiveEntry entry;
  entry.kind = EntryKind::kFile;
  entry.size = spool.size();
  entry.nameAt = list.entries.addText(storedName);
  entry.sourceAt = list.entries.addText(spool.path());
  list.entries.add(entry);
}

// Expands every argument into the list (from firstArgument on; "-" is standard input, spooled);
// ends the run when nothing is to be compressed.
void collectInputs(InputList& list, RunStatus& status, const RunOptions& options, int firstArgument, int argumentCount,
                   char** arguments, std::optional<InputSpool>& spool) {
  // Counts entries of every kind: an argument that is an empty directory or a link is found.
  std::int32_t fileCount = 0;
  for (int a = firstArgument; a < argumentCount; ++a) {
    if (std::strcmp(arguments[a], "-") == 0) {
      if (spool.has_value()) fatalError("-: standard input is given twice");
      spool.emplace("the data");
      appendSpooledInput(list, *spool, options.storedName != nullptr ? options.storedName : kStandardInputName);
      ++fileCount;
      continue;
    }
    TrackedString copy(list.meter, arguments[a]);
    char* text = copy.data();
    for (char* p = text; *p != '\0'; ++p) {
      if (*p == '\\') *p = '/';
    }
    std::int32_t length = copy.length();
    while (length > 0 && text[length - 1] == '/') text[--length] = '\0';
    copy.assign(text);
    text = copy.data();
    std::int32_t prefixLength = 0;
    if (const char* lastSeparator = std::strrchr(text, '/')) {
      prefixLength = static_cast<std::int32_t>(lastSeparator - text) + 1;
    } else if (length >= 2 && text[1] == ':') {
      prefixLength = 2;
    }
    const int problemsBefore = status.problemsReported;
    const std::int32_t count = expandInputPath(list, text, prefixLength);
    // An argument whose problems were reported already needs no second message.
    if (count == 0 && (a > 0 || argumentCount == 1) && status.problemsReported == problemsBefore) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s: not found, skipping...\n", QuotedName(text).c_str());
      status.fileFailed = true;
    }
    fileCount += count;
  }
  if (options.storedName != nullptr && !spool.has_value()) fatalError("--name names a file read from standard input (-); none is given");
  if (fileCount < 1) fatalError("Nothing to compress\n");
  finishInputList(list);
}

// Where a new archive goes: a pending file beside its name, or standard output.
struct ArchiveOutput {
  std::optional<PendingArchive> pending;
  std::optional<PipedArchive> pipe;

  std::FILE* stream() { return pipe.has_value() ? pipe->stream() : pending->stream(); }
  void checkWritten() { pipe.has_value() ? pipe->checkWritten() : pending->checkWritten(); }
};

// Writes the header of the entries' header files and says so; returns its checksum and sets its
// length.
std::uint64_t writeHeader(ArchiveOutput& output, std::FILE* out, const char* archiveName, std::int32_t level, const EntryList& entries,
                          std::int64_t& headerLength) {
  TrackedString lines(entries.meter());
  entries.appendHeaderLines(lines);
  std::FILE* archive = output.stream();
  const std::uint64_t headerChecksum = writeArchiveHeader(archive, level, lines.c_str());
  say(out, "Creating archive %s with %d file(s)...\n", QuotedName(archiveName).c_str(), entries.headerFileCount());
  // On a full disk the header itself may not reach the file.
  std::fflush(archive);
  output.checkWritten();
  headerLength = static_cast<std::int64_t>(ftello(archive));
  if (output.pipe.has_value()) output.pipe->beginBody();
  return headerChecksum;
}

// Codes every header file into the body, filling its trailer record; returns the checksum of
// all the files' bytes.
std::uint64_t compressEntries(ResourceMeter& meter, RunStatus& status, ProgressDisplay& progress, BodyEncoder& encoder,
                              ArchiveOutput& output, const char* archiveName, EntryList& entries) {
  FileCompressor compressor(meter, status, progress, encoder, output.stream(), archiveName);
  for (std::int32_t i = 0; i < entries.headerFileCount(); ++i) {
    compressor.compressFile(entries.sourcePath(i), entries.name(i), entries[i].size, entries[i].metadata);
    output.checkWritten();
    endRunIfInterrupted(archiveName);
  }
  return compressor.contentsChecksum();
}

// Appends the trailer after the body that ends at the stream's position; returns the archive's
// length.
std::int64_t writeTrailer(ArchiveOutput& output, const char* archiveName, const EntryList& entries, TrailerSums& sums) {
  std::FILE* archive = output.stream();
  std::fflush(archive);
  output.checkWritten();
  sums.bodyLength = static_cast<std::int64_t>(ftello(archive)) - sums.headerLength;
  if (output.pipe.has_value()) {
    sums.bodyChecksum = output.pipe->endBody();
  } else {
    // The body is read back for its checksum; it is still in the page cache.
    if (!ArchiveTrailer::checksumOf(archive, sums.headerLength, sums.bodyLength, sums.bodyChecksum)) {
      reportError(archiveName, errno);
      fatalError();
    }
    fseeko(archive, 0, SEEK_END);
  }
  ArchiveTrailer::write(archive, entries, sums);
  std::fflush(archive);
  return static_cast<std::int64_t>(ftello(archive));
}

void createArchive(ResourceMeter& meter, RunStatus& status, ProgressDisplay& progress, const RunOptions& options,
                   int argumentCount, char** arguments) {
  std::FILE* out = progress.out();
  const std::int32_t level = options.level;
  // "-" as the first argument: the archive goes to standard output. A first argument ending in
  // .tulvo is the archive's whole name, and never a file to archive.
  const bool piped = std::strcmp(arguments[0], "-") == 0;
  const bool fullName = !piped && namesArchive(arguments[0]);
  TrackedString archiveName(meter, arguments[0]);
  if (!fullName) {
    archiveName.append(".");
    archiveName.append(kArchiveExtension);
  }
  const char* shownName = piped ? PipedArchive::kName : archiveName.c_str();
  if (piped) PipedArchive::refuseTerminal();
  // Checked before anything is read: a refused run touches nothing. commit() checks again.
  struct stat existing;
  if (!piped && !options.force && ::lstat(archiveName.c_str(), &existing) == 0) refuseExisting(archiveName.c_str());

  InputList list(meter, status);
  list.followLinks = options.followLinks;
  list.dedup = !options.noDedup;
  std::optional<InputSpool> spool;
  collectInputs(list, status, options, fullName || (piped && argumentCount > 1) ? 1 : 0, argumentCount, arguments, spool);
  endRunIfInterrupted(shownName);
  // Before the temporary archive exists: a run that cannot hold its model creates nothing.
  MemoryBudget::check(shownName, level);
  EntryList& entries = list.entries;

  ArchiveOutput output;
  if (piped) {
    output.pipe.emplace();
  } else {
    output.pending.emplace(meter, archiveName.c_str());
  }
  TrailerSums sums;
  sums.headerChecksum = writeHeader(output, out, shownName, level, entries, sums.headerLength);

  const std::int64_t totalSize = entries.headerBytes();
  BodyEncoder encoder(meter, level, output.stream(), compressionThreads(options));
  encoder.predictor().expectInputBytes(totalSize);
  const ProgressDisplay::Watch watching(progress, encoder.notes());
  progress.startRun(totalSize, entries.headerFileCount());
  sums.contentsChecksum = compressEntries(meter, status, progress, encoder, output, shownName, entries);
  encoder.flush();
  nameOwners(entries);
  const std::int64_t archiveLength = writeTrailer(output, shownName, entries, sums);
  endRunIfInterrupted(shownName);
  if (piped) {
    output.pipe->finish();
  } else {
    output.pending->commit(options.force);
  }
  if (totalSize > 0 && archiveLength > 0) {
    say(out, "%" PRId64 " -> %" PRId64 " bytes (ratio %.3f, %.3f bits per byte)\n", totalSize, archiveLength,
        static_cast<double>(totalSize) / static_cast<double>(archiveLength),
        8.0 * static_cast<double>(archiveLength) / static_cast<double>(totalSize));
  } else {
    say(out, "%" PRId64 " -> %" PRId64 " bytes\n", totalSize, archiveLength);
  }
  printSummary(out, meter);
}

// The header files of a parsed header as entries, in header order.
void entriesFromHeader(const ArchiveContents& contents, EntryList& entries) {
  for (std::int32_t i = 0; i < contents.fileCount; ++i) {
    ArchiveEntry entry;
    entry.kind = EntryKind::kFile;
    entry.size = contents.sizes[i];
    entry.nameAt = entries.addText(contents.names[i]);
    entries.add(entry);
  }
}

// An archive being read: its stream, what its header and trailer say, and its entries.
// One member of an archive file as a stream of its own: bytes start..end of the file, read with
// pread, so that the header, trailer and body readers see offsets from the member's start and
// its end as the end of the file.
struct MemberWindow {
  int descriptor = -1;
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::int64_t position = 0;  // from start
};

ssize_t readWindow(void* cookie, char* buffer, std::size_t size) {
  MemberWindow& w = *static_cast<MemberWindow*>(cookie);
  const std::int64_t left = w.end - w.start - w.position;
  if (left <= 0) return 0;
  const std::size_t want = static_cast<std::size_t>(left) < size ? static_cast<std::size_t>(left) : size;
  const ssize_t got = ::pread(w.descriptor, buffer, want, static_cast<off_t>(w.start + w.position));
  if (got > 0) w.position += got;
  return got;
}

int seekWindow(void* cookie, off64_t* offset, int whence) {
  MemberWindow& w = *static_cast<MemberWindow*>(cookie);
  const std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? w.position : w.end - w.start;
  const std::int64_t target = base + static_cast<std::int64_t>(*offset);
  if (target < 0) return -1;
  w.position = target;
  *offset = static_cast<off64_t>(target);
  return 0;
}

// Where each member of an archive file lies: archives joined end to end ("cat a.tulvo b.tulvo")
// are found from the last, each version 3 trailer giving its member's length. What is left in
// front when no such trailer ends there (an archive of an earlier version, or one without a
// trailer) is the first member. An archive that is not a regular file is one member.
void findMembers(std::FILE* archive, ResourceMeter& meter, TrackedArray<MemberWindow>& members) {
  struct stat info;
  std::int64_t end = 0;
  if (::fstat(::fileno(archive), &info) == 0 && S_ISREG(info.st_mode)) end = static_cast<std::int64_t>(info.st_size);
  TrackedArray<MemberWindow> fromEnd(meter);
  while (end > 0) {
    const std::int64_t length = ArchiveTrailer::memberLengthAt(archive, end, meter);
    if (length <= 0 || length == end) break;
    fromEnd.push(MemberWindow{::fileno(archive), end - length, end, 0});
    end -= length;
  }
  members.resize(0);
  members.push(MemberWindow{::fileno(archive), 0, end, 0});
  for (std::int32_t k = fromEnd.size() - 1; k >= 0; --k) members.push(fromEnd[static_cast<std::size_t>(k)]);
  std::rewind(archive);
}

struct OpenedArchive {
  OpenedArchive(ResourceMeter& meter, const char* name) : archiveName(name), contents(meter), entries(meter) {}
  ~OpenedArchive() {
    if (ownsStream && stream != nullptr) std::fclose(stream);
  }
  OpenedArchive(const OpenedArchive&) = delete;
  OpenedArchive& operator=(const OpenedArchive&) = delete;

  const char* archiveName;
  std::FILE* stream = nullptr;
  bool ownsStream = false;  // a member's window, closed with it
  MemberWindow window;
  ArchiveContents contents;
  EntryList entries;
  bool hasTrailer = false;
  ArchiveTrailer trailer;        // read when hasTrailer
  std::int64_t bodyLength = -1;  // from the trailer; -1 without one
};

// Opens the archive file.
std::FILE* openArchiveFile(const char* archiveName) {
  // Read-only: extracting never writes the archive, so a read-only archive can be extracted.
  std::FILE* archive = std::fopen(archiveName, "rb");
  if (archive == nullptr) {
    // Opening a named pipe waits for its writer; a signal ends that wait.
    const int error = errno;
    endRunIfInterrupted(archiveName);
    reportError(archiveName, error);
    fatalError();
  }
  useLargeBuffer(archive);
  return archive;
}

// Reads the member's header into entries; the stream is then at the body's start. The one
// member of a file is read from the file's own stream; each of several through its window.
void openArchive(OpenedArchive& opened, std::FILE* file, const MemberWindow& window, bool several) {
  if (several) {
    opened.window = window;
    const cookie_io_functions_t functions{readWindow, nullptr, seekWindow, nullptr};
    opened.stream = ::fopencookie(&opened.window, "rb", functions);
    if (opened.stream == nullptr) fatalError("Out of memory");
    opened.ownsStream = true;
    useLargeBuffer(opened.stream);
  } else {
    opened.stream = file;
  }
  readArchiveHeader(opened.stream, opened.archiveName, opened.contents);
  entriesFromHeader(opened.contents, opened.entries);
}

// An archive that promises a trailer must have it whole, and the trailer must be this header's:
// it is read first, before any file is touched. The body is checked against it unless only the
// list is wanted. The entries get the trailer's metadata.
void readTrailer(OpenedArchive& opened, bool checkBody) {
  std::FILE* archive = opened.stream;
  ArchiveContents& contents = opened.contents;
  ArchiveTrailer& trailer = opened.trailer;
  std::int64_t archiveLength = -1;
  if (fseeko(archive, 0, SEEK_END) == 0) archiveLength = static_cast<std::int64_t>(ftello(archive));
  opened.hasTrailer = contents.hasTrailer || ArchiveTrailer::endsWithMagic(archive, archiveLength);
  if (opened.hasTrailer && archiveLength < 0) {
    // A pipe or device named as the archive: its checksums stand at its end, which a stream that
    // cannot seek only reaches after its body. Standard input ("-") is spooled for that.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: cannot seek in it to check its trailer first; give it as standard input instead (tulvo -d - [DIR] < %s)\n",
                 QuotedName(opened.archiveName).c_str(), QuotedName(opened.archiveName).c_str());
    fatalError();
  }
  fseeko(archive, static_cast<off_t>(contents.headerLength), SEEK_SET);
  if (!opened.hasTrailer) return;
  std::uint64_t bodyChecksum = 0;
  if (!trailer.read(archive, 0, archiveLength, contents.headerLength, opened.entries) || trailer.headerChecksum() != contents.headerChecksum ||
      (checkBody && (!ArchiveTrailer::checksumOf(archive, contents.headerLength, trailer.bodyLength(), bodyChecksum) ||
                     bodyChecksum != trailer.bodyChecksum()))) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: archive truncated or damaged\n", QuotedName(opened.archiveName).c_str());
    fatalError();
  }
  opened.bodyLength = trailer.bodyLength();
  fseeko(archive, static_cast<off_t>(contents.headerLength), SEEK_SET);
}

// The type and permission bits of an entry as ls and tar -tv show them ("drwxr-xr-x"), "h" for a
// hard link as tar marks it; "-?????????" when the archive records no modes.
void describeMode(const ArchiveEntry& e, bool known, char (&text)[11]) {
  const char* types = "-dlh-";
  text[0] = types[static_cast<int>(e.kind)];
  const std::uint32_t mode = e.metadata.mode;
  const char* letters = "rwxrwxrwx";
  for (int k = 0; k < 9; ++k) text[1 + k] = !known ? '?' : (mode & (0400u >> k)) != 0 ? letters[k] : '-';
  if (known && (mode & 04000u) != 0) text[3] = (mode & 0100u) != 0 ? 's' : 'S';
  if (known && (mode & 02000u) != 0) text[6] = (mode & 0010u) != 0 ? 's' : 'S';
  if (known && (mode & 01000u) != 0) text[9] = (mode & 0001u) != 0 ? 't' : 'T';
  text[10] = '\0';
}

// Every entry as tar -tv shows it, without decoding the body: type and mode, owner, size, time
// and name (a link with its target, a hard link or copy with its original), then a total line
// with the entry count, the bytes of all files and the archive's size.
void listArchive(const OpenedArchive& opened, std::int32_t& entryCount, std::int64_t& bytes) {
  const EntryList& entries = opened.entries;
  std::printf("Archive %s: level %d, %s, %d file(s)\n", QuotedName(opened.archiveName).c_str(), opened.contents.level,
              opened.hasTrailer ? "with checksums" : "no checksums", entries.headerFileCount());
  entryCount += entries.size();
  for (std::int32_t i = 0; i < entries.size(); ++i) {
    const ArchiveEntry& e = entries[i];
    const EntryMetadata& metadata = e.metadata;
    char mode[11];
    describeMode(e, opened.hasTrailer, mode);
    char owner[64] = "-";
    char when[32] = "-";
    char note[128] = "";
    if (opened.hasTrailer) {
      char user[24];
      char group[24];
      std::snprintf(user, sizeof user, "%u", metadata.uid);
      std::snprintf(group, sizeof group, "%u", metadata.gid);
      std::snprintf(owner, sizeof owner, "%s/%s", entries.text(e.userAt) != nullptr ? QuotedName(entries.text(e.userAt)).c_str() : user,
                    entries.text(e.groupAt) != nullptr ? QuotedName(entries.text(e.groupAt)).c_str() : group);
      const std::time_t seconds = static_cast<std::time_t>(metadata.mtimeSeconds);
      struct tm local;
      if (::localtime_r(&seconds, &local) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
      if ((metadata.flags & EntryMetadata::kNotArchived) != 0) std::snprintf(note, sizeof note, "  (not archived)");
      if (metadata.shrank()) {
        std::snprintf(note, sizeof note, "  (shrank from %" PRId64 " to %" PRId64 " bytes while it was archived)", e.size,
                      metadata.realLength);
      }
    }
    bytes += e.size;
    const char* joint = "";
    const char* other = "";
    const char* close = "";
    if (e.kind == EntryKind::kSymbolicLink) joint = " -> ", other = entries.text(e.targetAt);
    if (e.kind == EntryKind::kHardLink) joint = " link to ", other = entries.name(e.original);
    if (e.kind == EntryKind::kCopy) joint = " (copy of ", other = entries.name(e.original), close = ")";
    std::printf("%s %-13s %12" PRId64 " %-19s %s%s%s%s%s\n", mode, owner, e.size, when, QuotedName(entries.name(i)).c_str(), joint,
                *joint != '\0' ? QuotedName(other).c_str() : "", close, note);
  }
}

// True when the extraction writes or creates something for entry index: selected (its stored
// name accepted) and, for a header file, its bytes archived.
bool reachesOutputTree(const EntryList& entries, const TrackedArray<std::uint8_t>& selected, std::int32_t index) {
  if (selected[static_cast<std::size_t>(index)] == 0 || storedNameRefused(entries.name(index))) return false;
  return (entries[index].metadata.flags & EntryMetadata::kNotArchived) == 0;
}

// Opens the output directory before the model is built (creating it when it is missing), and
// makes sure a file can be created where the first entry that does not exist yet would go, by
// creating and removing one there: an output directory that cannot be written ends the run now,
// "<directory>: reason", not file by file once the body is decoded. A run that only compares
// existing files needs no write, so a read-only tree can still be compared.
void prepareOutputTree(ResourceMeter& meter, OutputTree& tree, const EntryList& entries, const TrackedArray<std::uint8_t>& selected) {
  std::int32_t first = 0;
  while (first < entries.size() && !reachesOutputTree(entries, selected, first)) ++first;
  if (first == entries.size()) return;
  int error = tree.open(false);
  if (error == ENOENT) error = tree.open(true);
  if (error != 0) {
    reportError(tree.displayName(), error);
    fatalError();
  }
  TrackedString shown(meter);
  for (std::int32_t i = first; i < entries.size(); ++i) {
    if (!reachesOutputTree(entries, selected, i)) continue;
    OutputTree::ResolvedPath resolved;
    const OutputTree::Resolution resolution = tree.resolveParent(entries.name(i), false, resolved);
    struct stat info;
    const bool missing = resolution == OutputTree::Resolution::kMissing ||
                         (resolution == OutputTree::Resolution::kResolved &&
                          ::fstatat(resolved.parent.get(), resolved.leaf, &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT);
    if (!missing) continue;
    if (const int probeError = tree.probeWritable(resolved.parent.get()); probeError != 0) {
      reportError(tree.directoryName(entries.name(i), resolved.parentLength, shown), probeError);
      fatalError();
    }
    return;
  }
}

// A name that selects nothing is reported before any file is touched; the others go on.
void reportUnmatched(RunStatus& status, NameSelection& selection, const EntryList& entries) {
  for (std::int32_t i = 0; i < entries.size(); ++i) (void)selection.selects(entries.name(i));
  if (selection.forEachUnmatched([](const char* name) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: not in the archive\n", QuotedName(name).c_str());
      }) > 0) {
    status.fileFailed = true;
  }
}

// Which entries a run handles: selected by the names given (all without names) and not refused;
// a refused name is reported once, here.
void selectEntries(const EntryList& entries, NameSelection& selection, ReadMode mode, TrackedArray<std::uint8_t>& selected,
                   bool reportRefused = true) {
  selected.resize(entries.size());
  for (std::int32_t i = 0; i < entries.size(); ++i) {
    const char* name = entries.name(i);
    bool chosen = mode == ReadMode::kTest || selection.selectsAll() || selection.selects(name);
    if (chosen && mode != ReadMode::kTest && storedNameRefused(name)) {
      if (reportRefused) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: stored name is absolute, has a drive or a \"..\" component; not written\n",
                     QuotedName(name).c_str());
      }
      // A header file is still decoded and reported as not extracted; any other entry is skipped.
      if (i >= entries.headerFileCount()) chosen = false;
    }
    selected[static_cast<std::size_t>(i)] = chosen ? 1 : 0;
  }
}

// Decodes every header file in body order and extracts, compares, tests or drops it; the hard
// links and copies of each are made from it as soon as it is whole. When a file is not selected
// but a copy or link of it is, the first of those takes its decoded bytes.
void decodeEntries(ResourceMeter& meter, RunStatus& status, FileExtractor& extractor, TreeRestorer& restorer, ReadMode mode,
                   bool toStdout, const OpenedArchive& opened, const TrackedArray<std::uint8_t>& selected, const char* directory) {
  const EntryList& entries = opened.entries;
  const std::int32_t n = entries.headerFileCount();
  // The selected repeats of each header file, as lists: firstRepeat per file, nextRepeat per entry.
  TrackedArray<std::int32_t> firstRepeat(meter, n);
  TrackedArray<std::int32_t> nextRepeat(meter, entries.size());
  for (std::int32_t i = 0; i < n; ++i) firstRepeat[static_cast<std::size_t>(i)] = -1;
  for (std::int32_t r = entries.size() - 1; r >= n; --r) {
    const ArchiveEntry& e = entries[r];
    if (e.original < 0 || selected[static_cast<std::size_t>(r)] == 0 || mode == ReadMode::kTest || toStdout) continue;
    nextRepeat[static_cast<std::size_t>(r)] = firstRepeat[static_cast<std::size_t>(e.original)];
    firstRepeat[static_cast<std::size_t>(e.original)] = r;
  }
  TrackedString path(meter);
  for (std::int32_t i = 0; i < n; ++i) {
    endRunIfInterrupted(opened.archiveName);
    const FileRecord* record = opened.hasTrailer ? &entries[i].metadata : nullptr;
    const char* name = entries.name(i);
    const std::int64_t size = entries[i].size;
    std::int32_t repeat = firstRepeat[static_cast<std::size_t>(i)];
    if (mode == ReadMode::kTest) {
      extractor.dropFile(name, size, record, DropReason::kTest);
      continue;
    }
    const char* source = name;
    bool holds = false;
    if (toStdout) {
      // The selected files' bytes, one after another, each checked before it is written.
      if (selected[static_cast<std::size_t>(i)] != 0) {
        extractor.writeFileTo(name, size, record, stdout, "standard output");
      } else {
        extractor.dropFile(name, size, record, DropReason::kNotSelected);
      }
      continue;
    }
    if (selected[static_cast<std::size_t>(i)] != 0) {
      path.assign(directory);
      path.append(name);
      if (storedNameRefused(name)) {
        extractor.dropFile(path.c_str(), size, record, DropReason::kNotWritten);
      } else {
        holds = extractor.extractOrCompareFile(name, path.c_str(), size, record);
      }
    } else if (repeat >= 0) {
      // The first selected repeat gets the bytes, with the original's checks and its own metadata.
      FileRecord merged = entries[repeat].metadata;
      merged.checksum = entries[i].metadata.checksum;
      merged.checksumMask = entries[i].metadata.checksumMask;
      merged.flags = entries[i].metadata.flags;
      merged.realLength = entries[i].metadata.realLength;
      source = entries.name(repeat);
      path.assign(directory);
      path.append(source);
      holds = extractor.extractOrCompareFile(source, path.c_str(), size, &merged);
      repeat = nextRepeat[static_cast<std::size_t>(repeat)];
    } else {
      extractor.dropFile(name, size, record, DropReason::kNotSelected);
    }
    for (; repeat >= 0; repeat = nextRepeat[static_cast<std::size_t>(repeat)]) {
      if (holds) {
        restorer.restoreRepeat(entries, repeat, source);
      } else {
        std::fflush(stdout);
        path.assign(directory);
        path.append(entries.name(repeat));
        std::fprintf(stderr, "%s: not extracted (the file it repeats was not)\n", QuotedName(path.c_str()).c_str());
        status.noteFailure();
      }
    }
  }
}

// A level-0 body is exactly the files' segment streams; anything after them (before the trailer,
// when there is one) was not written.
void checkBodyEnd(const OpenedArchive& opened) {
  if (opened.contents.level != 0) return;
  const bool bodyEnds = opened.hasTrailer
                            ? static_cast<std::int64_t>(ftello(opened.stream)) == opened.contents.headerLength + opened.bodyLength
                            : readByte(opened.stream) == EOF;
  if (!bodyEnds) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: archive damaged (data after the last file)\n", QuotedName(opened.archiveName).c_str());
    fatalError();
  }
}

// The line that starts a member: what is done to how many files, from which archive, at which
// level; "(member K of M)" when the archive file joins several.
void printMemberTitle(std::FILE* out, ReadMode mode, const OpenedArchive& opened, std::int32_t k, std::int32_t memberCount) {
  char memberNote[48] = "";
  if (memberCount > 1) std::snprintf(memberNote, sizeof memberNote, " (member %d of %d)", k + 1, memberCount);
  say(out, "%s %d file(s) from %s -%d%s\n", mode == ReadMode::kTest ? "Testing" : "Extracting", opened.entries.headerFileCount(),
      QuotedName(opened.archiveName).c_str(), opened.contents.level, memberNote);
  if (!opened.hasTrailer) say(out, "%s: archive carries no checksums; its files cannot be verified\n", QuotedName(opened.archiveName).c_str());
}

// Decodes one member: its files, then its directories and links.
void decodeMember(ResourceMeter& meter, RunStatus& status, ProgressDisplay& progress, ReadMode mode, bool toStdout, bool force,
                  OpenedArchive& opened, OutputTree& tree, const TrackedArray<std::uint8_t>& selected, const char* directory) {
  BodyDecoder decoder(meter, opened.contents.level, opened.stream, opened.bodyLength);
  decoder.predictor().expectInputBytes(opened.entries.headerBytes());
  const ProgressDisplay::Watch watching(progress, decoder.predictor().notes());
  FileExtractor extractor(meter, status, progress, decoder, &tree);
  extractor.setReplaceExisting(force);
  TreeRestorer restorer(meter, status, tree, directory, progress.out());
  decodeEntries(meter, status, extractor, restorer, mode, toStdout, opened, selected, directory);
  checkBodyEnd(opened);
  // Every file's bytes matched their 32-bit checksums; all of them together must match 64 bits.
  if (opened.hasTrailer && opened.trailer.hasContentsChecksum() && extractor.contentsChecksum() != opened.trailer.contentsChecksum()) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: archive damaged (the files' bytes do not match its checksum)\n", QuotedName(opened.archiveName).c_str());
    fatalError();
  }
  // Directories and links once every file of the member is written (none for standard output).
  if (mode == ReadMode::kExtract && !toStdout) restorer.restoreTrailerEntries(opened.entries, selected);
}

// Reads an archive file: every member's header and trailer first (all checked before any file
// is touched, and the names given matched against all of them), then member after member.
void readArchive(ResourceMeter& meter, RunStatus& status, ProgressDisplay& progress, ReadMode mode, bool toStdout,
                 bool force, int argumentCount, char** arguments) {
  std::FILE* out = progress.out();
  // "-": the archive comes from standard input, spooled whole first, so that its trailer can be
  // checked before any file is touched, as for an archive file.
  const bool fromPipe = std::strcmp(arguments[0], "-") == 0;
  const char* archiveName = fromPipe ? "standard input" : arguments[0];
  std::FILE* file = fromPipe ? InputSpool("the archive").release() : openArchiveFile(archiveName);
  if (fromPipe) useLargeBuffer(file);
  StreamCloser closer{file};
  TrackedArray<MemberWindow> windows(meter);
  findMembers(file, meter, windows);
  const std::int32_t memberCount = windows.size();
  std::vector<std::unique_ptr<OpenedArchive>> members;
  std::int32_t highestLevel = 0;
  for (std::int32_t k = 0; k < memberCount; ++k) {
    members.push_back(std::make_unique<OpenedArchive>(meter, archiveName));
    OpenedArchive& opened = *members.back();
    openArchive(opened, file, windows[static_cast<std::size_t>(k)], memberCount > 1);
    readTrailer(opened, mode != ReadMode::kList);
    if (opened.contents.level > highestLevel) highestLevel = opened.contents.level;
  }
  // Names after the output directory (after the archive with --stdout): only the files they
  // select are extracted, compared or written out.
  const int namesFrom = toStdout ? 1 : 2;
  NameSelection selection(meter, arguments + namesFrom, argumentCount > namesFrom ? argumentCount - namesFrom : 0);
  if (mode == ReadMode::kList) {
    std::int32_t entryCount = 0;
    std::int64_t bytes = 0;
    for (const auto& member : members) listArchive(*member, entryCount, bytes);
    struct stat info;
    const std::int64_t archiveLength = ::fstat(::fileno(file), &info) == 0 ? static_cast<std::int64_t>(info.st_size) : -1;
    std::printf("%d %s, %" PRId64 " bytes, archive %" PRId64 " bytes\n", entryCount, entryCount == 1 ? "entry" : "entries", bytes,
                archiveLength);
    return;
  }
  // Before any file or directory is touched and before the first line about the files.
  MemoryBudget::check(archiveName, highestLevel);

  TrackedString directory(meter);
  deriveOutputDirectory(directory, fromPipe ? "-" : archiveName, !toStdout && argumentCount >= 2 ? arguments[1] : nullptr);
  OutputTree tree(meter, directory.c_str());
  tree.setMessages(out);
  for (const auto& member : members) {
    for (std::int32_t i = 0; i < member->entries.size(); ++i) (void)selection.selects(member->entries.name(i));
  }
  printMemberTitle(out, mode, *members.front(), 0, memberCount);
  reportUnmatched(status, selection, members.front()->entries);
  TrackedArray<std::uint8_t> selected(meter);
  std::int64_t totalSize = 0;
  for (const auto& member : members) totalSize += member->entries.headerBytes();
  // Files written to standard output touch no directory.
  if (mode == ReadMode::kExtract && !toStdout) {
    for (const auto& member : members) {
      selectEntries(member->entries, selection, mode, selected, false);
      prepareOutputTree(meter, tree, member->entries, selected);
    }
  }
  std::int32_t fileCount = 0;
  for (const auto& member : members) fileCount += member->entries.headerFileCount();
  progress.startRun(totalSize, fileCount);
  for (std::int32_t k = 0; k < memberCount; ++k) {
    OpenedArchive& opened = *members[static_cast<std::size_t>(k)];
    selectEntries(opened.entries, selection, mode, selected);
    if (k > 0) printMemberTitle(out, mode, opened, k, memberCount);
    decodeMember(meter, status, progress, mode, toStdout, force, opened, tree, selected, directory.c_str());
    endRunIfInterrupted(archiveName);
  }
  members.clear();
  closer.stream = nullptr;
  std::fclose(file);
  printSummary(out, meter);
}

bool lowerCaseEqual(const char* text, const char* lowerCase) {
  for (; *lowerCase != '\0'; ++text, ++lowerCase) {
    char c = *text;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != *lowerCase) return false;
  }
  return *text == '\0';
}

}  // namespace

bool namesArchive(const char* argument) {
  const std::size_t length = std::strlen(argument);
  return length > 6 && argument[length - 6] == '.' && lowerCaseEqual(argument + length - 5, kArchiveExtension);
}

void printUsage(std::FILE* stream, std::int32_t defaultLevel) {
  std::fprintf(stream,
      "tulvo: context-mixing file compressor and archiver\n"
      "\n"
      "Create an archive:\n"
      "  tulvo -LEVEL FILE             compress FILE into FILE.tulvo\n"
      "  tulvo -LEVEL ARCHIVE FILES... create ARCHIVE.tulvo from files and trees\n"
      "                                (ARCHIVE itself when it ends in .tulvo)\n"
      "  tulvo FILE                    the same at level %d\n"
      "An existing archive is kept: the run is refused unless --force is given.\n"
      "\n"
      "Extract, compare, check, list:\n"
      "  tulvo -d ARCHIVE [DIR [NAMES...]]\n"
      "                                extract into DIR (default: beside the archive);\n"
      "                                files that exist are compared; NAMES select\n"
      "  tulvo ARCHIVE.tulvo           extract beside the archive\n"
      "  tulvo --test ARCHIVE          decode and verify every file, write nothing\n"
      "  tulvo --list ARCHIVE          level, checksums, each file's size, time, name\n"
      "\n"
      "Pipes (\"-\"; standard input is spooled to a temporary file first):\n"
      "  tulvo -LEVEL ARCHIVE -        archive standard input, stored as \"stdin\"\n"
      "                                (--name NAME stores it as NAME)\n"
      "  tulvo -LEVEL - FILES...       write the archive to standard output\n"
      "  tulvo -d ARCHIVE --stdout [NAMES...]\n"
      "                                the files' bytes to standard output, each\n"
      "                                checked before it is written\n"
      "  tulvo -d - [DIR]              read the archive from standard input\n"
      "\n"
      "Levels and their memory (MB of 2^20 bytes), the same to compress and extract:\n"
      "  -0 store (0.5 MB)  -1 38 MB  -2 44 MB  -3 57 MB  -4 128 MB\n"
      "  -5 224 MB (the default)  -6 416 MB  -7 800 MB  -8 1568 MB  -9 3104 MB\n"
      "-1 to -3 are several times faster; -5 is the sweet spot; -6 to -9 help only\n"
      "inputs much larger than -5's tables, by about 1%% at most.\n"
      "\n"
      "Options, in any order before the archive name:\n"
      "  --force        replace an existing archive; with -d, replace existing files\n"
      "                 (each once it is checked) instead of comparing them\n"
      "  -q, --quiet    print only errors\n"
      "  -v, --verbose  also print each file's time\n"
      "  --name NAME    the stored name of standard input (also --name=NAME)\n"
      "  --follow-links archive what symbolic links point to, not the links\n"
      "  --no-dedup     code every file, also one identical to another\n"
      "  --threads N    how many cores a compression may use (default: the machine's,\n"
      "                 up to %d); the archive is the same for every count; reading\n"
      "                 always uses one\n"
      "  -h, --help     this text;  -V, --version  the version\n"
      "  --             end of the options: later arguments that begin with - are\n"
      "                 names (tulvo -5 arc -- -notes)\n"
      "\n"
      "With a single argument and both standard input and output on a terminal (as a\n"
      "desktop's \"open with\" gives), tulvo waits for ENTER before it exits.\n"
      "To view the contents: more < archive.tulvo\n",
      defaultLevel, static_cast<int>(kPipelineStages));
}

int runTulvo(int argc, char** argv) {
  const SignalWatch signals;
  ResourceMeter meter;
  meter.reset();
  RunStatus status;
  ProgressDisplay progress(meter, stdout, ProgressDisplay::screenOf(stdout));
  bool pause = false;
  int exitStatus = kExitSuccess;
  try {
    // The developer override of the vector kernels (TULVO_KERNELS) must name a set this
    // processor runs; anything else ends the run before it starts.
    if (const char* problem = kernelOverrideProblem()) fatalError(problem);
    const RunOptions options = readRunOptions(argc, argv);
    if (options.help || options.version) {
      if (options.help) printUsage(stdout, kDefaultLevel);
      if (options.version) printVersion();
      std::fflush(stdout);
      return kExitSuccess;
    }
    const int argumentCount = options.operandCount;
    char** arguments = argv + options.firstOperand;
    ReadMode readMode = ReadMode::kExtract;
    if (options.test || options.list) {
      // Both read one archive and write nothing.
      readMode = options.test ? ReadMode::kTest : ReadMode::kList;
      if (argumentCount != 1) fatalError(readMode == ReadMode::kTest ? "Usage: tulvo --test ARCHIVE" : "Usage: tulvo --list ARCHIVE");
    }
    if (options.toStdout && !options.extract) fatalError("--stdout goes with -d: tulvo -d ARCHIVE --stdout [NAMES...]");
    if (argumentCount < 1) {
      std::fflush(stdout);
      printUsage(stderr, kDefaultLevel);
      fatalError();
    }
    // Without a level, a first argument ending in .tulvo selects extraction; with one, never.
    const bool reads = options.extract || readMode != ReadMode::kExtract || (!options.levelGiven && namesArchive(arguments[0]));
    if (reads && options.storedName != nullptr) fatalError("--name names a file read from standard input (-); none is given");
    // The form a desktop's "open with" gives: one argument, no option, and a terminal both ways.
    pause = !options.anyOption && argumentCount == 1 && ::isatty(STDIN_FILENO) != 0 && ::isatty(STDOUT_FILENO) != 0;
    // Where standard output carries data, the run's own lines go to standard error.
    std::FILE* messages = stdout;
    if (options.quiet) {
      messages = nullptr;
    } else if (options.toStdout || (!reads && std::strcmp(arguments[0], "-") == 0)) {
      messages = stderr;
    }
    progress.setOutput(messages, messages != nullptr ? ProgressDisplay::screenOf(messages) : ProgressDisplay::Screen{},
                       options.verbose);
    if (reads) {
      readArchive(meter, status, progress, readMode, options.toStdout, options.force, argumentCount, arguments);
    } else {
      createArchive(meter, status, progress, options, argumentCount, arguments);
    }
    exitStatus = status.fileFailed ? kExitFileFailed : kExitSuccess;
  } catch (const FatalError& error) {
    // What ended the run is an error: on stderr, after everything the run printed before it.
    progress.interruptLine();
    std::fflush(stdout);
    if (error.message != nullptr) std::fprintf(stderr, "%s\n", error.message);
    exitStatus = kExitFatal;
  } catch (const std::bad_alloc&) {
    // A model object (an ordinary allocation, not a tracked array) could not be created: the
    // same end as a tracked array that cannot be allocated, not an abort.
    progress.interruptLine();
    std::fflush(stdout);
    std::fprintf(stderr, "Out of memory\n");
    exitStatus = kExitFatal;
  }
  // A run asked to stop by a signal does not wait, and says so in its exit status (a signal
  // during the wait ends it).
  if (pause && interruptSignal() == 0) {
    std::printf("\nPress ENTER to close...\n");
    std::fflush(stdout);
    std::getchar();
  }
  if (interruptSignal() != 0) exitStatus = kExitSignalBase + interruptSignal();
  std::fflush(stdout);
  return exitStatus;
}

}  // namespace tulvo
