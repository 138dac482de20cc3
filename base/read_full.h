// The one read loop under every reader of files: flow files, the content
// of a file for a store of bills, a pipe copied aside. Pipes, FIFOs and
// slow disks return short reads; these loops go on until the bytes asked
// for are in or the file ends.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Reads from fd into buf until n bytes are in or the file ends. A short
// read goes on with the rest, a read interrupted by a signal is repeated.
// Returns the bytes read, below n only at the end of the file, or -1 with
// errno set when a read fails (the bytes read before it are then lost).
ssize_t read_full(int fd, uint8_t* buf, size_t n);

// The same loop content with `least` (1 to n) of the n bytes: it returns
// as soon as at least `least` are in, with all that the reads brought, at
// most n; below `least` only at the end of the file. For a reader that can
// hand on a record as soon as it is whole rather than wait for a chunk.
ssize_t read_least(int fd, uint8_t* buf, size_t least, size_t n);

// read_full at the file's byte `at` (pread): fd's position stays where it
// is. at + n must not pass INT64_MAX.
ssize_t pread_full(int fd, uint8_t* buf, size_t n, uint64_t at);
