// ModelNotes: how the models tell the person running the program what they found in the coded
// bytes ("JPEG 96x64", "BMP 128x96", "TIFF 40x30x3") and why they gave an image up (a failed JPEG
// check). Notes are information only: nothing in the archive depends on them, and a model never
// learns whether or where a note was shown.
//
// The session owns one ModelNotes; every model that notes keeps a reference to it. By default a
// note goes to standard output as it comes, each found-note followed by a blank and each check
// failure by a line end: the layout of a program that has no per-file lines to keep whole
// (tests, fuzz targets, benchmarks). A reader that shows them elsewhere (the front end, between
// its per-file lines) has them held instead: a note is then only formatted into a fixed slot,
// with no I/O and no allocation on the model's path, and the reader collects the held notes
// between bytes.
//
// Easy to get wrong: a note is formatted into a fixed buffer and cut there, and while held at
// most kHeldNotes wait at once (more between two collections are dropped); the layers below the
// front end must not include it, so the reader is an interface defined here.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace tulvo {

enum class NoteKind {
  kFound,        // a recognised structure: an image and its dimensions
  kCheckFailed,  // a check that failed, after which the model abandoned what it was following
};

// Where collected notes go. The text has no line end or separator; it lives only for the call.
class NoteSink {
 public:
  virtual void note(NoteKind kind, const char* text) = 0;

 protected:
  ~NoteSink() = default;
};

class ModelNotes {
 public:
  static constexpr std::size_t kLongestNote = 160;  // longer notes are cut
  static constexpr std::int32_t kHeldNotes = 4;

  // printf-style note of each kind.
  void found(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void checkFailed(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // From now on notes are held for collect() instead of printed.
  void hold() { holding_ = true; }
  bool pending() const { return heldCount_ > 0; }
  // Hands every held note to sink, in the order noted, and forgets them.
  void collect(NoteSink& sink);

 private:
  struct HeldNote {
    NoteKind kind;
    char text[kLongestNote];
  };

  // The slot the next note is formatted into: a held slot, or scratch when printing (or full).
  // Formats the note into its slot and passes it on (found and checkFailed).
  void note(NoteKind kind, const char* format, std::va_list arguments);
  char* slotFor(NoteKind kind);
  void notedIn(NoteKind kind, char* text);

  bool holding_ = false;
  std::int32_t heldCount_ = 0;  // 0..kHeldNotes
  HeldNote held_[kHeldNotes];
  char scratch_[kLongestNote];
};

}  // namespace tulvo
