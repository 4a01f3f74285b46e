// test: a small workload for trying zorvik out. It writes one line to each
// standard stream, requests 34,000,000 bytes of heap that it never touches
// (committed, not resident), spends 900 million multiply-adds of CPU, and
// prints their checksum, 767107648.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Every block's address is stored here, so that the optimiser cannot drop an
// allocation whose result is otherwise unused.
void* volatile g_keep;

void* Keep(void* block) {
  g_keep = block;
  return block;
}

// Reads an unsigned 32-bit pattern as a signed value without relying on the
// implementation's conversion.
int32_t AsSigned(uint32_t value) {
  return value <= INT32_MAX ? static_cast<int32_t>(value)
                            : -static_cast<int32_t>(~value) - 1;
}

}  // namespace

int main() {
  printf("this goes to standard output\n");
  // A redirected standard output is block-buffered; a run terminated during
  // the loop must still leave this line in the file.
  fflush(stdout);
  fputs("writing this to standard error\n", stderr);

  Keep(malloc(4000000));
  uint32_t sum = 0;  // wraps modulo 2^32, which signed arithmetic may not
  for (uint32_t i = 0; i < 30000; ++i) {
    for (uint32_t j = 0; j < 30000; ++j) {
      sum += i * j;
      // Opaque to the optimiser: keeps the loop a real scalar computation,
      // neither vectorised nor replaced by its closed form.
      __asm__ volatile("" : "+r"(sum));
    }
    Keep(malloc(1000));
  }

  printf("%ld\n", static_cast<long>(AsSigned(sum)));
  return 0;
}
