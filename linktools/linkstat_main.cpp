#include <cstdio>

#include "linktools/Linkstat.h"

int main() {
  linktools::linkstat_run(stdout);
  return 0;
}
