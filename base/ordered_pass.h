// One pass over a sequence of items on several threads, whose outcome is
// the one a single thread would give: items are claimed from the input in
// order (one claimant at a time), worked on side by side by whichever
// thread claimed them, then applied by every owner thread in item order
// (each owner changes only what it owns, so that every counter sees its
// additions in input order), and emitted (their output written, their
// failure said) strictly in item order, once every owner has applied them.
// The caller is thread 0 of the pass; the others are made once and wait
// between passes.
//
// Nothing is locked while an item is worked on or applied: a claim holds
// the input's lock, an item's last owner takes the emission's lock, and a
// thread with nothing to do sleeps on a condition after a short spin.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "base/threads.h"

// Items in flight at most, claimed and not yet emitted.
constexpr uint32_t PASS_WINDOW_MAX = 2 * THREADS_MAX + 2;

enum PassClaim : uint8_t {
  PASS_CLAIMED,  // the item was filled: work on it
  PASS_NO_MORE,  // the input has no more items (its end, or a failure to say later)
};

// A program's part. item is the sequence number; its data lives at
// item % window in the program's own arrays.
struct PassSteps {
  // Under the input's lock, in order: fills the item from the input.
  PassClaim (*claim)(void* context, uint32_t thread, uint64_t item);
  // On the claimant's thread, unlocked.
  void (*work)(void* context, uint32_t thread, uint64_t item);
  // On every owner thread in turn, items in order; null for a pass
  // without owners, where an item is done once worked.
  void (*apply)(void* context, uint32_t owner, uint64_t item);
  // Once, in item order, after every owner applied it: false ends the
  // pass (the program keeps why), and no later item is emitted.
  bool (*emit)(void* context, uint64_t item);
};

struct OrderedPass {
  uint32_t threads;  // the caller and threads − 1 made ones
  uint32_t window;   // items in flight at most: the program's arrays hold that many
  // The pass being run.
  const PassSteps* steps;
  void* context;
  alignas(64) std::atomic<uint64_t> claimed;  // items claimed so far
  std::atomic<bool> input_done;
  std::atomic<bool> stopped;   // an emission ended the pass
  alignas(64) std::atomic<uint64_t> emitted;  // items emitted so far
  pthread_mutex_t claim_lock;
  pthread_mutex_t emit_lock;
  // Per item slot: the item worked there (its number + 1), and the owners
  // that applied it.
  std::atomic<uint64_t> worked[PASS_WINDOW_MAX];
  std::atomic<uint32_t> applied[PASS_WINDOW_MAX];
  // Each thread's next item to apply, on a line of its own.
  struct alignas(64) Cursor {
    uint64_t next;
  } cursor[THREADS_MAX];
  // Sleeping and waking: a thread that finds nothing to do spins a while,
  // then waits for the next event; the made threads wait so for the next
  // pass, which a file of a collector's directory brings in microseconds.
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  uint64_t events;  // under mutex
  std::atomic<uint32_t> sleepers;
  std::atomic<uint64_t> generation;  // passes started
  std::atomic<uint32_t> running;     // made threads inside the current pass
  std::atomic<bool> quit;
  uint32_t made;
  pthread_t thread[THREADS_MAX];
  struct Worker {
    OrderedPass* pass;
    uint32_t index;
    uint64_t generation;  // the passes begun before it was made
  } worker[THREADS_MAX];
};

// Readies p (zero-filled) for passes on `threads` threads (1 to
// THREADS_MAX), with `window` items in flight (at most PASS_WINDOW_MAX),
// and makes the threads; where the system gives fewer, p->threads says how
// many there are (the output is the same).
void ordered_pass_open(OrderedPass* p, uint32_t threads, uint32_t window);

// Runs one pass of the steps over the items the claim gives, until the
// input has no more and every item is emitted (true), or an emission ends
// it (false). Every thread is out of the steps when it returns.
bool ordered_pass_run(OrderedPass* p, const PassSteps* steps, void* context);

// For the claimant of thread t whose claim failed (it holds the input):
// helps the others until every item claimed before is emitted (true), or
// the pass is ended by one of them (false).
bool ordered_pass_wait_turn(OrderedPass* p, uint32_t t);

// Ends the made threads and waits for them, between passes: the process
// then ends with no thread of its own left (a checker of leaks counts a
// live thread's stack). Another pass makes them again, or exits 1 with a
// perror report when it cannot.
void ordered_pass_close(OrderedPass* p);

// The items a window should hold for `threads` threads: each may be working
// on one while the owners apply the ones before.
constexpr uint32_t pass_window_for(uint32_t threads) { return 2 * threads + 2; }
