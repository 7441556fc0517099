// Options, archive creation and reading, and the end of the run.
#include "frontend/command_line.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>

#include "coder/arithmetic_coder.h"
#include "common/byte_io.h"
#include "common/tracked_array.h"
#include "common/tracked_string.h"
#include "frontend/archive_header.h"
#include "frontend/archive_trailer.h"
#include "frontend/error_report.h"
#include "frontend/file_flow.h"
#include "frontend/input_list.h"
#include "frontend/memory_budget.h"
#include "frontend/name_selection.h"
#include "frontend/output_tree.h"
#include "frontend/progress_display.h"
#include "frontend/quoted_name.h"
#include "frontend/run_options.h"
#include "frontend/run_status.h"
#include "frontend/signal_watch.h"
#include "frontend/stream_buffer.h"
#include "frontend/temporary_pattern.h"

namespace tulvo {

namespace {

// What a run does with an archive it reads.
enum class ReadMode { kExtract, kTest, kList };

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

  // Flushes and closes the file and gives it the archive's name.
  void commit() {
    checkWritten();
    std::FILE* stream = stream_;
    stream_ = nullptr;
    if (std::fclose(stream) != 0) {
      reportError(archiveName_, errno);
      fatalError();
    }
    if (std::rename(temporaryName_.c_str(), archiveName_) != 0) {
      reportError(archiveName_, errno);
      fatalError();
    }
    CleanupPath::clear();
    created_ = false;
  }

