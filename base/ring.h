// A bounded hand-over between threads: a few slots, filled in order by
// whoever claims them and taken in the same order by one consumer, so that
// work done side by side comes out in the order it went in. The nfdump
// reader's threads read and decompress blocks into it ahead of the caller;
// netbill's reading hands batches of flows through it to the adder.
//
// A claimant gets slot k (the k-th claimed, at k % slots) and the turn: it
// alone takes from the input until it ends the turn, so that slots are
// filled in input order; it may go on filling after that (decompressing)
// until it hands the slot over. The consumer takes slot after slot when
// each is handed over, and lets each go when done with it; it may claim a
// slot itself rather than wait. Only the pthread primitives are used, with
// no destructor to run: a process may exit while a thread still waits here.
#pragma once

#include <pthread.h>

#include <cstdint>

constexpr uint32_t RING_SLOTS_MAX = 8;

struct Ring {
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  uint32_t slots;    // in use: 1 .. RING_SLOTS_MAX
  uint64_t claimed;  // slots claimed so far
  uint64_t taken;    // slots let go by the consumer so far: slot `taken` is next
  uint32_t filling;  // claimed and not yet handed over
  bool ready[RING_SLOTS_MAX];
  bool turn;         // a claimant has the turn: the one of slot turn_slot
  uint64_t turn_slot;
  bool closed;       // nothing more to claim: claims wait for ring_open
  bool stopped;      // every wait is over
};

// Makes an empty ring of `slots` slots (clamped to 1 .. RING_SLOTS_MAX),
// open for claims.
void ring_init(Ring* r, uint32_t slots);

// The next slot to fill, its number in *k: waits for the turn and a free
// slot while the ring is closed or full. False once the ring is stopped.
bool ring_claim(Ring* r, uint64_t* k);

// The claimant is done taking from the input: the next claim may go on.
void ring_end_turn(Ring* r);

// Slot k is filled and the consumer may take it; ends the turn if the
// claimant still holds it.
void ring_hand_over(Ring* r, uint64_t k);

enum RingTake {
  RING_TAKEN,    // *k is the next slot in order, handed over
  RING_CLAIMED,  // the consumer claimed slot *k itself and has the turn
  RING_DONE,     // closed with every claimed slot let go, or stopped
};
// The consumer's next slot: waits until it is handed over, or, with
// may_claim, until the consumer can claim a slot itself.
RingTake ring_take(Ring* r, uint64_t* k, bool may_claim);

// The consumer is done with the slot it took last: it is free again.
void ring_let_go(Ring* r);

// No more slots are claimed: claims wait, and once every claimed slot is
// let go, ring_take says RING_DONE.
void ring_close(Ring* r);

// Closes the ring, waits until no slot is being filled, and empties it:
// every slot free, counters at zero. It stays closed until ring_open.
void ring_empty(Ring* r);
// Opens an emptied ring for claims again.
void ring_open(Ring* r);

// Waits until the ring is closed and every claimed slot let go.
void ring_wait_done(Ring* r);

// Ends every wait, now and later: claims fail, takes say RING_DONE.
void ring_stop(Ring* r);
