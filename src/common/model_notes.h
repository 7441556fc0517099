// ModelNotes: how the models tell the person running the program what they found in the coded
// bytes ("JPEG 96x64", "BMP 128x96", "TIFF 40x30x3") and why they gave an image up (a failed JPEG
// check). Notes are information only: nothing in the archive depends on them, and a model never
// learns whether or where a note was shown.
//
// The session owns one ModelNotes; every model that notes keeps a reference to it. Notes go to
// the sink the run gave (the front end puts each on a line of its own, between the per-file
// lines); without one they go to standard output as they come, each found-note followed by a
// blank and each check failure by a line end, the layout of a program that has no per-file lines
// to keep whole (tests, fuzz targets, benchmarks).
//
// Easy to get wrong: a note is formatted into a fixed buffer and cut there; the layers below the
// front end must not include it, so the sink is an interface defined here.
#pragma once

#include <cstddef>

namespace tulvo {

enum class NoteKind {
  kFound,        // a recognised structure: an image and its dimensions
  kCheckFailed,  // a check that failed, after which the model abandoned what it was following
};

// Where notes go. The text has no line end or separator; it lives only for the call.
class NoteSink {
 public:
  virtual void note(NoteKind kind, const char* text) = 0;

 protected:
  ~NoteSink() = default;
};

class ModelNotes {
 public:
  static constexpr std::size_t kLongestNote = 160;  // longer notes are cut

  // printf-style note of each kind.
  void found(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void checkFailed(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // Sends every later note to sink (not owned; it outlives the session), or, for null, to
  // standard output.
  void sendTo(NoteSink* sink) { sink_ = sink; }

 private:
  void send(NoteKind kind, const char* text);

  NoteSink* sink_ = nullptr;
};

}  // namespace tulvo
