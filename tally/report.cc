#include "tally/report.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "nets/host_table.h"
#include "nets/address.h"
#include "nets/address6.h"
#include "nets/nets6.h"
#include "nets/networks.h"
#include "tally/tally.h"
#include "base/ordered_pass.h"
#include "base/output.h"
#include "base/run_array.h"

static constexpr uint64_t REPORT_THRESHOLD = 4096;

// A report line is at most 45 (an IPv6 address) + 8 * 21 + 1 + 200 + 1
// characters.
static constexpr size_t REPORT_LINE_MAX = ADDRESS6_TEXT_MAX + 8 * 21 + 1 + CUSTOMER_NAME_MAX + 1;
// Lines are gathered and written a buffer at a time rather than flushed one
// by one: nothing is written to standard error while the report runs, so
// the two streams keep their merged order, and the bytes are the same.
static constexpr size_t REPORT_BUFFER_SIZE = 128 * 1024;

// Whether an address of either family is reported: its crossing bytes
// both ways exceed the threshold. Empty slots and idle duplicates have
// zero counters and fail here.
static bool reported(const HostCounters& e) {
  return e.bytes_in > REPORT_THRESHOLD && e.bytes_out > REPORT_THRESHOLD;
}

// The lines written so far and not yet handed to standard output.
struct ReportOut {
  char* buffer;  // REPORT_BUFFER_SIZE bytes
  size_t used;
};

static void flush_report(ReportOut* out) {
  out_write(out->buffer, out->used);
  out_flush();
  out->used = 0;
}

// The line "%s %lu %lu %lu %lu %lu %lu %lu %lu %s\n" of an address of
// either family at p, which has REPORT_LINE_MAX bytes of room: its text,
// its eight counters and its owner's name. Returns the end.
template <class Address>
static char* put_report_text(char* p, Address address, const HostCounters& e, const char* name) {
  p = put_address_text(p, address);
  const uint64_t counters[8] = {e.bytes_in,    e.bytes_out, e.packets_in,        e.packets_out,
                                e.first_seen,  e.last_seen, e.internal_bytes_in, e.internal_bytes_out};
  for (uint64_t c : counters) {
    *p++ = ' ';
    p = put_decimal(p, c);
  }
  *p++ = ' ';
  size_t n = strlen(name);
  memcpy(p, name, n);
  p += n;
  *p++ = '\n';
  return p;
}

// Adds an address's line, after writing the lines before it when the
// buffer could not hold it.
template <class Address>
static void put_report_line(ReportOut* out, Address address, const HostCounters& e, const char* name) {
  if (REPORT_BUFFER_SIZE - out->used < REPORT_LINE_MAX) flush_report(out);
  out->used = size_t(put_report_text(out->buffer + out->used, address, e, name) - out->buffer);
}

// The customer's name on an IPv6 address's line: the first custs entry
// that holds it.
static const char* owner_name6(Address6 address) { return host_owner_at(nets6_owner(address, DEFAULT_OWNER))->name; }

void print_report() {
  static char buffer[REPORT_BUFFER_SIZE];
  ReportOut out = {buffer, 0};
  for (uint32_t i = 0; i < host_table.size; i++) {
    const HostEntry& e = host_table.entries[i];
    if (reported(e)) put_report_line(&out, host_table.addresses[i], e, host_owner(i)->name);
  }

  // The IPv6 addresses of ours, after all IPv4 lines, in address order:
  // the busy ones' places (table and index, 8 bytes each, where pairs with
  // their addresses would take a fifth of the tables again) sorted by
  // address, each line's element and address fetched a few lines ahead.
  // An address lies in one table only.
  uint64_t busy = 0;
  for (uint32_t t = 0; t < host6_table_count; t++) {
    const Host6Table* table = host6_tables[t];
    for (uint32_t i = 0; i < table->count; i++) busy += reported(host6_entry_in(table, i));
  }
  uint64_t* order = static_cast<uint64_t*>(malloc((size_t(busy) + 1) * sizeof(uint64_t)));
  if (!order) fail_perror("memory for the report");
  size_t n = 0;
  for (uint32_t t = 0; t < host6_table_count; t++) {
    const Host6Table* table = host6_tables[t];
    for (uint32_t i = 0; i < table->count; i++)
      if (reported(host6_entry_in(table, i))) order[n++] = uint64_t{t} << 32 | i;
  }
  auto table_of = [](uint64_t place) { return host6_tables[place >> 32]; };
  auto address_of = [&](uint64_t place) { return host6_address(table_of(place), uint32_t(place)); };
  std::sort(order, order + n, [&](uint64_t x, uint64_t y) { return address_of(x) < address_of(y); });
  constexpr size_t AHEAD = 8;
  for (size_t k = 0; k < n; k++) {
    if (k + AHEAD < n) {
      const Host6Table* table = table_of(order[k + AHEAD]);
      uint32_t i = uint32_t(order[k + AHEAD]);
      __builtin_prefetch(host6_element(table, i));
      __builtin_prefetch(&table->addresses[i / HOST6_CHUNK][i % HOST6_CHUNK]);
    }
    Address6 address = address_of(order[k]);
    put_report_line(&out, address, host6_entry_in(table_of(order[k]), uint32_t(order[k])), owner_name6(address));
  }
  free(order);
  if (out.used > 0) flush_report(&out);
}

