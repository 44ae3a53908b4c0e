#include "app/cli.h"

#include <cstdio>

namespace grimtally {
int runMain(int, char**) {
  std::fputs("Grimtally AutoSync v1.0.0\n", stdout);
  return 0;
}
}  // namespace grimtally
