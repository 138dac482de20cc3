// The ordered pass on several threads, and output held back and replayed.

#include "base/ordered_pass.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "base/capture_test_util.h"
#include "base/output.h"

namespace {

// A pass over `items` items whose work takes an uneven while; every owner
// logs what it applies, the emission what it emits.
struct Log {
  uint64_t items;
  // emit returns false at this item, so stop_at + 1 items are emitted.
  uint64_t stop_at;  // the emission that ends the pass, or UINT64_MAX
  uint32_t owners;
  std::vector<uint64_t> worked;
  std::vector<std::vector<uint64_t>> applied;  // each owner's own, read after the pass
  // Atomic because emit, on any thread, reads it while owners may still be applying; applied
  // itself is read only after the pass.
  std::atomic<uint64_t> applied_count[THREADS_MAX] = {};  // read by the emission meanwhile
  std::vector<uint64_t> emitted;
  // Checks that claims arrive one at a time and in order, whichever thread makes them.
  std::atomic<uint64_t> next{0};
};
Log* log_of(void* context) { return static_cast<Log*>(context); }

PassClaim claim(void* context, uint32_t, uint64_t k) {
  Log* l = log_of(context);
  EXPECT_EQ(k, l->next.load());  // claims come one at a time, in order
  l->next = k + 1;
  // The claim of item `items` returns PASS_NO_MORE, so only items 0 to items - 1 are worked.
  return k < l->items ? PASS_CLAIMED : PASS_NO_MORE;
}
void work(void* context, uint32_t, uint64_t k) {
  Log* l = log_of(context);
  // Seeded by the item number, the spin is uneven but repeatable, so later items often finish
  // first and the pass has to restore the order.
  std::minstd_rand spin{uint32_t(k)};
  uint32_t n = uint32_t(spin() % 20000);
  for (volatile uint32_t i = 0; i < n;) i = i + 1;
  l->worked[k] = k + 1;
}
void apply(void* context, uint32_t owner, uint64_t k) {
  Log* l = log_of(context);
  EXPECT_EQ(l->worked[k], k + 1) << "applied before it was worked";
  l->applied[owner].push_back(k);
  l->applied_count[owner].fetch_add(1, std::memory_order_release);
}
bool emit(void* context, uint64_t k) {
  Log* l = log_of(context);
  for (uint32_t o = 0; o < l->owners; o++)
    EXPECT_GE(l->applied_count[o].load(std::memory_order_acquire), k + 1) << "emitted before owner " << o;
  l->emitted.push_back(k);
  return k != l->stop_at;
}

TEST(OrderedPass, ItemsAreAppliedByEveryOwnerAndEmittedInOrder) {
  const PassSteps steps = {claim, work, apply, emit};
  for (uint32_t threads : {1u, 2u, 3u, 8u}) {
    OrderedPass* pass = new OrderedPass{};
    // One pass serves three runs, so the reset between passes is tested; 1 thread runs with no
    // made threads.
    ordered_pass_open(pass, threads, pass_window_for(threads));
    for (uint64_t stop_at : {UINT64_MAX, uint64_t{0}, uint64_t{37}}) {
      Log l;
      l.items = 200;
      l.stop_at = stop_at;
      // Taken from pass->threads, since the system may give fewer threads than asked.
      l.owners = pass->threads;
      l.worked.assign(l.items + 1, 0);
      l.applied.assign(pass->threads, {});
      bool whole = ordered_pass_run(pass, &steps, &l);
      EXPECT_EQ(whole, stop_at == UINT64_MAX) << threads << " threads";
      // Example: stop_at 37 gives 38 emissions, 0 to 37; stop_at 0 gives item 0 alone.
      uint64_t expected = stop_at == UINT64_MAX ? l.items : stop_at + 1;
      ASSERT_EQ(l.emitted.size(), expected) << threads << " threads";
      for (uint64_t k = 0; k < expected; k++) EXPECT_EQ(l.emitted[k], k);
      // Owners may apply beyond the stopping emission, so only the order of each list is checked,
      // not its length.
      for (const auto& owner : l.applied)
        for (size_t i = 0; i < owner.size(); i++) EXPECT_EQ(owner[i], i) << "an owner applied out of order";
    }
    ordered_pass_close(pass);
    delete pass;
  }
}

TEST(OrderedPass, AnEmptyInputEndsAtOnce) {
  const PassSteps steps = {claim, work, apply, emit};
  OrderedPass* pass = new OrderedPass{};
  ordered_pass_open(pass, 4, pass_window_for(4));
  Log l;
  l.items = 0;
  l.stop_at = UINT64_MAX;
  l.owners = pass->threads;
  l.worked.assign(1, 0);
  l.applied.assign(pass->threads, {});
  // The first claim returns PASS_NO_MORE, so nothing is worked or emitted, and the run still
  // reports a whole pass.
  EXPECT_TRUE(ordered_pass_run(pass, &steps, &l));
  EXPECT_TRUE(l.emitted.empty());
  ordered_pass_close(pass);
  delete pass;
}

// The replay's callback for a mark: it writes the mark in brackets to standard error.
void say_mark(void* mark, void*) { err_printf("[%s]", static_cast<const char*>(mark)); }

TEST(OutputHold, WhatIsHeldComesOutInOrderWhenReplayed) {
  OutputHold hold = {};
  char mark[] = "end of a.flow";
  std::string out, err;
  // Standard error is captured outside standard output, so both stay redirected through the
  // replay.
  err = captured_output(2, [&] {
    out = captured_output(1, [&] {
      output_hold(&hold);
      err_printf("Flowfile:%s\n", "a.flow");
      out_puts("File");
      out_flush();
      memcpy(out_room(4), "abc\n", 4);
      out_commit(4);
      output_hold(nullptr);
      output_hold_mark(&hold, mark);
      err_write("direct\n", 7);  // not held: written now
      output_replay(&hold, say_mark, nullptr);
    });
  });
  EXPECT_EQ(out, "File\nabc\n");
  // The held line comes after "direct" because it comes out only at the replay, and the mark
  // follows at the place it was set.
  EXPECT_EQ(err, "direct\nFlowfile:a.flow\n[end of a.flow]");
  // The hold's buffers are the caller's to release once replayed.
  free(hold.bytes);
  free(hold.runs);
}

TEST(OutputHold, AHeldFailureEndsTheRunWhenReplayed) {
  EXPECT_EXIT(
      {
        OutputHold hold = {};
        hold.on_failure = [](void* context) {
          // The test expects exit 1, so the replay must end the run when it reaches the held
          // failure, before abort is reached.
          output_replay(static_cast<OutputHold*>(context), say_mark, nullptr);
          abort();
        };
        hold.context = &hold;
        err_printf("before\n");
        output_hold(&hold);
        err_printf("No KVRZ File: x\n");
        fail_exit();
      },
      testing::ExitedWithCode(1), "before\nNo KVRZ File: x\n");
}

}  // namespace
