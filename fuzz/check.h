// The fuzz targets' assertion: names the broken expectation on standard error
// before aborting, so that a finding reads at once in libFuzzer's report.
// Active in every build type (unlike assert).
#pragma once

#include <cstdio>
#include <cstdlib>

#define Check(condition)                                                                            \
  do {                                                                                              \
    if (!(condition)) {                                                                             \
      std::fprintf(stderr, "%s:%d: expectation failed: %s\n", __FILE__, __LINE__, #condition);      \
      std::abort();                                                                                 \
    }                                                                                               \
  } while (false)
