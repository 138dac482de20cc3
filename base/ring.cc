/*
 * Claimants and one consumer share a Ring's counters under its mutex and all wait on its one
 * condition variable, rechecking after each wake. A claimant claims a slot and the turn, ends the
 * turn, then hands the slot over; the consumer takes the slot numbered `taken` once ready and lets
 * it go. Setting `stopped` ends every wait.
 */
#include "base/ring.h"

// The lock held over one block of code.
struct RingLock {
  Ring* r;
  explicit RingLock(Ring* ring) : r(ring) { pthread_mutex_lock(&r->mutex); }
  ~RingLock() { pthread_mutex_unlock(&r->mutex); }
  void wait() { pthread_cond_wait(&r->changed, &r->mutex); }
  // Broadcast, not signal: claimants and the consumer wait on the same condition, so a single wake
  // could reach a thread that cannot go on.
  void changed() { pthread_cond_broadcast(&r->changed); }
};

void ring_init(Ring* r, uint32_t slots) {
  pthread_mutex_init(&r->mutex, nullptr);
  pthread_cond_init(&r->changed, nullptr);
  // Clamped: 0 becomes 1, 20 becomes RING_SLOTS_MAX.
  r->slots = slots < 1 ? 1 : slots > RING_SLOTS_MAX ? RING_SLOTS_MAX : slots;
  r->claimed = r->taken = 0;
  r->filling = 0;
  for (bool& ready : r->ready) ready = false;
  r->turn = r->closed = r->stopped = false;
}

// claimed - taken counts slots in use: with 3 slots, claimed 5 and taken 2, the ring is full.
static bool can_claim(const Ring* r) { return !r->closed && !r->turn && r->claimed - r->taken < r->slots; }

// With the lock held, once can_claim says so.
static uint64_t claim(Ring* r) {
  r->turn = true;
  r->turn_slot = r->claimed;
  r->filling++;
  return r->claimed++;
}

bool ring_claim(Ring* r, uint64_t* k) {
  RingLock lock(r);
  while (!r->stopped && !can_claim(r)) lock.wait();
  if (r->stopped) return false;
  *k = claim(r);
  return true;
}

void ring_end_turn(Ring* r) {
  RingLock lock(r);
  r->turn = false;
  lock.changed();
}

void ring_hand_over(Ring* r, uint64_t k) {
  RingLock lock(r);
  r->ready[k % r->slots] = true;
  r->filling--;
  // Only its own turn: another claimant may hold the turn by now.
  if (r->turn && r->turn_slot == k) r->turn = false;
  lock.changed();
}

RingTake ring_take(Ring* r, uint64_t* k, bool may_claim) {
  RingLock lock(r);
  for (;;) {
    if (r->stopped) return RING_DONE;
    // Only slot `taken` may be taken, even when later slots are already ready, so order is kept.
    if (r->claimed > r->taken && r->ready[r->taken % r->slots]) {
      *k = r->taken;
      return RING_TAKEN;
    }
    if (may_claim && can_claim(r)) {
      *k = claim(r);
      return RING_CLAIMED;
    }
    // Tried after a claim, so a closed ring with slots still claimed keeps waiting.
    if (r->closed && r->claimed == r->taken) return RING_DONE;
    lock.wait();
  }
}

void ring_let_go(Ring* r) {
  RingLock lock(r);
  // Cleared before `taken` moves on, so the slot comes back for reuse marked not ready.
  r->ready[r->taken % r->slots] = false;
  r->taken++;
  lock.changed();
}

void ring_close(Ring* r) {
  RingLock lock(r);
  r->closed = true;
  lock.changed();
}

void ring_empty(Ring* r) {
  RingLock lock(r);
  r->closed = true;
  while (r->filling > 0 && !r->stopped) lock.wait();
  // Reached once no slot is being filled, or on a stop; the next claim then gets slot 0.
  r->claimed = r->taken = 0;
  for (bool& ready : r->ready) ready = false;
  r->turn = false;
  lock.changed();
}

void ring_open(Ring* r) {
  RingLock lock(r);
  r->closed = false;
  lock.changed();
}

void ring_wait_done(Ring* r) {
  RingLock lock(r);
  while (!r->stopped && !(r->closed && r->claimed == r->taken)) lock.wait();
}

void ring_stop(Ring* r) {
  RingLock lock(r);
  r->stopped = true;
  lock.changed();
}
