#include "nets/host6_table.h"

#include <algorithm>
#include <cstdio>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "base/output.h"

static constexpr uint32_t PART_FIRST_SLOTS = 16;

void host6_start(Host6Table* t, size_t element_size, const char* prefix) {
  t->element_size = element_size;
  t->prefix = prefix;
  t->allowed = memory_allowed();
}

void host6_join(Host6Table* t, std::atomic<uint64_t>* pool) {
  t->pool = pool;
  t->keep_failure = true;
}

// The table cannot take `more` bytes: the message, and the end; a table
// of a set keeps the message and goes on (nullptr for the caller).
static void* cannot_grow(Host6Table* t, uint64_t more, const char* why) {
  uint64_t held = t->pool ? t->pool->load(std::memory_order_relaxed) : t->bytes;
  constexpr const char* FORMAT =
      "%sthe table of IPv6 addresses of ours holds %u addresses in %lu bytes and needs %lu bytes more to grow: %s\n";
  if (t->keep_failure) {
    snprintf(t->failure, sizeof t->failure, FORMAT, t->prefix, t->count, held, more, why);
    return nullptr;
  }
  err_printf(FORMAT, t->prefix, t->count, held, more, why);
  fail_exit();
}

static void count_bytes(Host6Table* t, int64_t change) {
  t->bytes += uint64_t(change);
  if (t->pool) t->pool->fetch_add(uint64_t(change), std::memory_order_relaxed);
}

// Whether the table may take `more` bytes; if not, the run ends (or the
// failure is kept).
static bool within_limit(Host6Table* t, uint64_t more) {
  uint64_t held = t->pool ? t->pool->load(std::memory_order_relaxed) : t->bytes;
  if (more <= t->allowed.bytes - std::min(t->allowed.bytes, held)) return true;
  char why[128];
  snprintf(why, sizeof why, "%s %lu bytes", t->allowed.whose, t->allowed.bytes);
  cannot_grow(t, more, why);
  return false;
}

// Takes `more` bytes, or ends the run with the reason (nullptr for a
// table of a set).
static void* take_memory(Host6Table* t, uint64_t more) {
  if (!within_limit(t, more)) return nullptr;
  void* p = calloc(1, size_t(more));
  if (!p) return cannot_grow(t, more, "Cannot allocate memory");
  count_bytes(t, int64_t(more));
  return p;
}

// Zeroed pages of their own for a chunk of addresses or of elements,
// aligned to huge pages and advised to be ones: lookups land all over the
// table, and in 4 KiB pages each would miss the TLB as well (a tenth of
// nettally's time on IPv6). Elements of a cache line then lie on one line
// each, and the pages cost memory only as far as they are touched.
static constexpr uint64_t HUGE_PAGE = uint64_t(2) << 20;
static void* take_pages(Host6Table* t, uint64_t bytes) {
  if (!within_limit(t, bytes)) return nullptr;
  uint64_t span = bytes + HUGE_PAGE;
  void* mapped = mmap(nullptr, size_t(span), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) return cannot_grow(t, bytes, "Cannot allocate memory");
  uint8_t* p = static_cast<uint8_t*>(mapped);
  uint8_t* aligned = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(p) + HUGE_PAGE - 1) & ~(HUGE_PAGE - 1));
  if (aligned > p) munmap(p, size_t(aligned - p));
  uint8_t* end = aligned + bytes;
  if (p + span > end) munmap(end, size_t(p + span - end));
  madvise(aligned, size_t(bytes), MADV_HUGEPAGE);  // a hint: without it the pages are small
  count_bytes(t, int64_t(bytes));
  return aligned;
}

static void insert_slot(uint32_t* slots, uint32_t mask, uint64_t hash, uint32_t k) {
  uint32_t s = uint32_t(hash) & mask;
  while (slots[s] != 0) s = (s + 1) & mask;
  slots[s] = k;
}

