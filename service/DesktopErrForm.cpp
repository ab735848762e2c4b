/*
 * Prints one flushed line, then answers 1 whatever the write returned.
 */
#include "service/DesktopErrForm.h"

namespace twp {

int TfrmDesktopErr::Show(std::FILE* out) {
  std::fprintf(out, "%s\n", kMessage);
  std::fflush(out);
  return 1;
}

}  // namespace twp
