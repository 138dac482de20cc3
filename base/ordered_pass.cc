#include "base/ordered_pass.h"

#include <sched.h>

#include <cstdio>

#include "base/output.h"

// Spins before sleeping: an item takes tens of microseconds, a sleep and
// a wake-up as long or longer; between passes (files) a little more.
static constexpr uint32_t SPINS = 4000;
static constexpr uint32_t IDLE_SPINS = 20000;

static inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#else
  sched_yield();
#endif
}

static void note_event(OrderedPass* p) {
  // Against a thread about to sleep: it counts itself a sleeper, then
  // looks once more; this change is made before the count is read.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (p->sleepers.load(std::memory_order_seq_cst) == 0) return;
  pthread_mutex_lock(&p->mutex);
  p->events = p->events + 1;
  pthread_cond_broadcast(&p->changed);
  pthread_mutex_unlock(&p->mutex);
}

static bool item_worked(const OrderedPass* p, uint64_t k) {
  return p->worked[k % p->window].load(std::memory_order_acquire) == k + 1;
}

// Emits every item that is done, in order, from the next one on.
static void emit_ready(OrderedPass* p) {
  pthread_mutex_lock(&p->emit_lock);
  for (;;) {
    if (p->stopped.load(std::memory_order_relaxed)) break;
    uint64_t k = p->emitted.load(std::memory_order_relaxed);
    if (k >= p->claimed.load(std::memory_order_acquire)) break;
    uint32_t owners = p->steps->apply ? p->threads : 0;
    if (!item_worked(p, k) || p->applied[k % p->window].load(std::memory_order_acquire) != owners) break;
    if (!p->steps->emit(p->context, k)) {
      p->stopped.store(true, std::memory_order_release);
      break;
    }
    p->applied[k % p->window].store(0, std::memory_order_relaxed);
    p->emitted.store(k + 1, std::memory_order_release);
  }
  pthread_mutex_unlock(&p->emit_lock);
  note_event(p);
}

// One step for thread t, if there is one: true when it did something.
static bool step(OrderedPass* p, uint32_t t) {
  uint64_t k = p->cursor[t].next;
  if (p->steps->apply && k < p->claimed.load(std::memory_order_acquire) && item_worked(p, k)) {
    p->steps->apply(p->context, t, k);
    p->cursor[t].next = k + 1;
    if (p->applied[k % p->window].fetch_add(1, std::memory_order_acq_rel) + 1 == p->threads) emit_ready(p);
    return true;
  }
  if (p->input_done.load(std::memory_order_acquire)) return false;
  if (p->claimed.load(std::memory_order_acquire) >= p->emitted.load(std::memory_order_acquire) + p->window)
    return false;
  if (pthread_mutex_trylock(&p->claim_lock) != 0) return false;
  uint64_t c = p->claimed.load(std::memory_order_relaxed);
  bool got = !p->input_done.load(std::memory_order_relaxed) && !p->stopped.load(std::memory_order_acquire) &&
             c < p->emitted.load(std::memory_order_acquire) + p->window;
  if (got && p->steps->claim(p->context, t, c) == PASS_NO_MORE) {
    p->input_done.store(true, std::memory_order_release);
    got = false;
  }
  if (got) p->claimed.store(c + 1, std::memory_order_release);
  pthread_mutex_unlock(&p->claim_lock);
  if (!got) {
    // The end of the input may make the last items emittable.
    emit_ready(p);
    return true;
  }
  p->steps->work(p->context, t, c);
  p->worked[c % p->window].store(c + 1, std::memory_order_release);
  if (!p->steps->apply) emit_ready(p);
  note_event(p);
  return true;
}

static bool pass_over(const OrderedPass* p) {
  if (p->stopped.load(std::memory_order_acquire)) return true;
  return p->input_done.load(std::memory_order_acquire) &&
         p->emitted.load(std::memory_order_acquire) == p->claimed.load(std::memory_order_acquire);
}

// Waits until ready() holds: spins `spins` times, then sleeps until an
// event. A thread counts itself a sleeper before its last look, and the
// thread that makes ready() hold notes the event after it has.
template <class Ready>
static void wait_until(OrderedPass* p, uint32_t spins, Ready ready) {
  for (uint32_t i = 0; i < spins; i++) {
    if (ready()) return;
    relax();
  }
  pthread_mutex_lock(&p->mutex);
  p->sleepers.fetch_add(1, std::memory_order_seq_cst);
  while (!ready()) pthread_cond_wait(&p->changed, &p->mutex);
  p->sleepers.fetch_sub(1, std::memory_order_seq_cst);
  pthread_mutex_unlock(&p->mutex);
}

