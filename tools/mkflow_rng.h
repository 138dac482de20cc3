// The seeded generator of mkflow: the not-interpreted bytes of --fill
// random:SEED, and every draw of mkflow synth and mkflow custs. Its numbers
// depend on the seed alone, on any platform, so a seed names a workload.
#pragma once

#include <cstdint>

// splitmix64: a small, seeded, platform-independent generator.
struct Rng {
  uint64_t s;
  uint64_t next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint64_t below(uint64_t n) { return n ? next() % n : 0; }
  double unit() { return double(next() >> 11) / 9007199254740992.0; }
};
