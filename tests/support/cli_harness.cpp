// Process runner, temporary directory and file helpers for the program-driving suites.
#include "support/cli_harness.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <termios.h>

namespace tulvo::testing {

namespace fs = std::filesystem;

namespace {

// The child writes through a duplicate of this descriptor and so shares its file offset, which
// stands at the end of the output; without the rewind nothing would be read.
std::string readStream(std::FILE* stream) {
  std::string text;
  std::rewind(stream);
  char buffer[65536];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0) text.append(buffer, got);
  return text;
}

}  // namespace

bool pseudoTerminalAvailable() {
  const int terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (terminal < 0) return false;
  const bool usable = ::grantpt(terminal) == 0 && ::unlockpt(terminal) == 0 && ::ptsname(terminal) != nullptr;
  ::close(terminal);
  return usable;
}

// Input, output and errors go through temporary files rather than pipes, so the child cannot block
// on a full pipe while the parent waits, and the parent needs no reading loop unless standard
// output is a terminal.
CliResult runProcess(const std::string& program, const std::vector<std::string>& arguments, const CliOptions& options) {
  std::FILE* in = std::tmpfile();
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  std::fwrite(options.input.data(), 1, options.input.size(), in);
  // The child reads the descriptor, not this stream's buffer: the input must reach the file, and
  // the shared offset must return to 0, before the fork.
  std::fflush(in);
  std::rewind(in);
  std::fflush(stdout);
  std::fflush(stderr);

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // These pointers lead into the strings of argv, which must stay unchanged until the exec. The
  // null pointer ends the list.
  std::vector<char*> pointers;
  for (std::string& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);

  // The child's environment, made before the fork (the child only execs): the caller's, with the
  // options' variables set or removed.
  std::vector<std::string> variables;
  for (char** v = environ; *v != nullptr; ++v) variables.emplace_back(*v);
  for (const std::string& change : options.environment) {
    const std::string name = change.substr(0, change.find('='));
    // The comparison includes the equals sign, so a change to HOME leaves HOMEPAGE alone. A change
    // without an equals sign only removes the variable; one with it replaces any earlier value.
    std::erase_if(variables, [&](const std::string& v) { return v.compare(0, name.size() + 1, name + "=") == 0; });
    if (change.find('=') != std::string::npos) variables.push_back(change);
  }
  std::vector<char*> environment;
  for (std::string& v : variables) environment.push_back(v.data());
  environment.push_back(nullptr);

  // A terminal for standard output: the child writes to the pseudo-terminal's far end, the
  // parent reads the near end until every writer has closed it.
  int terminal = -1;
  int terminalEnd = -1;
  if (options.terminalColumns > 0) {
    terminal = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (terminal < 0 || ::grantpt(terminal) != 0 || ::unlockpt(terminal) != 0) throw std::runtime_error("no pseudo-terminal");
    terminalEnd = ::open(::ptsname(terminal), O_RDWR | O_NOCTTY);
    if (terminalEnd < 0) throw std::runtime_error("no pseudo-terminal");
    // Raw mode keeps the terminal from rewriting the output, such as turning each \n into \r\n, so
    // tests see the bytes the program wrote.
    termios mode{};
    ::tcgetattr(terminalEnd, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(terminalEnd, TCSANOW, &mode);
    winsize size{};
    size.ws_col = static_cast<unsigned short>(options.terminalColumns);
    size.ws_row = 24;
    ::ioctl(terminalEnd, TIOCSWINSZ, &size);
  }

  const pid_t child = ::fork();
  if (child == 0) {
    // As in a shell, 126 and 127 report that the program was never started: 126 for the working
    // directory, 127 for a failed exec. _exit skips the parent's exit handlers and stream buffers
    // copied by the fork.
    if (!options.workingDirectory.empty() && ::chdir(options.workingDirectory.c_str()) != 0) ::_exit(126);
    // The program starts as from a shell on a terminal, whatever the suite was started under
    // (nohup, a background job of a script, a blocked mask): the signals its tests send have
    // their default action and none is blocked.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) std::signal(signal, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(::fileno(in), 0);
    ::dup2(terminalEnd >= 0 ? terminalEnd : ::fileno(out), 1);
    ::dup2(::fileno(err), 2);
    // A negative limit means none, while 0 is a real limit. It also covers the temporary files
    // that capture standard output and errors.
    if (options.fileSizeLimit >= 0) {
      // SIGXFSZ keeps its default action: the program under test ignores it itself, so that a
      // write beyond the limit fails with EFBIG instead of killing it.
      rlimit limit{static_cast<rlim_t>(options.fileSizeLimit), static_cast<rlim_t>(options.fileSizeLimit)};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (options.addressSpaceLimit >= 0) {
      rlimit limit{static_cast<rlim_t>(options.addressSpaceLimit), static_cast<rlim_t>(options.addressSpaceLimit)};
      ::setrlimit(RLIMIT_AS, &limit);
    }
    ::execvpe(pointers[0], pointers.data(), environment.data());
    ::_exit(127);
  }
  CliResult result;
  // The callback runs while the child may still be working. The child is not reaped until wait4
  // below, so its process id stays valid for signals even if it has already ended. Terminal output
  // is not drained until the callback returns.
  if (child > 0 && options.duringRun) options.duringRun(child);
  // The parent's own copy of the far end has to be closed first, or the read below would never see
  // the last writer go.
  if (terminal >= 0) {
    ::close(terminalEnd);
    char buffer[4096];
    // On Linux the read fails with EIO once the far end is closed everywhere, so an error ends the
    // loop just as 0 does.
    for (ssize_t got; (got = ::read(terminal, buffer, sizeof buffer)) > 0;) result.out.append(buffer, static_cast<std::size_t>(got));
    ::close(terminal);
  }
  int status = 0;
  rusage usage{};
  if (child > 0 && ::wait4(child, &status, 0, &usage) == child) {
    // A child killed by SIGKILL, signal 9, gives 137.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result.peakMemoryBytes = static_cast<std::int64_t>(usage.ru_maxrss) * 1024;  // Linux counts KiB
  }
  // Read only after the wait, when the child has finished writing.
  if (terminal < 0) result.out = readStream(out);
  result.err = readStream(err);
  std::fclose(in);
  std::fclose(out);
  std::fclose(err);
  return result;
}

CliResult runTulvoBinary(const std::vector<std::string>& arguments, const CliOptions& options) {
  return runProcess(TULVO_BINARY, arguments, options);
}

TempDirectory::TempDirectory(const std::string& tag) {
  // mkdtemp replaces the six X in place, so the pattern afterwards holds the real path.
  std::string pattern = (fs::temp_directory_path() / ("tulvo-" + tag + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary directory for " + tag);
  path_ = pattern;
}

// Tests may leave entries without permissions, which would stop the removal. The owner's rights
// are added to a directory before the iterator steps into it. The error codes keep failed file
// operations from throwing out of the destructor.
TempDirectory::~TempDirectory() {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, error);
       it != fs::recursive_directory_iterator(); it.increment(error)) {
    // Changing permissions follows symbolic links and could alter a target outside the directory.
    if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, error);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, error);
  fs::remove_all(path_, error);
}

// Checks about every 10 ms, counting only the sleeps, and once more at the end. A timeout of 25
// checks after 0, 10, 20 and 30 ms; a timeout of 0 checks once.
bool waitUntil(const std::function<bool()>& condition, int timeoutMilliseconds) {
  for (int waited = 0; waited < timeoutMilliseconds; waited += 10) {
    if (condition()) return true;
    ::usleep(10000);
  }
  return condition();
}

std::vector<std::string> temporaryArchivesIn(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code error;
  // A directory that cannot be opened gives an empty list instead of an exception.
  for (const auto& entry : fs::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    if (name.find(".tmp-") != std::string::npos) names.push_back(name);
  }
  return names;
}

std::vector<std::string> temporariesOf(const std::string& directory, const std::string& leaf) {
  std::vector<std::string> names;
  for (const std::string& name : temporaryArchivesIn(directory)) {
    // Matches at the start of the name only: for leaf a.tulvo, a.tulvo.tmp-1 counts and
    // ba.tulvo.tmp-1 does not.
    if (name.rfind(leaf + ".tmp-", 0) == 0) names.push_back(name);
  }
  return names;
}

std::string withoutProgress(const std::string& out) {
  const std::string backspaces(12, '\b');
  std::string text = out;
  // Removes each run of 12 backspaces with the 12 characters it overwrites. A run found at 15
  // erases 24 characters from 3; one found at 5 has fewer before it, so 17 are erased from 0.
  for (std::size_t p; (p = text.find(backspaces)) != std::string::npos;) text.erase(p >= 12 ? p - 12 : 0, p >= 12 ? 24 : p + 12);
  return text;
}

void writeFile(const std::string& path, const std::string& content) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(content.data(), static_cast<std::streamsize>(content.size()));
  // A failed assertion marks the test as failed but returns only from this function; the caller
  // goes on.
  ASSERT_TRUE(file.good()) << "cannot write " << path;
}

