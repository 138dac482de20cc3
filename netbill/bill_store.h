// The bill's table in a store's terms: its rows' names and sums handed to
// store_add as the store's rows, and a store's rows of a bill's period
// added to the table's rows. The store knows names and sums; which row of
// a table a name has is the table's business, here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netbill/bill_table.h"
#include "store/store.h"

// Adds the table's sums (after bill_table_finish) to the store by the
// names of its rows, every row's name made a customer of the store, and
// the files to its list; as store_add, which exits 1 when a sum would
// pass 2^63-1.
StoreAdded bill_store_add(Store* s, const BillTable* t, const StoreFile* files, size_t file_count);

// Adds the store's sums of the table's period to the rows of their names,
// which the table has (made with the names store_read_names gave), and
// returns how many customer-intervals with traffic there were. Exits 1
// when a sum of a row passes 2^64-1, and as store_read_sums.
uint64_t bill_store_read(Store* s, BillTable* t);
