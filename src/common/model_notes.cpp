// ModelNotes: formatting, holding and delivery of the models' notes.
#include "common/model_notes.h"

#include <cstdarg>
#include <cstdio>

namespace tulvo {

char* ModelNotes::slotFor(NoteKind kind) {
  if (!holding_ || heldCount_ == kHeldNotes) return scratch_;
  held_[heldCount_].kind = kind;
  return held_[heldCount_].text;
}

void ModelNotes::notedIn(NoteKind kind, char* text) {
  if (holding_) {
    // Formatted into the next held slot, which it now occupies; with every slot full it was
    // formatted into scratch and is dropped.
    if (text != scratch_) ++heldCount_;
    return;
  }
  std::fputs(text, stdout);
  std::fputc(kind == NoteKind::kFound ? ' ' : '\n', stdout);
}

void ModelNotes::note(NoteKind kind, const char* format, std::va_list arguments) {
  char* text = slotFor(kind);
  std::vsnprintf(text, kLongestNote, format, arguments);
  notedIn(kind, text);
}

void ModelNotes::found(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  note(NoteKind::kFound, format, arguments);
  va_end(arguments);
}

void ModelNotes::checkFailed(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  note(NoteKind::kCheckFailed, format, arguments);
  va_end(arguments);
}

void ModelNotes::collect(NoteSink& sink) {
  for (std::int32_t k = 0; k < heldCount_; ++k) sink.note(held_[k].kind, held_[k].text);
  heldCount_ = 0;
}

}  // namespace tulvo
