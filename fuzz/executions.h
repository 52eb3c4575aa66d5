// A harness's count of its executions, written when the process ends to the
// file that TARNINFRA_FUZZ_EXECUTIONS names: the test run's figure of the
// fuzzers comes from it (scripts/inside/steps/fuzz.sh).
#pragma once

#include <cstdio>
#include <cstdlib>

namespace tarninfra::fuzz {

class Executions {
 public:
  void count() noexcept { ++count_; }
  ~Executions() {
    const char* path = std::getenv("TARNINFRA_FUZZ_EXECUTIONS");
    if (!path) return;
    if (std::FILE* out = std::fopen(path, "w")) {
      std::fprintf(out, "%llu\n", count_);
      std::fclose(out);
    }
  }

 private:
  unsigned long long count_ = 0;
};

inline Executions executions;

}  // namespace tarninfra::fuzz
