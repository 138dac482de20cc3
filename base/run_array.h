// Arrays that grow by doubling and live for the whole run (the owners,
// the held ranges, the entries of our.nets, an owner's ends of a chunk):
// a call that grows one is rare, never one made for each record.
#pragma once

#include <cstdlib>

#include "base/output.h"

// Grows *array to hold at least `needed` elements, doubling its capacity.
// False, with the array as it was and errno set, when the memory cannot be
// had: for a caller whose report names more than a fixed label.
template <typename T, typename N>
bool run_array_grown(T** array, N* capacity, N needed) {
  if (needed <= *capacity) return true;
  N n = *capacity < 64 ? 64 : *capacity;
  while (n < needed) n *= 2;
  void* p = realloc(*array, n * sizeof(T));
  if (!p) return false;
  *array = static_cast<T*>(p);
  *capacity = n;
  return true;
}

// The same, exiting 1 with a perror report under failure_label when the
// memory cannot be had.
template <typename T, typename N>
void grow_run_array(T** array, N* capacity, N needed, const char* failure_label) {
  if (!run_array_grown(array, capacity, needed)) fail_perror(failure_label);
}
