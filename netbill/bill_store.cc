#include "netbill/bill_store.h"

#include <cstdlib>
#include <iterator>

#include "base/output.h"

// The table's sums as the store's rows: its BillSums, a batch at a time,
// turned into StoreSums.
struct TableRows {
  const BillTable* table;
  uint64_t cursor;
};

static size_t next_table_sums(void* from, StoreSums* out, size_t cap) {
  TableRows* rows = static_cast<TableRows*>(from);
  static BillSums sums[1024];
  size_t n = 0;
  while (n < cap) {
    size_t want = cap - n < std::size(sums) ? cap - n : std::size(sums);
    size_t got = bill_table_next_sums(rows->table, &rows->cursor, sums, want);
    if (got == 0) break;
    // k * interval stays within 64 bits: k is an epoch second divided by
    // the interval.
    for (size_t i = 0; i < got; i++)
      out[n + i] = {sums[i].row, sums[i].k * rows->table->interval, sums[i].in, sums[i].out, sums[i].in6,
                    sums[i].out6};
    n += got;
  }
  return n;
}

StoreAdded bill_store_add(Store* s, const BillTable* t, const StoreFile* files, size_t file_count) {
  const char** names = static_cast<const char**>(calloc(size_t(t->row_count) + 1, sizeof(const char*)));
  if (!names) fail_perror("netbill: memory for the store's customers");
  for (uint32_t r = 0; r < t->row_count; r++) names[r] = t->rows[r].name;
  TableRows from = {t, 0};
  StoreAdded added = store_add(s, {names, t->row_count, next_table_sums, &from}, files, file_count);
  free(names);
  return added;
}

// The store's rows into the table: the row of each of the store's names.
struct RowsOfNames {
  BillTable* table;
  uint32_t* rows;
};

static void put_store_sums(void* to, const StoreSums& sums) {
  RowsOfNames* into = static_cast<RowsOfNames*>(to);
  BillTable* t = into->table;
  uint32_t row = into->rows[sums.name];
  if (!bill_table_put(t, row, sums.start / t->interval, sums.in, sums.out, sums.in6, sums.out6)) {
    err_printf("netbill: the bill of %s passes 2^64-1 in a sum of the stores: no bill\n", t->rows[row].name);
    fail_exit();
  }
}

uint64_t bill_store_read(Store* s, BillTable* t) {
  uint32_t* rows = static_cast<uint32_t*>(calloc(s->name_count + 1, sizeof(uint32_t)));
  if (!rows) fail_perror("netbill: memory for the store's customers");
  for (size_t i = 0; i < s->name_count; i++) rows[i] = bill_table_row(t, s->names[i].name);
  RowsOfNames into = {t, rows};
  uint64_t read = store_read_sums(s, t->period, put_store_sums, &into);
  free(rows);
  return read;
}