// A file that cannot be opened reads as an empty string, the same as an empty file.
std::string readFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream content;
  content << file.rdbuf();
  return content.str();
}

bool fileExists(const std::string& path) {
  std::error_code error;
  // The link itself is examined, so a dangling symbolic link counts as existing.
  return fs::exists(fs::symlink_status(path, error));
}

void copyTree(const std::string& from, const std::string& to) {
  fs::copy(from, to, fs::copy_options::recursive);
}

// Returns the first difference found, or an empty string for equal trees. The first pass finds
// missing and changed files, the second those present only in b.
std::string compareTrees(const std::string& a, const std::string& b) {
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(a)) {
    const fs::path relative = fs::relative(entry.path(), a);
    const fs::path other = fs::path(b) / relative;
    if (entry.is_directory()) continue;  // directories are restored only with their files
    ++files;
    if (!fs::is_regular_file(other)) return "missing file " + other.string();
    if (readFile(entry.path().string()) != readFile(other.string())) return "content differs: " + other.string();
  }
  for (const auto& entry : fs::recursive_directory_iterator(b)) {
    if (!entry.is_directory() && !fs::exists(fs::path(a) / fs::relative(entry.path(), b))) return "extra entry " + entry.path().string();
  }
  // Without this, an empty tree would pass as equal without anything having been compared.
  return files == 0 ? "no files in " + a : "";
}

