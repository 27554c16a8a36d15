/*
 * Prints the link report to standard output and returns 0 afterwards.
 */
#include <cstdio>

#include "linktools/Linkstat.h"

int main() {
  linktools::linkstat_run(stdout, linktools::linkstat_log_owner());
  return 0;
}
