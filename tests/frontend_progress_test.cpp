// The progress display on its own, with a clock the test sets: counters and the overall figure on
// a terminal (and how often the figure is drawn, and where it does not fit), whole lines and no
// control characters anywhere else, and notes and messages that arrive while a line is open.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/model_notes.h"
#include "common/resource_meter.h"
#include "frontend/progress_display.h"

namespace tulvo {
namespace {

// The time the display reads, in milliseconds; each test sets it.
std::int64_t testNow = 0;
std::int64_t testClock() { return testNow; }

const std::string kBack12(12, '\b');

// The figure a terminal line shows as it opens before any byte is through (a clock that stands
// still): a blank counter, then the figure, then backspaces to the counter's first column.
const std::string kIdleFigure = "    0%  0.00 MB/s  --:-- left";
const std::string kOpeningFigure = std::string(12, ' ') + kIdleFigure + std::string(12 + kIdleFigure.size(), '\b');
// What an outcome of 12 columns is padded with over the opening figure.
const std::string kPastFigure(kIdleFigure.size(), ' ');

// A display over a memory stream; text() is everything written so far.
class Screen {
 public:
  explicit Screen(ProgressDisplay::Screen screen) : stream_(::open_memstream(&buffer_, &size_)), display_(meter_, stream_, screen, testClock) {
    testNow = 0;
  }
  ~Screen() {
    std::fclose(stream_);
    std::free(buffer_);
  }
  ProgressDisplay& display() { return display_; }
  std::string text() {
    std::fflush(stream_);
    return std::string(buffer_, size_);
  }