// ---- On several threads ----
//
// The same lines in the same order, formatted side by side: the IPv4
// slots in ranges, each range's lines written when the ranges before are
// out; then each owner's table of IPv6 addresses has its busy addresses
// sorted (a table per item); then the address order is cut into segments
// at addresses of the largest table's list, and each segment is the merge
// of the tables' lists between its cuts (an address lies in one table
// only, so the segments end to end are the order one sort gives).

// Items of a few hundred KiB of text: the window holds 2T + 2 of them.
static constexpr uint64_t SLOTS_PER_ITEM = 4096;
static constexpr uint64_t LINES6_PER_SEGMENT = 2048;

enum ReportWork : uint8_t { LINES4, SORT6, LINES6 };

// On a cache line of its own: the threads that fill neighbouring items
// would otherwise take the line from each other at every line of text.
struct alignas(64) ReportItem {
  ReportWork kind;
  uint64_t index;  // the range of slots, the table or the segment
  char* text;      // its lines
  size_t used, capacity;
};

struct ReportThreads {
  ReportItem item[PASS_WINDOW_MAX];  // item k at k % window: a buffer for each in flight
  uint32_t window;
  uint64_t ranges4;  // items of IPv4 slots
  uint32_t tables;   // IPv6 tables, one per owner
  uint32_t* busy[THREADS_MAX];  // each table's reported indices, by address
  uint32_t busy_count[THREADS_MAX];
  uint64_t segments;
  uint32_t* cut;  // (segments + 1) rows of `tables`: where segment j begins in each list
};
static ReportThreads rt;

static constexpr const char* MEMORY_LABEL = "memory for the report";

// Room for one more line in the item's text.
static char* line_room(ReportItem* it) {
  grow_run_array(&it->text, &it->capacity, it->used + REPORT_LINE_MAX, MEMORY_LABEL);
  return it->text + it->used;
}

static void lines4(ReportItem* it) {
  uint64_t from = it->index * SLOTS_PER_ITEM;
  uint64_t to = from + SLOTS_PER_ITEM < host_table.size ? from + SLOTS_PER_ITEM : host_table.size;
  for (uint64_t i = from; i < to; i++) {
    const HostEntry& e = host_table.entries[i];
    if (!reported(e)) continue;
    char* end = put_report_text(line_room(it), host_table.addresses[i], e, host_owner(uint32_t(i))->name);
    it->used = size_t(end - it->text);
  }
}

static void sort6(uint32_t t) {
  const Host6Table* table = host6_tables[t];
  uint32_t n = 0;
  for (uint32_t i = 0; i < table->count; i++) n += reported(host6_entry_in(table, i));
  uint32_t* list = nullptr;
  uint32_t capacity = 0;
  grow_run_array(&list, &capacity, n + 1, MEMORY_LABEL);
  n = 0;
  for (uint32_t i = 0; i < table->count; i++)
    if (reported(host6_entry_in(table, i))) list[n++] = i;
  std::sort(list, list + n,
            [&](uint32_t x, uint32_t y) { return host6_address(table, x) < host6_address(table, y); });
  rt.busy[t] = list;
  rt.busy_count[t] = n;
}

