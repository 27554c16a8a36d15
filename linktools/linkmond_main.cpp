/*
 * Hands the command line to linkmond_run and exits with its result.
 */
#include "linktools/Linkmond.h"

int main(int argc, char** argv) {
  return linktools::linkmond_run(argc, argv);
}
