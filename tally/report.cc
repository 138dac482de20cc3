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
#include "base/output.h"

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

// Adds the line "%s %lu %lu %lu %lu %lu %lu %lu %lu %s\n" of an address
// of either family: its text, its eight counters and its owner's name,
// after writing the lines before it when the buffer could not hold it.
template <class Address>
static void put_report_line(ReportOut* out, Address address, const HostCounters& e, const char* name) {
  if (REPORT_BUFFER_SIZE - out->used < REPORT_LINE_MAX) flush_report(out);
  char* p = put_address_text(out->buffer + out->used, address);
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
  out->used = size_t(p - out->buffer);
}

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
    put_report_line(&out, address, host6_entry_in(table_of(order[k]), uint32_t(order[k])),
                    host_owner_at(nets6_owner(address, DEFAULT_OWNER))->name);
  }
  free(order);
  if (out.used > 0) flush_report(&out);
}