// Doubles a part: its slots are placed again in a new array, then the old
// one goes; only this part is held twice meanwhile. False when it cannot.
static bool grow_part(Host6Table* t, Host6Part* p) {
  uint32_t slots = p->mask == 0 ? PART_FIRST_SLOTS : 2 * (p->mask + 1);
  uint32_t* fresh = static_cast<uint32_t*>(take_memory(t, uint64_t(slots) * sizeof(uint32_t)));
  if (!fresh) return false;
  for (uint32_t s = 0; p->mask != 0 && s <= p->mask; s++) {
    uint32_t k = p->slots[s];
    if (k != 0) insert_slot(fresh, slots - 1, host6_hash(host6_address(t, k - 1)), k);
  }
  if (p->mask != 0) {
    free(p->slots);
    count_bytes(t, -int64_t(uint64_t(p->mask + 1) * sizeof(uint32_t)));
  }
  p->slots = fresh;
  p->mask = slots - 1;
  return true;
}

uint32_t host6_add(Host6Table* t, Address6 a, uint64_t hash) {
  if (t->count == UINT32_MAX - 1) {
    cannot_grow(t, 0, "the table holds at most 4294967294 addresses");
    return HOST6_ABSENT;
  }
  uint32_t k = t->count;
  if (k % HOST6_CHUNK == 0) {
    if (t->chunk_count == t->chunk_capacity) {
      uint32_t capacity = t->chunk_capacity == 0 ? 64 : 2 * t->chunk_capacity;
      uint64_t list = uint64_t(capacity) * sizeof(void*);
      Address6** addresses = static_cast<Address6**>(take_memory(t, list));
      if (!addresses) return HOST6_ABSENT;
      uint8_t** elements = static_cast<uint8_t**>(take_memory(t, list));
      if (!elements) {
        free(addresses);
        count_bytes(t, -int64_t(list));
        return HOST6_ABSENT;
      }
      if (t->chunk_count > 0) {
        memcpy(addresses, t->addresses, t->chunk_count * sizeof(void*));
        memcpy(elements, t->elements, t->chunk_count * sizeof(void*));
      }
      free(t->addresses);
      free(t->elements);
      count_bytes(t, -int64_t(2 * uint64_t(t->chunk_capacity) * sizeof(void*)));
      t->addresses = addresses;
      t->elements = elements;
      t->chunk_capacity = capacity;
    }
    // The chunk's pages, both or neither.
    Address6* addresses = static_cast<Address6*>(take_pages(t, uint64_t(HOST6_CHUNK) * sizeof(Address6)));
    if (!addresses) return HOST6_ABSENT;
    uint8_t* elements = static_cast<uint8_t*>(take_pages(t, uint64_t(HOST6_CHUNK) * t->element_size));
    if (!elements) {
      munmap(addresses, size_t(HOST6_CHUNK) * sizeof(Address6));
      count_bytes(t, -int64_t(uint64_t(HOST6_CHUNK) * sizeof(Address6)));
      return HOST6_ABSENT;
    }
    t->addresses[t->chunk_count] = addresses;
    t->elements[t->chunk_count] = elements;
    t->chunk_count++;
  }
  t->addresses[k / HOST6_CHUNK][k % HOST6_CHUNK] = a;
  t->count++;
  Host6Part* p = &t->parts[hash >> 52];
  if ((4 * uint64_t(p->used + 1) > 3 * uint64_t(p->mask + 1) || p->mask == 0) && !grow_part(t, p)) {
    t->count--;
    return HOST6_ABSENT;
  }
  insert_slot(p->slots, p->mask, hash, k + 1);
  p->used++;
  return k;
}

void host6_free(Host6Table* t) {
  for (uint32_t c = 0; c < t->chunk_count; c++) {
    munmap(t->addresses[c], size_t(HOST6_CHUNK) * sizeof(Address6));
    munmap(t->elements[c], size_t(HOST6_CHUNK) * t->element_size);
  }
  free(t->addresses);
  free(t->elements);
  for (Host6Part& p : t->parts)
    if (p.mask != 0) free(p.slots);
  memset(static_cast<void*>(t), 0, sizeof *t);
}
