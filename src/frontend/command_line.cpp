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
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <optional>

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
#include "frontend/stream_buffer.h"
#include "frontend/temporary_pattern.h"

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
  const double seconds = static_cast<double>(std::clock() - meter.startClock) / CLOCKS_PER_SEC;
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
  char sizeText[32];
  std::snprintf(sizeText, sizeof sizeText, "%" PRId64 "\t", spool.size());
  list.listText.append(sizeText);
  list.listText.append(storedName);
  list.listText.append("\r\n");
  list.namesText.append(spool.path());
  list.namesText.append("\n");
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
  std::optional<InputSpool> spool;
  std::int32_t fileCount = 0;
  for (int a = 0; a < argumentCount; ++a) {
    if (a == 0 && (fullName || (piped && argumentCount > 1))) continue;
    if (std::strcmp(arguments[a], "-") == 0) {
      if (spool.has_value()) fatalError("-: standard input is given twice");
      spool.emplace("the data");
      appendSpooledInput(list, *spool, options.storedName != nullptr ? options.storedName : kStandardInputName);
      ++fileCount;
      continue;
    }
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
  if (options.storedName != nullptr && !spool.has_value()) fatalError("--name names a file read from standard input (-); none is given");
  if (fileCount < 1) fatalError("Nothing to compress\n");
  endRunIfInterrupted(shownName);
  // Before the temporary archive exists: a run that cannot hold its model creates nothing.
  MemoryBudget::check(shownName, level);

  std::optional<PendingArchive> pending;
  std::optional<PipedArchive> pipe;
  std::FILE* archive = piped ? pipe.emplace().stream() : pending.emplace(meter, archiveName.c_str()).stream();
  const auto checkWritten = [&] { piped ? pipe->checkWritten() : pending->checkWritten(); };
  const std::uint64_t headerChecksum = writeArchiveHeader(archive, level, list.listText.c_str());
  say(out, "Creating archive %s with %d file(s)...\n", QuotedName(shownName).c_str(), fileCount);

  // The sizes and stored names come from the list text, the paths from the names text; every
  // line of both ends in LF.
  TrackedArray<char*> names(meter, fileCount);
  TrackedArray<char*> storedNames(meter, fileCount);
  TrackedArray<std::int64_t> sizes(meter, fileCount);
  TrackedString listed(meter, list.listText.c_str());
  char* line = listed.data();
  char* piece = list.namesText.data();
  for (std::int32_t i = 0; i < fileCount; ++i) {
    char* tab = std::strchr(line, '\t');
    char* lineEnd = std::strchr(tab, '\n');
    sizes[i] = static_cast<std::int64_t>(std::strtoll(line, nullptr, 10));
    storedNames[i] = tab + 1;
    lineEnd[-1] = '\0';  // the CR before the LF
    line = lineEnd + 1;
    names[i] = piece;
    char* end = std::strchr(piece, '\n');
    *end = '\0';
    piece = end + 1;
  }
  // On a full disk the header itself may not reach the file.
  std::fflush(archive);
  checkWritten();
  const std::int64_t headerLength = static_cast<std::int64_t>(ftello(archive));
  if (piped) pipe->beginBody();

  std::int64_t totalSize = 0;
  for (std::int32_t i = 0; i < fileCount; ++i) totalSize += sizes[i];
  BodyEncoder encoder(meter, level, archive);
  const ProgressDisplay::Watch watching(progress, encoder.predictor().notes());
  progress.startRun(totalSize, fileCount);
  FileCompressor compressor(meter, status, progress, encoder, archive, shownName);
  ArchiveTrailer trailer(meter, fileCount);
  for (std::int32_t i = 0; i < fileCount; ++i) {
    compressor.compressFile(names[i], storedNames[i], sizes[i], trailer.file(i));
    checkWritten();
    endRunIfInterrupted(shownName);
  }
  encoder.flush();
  std::fflush(archive);
  checkWritten();
  const std::int64_t bodyLength = static_cast<std::int64_t>(ftello(archive)) - headerLength;
  std::uint64_t bodyChecksum = 0;
  if (piped) {
    bodyChecksum = pipe->endBody();
  } else {
    // The body is read back for its checksum; it is still in the page cache.
    if (!ArchiveTrailer::checksumOf(archive, headerLength, bodyLength, bodyChecksum)) {
      reportError(archiveName.c_str(), errno);
      fatalError();
    }
    fseeko(archive, 0, SEEK_END);
  }
  trailer.write(archive, bodyLength, headerChecksum, bodyChecksum);
  std::fflush(archive);
  const std::int64_t archiveLength = static_cast<std::int64_t>(ftello(archive));
  endRunIfInterrupted(shownName);
  if (piped) {
    pipe->finish();
  } else {
    pending->commit(options.force);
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

void readArchive(ResourceMeter& meter, RunStatus& status, ProgressDisplay& progress, ReadMode mode, bool toStdout,
                 bool force, int argumentCount, char** arguments) {
  std::FILE* out = progress.out();
  // "-": the archive comes from standard input, spooled whole first, so that its trailer can be
  // checked before any file is touched, as for an archive file.
  const bool fromPipe = std::strcmp(arguments[0], "-") == 0;
  const char* archiveName = fromPipe ? "standard input" : arguments[0];
  std::FILE* archive = nullptr;
  if (fromPipe) {
    archive = InputSpool("the archive").release();
  } else {
    // Read-only: extracting never writes the archive, so a read-only archive can be extracted.
    archive = std::fopen(archiveName, "rb");
    if (archive == nullptr) {
      // Opening a named pipe waits for its writer; a signal ends that wait.
      const int error = errno;
      endRunIfInterrupted(archiveName);
      reportError(archiveName, error);
      fatalError();
    }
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
  // Names after the output directory (after the archive with --stdout): only the files they
  // select are extracted, compared or written out.
  const int namesFrom = toStdout ? 1 : 2;
  NameSelection selection(meter, arguments + namesFrom, argumentCount > namesFrom ? argumentCount - namesFrom : 0);
  if (mode == ReadMode::kList) {
    listArchive(archiveName, contents, records);
    return;
  }
  // Before any file or directory is touched and before the first line about the files.
  MemoryBudget::check(archiveName, contents.level);
  say(out, "%s %d file(s) from %s -%d\n", mode == ReadMode::kTest ? "Testing" : "Extracting", contents.fileCount,
      QuotedName(archiveName).c_str(), contents.level);
  if (records == nullptr) say(out, "%s: archive carries no checksums; its files cannot be verified\n", QuotedName(archiveName).c_str());

  TrackedString directory(meter);
  deriveOutputDirectory(directory, fromPipe ? "-" : archiveName, !toStdout && argumentCount >= 2 ? arguments[1] : nullptr);
  OutputTree tree(meter, directory.c_str());
  tree.setMessages(out);
  // Files written to standard output touch no directory.
  if (mode == ReadMode::kExtract && !toStdout) prepareOutputTree(meter, tree, contents, records, selection);

  BodyDecoder decoder(meter, contents.level, archive, bodyLength);
  const ProgressDisplay::Watch watching(progress, decoder.predictor().notes());
  std::int64_t totalSize = 0;
  for (std::int32_t i = 0; i < contents.fileCount; ++i) totalSize += contents.sizes[i];
  progress.startRun(totalSize, contents.fileCount);
  FileExtractor extractor(meter, status, progress, decoder, &tree);
  extractor.setReplaceExisting(force);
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
    if (toStdout) {
      extractor.writeFileTo(contents.names[i], contents.sizes[i], record, stdout, "standard output");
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
      "  -h, --help     this text;  -V, --version  the version\n"
      "  --             end of the options: later arguments that begin with - are\n"
      "                 names (tulvo -5 arc -- -notes)\n"
      "\n"
      "With a single argument and both standard input and output on a terminal (as a\n"
      "desktop's \"open with\" gives), tulvo waits for ENTER before it exits.\n"
      "To view the contents: more < archive.tulvo\n",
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