 private:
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

void printSummary(const ResourceMeter& meter) {
  const double seconds = static_cast<double>(std::clock() - meter.startClock) / CLOCKS_PER_SEC;
  std::printf("Time %1.2f sec, used %" PRId64 " bytes of memory\n", seconds, meter.peakBytes);
}

void createArchive(ResourceMeter& meter, RunStatus& status, ProgressDisplay& progress, std::int32_t level,
                   int argumentCount, char** arguments) {
  TrackedString archiveName(meter, arguments[0]);
  archiveName.append(".");
  archiveName.append(kArchiveExtension);

  InputList list(meter, status);
  std::int32_t fileCount = 0;
  for (int a = 0; a < argumentCount; ++a) {
    TrackedString copy(meter, arguments[a]);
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
  if (fileCount < 1) fatalError("Nothing to compress\n");
  endRunIfInterrupted(archiveName.c_str());
  // Before the temporary archive exists: a run that cannot hold its model creates nothing.
  MemoryBudget::check(archiveName.c_str(), level);

  PendingArchive pending(meter, archiveName.c_str());
  std::FILE* archive = pending.stream();
  const std::uint64_t headerChecksum = writeArchiveHeader(archive, level, list.listText.c_str());
  std::printf("Creating archive %s with %d file(s)...\n", QuotedName(archiveName.c_str()).c_str(), fileCount);

  // The sizes are read back from the header just written, the names cut out of the names text.
  TrackedArray<char*> names(meter, fileCount);
  TrackedArray<std::int64_t> sizes(meter, fileCount);
  // Checked before the rewind, which clears the stream's error: on a full disk the header itself
  // does not reach the file.
  std::fflush(archive);
  pending.checkWritten();
  std::rewind(archive);
  TrackedString lineBuffer(meter);
  readHeaderLine(archive, lineBuffer);
  char* piece = list.namesText.data();
  for (std::int32_t i = 0; i < fileCount; ++i) {
    const char* line = readHeaderLine(archive, lineBuffer);
    if (line == nullptr) {
      pending.checkWritten();
      std::fflush(stdout);
      std::fprintf(stderr, "%s: header corrupted at %" PRId64 "\n", QuotedName(archiveName.c_str()).c_str(), static_cast<std::int64_t>(ftello(archive)));
      fatalError();
    }
    sizes[i] = static_cast<std::int64_t>(std::strtoll(line, nullptr, 10));
    names[i] = piece;
    char* end = std::strchr(piece, '\n');
    *end = '\0';  // every name in the names text ends in LF
    piece = end + 1;
  }
  fseeko(archive, 0, SEEK_END);
  const std::int64_t headerLength = static_cast<std::int64_t>(ftello(archive));

  std::int64_t totalSize = 0;
  for (std::int32_t i = 0; i < fileCount; ++i) totalSize += sizes[i];
  ArithmeticCoder coder(meter, level, kCompress, archive);
  const ProgressDisplay::Watch watching(progress, coder.predictor().notes());
  progress.startRun(totalSize);
  FileCompressor compressor(meter, status, progress, coder, archive, archiveName.c_str());
  ArchiveTrailer trailer(meter, fileCount);
  for (std::int32_t i = 0; i < fileCount; ++i) {
    compressor.compressFile(names[i], sizes[i], trailer.file(i));
    pending.checkWritten();
    endRunIfInterrupted(archiveName.c_str());
  }
  coder.flush();
  // The body is read back for its checksum; it is still in the page cache.
  std::fflush(archive);
  pending.checkWritten();
  const std::int64_t bodyLength = static_cast<std::int64_t>(ftello(archive)) - headerLength;
  std::uint64_t bodyChecksum = 0;
  if (!ArchiveTrailer::checksumOf(archive, headerLength, bodyLength, bodyChecksum)) {
    reportError(archiveName.c_str(), errno);
    fatalError();
  }
  fseeko(archive, 0, SEEK_END);
  trailer.write(archive, bodyLength, headerChecksum, bodyChecksum);
  std::fflush(archive);
  const std::int64_t archiveLength = static_cast<std::int64_t>(ftello(archive));
  endRunIfInterrupted(archiveName.c_str());
  pending.commit();
  std::printf("%" PRId64 " -> %" PRId64 "\n", totalSize, archiveLength);
  printSummary(meter);
}

// The size and modification time of every file, without decoding the body.
void listArchive(const char* archiveName, const ArchiveContents& contents, const ArchiveTrailer* trailer) {
  std::printf("Archive %s: level %d, %s, %d file(s)\n", QuotedName(archiveName).c_str(), contents.level,
              trailer != nullptr ? "with checksums" : "no checksums", contents.fileCount);
  for (std::int32_t i = 0; i < contents.fileCount; ++i) {
    char when[32] = "-";
    char note[96] = "";
    if (trailer != nullptr) {
      const FileRecord& record = trailer->file(i);
      const std::time_t seconds = static_cast<std::time_t>(record.mtimeSeconds);
      struct tm local;
      if (::localtime_r(&seconds, &local) != nullptr) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
      if ((record.flags & FileRecord::kNotArchived) != 0) std::snprintf(note, sizeof note, "  (not archived)");
      if (record.shrank()) {
        std::snprintf(note, sizeof note, "  (shrank from %" PRId64 " to %" PRId64 " bytes while it was archived)", contents.sizes[i],
                      record.realLength);
      }
    }
    std::printf("%12" PRId64 "  %-19s  %s%s\n", contents.sizes[i], when, QuotedName(contents.names[i]).c_str(), note);
  }
}

// True when the extraction writes or compares the file at index: selected, its stored name
// accepted, and its bytes archived.
bool reachesOutputTree(const ArchiveContents& contents, const ArchiveTrailer* records, NameSelection& selection, std::int32_t index) {
  const char* name = contents.names[index];
  if (!selection.selectsAll() && !selection.selects(name)) return false;
  if (storedNameRefused(name)) return false;
  return records == nullptr || (records->file(index).flags & FileRecord::kNotArchived) == 0;
}

// Opens the output directory before the model is built (creating it when it is missing), and
// makes sure a file can be created where the first file that does not exist yet would go, by
// creating and removing one there: an output directory that cannot be written ends the run now,
// "<directory>: reason", not file by file once the body is decoded. A run that only compares
// existing files needs no write, so a read-only tree can still be compared.
void prepareOutputTree(ResourceMeter& meter, OutputTree& tree, const ArchiveContents& contents, const ArchiveTrailer* records,
                       NameSelection& selection) {
  std::int32_t first = 0;
  while (first < contents.fileCount && !reachesOutputTree(contents, records, selection, first)) ++first;
  if (first == contents.fileCount) return;
  int error = tree.open(false);
  if (error == ENOENT) error = tree.open(true);
  if (error != 0) {
    reportError(tree.displayName(), error);
    fatalError();
  }
  TrackedString shown(meter);
  for (std::int32_t i = first; i < contents.fileCount; ++i) {
    if (!reachesOutputTree(contents, records, selection, i)) continue;
    OutputTree::ResolvedPath resolved;
    const OutputTree::Resolution resolution = tree.resolveParent(contents.names[i], false, resolved);
    struct stat info;
    const bool missing = resolution == OutputTree::Resolution::kMissing ||
                         (resolution == OutputTree::Resolution::kResolved &&
                          ::fstatat(resolved.parent.get(), resolved.leaf, &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT);
    if (!missing) continue;
    if (const int probeError = tree.probeWritable(resolved.parent.get()); probeError != 0) {
      reportError(tree.directoryName(contents.names[i], resolved.parentLength, shown), probeError);
      fatalError();
    }
    return;
  }
}

void readArchive(ResourceMeter& meter, RunStatus& status, ProgressDisplay& progress, ReadMode mode, int argumentCount, char** arguments) {
  const char* archiveName = arguments[0];
  // Read-only: extracting never writes the archive, so a read-only archive can be extracted.
  std::FILE* archive = std::fopen(archiveName, "rb");
  if (archive == nullptr) {
    // Opening a named pipe waits for its writer; a signal ends that wait.
    const int error = errno;
    endRunIfInterrupted(archiveName);
    reportError(archiveName, error);
    fatalError();
  }
  StreamCloser closer{archive};
  useLargeBuffer(archive);
  ArchiveContents contents(meter);
  readArchiveHeader(archive, archiveName, contents);

  // An archive that promises a trailer must have it whole, and the trailer must be this header's:
  // it is read first, before any file is touched.
  ArchiveTrailer trailer(meter, contents.fileCount);
  std::int64_t bodyLength = -1;
  std::int64_t archiveLength = -1;
  if (fseeko(archive, 0, SEEK_END) == 0) archiveLength = static_cast<std::int64_t>(ftello(archive));
  if (!contents.hasTrailer && ArchiveTrailer::endsWithMagic(archive, archiveLength)) contents.hasTrailer = true;
  fseeko(archive, static_cast<off_t>(contents.headerLength), SEEK_SET);
  if (contents.hasTrailer) {
    std::uint64_t bodyChecksum = 0;
    if (!trailer.read(archive, archiveLength, contents.headerLength) || trailer.headerChecksum() != contents.headerChecksum ||
        !trailer.fitsSizes(contents.sizes.data()) ||
        (mode != ReadMode::kList &&
         (!ArchiveTrailer::checksumOf(archive, contents.headerLength, trailer.bodyLength(), bodyChecksum) ||
          bodyChecksum != trailer.bodyChecksum()))) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s: archive truncated or damaged\n", QuotedName(archiveName).c_str());
      fatalError();
    }
    bodyLength = trailer.bodyLength();
    fseeko(archive, static_cast<off_t>(contents.headerLength), SEEK_SET);
  }
  const ArchiveTrailer* records = contents.hasTrailer ? &trailer : nullptr;
  // Names after the output directory: only the files they select are extracted or compared.
  NameSelection selection(meter, arguments + 2, argumentCount > 2 ? argumentCount - 2 : 0);
  if (mode == ReadMode::kList) {
    listArchive(archiveName, contents, records);
    return;
  }
  // Before any file or directory is touched and before the first line about the files.
  MemoryBudget::check(archiveName, contents.level);
  std::printf("%s %d file(s) from %s -%d\n", mode == ReadMode::kTest ? "Testing" : "Extracting", contents.fileCount,
              QuotedName(archiveName).c_str(), contents.level);
  if (records == nullptr) std::printf("%s: archive carries no checksums; its files cannot be verified\n", QuotedName(archiveName).c_str());

  TrackedString directory(meter);
  deriveOutputDirectory(directory, archiveName, argumentCount >= 2 ? arguments[1] : nullptr);
  OutputTree tree(meter, directory.c_str());
  if (mode == ReadMode::kExtract) prepareOutputTree(meter, tree, contents, records, selection);

  ArithmeticCoder coder(meter, contents.level, kDecompress, archive, bodyLength);
  const ProgressDisplay::Watch watching(progress, coder.predictor().notes());
  std::int64_t totalSize = 0;
  for (std::int32_t i = 0; i < contents.fileCount; ++i) totalSize += contents.sizes[i];
  progress.startRun(totalSize);
  FileExtractor extractor(meter, status, progress, coder, &tree);
  TrackedString path(meter);
  // A name that selects nothing is reported before any file is touched; the others go on.
  for (std::int32_t i = 0; i < contents.fileCount; ++i) (void)selection.selects(contents.names[i]);
  if (selection.forEachUnmatched([](const char* name) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: not in the archive\n", QuotedName(name).c_str());
      }) > 0) {
    status.fileFailed = true;
  }
  for (std::int32_t i = 0; i < contents.fileCount; ++i) {
    endRunIfInterrupted(archiveName);
    const FileRecord* record = records != nullptr ? &records->file(i) : nullptr;
    if (mode == ReadMode::kTest) {
      extractor.testFile(contents.names[i], contents.sizes[i], record);
      continue;
    }
    if (!selection.selectsAll() && !selection.selects(contents.names[i])) {
      extractor.passFile(contents.names[i], contents.sizes[i], record);
      continue;
    }
    path.assign(directory.c_str());
    path.append(contents.names[i]);
    if (storedNameRefused(contents.names[i])) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s: stored name is absolute, has a drive or a \"..\" component; not written\n",
                   QuotedName(contents.names[i]).c_str());
      extractor.skipFile(path.c_str(), contents.sizes[i], record);
    } else {
      extractor.extractOrCompareFile(contents.names[i], path.c_str(), contents.sizes[i], record);
    }
  }
  // A level-0 body is exactly the files' segment streams; anything after them (before the trailer,
  // when there is one) was not written.
  if (contents.level == 0) {
    const bool bodyEnds = records != nullptr
                              ? static_cast<std::int64_t>(ftello(archive)) == contents.headerLength + bodyLength
                              : readByte(archive) == EOF;
    if (!bodyEnds) {
      std::fflush(stdout);
      std::fprintf(stderr, "%s: archive damaged (data after the last file)\n", QuotedName(archiveName).c_str());
      fatalError();
    }
  }
  closer.stream = nullptr;
  std::fclose(archive);
  printSummary(meter);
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
      "tulvo archiver: context-mixing file compressor\n"
      "\n"
      "To compress or extract, drop a file or folder on the tulvo icon.\n"
      "The output will be put in the same folder as the input.\n"
      "\n"
      "Or from a command window: To compress:\n"
      "  tulvo -level file               (compresses to file.tulvo)\n"
      "  tulvo -level archive files...   (creates archive.tulvo)\n"
      "  tulvo file                      (level -%d, pause when done)\n"
      "level: -0 = store, -1 -2 -3 = faster (uses 35, 48, 59 MB)\n"
      "-4 -5 -6 -7 -8 = smaller (uses 133, 233, 435, 837, 1643 MB)\n"
      "You may also compress directories.\n"
      "\n"
      "To extract or compare:\n"
      "  tulvo -d dir1/archive.tulvo      (extract to dir1)\n"
      "  tulvo -d dir1/archive.tulvo dir2 (extract to dir2)\n"
      "  tulvo -d archive.tulvo dir2 names... (only these files and directories)\n"
      "  tulvo archive.tulvo              (extract, pause when done)\n"
      "\n"
      "To check or list:\n"
      "  tulvo --test archive.tulvo       (decode and verify every file, write nothing)\n"
      "  tulvo --list archive.tulvo       (size, time and name of every file)\n"
      "\n"
      "To view contents: more < archive.tulvo\n"
      "Also: --help, --version; -- ends the options.\n"
      "\n",
      defaultLevel);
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
    const RunOptions options = readRunOptions(argc, argv, pause);
    pause = options.pause;
    if (options.help || options.version) {
      if (options.help) printUsage(stdout, kDefaultLevel);
      if (options.version) printVersion();
      std::fflush(stdout);
      return kExitSuccess;
    }
    const std::int32_t level = options.level;
    const int first = options.firstOperand;
    const int argumentCount = argc - first;
    ReadMode readMode = ReadMode::kExtract;
    if (options.test || options.list) {
      // Both read one archive and write nothing.
      readMode = options.test ? ReadMode::kTest : ReadMode::kList;
      if (argumentCount != 1 || (options.test && options.list)) {
        fatalError(readMode == ReadMode::kTest ? "Usage: tulvo --test ARCHIVE" : "Usage: tulvo --list ARCHIVE");
      }
    }
    const bool extract = options.extract || readMode != ReadMode::kExtract;
    if (argumentCount < 1) {
      std::fflush(stdout);
      printUsage(stderr, kDefaultLevel);
      fatalError();
    }
    char** arguments = argv + first;
    if (extract || namesArchive(arguments[0])) {
      readArchive(meter, status, progress, readMode, argumentCount, arguments);
    } else {
      createArchive(meter, status, progress, level, argumentCount, arguments);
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
    std::printf("\nClose this window or press ENTER to continue...\n");
    std::fflush(stdout);
    std::getchar();
  }
  if (interruptSignal() != 0) exitStatus = kExitSignalBase + interruptSignal();
  std::fflush(stdout);
  return exitStatus;
}

}  // namespace tulvo
