// ProgressDisplay: counters, the overall figure and notes on a terminal; whole lines elsewhere.
#include "frontend/progress_display.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cinttypes>
#include <cstring>

#include "frontend/quoted_name.h"

namespace tulvo {

namespace {

// "m:ss" or "h:mm:ss".
void formatDuration(char* text, std::size_t room, std::int64_t seconds) {
  if (seconds >= 3600) {
    std::snprintf(text, room, "%" PRId64 ":%02d:%02d", seconds / 3600, static_cast<int>(seconds / 60 % 60),
                  static_cast<int>(seconds % 60));
  } else {
    std::snprintf(text, room, "%d:%02d", static_cast<int>(seconds / 60), static_cast<int>(seconds % 60));
  }
}

}  // namespace

ProgressDisplay::Screen ProgressDisplay::screenOf(std::FILE* stream) {
  Screen screen;
  const int descriptor = ::fileno(stream);
  if (descriptor < 0 || ::isatty(descriptor) == 0) return screen;
  screen.terminal = true;
  winsize size{};
  if (::ioctl(descriptor, TIOCGWINSZ, &size) == 0) screen.columns = size.ws_col;
  return screen;
}

std::int64_t ProgressDisplay::steadyMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

ProgressDisplay::ProgressDisplay(ResourceMeter& meter, std::FILE* out, Screen screen, Clock clock)
    : out_(out), screen_(screen), clock_(clock), opening_(meter) {}

void ProgressDisplay::setOutput(std::FILE* out, Screen screen, bool verbose) {
  out_ = out;
  screen_ = out != nullptr ? screen : Screen{};
  verbose_ = verbose && out != nullptr;
}

ProgressDisplay::Watch::Watch(ProgressDisplay& display, ModelNotes& notes) : display_(display) {
  notes.hold();
  display_.notes_ = &notes;
}

void ProgressDisplay::showNotes() { notes_->collect(*this); }

void ProgressDisplay::startRun(std::int64_t totalBytes, std::int32_t totalFiles) {
  totalBytes_ = totalBytes;
  totalFiles_ = totalFiles;
  doneBytes_ = 0;
  doneFiles_ = 0;
  if (screen_.terminal) startTime_ = clock_();
  lastOverall_ = startTime_;
  overallComputed_ = false;
  overall_[0] = '\0';
}

void ProgressDisplay::beginLine(const char* verb, const char* path, std::int64_t size) {
  char sizeText[32];
  std::snprintf(sizeText, sizeof sizeText, " %" PRId64 " -> ", size);
  opening_.assign(verb);
  opening_.append(QuotedName(path).c_str());
  opening_.append(sizeText);
  lineOpen_ = true;
  lineSize_ = size;
  drawn_ = 0;
  if (verbose_) lineStart_ = clock_();
  // A backspace does not go back across a wrapped line: no counter where it would wrap.
  constexpr std::int32_t kCounterColumns = 12;
  counting_ = screen_.terminal && (screen_.columns <= 0 || opening_.length() + kCounterColumns < screen_.columns);
  if (!screen_.terminal) return;
  std::fputs(opening_.c_str(), out_);
  if (counting_ && totalBytes_ > 0) {
    // The figure behind a blank counter: a new line shows it at once, however small its file.
    refreshOverall(0);
    if (overall_[0] != '\0') {
      char text[128];
      const std::int32_t length = std::snprintf(text, sizeof text, "%12s%s", "", overall_);
      std::fputs(text, out_);
      writeRepeated('\b', length);
      drawn_ = length;
    }
  }
  std::fflush(out_);
}

bool ProgressDisplay::refreshOverall(std::int64_t count) {
  const std::int64_t now = clock_();
  if (overallComputed_ && now - lastOverall_ < kRefreshMilliseconds) return false;
  overallComputed_ = true;
  lastOverall_ = now;
  computeOverall(count, now);
  return true;
}

void ProgressDisplay::drawCounter(std::int64_t count) {
  char text[160];
  std::int32_t length = std::snprintf(text, sizeof text, "%12" PRId64, count);
  if (totalBytes_ > 0 && refreshOverall(count)) {
    length += std::snprintf(text + length, sizeof text - static_cast<std::size_t>(length), "%s", overall_);
    // A shorter figure than the last one leaves none of it behind.
    while (length < drawn_ && length + 1 < static_cast<std::int32_t>(sizeof text)) text[length++] = ' ';
    text[length] = '\0';
  }
  std::fputs(text, out_);
  writeRepeated('\b', length);
  std::fflush(out_);
  if (length > drawn_) drawn_ = length;
}

void ProgressDisplay::computeOverall(std::int64_t count, std::int64_t now) {
  overall_[0] = '\0';
  const std::int64_t done = doneBytes_ + (count < lineSize_ ? count : lineSize_);
  const std::int64_t elapsed = now - startTime_;
  char left[32] = "--:--";
  double megabytesPerSecond = 0.0;
  if (elapsed > 0 && done > 0) {
    const double bytesPerMillisecond = static_cast<double>(done) / static_cast<double>(elapsed);
    megabytesPerSecond = bytesPerMillisecond / 1000.0;
    const double remaining = static_cast<double>(totalBytes_ > done ? totalBytes_ - done : 0);
    formatDuration(left, sizeof left, static_cast<std::int64_t>(remaining / bytesPerMillisecond / 1000.0 + 0.5));
  }
  const int percent = static_cast<int>(done >= totalBytes_ ? 100 : done * 100 / totalBytes_);
  char files[48] = "";
  if (totalFiles_ > 0) std::snprintf(files, sizeof files, "  %d/%d files", doneFiles_, totalFiles_);
  char figure[sizeof overall_];
  const int length = std::snprintf(figure, sizeof figure, "%s  %3d%%  %.2f MB/s  %s left", files, percent,
                                   megabytesPerSecond, left);
  if (length <= 0 || length >= static_cast<int>(sizeof figure)) return;
  // A backspace does not go back across a wrapped line: the figure only where the line fits.
  constexpr std::int32_t kCounterColumns = 12;
  const std::int64_t width = opening_.length() + kCounterColumns + length;
  if (screen_.columns > 0 && width >= screen_.columns) return;
  std::memcpy(overall_, figure, static_cast<std::size_t>(length) + 1);
}

void ProgressDisplay::countDone(std::int64_t bytes) {
  if (notes_ != nullptr && notes_->pending()) showNotes();
  doneBytes_ += bytes;
  ++doneFiles_;
}

void ProgressDisplay::endLine(const char* outcome) {
  // Notes of the file's last bytes come before its outcome.
  if (notes_ != nullptr && notes_->pending()) showNotes();
  if (!lineOpen_) return;
  lineOpen_ = false;
  counting_ = false;
  doneBytes_ += lineSize_;
  ++doneFiles_;
  if (out_ == nullptr) return;
  if (!screen_.terminal) std::fputs(opening_.c_str(), out_);
  std::fputs(outcome, out_);
  std::int32_t length = static_cast<std::int32_t>(std::strlen(outcome));
  if (verbose_) {
    length += std::fprintf(out_, "  (%.2f s)", static_cast<double>(clock_() - lineStart_) / 1000.0);
  }
  if (length < drawn_) writeRepeated(' ', drawn_ - length);
  std::fputc('\n', out_);
  if (screen_.terminal) std::fflush(out_);
  drawn_ = 0;
}

void ProgressDisplay::interruptLine() {
  if (notes_ != nullptr && notes_->pending()) showNotes();
  if (!lineOpen_) return;
  if (screen_.terminal) {
    writeRepeated(' ', drawn_);
    std::fputc('\n', out_);
    std::fflush(out_);
  }
  lineOpen_ = false;
  counting_ = false;
  drawn_ = 0;
}

void ProgressDisplay::note(NoteKind, const char* text) {
  // A note belongs to the file of the open line; the bytes of a file decoded with no line (one
  // that a partial extraction passes over) have nobody to show it to.
  if (lineOpen_) aside(out_, text);
}

void ProgressDisplay::aside(std::FILE* stream, const char* text) {
  if (stream == nullptr) return;
  const bool overLine = screen_.terminal && lineOpen_;
  if (overLine) {
    // Blank the open line and write the message from its first column.
    std::fputc('\r', out_);
    writeRepeated(' ', opening_.length() + drawn_);
    std::fputc('\r', out_);
    drawn_ = 0;
  }
  // Whatever the output stream holds comes first, also where both streams go to one file.
  if (stream != out_ && out_ != nullptr) std::fflush(out_);
  std::fputs(text, stream);
  std::fputc('\n', stream);
  if (stream != out_) std::fflush(stream);
  if (overLine) std::fputs(opening_.c_str(), out_);
  if (screen_.terminal) std::fflush(out_);
}

void ProgressDisplay::writeRepeated(char c, std::int32_t times) {
  for (std::int32_t k = 0; k < times; ++k) std::fputc(c, out_);
}

}  // namespace tulvo