// Thread t's part of a pass.
static void take_part(OrderedPass* p, uint32_t t) {
  uint32_t idle = 0;
  while (!pass_over(p)) {
    if (step(p, t)) {
      idle = 0;
      continue;
    }
    if (++idle < SPINS) {
      relax();
      continue;
    }
    // Sleep until something changes; the event count read under the
    // mutex before the last look makes a change in between count.
    pthread_mutex_lock(&p->mutex);
    uint64_t seen = p->events;
    p->sleepers.fetch_add(1, std::memory_order_seq_cst);
    pthread_mutex_unlock(&p->mutex);
    bool again = pass_over(p) || step(p, t);
    pthread_mutex_lock(&p->mutex);
    while (!again && p->events == seen) pthread_cond_wait(&p->changed, &p->mutex);
    p->sleepers.fetch_sub(1, std::memory_order_seq_cst);
    pthread_mutex_unlock(&p->mutex);
    idle = 0;
  }
}

static void* worker_loop(void* arg) {
  const OrderedPass::Worker* w = static_cast<const OrderedPass::Worker*>(arg);
  OrderedPass* p = w->pass;
  uint64_t done = w->generation;
  for (;;) {
    wait_until(p, IDLE_SPINS, [&] {
      return p->quit.load(std::memory_order_acquire) || p->generation.load(std::memory_order_acquire) != done;
    });
    if (p->quit.load(std::memory_order_acquire)) return nullptr;
    done = p->generation.load(std::memory_order_acquire);
    take_part(p, w->index);
    p->running.fetch_sub(1, std::memory_order_acq_rel);
    note_event(p);
  }
}

// The made threads; false when one cannot be made.
static bool make_threads(OrderedPass* p) {
  while (p->made + 1 < p->threads) {
    OrderedPass::Worker& w = p->worker[p->made + 1];
    w = {p, p->made + 1, p->generation.load(std::memory_order_relaxed)};
    if (pthread_create(&p->thread[p->made], nullptr, worker_loop, &w) != 0) return false;
    p->made++;
  }
  return true;
}

void ordered_pass_open(OrderedPass* p, uint32_t threads, uint32_t window) {
  p->threads = threads < 1 ? 1 : threads > THREADS_MAX ? THREADS_MAX : threads;
  p->window = window < 1 ? 1 : window > PASS_WINDOW_MAX ? PASS_WINDOW_MAX : window;
  pthread_mutex_init(&p->claim_lock, nullptr);
  pthread_mutex_init(&p->emit_lock, nullptr);
  pthread_mutex_init(&p->mutex, nullptr);
  pthread_cond_init(&p->changed, nullptr);
  // Made now, before the caller shares the work out by p->threads: where
  // the system gives fewer, the passes run on those.
  if (!make_threads(p)) p->threads = p->made + 1;
}

bool ordered_pass_run(OrderedPass* p, const PassSteps* steps, void* context) {
  // After ordered_pass_close: the owners were shared out already, so each
  // must be there again.
  if (!make_threads(p)) fail_perror("threads to read the flows on");
  p->steps = steps;
  p->context = context;
  p->claimed.store(0, std::memory_order_relaxed);
  p->emitted.store(0, std::memory_order_relaxed);
  p->input_done.store(false, std::memory_order_relaxed);
  p->stopped.store(false, std::memory_order_relaxed);
  for (uint32_t i = 0; i < p->window; i++) {
    p->worked[i].store(0, std::memory_order_relaxed);
    p->applied[i].store(0, std::memory_order_relaxed);
  }
  for (uint32_t t = 0; t < p->threads; t++) p->cursor[t].next = 0;
  p->running.store(p->made, std::memory_order_relaxed);
  p->generation.fetch_add(1, std::memory_order_release);
  note_event(p);
  take_part(p, 0);
  // Every made thread out of the steps before the next pass resets them.
  wait_until(p, IDLE_SPINS, [&] { return p->running.load(std::memory_order_acquire) == 0; });
  return !p->stopped.load(std::memory_order_acquire);
}

void ordered_pass_close(OrderedPass* p) {
  p->quit.store(true, std::memory_order_release);
  pthread_mutex_lock(&p->mutex);
  pthread_cond_broadcast(&p->changed);
  pthread_mutex_unlock(&p->mutex);
  for (uint32_t i = 0; i < p->made; i++) pthread_join(p->thread[i], nullptr);
  p->made = 0;
  p->quit.store(false, std::memory_order_relaxed);
}

bool ordered_pass_wait_turn(OrderedPass* p, uint32_t t) {
  for (;;) {
    if (p->stopped.load(std::memory_order_acquire)) return false;
    if (p->emitted.load(std::memory_order_acquire) == p->claimed.load(std::memory_order_acquire)) return true;
    // The input is this thread's: a step only applies.
    if (!step(p, t)) sched_yield();
  }
}
