// ModelNotes: formatting and delivery of the models' notes.
#include "common/model_notes.h"

#include <cstdarg>
#include <cstdio>

namespace tulvo {

void ModelNotes::found(const char* format, ...) {
  char text[kLongestNote];
  std::va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  send(NoteKind::kFound, text);
}

void ModelNotes::checkFailed(const char* format, ...) {
  char text[kLongestNote];
  std::va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  send(NoteKind::kCheckFailed, text);
}

void ModelNotes::send(NoteKind kind, const char* text) {
  if (sink_ != nullptr) {
    sink_->note(kind, text);
    return;
  }
  std::fputs(text, stdout);
  std::fputc(kind == NoteKind::kFound ? ' ' : '\n', stdout);
}

}  // namespace tulvo