void CliTest::SetUp() {
  directory_ = std::make_unique<TempDirectory>("cli");
  dir_ = directory_->path();
}

// Destroying the directory object deletes the test's files from disk.
void CliTest::TearDown() { directory_.reset(); }

void CliTest::put(const std::string& relative, const std::string& content) {
  const fs::path path = fs::path(dir_) / relative;
  fs::create_directories(path.parent_path());
  writeFile(path.string(), content);
}

CliResult CliTest::run(const std::vector<std::string>& arguments, CliOptions options) const {
  // The options are a copy, so filling in the default directory leaves the caller's unchanged.
  if (options.workingDirectory.empty()) options.workingDirectory = dir_;
  return runTulvoBinary(arguments, options);
}

}  // namespace tulvo::testing

namespace tulvo::testing {

std::string level0Archive(const std::vector<StoredFile>& files) {
  std::string archive = "tulvo -0\r\n";
  std::string body;
  for (const StoredFile& file : files) {
    archive += std::to_string(file.content.size()) + "\t" + file.name + "\r\n";
    // An empty file has its header line but no segment in the body.
    if (file.content.empty()) continue;
    const std::uint32_t n = static_cast<std::uint32_t>(file.content.size());
    body += '\0';
    // The segment is a zero byte, the length in four bytes from the highest down, then the
    // content: 300 bytes give 00 00 00 01 2C before them.
    for (int shift = 24; shift >= 0; shift -= 8) body += static_cast<char>((n >> shift) & 255u);
    body += file.content;
  }
  return archive + '\x1A' + body;
}

}  // namespace tulvo::testing