static void lines6(ReportItem* it) {
  const uint32_t tables = rt.tables;
  const uint32_t* from = rt.cut + it->index * tables;
  const uint32_t* to = from + tables;
  // Each table's next line: its place in the list and its address.
  uint32_t at[THREADS_MAX];
  Address6 head[THREADS_MAX];
  constexpr uint32_t AHEAD = 8;
  auto fetch = [&](uint32_t t, uint32_t k) {
    if (k >= to[t]) return;
    const Host6Table* table = host6_tables[t];
    uint32_t i = rt.busy[t][k];
    __builtin_prefetch(host6_element(table, i));
    __builtin_prefetch(&table->addresses[i / HOST6_CHUNK][i % HOST6_CHUNK]);
  };
  for (uint32_t t = 0; t < tables; t++) {
    at[t] = from[t];
    for (uint32_t k = 0; k < AHEAD; k++) fetch(t, from[t] + k);
    if (at[t] < to[t]) head[t] = host6_address(host6_tables[t], rt.busy[t][at[t]]);
  }
  for (;;) {
    uint32_t least = tables;
    for (uint32_t t = 0; t < tables; t++)
      if (at[t] < to[t] && (least == tables || head[t] < head[least])) least = t;
    if (least == tables) return;
    const Host6Table* table = host6_tables[least];
    Address6 address = head[least];
    char* end = put_report_text(line_room(it), address, host6_entry_in(table, rt.busy[least][at[least]]),
                                owner_name6(address));
    it->used = size_t(end - it->text);
    fetch(least, at[least] + AHEAD);
    if (++at[least] < to[least]) head[least] = host6_address(table, rt.busy[least][at[least]]);
  }
}

static PassClaim claim_lines(void*, uint32_t, uint64_t k) {
  ReportItem* it = &rt.item[k % rt.window];
  it->used = 0;
  if (k < rt.ranges4) {
    it->kind = LINES4;
    it->index = k;
  } else if (k < rt.ranges4 + rt.tables) {
    it->kind = SORT6;
    it->index = k - rt.ranges4;
  } else {
    return PASS_NO_MORE;
  }
  return PASS_CLAIMED;
}

static PassClaim claim_segment(void*, uint32_t, uint64_t k) {
  if (k >= rt.segments) return PASS_NO_MORE;
  ReportItem* it = &rt.item[k % rt.window];
  it->used = 0;
  it->kind = LINES6;
  it->index = k;
  return PASS_CLAIMED;
}

static void work(void*, uint32_t, uint64_t k) {
  ReportItem* it = &rt.item[k % rt.window];
  if (it->kind == LINES4)
    lines4(it);
  else if (it->kind == SORT6)
    sort6(uint32_t(it->index));
  else
    lines6(it);
}

static bool emit(void*, uint64_t k) {
  const ReportItem* it = &rt.item[k % rt.window];
  if (it->used > 0) out_write(it->text, it->used);
  return true;
}

// The segments of the address order, about LINES6_PER_SEGMENT lines each:
// segment j begins, in every table's list, at the first address not below
// the largest list's address at j/segments of its length.
static void cut_segments() {
  uint32_t largest = 0;
  uint64_t total = 0;
  for (uint32_t t = 0; t < rt.tables; t++) {
    total += rt.busy_count[t];
    if (rt.busy_count[t] > rt.busy_count[largest]) largest = t;
  }
  uint64_t segments = (total + LINES6_PER_SEGMENT - 1) / LINES6_PER_SEGMENT;
  if (segments > rt.busy_count[largest]) segments = rt.busy_count[largest];
  rt.segments = segments;
  if (segments == 0) return;
  uint64_t capacity = 0;
  grow_run_array(&rt.cut, &capacity, (segments + 1) * rt.tables, MEMORY_LABEL);
  for (uint32_t t = 0; t < rt.tables; t++) {
    rt.cut[t] = 0;
    rt.cut[segments * rt.tables + t] = rt.busy_count[t];
  }
  const Host6Table* big = host6_tables[largest];
  for (uint64_t j = 1; j < segments; j++) {
    Address6 at = host6_address(big, rt.busy[largest][j * rt.busy_count[largest] / segments]);
    for (uint32_t t = 0; t < rt.tables; t++) {
      const Host6Table* table = host6_tables[t];
      const uint32_t* list = rt.busy[t];
      rt.cut[j * rt.tables + t] = uint32_t(
          std::lower_bound(list, list + rt.busy_count[t], at,
                           [&](uint32_t i, Address6 a) { return host6_address(table, i) < a; }) -
          list);
    }
  }
}

static constexpr PassSteps LINE_STEPS = {claim_lines, work, nullptr, emit};
static constexpr PassSteps SEGMENT_STEPS = {claim_segment, work, nullptr, emit};

void print_report_on(OrderedPass* pass) {
  rt.window = pass->window;
  rt.ranges4 = (uint64_t{host_table.size} + SLOTS_PER_ITEM - 1) / SLOTS_PER_ITEM;
  rt.tables = host6_table_count;
  ordered_pass_run(pass, &LINE_STEPS, nullptr);
  cut_segments();
  if (rt.segments > 0) ordered_pass_run(pass, &SEGMENT_STEPS, nullptr);
  out_flush();
  for (uint32_t t = 0; t < rt.tables; t++) free(rt.busy[t]);
  free(rt.cut);
  for (ReportItem& it : rt.item) free(it.text);
  rt = {};
}