 private:
  ResourceMeter meter_;
  char* buffer_ = nullptr;
  std::size_t size_ = 0;
  std::FILE* stream_;
  ProgressDisplay display_;
};

constexpr ProgressDisplay::Screen kFile{false, 0};
constexpr ProgressDisplay::Screen kWideTerminal{true, 200};

TEST(ProgressDisplay, ElsewhereOnlyWholeLinesAndNotesBeforeThem) {
  Screen screen(kFile);
  ProgressDisplay& display = screen.display();
  display.startRun(20000);
  display.beginLine("Extracting ", "a", 12289);
  for (std::int64_t i = 0; i < 12289; ++i) display.update(i);
  display.note(NoteKind::kFound, "JPEG 96x64");
  display.note(NoteKind::kCheckFailed, "JPEG error at 77, line 2261: buf(1)==EOI");
  display.endLine("done        ");
  display.beginLine("", "b", 5);
  display.endLine("10          ");
  display.beginLine("Comparing ", "c", 9000);
  display.update(8192);
  display.interruptLine();  // the run ended: the unfinished line is not written
  display.note(NoteKind::kFound, "JPEG 80x56");  // no line open: dropped
  EXPECT_EQ(screen.text(),
            "JPEG 96x64\n"
            "JPEG error at 77, line 2261: buf(1)==EOI\n"
            "Extracting a 12289 -> done        \n"
            "b 5 -> 10          \n");
}

TEST(ProgressDisplay, TerminalCountersAtPositiveMultiplesOf4096Only) {
  // A clock that stands still: no overall figure behind the counters.
  Screen screen(kWideTerminal);
  ProgressDisplay& display = screen.display();
  display.startRun(std::int64_t{1} << 34);
  display.beginLine("", "f", std::int64_t{1} << 34);
  for (std::int64_t count : {std::int64_t{0}, std::int64_t{1}, std::int64_t{4095}, std::int64_t{4096},
                             std::int64_t{4097}, std::int64_t{1} << 33}) {
    display.update(count);
  }
  display.endLine("done        ");
  EXPECT_EQ(screen.text(), "f 17179869184 -> " + kOpeningFigure + "        4096" + kBack12 + "  8589934592" + kBack12 +
                               "done        " + kPastFigure + "\n");
}

TEST(ProgressDisplay, OverallFigureAtMostEvery250MillisecondsAndOverwrittenByTheOutcome) {
  Screen screen(kWideTerminal);
  ProgressDisplay& display = screen.display();
  display.startRun(16384);  // two files of 8192 bytes
  display.beginLine("", "a", 8192);
  display.endLine("8197        ");
  display.beginLine("", "b", 8192);
  testNow = 100;
  display.update(4096);  // too soon: the counter alone
  testNow = 1000;
  display.update(8192);  // 16384 of 16384 bytes in 1 s
  // One column shorter than the opening figure, so padded by one.
  const std::string figure = "        8192  100%  0.02 MB/s  0:00 left ";
  display.endLine("8197        ");
  // The second line opens within 250 ms of the first: the figure as it was, not computed again.
  EXPECT_EQ(screen.text(), "a 8192 -> " + kOpeningFigure + "8197        " + kPastFigure + "\nb 8192 -> " + kOpeningFigure +
                               "        4096" + kBack12 + figure + std::string(figure.size(), '\b') + "8197        " +
                               std::string(figure.size() - 12, ' ') + "\n");

  // Counters every 100 ms: the figure as the line opens and at 300, 600 and 900 ms only.
  Screen steady(kWideTerminal);
  steady.display().startRun(std::int64_t{1} << 30);
  steady.display().beginLine("", "c", std::int64_t{1} << 30);
  for (std::int64_t k = 1; k <= 10; ++k) {
    testNow = 100 * k;
    steady.display().update(4096 * k);
  }
  const std::string text = steady.text();
  std::size_t figures = 0;
  for (std::size_t at = text.find(" left"); at != std::string::npos; at = text.find(" left", at + 1)) ++figures;
  EXPECT_EQ(figures, 4u) << text;
  // Half-way through at a steady 4096 bytes per 100 ms: the time left is that already spent.
  Screen half(kWideTerminal);
  half.display().startRun(8192);
  half.display().beginLine("", "d", 8192);
  testNow = 2000;
  half.display().update(4096);
  EXPECT_NE(half.text().find("        4096   50%  0.00 MB/s  0:02 left"), std::string::npos) << half.text();
}

TEST(ProgressDisplay, NothingDrawnThatWouldWrapTheLine) {
  // "a 8192 -> " is 10 columns, the counter 12 and the figure 28 more.
  for (const std::int32_t columns : {21, 22, 49, 50, 51}) {
    Screen screen(ProgressDisplay::Screen{true, columns});
    ProgressDisplay& display = screen.display();
    display.startRun(8192);
    display.beginLine("", "a", 8192);
    testNow = 1000;
    display.update(4096);
    const std::string text = screen.text();
    EXPECT_EQ(text.find('\b') != std::string::npos, columns > 22) << columns;
    EXPECT_EQ(text.find("left") != std::string::npos, columns > 50) << columns;
  }
}

TEST(ProgressDisplay, NoteOrMessageOnATerminalGoesAboveTheOpenLine) {
  Screen screen(kWideTerminal);
  ProgressDisplay& display = screen.display();
  display.startRun(9000);
  display.beginLine("", "p.jpg", 9000);
  display.update(4096);
  display.note(NoteKind::kFound, "JPEG 96x64");
  display.update(8192);
  display.endLine("1234        ");
  // The opening (14 columns) and the counter are blanked, the note written, the opening shown
  // again; the next counter draws behind it.
  EXPECT_EQ(screen.text(), "p.jpg 9000 -> " + kOpeningFigure + "        4096" + kBack12 + "\r" +
                               std::string(14 + 12 + kIdleFigure.size(), ' ') + "\rJPEG 96x64\np.jpg 9000 -> " + "        8192" +
                               kBack12 + "1234        \n");

  // A message on another stream: the same, and that stream gets the message alone.
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* other = ::open_memstream(&buffer, &size);
  Screen second(kWideTerminal);
  second.display().beginLine("", "q", 5);
  second.display().aside(other, "Transform fails at 0, input=1 decoded=2, skipping...");
  second.display().interruptLine();
  std::fclose(other);
  EXPECT_EQ(std::string(buffer, size), "Transform fails at 0, input=1 decoded=2, skipping...\n");
  std::free(buffer);
  EXPECT_EQ(second.text(), "q 5 -> \r       \rq 5 -> \n");
}

TEST(ProgressDisplay, WatchedNotesWaitForTheNextByteAndStayWithTheirFile) {
  Screen screen(kFile);
  ProgressDisplay& display = screen.display();
  ModelNotes notes;
  const ProgressDisplay::Watch watching(display, notes);
  display.beginLine("Extracting ", "p.jpg", 3);
  display.update(0);
  notes.found("JPEG %dx%d", 96, 64);
  EXPECT_EQ(screen.text(), "");  // held: the model's call wrote nothing
  display.update(1);
  for (int k = 0; k < ModelNotes::kHeldNotes + 2; ++k) notes.checkFailed("check %d", k);
  display.endLine("done        ");  // the last byte's notes come before the outcome
  // A file decoded without a line: its notes are dropped, not shown with the next file.
  display.update(0);
  notes.found("BMP %dx%d", 8, 8);
  display.countDone(10);
  display.beginLine("Extracting ", "q", 1);
  display.update(0);
  display.endLine("done        ");
  EXPECT_EQ(screen.text(),
            "JPEG 96x64\ncheck 0\ncheck 1\ncheck 2\ncheck 3\n"  // more than kHeldNotes at once: the rest dropped
            "Extracting p.jpg 3 -> done        \n"
            "Extracting q 1 -> done        \n");
}

}  // namespace
}  // namespace tulvo
