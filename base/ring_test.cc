#include "base/ring.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

namespace {

// What one test's producers write: the k-th claimed slot gets the k-th
// number of the input, read under the turn, and is then "decompressed"
// (held a while) beside the others.
struct Work {
  Ring ring;
  uint64_t input;     // the next number; read only under the turn
  uint64_t last;      // numbers 0 .. last - 1 exist
  uint64_t slot[RING_SLOTS_MAX];
  std::atomic<uint64_t> seed{1};
};

void fill(Work* w, uint64_t k) {
  uint64_t value = w->input < w->last ? w->input++ : UINT64_MAX;  // UINT64_MAX: the end
  if (value == UINT64_MAX) ring_close(&w->ring);
  ring_end_turn(&w->ring);
  std::minstd_rand r(uint32_t(w->seed.fetch_add(1)));
  std::this_thread::sleep_for(std::chrono::microseconds(r() % 200));
  w->slot[k % w->ring.slots] = value;
  ring_hand_over(&w->ring, k);
}

void* produce(void* arg) {
  Work* w = static_cast<Work*>(arg);
  uint64_t k;
  while (ring_claim(&w->ring, &k)) fill(w, k);
  return nullptr;
}

// Three producers and a consumer that claims too: the numbers come out
// whole and in order, whichever thread filled each, and the ring is done
// after the end.
TEST(Ring, FilledSideBySideTakenInOrder) {
  for (uint32_t slots : {1u, 2u, 5u}) {
    static Work w;
    ring_init(&w.ring, slots);
    w.input = 0;
    w.last = 2000;
    pthread_t threads[3];
    for (pthread_t& t : threads) ASSERT_EQ(pthread_create(&t, nullptr, produce, &w), 0);
    std::vector<uint64_t> got;
    for (;;) {
      uint64_t k;
      RingTake took = ring_take(&w.ring, &k, true);
      if (took == RING_CLAIMED) {
        fill(&w, k);
        continue;
      }
      ASSERT_EQ(took, RING_TAKEN);
      uint64_t value = w.slot[k % w.ring.slots];
      ring_let_go(&w.ring);
      if (value == UINT64_MAX) break;
      got.push_back(value);
    }
    ASSERT_EQ(got.size(), 2000u) << slots << " slots";
    for (uint64_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], i) << slots << " slots";
    uint64_t k;
    EXPECT_EQ(ring_take(&w.ring, &k, false), RING_DONE);
    // The producers wait for claims the closed ring does not give, until
    // it is stopped.
    ring_stop(&w.ring);
    for (pthread_t t : threads) pthread_join(t, nullptr);
  }
}

// Emptied part-way, once the slot being filled is handed over, and opened
// again: the next input starts in slot 0, with no slot of the last left.
TEST(Ring, EmptiedPartWayAndOpenedAgain) {
  static Work w;
  ring_init(&w.ring, 3);
  w.input = 0;
  w.last = 1000000;
  pthread_t thread;
  ASSERT_EQ(pthread_create(&thread, nullptr, produce, &w), 0);
  uint64_t k;
  ASSERT_EQ(ring_take(&w.ring, &k, false), RING_TAKEN);
  EXPECT_EQ(w.slot[k % 3], 0u);
  ring_empty(&w.ring);
  EXPECT_EQ(w.ring.claimed, 0u);
  EXPECT_EQ(w.ring.filling, 0u);
  uint64_t next = w.input;
  ring_open(&w.ring);
  ASSERT_EQ(ring_take(&w.ring, &k, false), RING_TAKEN);
  EXPECT_EQ(k, 0u);
  EXPECT_EQ(w.slot[0], next);
  ring_stop(&w.ring);
  pthread_join(thread, nullptr);
}

void* take_and_note(void* arg) {
  Ring* r = static_cast<Ring*>(arg);
  uint64_t k;
  return reinterpret_cast<void*>(uintptr_t(ring_take(r, &k, false)));
}

void* claim_and_note(void* arg) {
  Ring* r = static_cast<Ring*>(arg);
  uint64_t k;
  return reinterpret_cast<void*>(uintptr_t(ring_claim(r, &k)));
}

// A consumer waiting for a slot nobody fills, and a claimant waiting for
// room in a full ring: a stop ends both waits.
TEST(Ring, StopEndsEveryWait) {
  static Ring r;
  ring_init(&r, 1);
  uint64_t k;
  ASSERT_TRUE(ring_claim(&r, &k));  // the one slot, never handed over
  ring_end_turn(&r);
  pthread_t taker, claimant;
  ASSERT_EQ(pthread_create(&taker, nullptr, take_and_note, &r), 0);
  ASSERT_EQ(pthread_create(&claimant, nullptr, claim_and_note, &r), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both wait by now, or soon
  ring_stop(&r);
  void* took;
  void* claimed;
  pthread_join(taker, &took);
  pthread_join(claimant, &claimed);
  EXPECT_EQ(uintptr_t(took), uintptr_t(RING_DONE));
  EXPECT_EQ(uintptr_t(claimed), uintptr_t(false));
  EXPECT_FALSE(ring_claim(&r, &k));
  EXPECT_EQ(ring_take(&r, &k, true), RING_DONE);
}

// The programs end with exit() on the main thread while other threads
// wait in a ring (a failed run, or any run's end): the process must end at
// once with its status, neither hang nor crash in the ring.
TEST(Ring, ExitWhileThreadsWait) {
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(10);  // a hang ends in SIGALRM, not in a stuck test
    static Ring r;
    ring_init(&r, 2);
    pthread_t t;
    for (int i = 0; i < 3; i++) pthread_create(&t, nullptr, take_and_note, &r);
    uint64_t k;
    for (int i = 0; i < 2; i++) {
      ring_claim(&r, &k);
      ring_end_turn(&r);
    }
    // Full: a third claimant waits.
    pthread_create(&t, nullptr, claim_and_note, &r);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    exit(3);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 3);
}

}  // namespace
