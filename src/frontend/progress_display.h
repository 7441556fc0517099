// ProgressDisplay: the per-file lines of a run, their progress counters, an overall figure for
// the whole run, and the models' notes between the lines.
//
// A file's line opens with beginLine (its text up to "-> ") and closes with endLine (its outcome:
// the coded size, "done", "identical", ...). On a terminal the opening text is shown at once,
// followed by the overall figure (files done of all, percent of all the run's bytes, speed in
// MB/s and time left) behind a blank counter field, so that the figure stands on the screen from
// the first file on, also while files too small for a counter go by. At every positive multiple
// of 4096 counted bytes a counter is drawn in those 12 columns (where the line is short enough for
// the terminal's width), followed by backspaces back to its first column, so that the next
// counter or the outcome overwrites it. The figure is computed again at most every
// kRefreshMilliseconds (at a counter or at the opening of a line); a line opened in between shows
// the last one. Anywhere else (a file, a pipe) nothing is drawn and no backspace is written: the
// line is written whole when it closes, with no padding. A note goes on a line of its own: before
// the open line, which a terminal shows again below it. A note while no line is open (a file
// decoded without a line) is dropped. With no output stream (a quiet run) nothing at all is
// written, but asides on another stream (stderr) still are.
//
// Reads: the counts of the file flow, the models' held notes, the clock (when a line opens on a
// terminal or when verbose, and when a counter is drawn, so at most once per 4096 bytes). Gives:
// the text on the output stream.
//
// Easy to get wrong: whatever has been drawn behind the opening text must be overwritten by what
// comes next (the outcome is padded to it, on a terminal only), and the overall figure is only
// drawn where the whole line fits in the terminal's width, since a backspace cannot go back
// across a wrapped line.
#pragma once

#include <cstdint>
#include <cstdio>

#include "common/model_notes.h"
#include "common/resource_meter.h"
#include "common/tracked_string.h"

namespace tulvo {

class ProgressDisplay final : public NoteSink {
 public:
  // Milliseconds on a clock that never goes back.
  using Clock = std::int64_t (*)();
  // What the output stream is: a terminal (and its width in columns, 0 when unknown) or not.
  struct Screen {
    bool terminal = false;
    std::int32_t columns = 0;
  };

  static constexpr std::int64_t kCounterStep = 4096;  // a counter at every positive multiple (a power of two)
  static constexpr std::int64_t kRefreshMilliseconds = 250;  // the overall figure at most this often

  static Screen screenOf(std::FILE* stream);
  static std::int64_t steadyMilliseconds();

  // Writes to out (not owned; null: nowhere) as screen says; the opening text is kept in a string
  // counted in meter. verbose adds each file's time to its outcome.
  ProgressDisplay(ResourceMeter& meter, std::FILE* out, Screen screen, Clock clock = steadyMilliseconds);

  // Where the lines go from now on (before the first line): out (null: nowhere) as screen says.
  void setOutput(std::FILE* out, Screen screen, bool verbose);
  // The output stream, or null when the run writes none (quiet).
  std::FILE* out() const { return out_; }
  ProgressDisplay(const ProgressDisplay&) = delete;
  ProgressDisplay& operator=(const ProgressDisplay&) = delete;

  // While it lives, the display holds the notes of the run's models and shows them between
  // bytes (at update, endLine, countDone and interruptLine). Declared after the coder whose
  // models note, so that it ends first: the display never reaches notes that are gone.
  class Watch {
   public:
    Watch(ProgressDisplay& display, ModelNotes& notes);
    ~Watch() { display_.notes_ = nullptr; }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

   private:
    ProgressDisplay& display_;
  };

  // The run's coding starts: totalBytes is the sum of the sizes of all the totalFiles files it
  // will handle (0 files: the figure leaves the file count out), and the speed is measured from
  // now.
  void startRun(std::int64_t totalBytes, std::int32_t totalFiles = 0);

  // Opens the line "<verb><path> <size> -> " of a file of size bytes.
  void beginLine(const char* verb, const char* path, std::int64_t size);
  // count bytes of the open line's file are through (offsets of later chunks included). Called
  // before every byte: all but one in 4096 return at once, unless a note waits.
  void update(std::int64_t count) {
    if (notes_ != nullptr && notes_->pending()) showNotes();
    if (counting_ && count > 0 && (count & (kCounterStep - 1)) == 0) drawCounter(count);
  }
  // Closes the open line with its outcome and a line end; the file's bytes count as done.
  void endLine(const char* outcome);
  // bytes of a file handled without a line of its own count as done; its notes are dropped.
  void countDone(std::int64_t bytes);
  // The run ends while a line is open: a terminal gets the line ended, so that what follows
  // starts on a line of its own; elsewhere the unfinished line is not written.
  void interruptLine();

  bool lineOpen() const { return lineOpen_; }

  // A line of the run's own (no line end) on the output stream, between the file lines.
  void message(const char* text) { aside(out_, text); }
  // A model's note, on a line of its own on the output stream; dropped while no line is open.
  void note(NoteKind kind, const char* text) override;
  // A message (no line end) on a line of its own on stream, which may be the output stream or
  // another one on the same screen (stderr): an open line stays whole, on a terminal it is shown
  // again below the message.
  void aside(std::FILE* stream, const char* text);

 private:
  void drawCounter(std::int64_t count);
  // Computes the overall figure again when it is due (or never was), for count bytes of the open
  // file; true when it was.
  bool refreshOverall(std::int64_t count);
  void showNotes();
  // The overall figure for count bytes of the open file at time now, into overall_ (empty when it
  // does not fit the line behind a counter).
  void computeOverall(std::int64_t count, std::int64_t now);
  void writeRepeated(char c, std::int32_t times);

  std::FILE* out_;
  Screen screen_;
  Clock clock_;
  ModelNotes* notes_ = nullptr;     // the watched notes, or null
  TrackedString opening_;           // the open line's text up to "-> "
  bool lineOpen_ = false;
  bool counting_ = false;           // a line is open on a terminal on which its counter fits
  std::int64_t lineSize_ = 0;       // bytes of the open line's file
  std::int32_t drawn_ = 0;          // columns drawn behind the opening text; the cursor stands at its first
  std::int64_t totalBytes_ = 0;     // all files of the run
  std::int64_t doneBytes_ = 0;      // files whose lines have closed
  std::int64_t startTime_ = 0;      // when startRun was called
  std::int64_t lastOverall_ = 0;    // when the overall figure was last computed
  bool overallComputed_ = false;    // since startRun
  char overall_[96] = "";           // the last figure, "  1/9 files   37%  0.08 MB/s  0:12 left"
  std::int32_t totalFiles_ = 0;     // files of the run (0: not counted)
  std::int32_t doneFiles_ = 0;      // files whose lines have closed or that were counted done
  bool verbose_ = false;            // each outcome gets the file's time
  std::int64_t lineStart_ = 0;      // when the open line began (verbose)
};

}  // namespace tulvo
