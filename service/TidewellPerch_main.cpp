// The program TidewellPerch. Until the service host exists it reports its version.
#include <cstdio>

#include "twp_version.h"

int main() {
  std::printf("TidewellPerch %s\n", TWP_VERSION_STRING);
  return 0;
}
