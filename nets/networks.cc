#include "nets/networks.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "nets/address.h"
#include "nets/host_table.h"
#include "nets/nets6.h"
#include "base/output.h"
#include "base/run_array.h"


// White space as the formatted-input functions see it in the C locale.
static bool is_blank(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

static bool is_digit(int c) { return c >= '0' && c <= '9'; }

// One "%u" from a cursor (a string, or our.nets as it is read): optional
// white space, an optional sign, at least one decimal digit. A sign or a
// value above 32 bits is matched but marked, so that the caller can refuse
// it instead of taking a wrapped number. Returns false when no digit comes.
template <typename Cursor>
static bool scan_unsigned(Cursor& in, uint32_t* value, bool* out_of_range) {
  while (is_blank(in.peek())) in.take();
  bool sign = in.peek() == '+' || in.peek() == '-';
  if (sign) in.take();
  if (!is_digit(in.peek())) return false;
  uint64_t v = 0;
  bool big = false;
  for (; is_digit(in.peek()); in.take()) {
    v = v * 10 + uint64_t(in.peek() - '0');
    if (v > UINT32_MAX) {
      big = true;
      v = UINT32_MAX;
    }
  }
  if (sign || big) *out_of_range = true;
  *value = uint32_t(v);
  return true;
}

// A NUL-terminated text as a cursor: the NUL matches nothing.
struct TextCursor {
  const char* p;
  int peek() const { return static_cast<unsigned char>(*p); }
  void take() { p++; }
};

NetworkScan scan_network(const char* text) {
  static constexpr char SEPARATORS[4] = {'.', '.', '.', '/'};
  NetworkScan scan = {};
  TextCursor in = {text};
  for (int i = 0; i < 5; i++) {
    if (i > 0) {
      if (in.peek() != SEPARATORS[i - 1]) break;
      in.take();
    }
    if (!scan_unsigned(in, &scan.number[i], &scan.out_of_range)) break;
    scan.count = i + 1;
    scan.end = in.p;
  }
  if (scan.count == 0) scan.end = text;
  return scan;
}

static uint32_t network_address(const uint32_t (&number)[5]) {
  // The numbers are not checked against 255: 10.0.0.256 is 10.0.1.0.
  return number[0] * 16777216u + number[1] * 65536u + number[2] * 256u + number[3];
}

bool parse_customer_network(const char* text, uint32_t* network, uint32_t* prefix_length) {
  NetworkScan s = scan_network(text);
  if (s.count < 4 || s.out_of_range) return false;
  uint32_t p = s.count == 5 ? s.number[4] : 32;
  if (p > 32) return false;
  *network = network_address(s.number);
  *prefix_length = p;
  return true;
}

// The faults of an IPv6 network text, in the words of both files'
// messages: each follows "entry N ".
static constexpr const char* WORD_TOO_LONG6 = "is longer than 255 characters";
static_assert(DEFINITION_WORD_MAX == 255 && SUPERNET_TEXT_MAX == 255, "the longest word, as the fault says it");

// The text's fault, nullptr when it is taken.
static const char* network6_fault(const char* text, bool length_required, Address6* address,
                                  uint32_t* prefix_length) {
  char address_text[DEFINITION_WORD_MAX + 1];
  const char* slash = strchr(text, '/');
  size_t n = slash ? size_t(slash - text) : strlen(text);
  if (n > DEFINITION_WORD_MAX) return WORD_TOO_LONG6;
  memcpy(address_text, text, n);
  address_text[n] = '\0';
  if (!parse_address6(address_text, address)) {
    // fe80::1%eth0 names one interface's address, which no network is.
    char* zone = strchr(address_text, '%');
    Address6 unzoned;
    if (zone) *zone = '\0';
    return zone && parse_address6(address_text, &unzoned) ? "has a zone index" : "is not an IPv6 address";
  }
  if (!slash) {
    if (length_required) return "has no prefix length";
    *prefix_length = 128;
    return nullptr;
  }
  // Decimal digits, leading zeros too, as %u reads them.
  const char* d = slash + 1;
  uint32_t p = 0;
  size_t digits = 0;
  for (; is_digit(*d); d++, digits++) p = std::min<uint32_t>(p * 10 + uint32_t(*d - '0'), 1000);
  if (digits == 0 && *d == '\0') return "has no prefix length after its /";
  if (digits == 0 || *d != '\0') return "has a prefix length that is not a decimal number";
  if (p > 128) return "has a prefix length over 128";
  *prefix_length = p;
  return nullptr;
}

bool parse_network6(const char* text, bool length_required, Address6* address, uint32_t* prefix_length,
                    const char** why) {
  const char* fault = network6_fault(text, length_required, address, prefix_length);
  if (why) *why = fault;
  return fault == nullptr;
}

// Set by load_networks_for: next_customer starts afresh.
static bool start_afresh;

// load_networks's: the files by their names in the working directory.
static constexpr NetworksOptions FILES_BY_NAME = {
    .nets_path = "our.nets",
    .custs_path = "custs",
    .notes = NETWORKS_NOTES_PER_ADDRESS,
    .owners = NETWORKS_OWNERS_HOLDING,
};

// The files, notes and owners of the run, set by load_networks_for.
static NetworksOptions options = FILES_BY_NAME;

// The perror report of a definition file that cannot be opened or read,
// then exit 1: nettally's labels as they always were; netbill's, whose
// files are given by options, with the file's path.
[[noreturn]] static void fail_definition(const char* what, const char* path);

// Reads the next word (a run of characters other than white space) of the
// customer file f into word. A word longer than DEFINITION_WORD_MAX is
// read to its end, so that no piece of it is taken as the next word, and
// keeps its first characters; it and a word holding a NUL byte set *bad.
// Returns false at the end of the file before a word; exits 1 on a read
// error. *line counts the line ends passed; *word_line gets the line where
// the word starts.
static bool read_word(FILE* f, char (&word)[DEFINITION_WORD_MAX + 1], bool* bad, int* line, int* word_line) {
  int c;
  do {
    c = getc(f);
    if (c == '\n') ++*line;
  } while (c != EOF && is_blank(c));
  *word_line = *line;
  size_t n = 0;
  while (c != EOF && !is_blank(c)) {
    if (n < DEFINITION_WORD_MAX) word[n++] = char(c);
    else *bad = true;
    if (c == '\0') *bad = true;
    c = getc(f);
  }
  if (c == '\n') ++*line;
  word[n] = '\0';
  if (ferror(f)) fail_definition("Reading custs file", options.custs_path);
  return n > 0 || *bad;
}

static CustomerRecord* new_record() {
  void* r = calloc(1, sizeof(CustomerRecord));
  if (!r) fail_perror("calloc");
  return static_cast<CustomerRecord*>(r);
}

// The message of a refused IPv6 entry of either file, `why` from
// parse_network6: "FILE: entry N WHY: "TEXT"[...] (line L)".
static void refuse_network6(const char* path, size_t entry, const char* why, const char* text, size_t n, bool cut,
                            int line);

static void fail_definition(const char* what, const char* path) {
  if (options.notes == NETWORKS_NOTES_PER_ADDRESS) fail_perror(what);
  fail_perrorf("%s: %s", what, path);
}

CustomerRecord* next_customer() {
  static FILE* file;
  static bool opened;
  static int line;  // entries, for "Bad Statement in Line"
  static int file_line;  // lines of the file
  static CustomerRecord record;

  if (start_afresh) {
    file = nullptr;  // a failed run's stream is its caller's to close
    opened = false;
    line = 0;
    file_line = 1;
    start_afresh = false;
  }
  if (!opened) {
    file = fopen(options.custs_path, "r");
    file_line = 1;
    if (!file) fail_definition("Opening custs file", options.custs_path);
    opened = true;
  }
  if (!file) return nullptr;

  char network_text[DEFINITION_WORD_MAX + 1];
  char name[DEFINITION_WORD_MAX + 1] = "";
  bool bad = false;
  int entry_line = 0, name_line = 0;
  if (!read_word(file, network_text, &bad, &file_line, &entry_line)) {
    fclose(file);
    file = nullptr;
    return nullptr;
  }
  bool has_name = read_word(file, name, &bad, &file_line, &name_line);
  line++;

  record = {};
  uint32_t network = 0, prefix_length = 0;
  Address6 network6 = 0;
  bool ipv4 = !bad && parse_customer_network(network_text, &network, &prefix_length);
  // Only a text that is no IPv4 network and holds a ':' is read as IPv6.
  const char* why6 = nullptr;
  bool ipv6 = !ipv4 && !bad && strchr(network_text, ':') &&
              parse_network6(network_text, false, &network6, &prefix_length, &why6);
  if (!has_name || (!ipv4 && !ipv6)) {
    // netbill writes nothing on standard output when a run fails.
    if (options.notes == NETWORKS_NOTES_PER_ENTRY) {
      err_printf("Bad Statement in Line %d : %s %s\n", line, network_text, name);
    } else {
      out_printf("Bad Statement in Line %d : %s %s\n", line, network_text, name);
      // Why comes after it also where both streams go into one file.
      if (why6) out_flush();
    }
    if (why6) refuse_network6(options.custs_path, size_t(line), why6, network_text, strlen(network_text), false,
                              entry_line);
    fail_exit();
  }
  record.line = entry_line;
  record.network = network;
  record.prefix_length = uint8_t(prefix_length);
  record.ipv6 = ipv6;
  record.network6 = network6;
  memcpy(record.name, name, strnlen(name, CUSTOMER_NAME_MAX));  // the rest stays zero
  return &record;
}

// The next character of our.nets. A failed read looks like the end of the
// file, and its error is kept in e.
static int get_supernet_char(FILE* f, SupernetEntry* e) {
  int c = getc(f);
  if (c == EOF && ferror(f) && e->error == 0) e->error = errno;
  return c;
}

static void keep_text(SupernetEntry* e, int c) {
  if (e->text_length < SUPERNET_TEXT_MAX) e->text[e->text_length++] = char(c);
  else e->text_cut = true;
}

// our.nets as a cursor, `c` being the character at hand: what it takes is
// kept in the entry's text, and line ends are counted.
struct StreamCursor {
  FILE* f;
  int c;
  int* line;
  SupernetEntry* e;
  int peek() const { return c; }
  void take() {
    keep_text(e, c);
    if (c == '\n') ++*line;
    c = get_supernet_char(f, e);
  }
};

// Where the IPv4 pattern failed, at c (taken from f already; EOF when it
// failed behind the pattern): the entry is IPv6 when the word at its start
// holds a ':'. The word is the text read so far up to its first white
// space, or, when the reading stopped inside the word, that text and the
// rest of the word. Else the entry is refused with its IPv4 text.
static SupernetRead read_entry6(FILE* f, int* line, SupernetEntry* e, int c) {
  size_t word = 0;
  while (word < e->text_length && !is_blank(e->text[word])) word++;
  bool inside_word = word == e->text_length && !e->text_cut && c != EOF && !is_blank(c);
  char text[SUPERNET_TEXT_MAX + 1];
  memcpy(text, e->text, word);
  size_t n = word;
  bool cut = false;
  if (inside_word) {
    for (c = get_supernet_char(f, e); c != EOF && !is_blank(c); c = get_supernet_char(f, e)) {
      if (n < SUPERNET_TEXT_MAX) text[n++] = char(c);
      else cut = true;
    }
  }
  text[n] = '\0';
  if (!memchr(text, ':', n)) return SUPERNET_REFUSED;
  // From here on the entry is IPv6, and its text is the word.
  e->ipv6 = true;
  memcpy(e->text, text, n + 1);
  e->text_length = n;
  e->text_cut = cut;
  if (cut) e->why = WORD_TOO_LONG6;
  if (cut || !parse_network6(text, true, &e->address6, &e->prefix6, &e->why)) return SUPERNET_REFUSED;
  // The white space behind it, from c on, as behind an IPv4 entry.
  while (is_blank(c)) {
    if (c == '\n') ++*line;
    c = get_supernet_char(f, e);
  }
  if (c != EOF) ungetc(c, f);
  return SUPERNET_ENTRY;
}

static SupernetRead read_entry(FILE* f, int* line, SupernetEntry* e) {
  static constexpr char SEPARATORS[4] = {'.', '.', '.', '/'};
  int c = get_supernet_char(f, e);
  // White space before the first entry; after an entry, its trailing
  // white space has been consumed already.
  while (is_blank(c)) {
    if (c == '\n') ++*line;
    c = get_supernet_char(f, e);
  }
  if (c == EOF) return SUPERNET_END;

  bool out_of_range = false;
  bool matched = true;
  StreamCursor in = {f, c, line, e};
  for (int i = 0; i < 5 && matched; i++) {
    if (i > 0) {
      matched = in.peek() == SEPARATORS[i - 1];  // no white space before a separator
      if (!matched) break;
      in.take();
    }
    matched = scan_unsigned(in, &e->number[i], &out_of_range);
  }
  c = in.c;
  if (!matched || out_of_range || e->number[4] > 32) {
    e->line = *line;
    if (!matched && c != EOF) keep_text(e, c);  // the character where it stopped
    return read_entry6(f, line, e, !matched ? c : EOF);
  }
  while (is_blank(c)) {
    if (c == '\n') ++*line;
    c = get_supernet_char(f, e);
  }
  if (c != EOF) ungetc(c, f);
  return SUPERNET_ENTRY;
}

SupernetRead read_supernet_entry(FILE* f, int* line, SupernetEntry* e) {
  *e = {};
  SupernetRead got = read_entry(f, line, e);
  return e->error != 0 ? SUPERNET_FAILED : got;
}

// The text of a refused entry as a C string literal's body, so that white
// space and control characters inside it show; out holds 4 bytes per byte
// of text and a NUL.
static void show_text(const char* text, size_t n, char* out) {
  for (size_t i = 0; i < n; i++) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    const char* named = c == '\t' ? "\\t" : c == '\n' ? "\\n" : c == '\r' ? "\\r"
                        : c == '\v' ? "\\v" : c == '\f' ? "\\f" : c == '"' ? "\\\""
                        : c == '\\' ? "\\\\" : nullptr;
    if (named) out += sprintf(out, "%s", named);
    else if (c < 0x20 || c > 0x7e) out += sprintf(out, "\\x%02x", c);
    else *out++ = char(c);
  }
  *out = '\0';
}

static void refuse_network6(const char* path, size_t entry, const char* why, const char* text, size_t n, bool cut,
                            int line) {
  char shown[4 * SUPERNET_TEXT_MAX + 1];
  show_text(text, std::min(n, SUPERNET_TEXT_MAX), shown);
  err_printf("%s: entry %zu %s: \"%s\"%s (line %d)\n", path, entry, why, shown, cut ? "..." : "", line);
}

// The entries of our.nets, kept from reading to placing; the array grows as
// the file is read and lives for the whole run.
struct SupernetNumbers {
  uint32_t number[5];  // a, b, c, d, prefix length, as written
  bool ipv6;           // else the block of address6/prefix6, as written
  Address6 address6;
  uint32_t prefix6;
};
static SupernetNumbers* supernets;
static size_t supernet_capacity;

// Sums of address counts that a file of thousands of /0s could take past
// 64 bits stop at the largest value instead of wrapping.
static uint64_t add_saturated(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// The addresses of a supernet that get a slot: all of its block but 0.
static AddressBlock held_block(const uint32_t (&number)[5]) {
  AddressBlock block = address_block(network_address(number), number[4]);
  block.first = std::max<uint64_t>(block.first, 1);
  return block;
}

// Fills the table with the supernets of our.nets, each held by the owner
// at index default_owner. The file is read whole first, since the table's
// size depends on the total of its addresses; then each entry is echoed and
// placed, in file order, and an entry that cannot be read ends the run
// after those before it. Returns the number of slots filled.
static uint64_t load_supernets(uint32_t default_owner) {
  FILE* f = fopen(options.nets_path, "r");
  if (!f) fail_definition("Open SUPERNETS", options.nets_path);

  size_t count = 0;
  uint64_t total = 0;  // every duplicate counted
  int line = 1;
  SupernetEntry s;
  SupernetRead got;
  while ((got = read_supernet_entry(f, &line, &s)) == SUPERNET_ENTRY) {
    if (!run_array_grown(&supernets, &supernet_capacity, count + 1)) fail_definition("Reading our.nets", options.nets_path);
    SupernetNumbers& n = supernets[count++];
    memcpy(n.number, s.number, sizeof s.number);
    n.ipv6 = s.ipv6;
    n.address6 = s.address6;
    n.prefix6 = s.prefix6;
    // IPv6 supernets take no slot: their addresses are kept as flows name them.
    if (s.ipv6) continue;
    AddressBlock block = held_block(s.number);
    if (block.last >= block.first) total = add_saturated(total, block.last - block.first + 1);
  }

  // The table and its index hold the entries that are placed: those before
  // an entry that cannot be read.
  host_table_for(total, options.nets_path);
  for (size_t k = 0; k < count; k++) {
    if (supernets[k].ipv6) continue;
    AddressBlock block = held_block(supernets[k].number);
    if (block.last >= block.first) host_index_add(uint32_t(block.first), uint32_t(block.last));
  }
  host_index_build();

  // A table of our own size is placed by rank and seldom walks; its
  // thousands of collisions would bury what an operator looks for, so
  // they are summed up in one line. The fixed table notes each one.
  bool per_address = options.notes == NETWORKS_NOTES_PER_ADDRESS;
  uint64_t collisions = 0, most_steps = 0;
  for (size_t k = 0; k < count; k++) {
    const uint32_t(&number)[5] = supernets[k].number;
    if (supernets[k].ipv6) {
      if (per_address) {
        char text[ADDRESS6_TEXT_MAX];
        put_address6(text, supernets[k].address6);
        err_printf("%s Mask:%u\n", text, supernets[k].prefix6);
      }
      nets6_add_supernet(block6(supernets[k].address6, supernets[k].prefix6));
      continue;
    }
    if (per_address)
      err_printf("%u.%u.%u.%u Mask:%u\n", number[0], number[1], number[2], number[3], number[4]);
    AddressBlock block = address_block(network_address(number), number[4]);
    for (uint64_t x = block.first; x <= block.last; x++) {
      uint64_t steps = host_insert(uint32_t(x), default_owner);
      if (steps < 6) continue;
      if (host_table.fixed && per_address) err_printf("Coll:%lu \n", steps);
      collisions++;
      most_steps = std::max(most_steps, steps);
    }
  }
  if (!host_table.fixed && per_address)
    err_printf("Collisions: %lu of %lu addresses took 6 or more steps to place, the most %lu\n",
               collisions, total, most_steps);
  if (got == SUPERNET_REFUSED) {
    char shown[4 * SUPERNET_TEXT_MAX + 1];
    show_text(s.text, s.text_length, shown);
    if (s.ipv6)
      err_printf("%s: entry %zu is not an IPv6 address and a prefix length of 0 to 128: \"%s\"%s (line %d)\n",
                 options.nets_path, count + 1, shown, s.text_cut ? "..." : "", s.line);
    else
      err_printf("%s: entry %zu is not an address and a prefix length of 0 to 32: "
                 "\"%s\"%s (line %d)\n",
                 options.nets_path, count + 1, shown, s.text_cut ? "..." : "", s.line);
    fail_exit();
  }
  if (got == SUPERNET_FAILED) {
    errno = s.error;
    fail_definition("Reading our.nets", options.nets_path);
  }
  fclose(f);
  host_table_seal();
  return total;
}

// What claim_block found of a customer's block.
struct BlockClaim {
  uint64_t outside;  // addresses of the block with no slot
  uint64_t taken;  // addresses that an earlier customer holds already
};

// "Used\nIP:%s\n%s\n%s\nNetwork:%lx\nNetmaks:%u\n" of an address that
// another customer holds, written by hand: a custs file of overlapping
// blocks has hundreds of thousands of these, and printf was most of the
// time it took to read it.
static void report_taken(uint32_t address, const CustomerRecord* owner, const CustomerRecord* customer) {
  constexpr size_t NAME = sizeof(CustomerRecord::name);
  char line[8 + 16 + 2 * (NAME + 1) + 9 + 16 + 9 + 3 + 1];
  char* p = line;
  auto put = [&p](const char* text) {
    size_t n = strlen(text);
    memcpy(p, text, n);
    p += n;
  };
  put("Used\nIP:");
  p = put_address_text(p, address);
  *p++ = '\n';
  put(owner->name);
  *p++ = '\n';
  put(customer->name);
  put("\nNetwork:");
  p = put_hex(p, uint64_t(customer->network));
  put("\nNetmaks:");
  p = put_decimal(p, customer->prefix_length);
  *p++ = '\n';
  err_write(line, size_t(p - line));
}

// Hands every address of the customer's block that DEFAULT still holds to
// the customer (at owner index customer_index, or added to the owners with
// its first address when that is 0), in ascending order, and reports every
// address that another customer holds already unless only the count is
// wanted.
static BlockClaim claim_block(CustomerRecord* customer, const CustomerRecord* default_owner,
                              uint32_t customer_index) {
  AddressBlock block = address_block(uint32_t(customer->network), customer->prefix_length);
  const AddressRange* ranges = host_index.ranges;
  const AddressRange* end = ranges + host_index.range_count;
  const AddressRange* r = std::lower_bound(
      ranges, end, block.first, [](const AddressRange& range, uint64_t x) { return range.last < x; });
  bool per_address = options.notes == NETWORKS_NOTES_PER_ADDRESS;
  uint64_t held = 0, taken = 0;
  for (; r < end && r->first <= block.last; r++) {
    uint64_t first = std::max<uint64_t>(r->first, block.first);
    uint64_t last = std::min<uint64_t>(r->last, block.last);
    held += last - first + 1;
    for (uint64_t x = first; x <= last; x++) {
      int32_t i = host_lookup(uint32_t(x));
      assert(i >= 0);  // every address of a range is held
      const CustomerRecord* owner = host_owner(uint32_t(i));
      if (owner == default_owner) {
        if (customer_index == 0) customer_index = host_owner_add(customer);
        host_set_owner(uint32_t(i), customer_index);
        continue;
      }
      taken++;
      if (per_address) report_taken(host_table.addresses[i], owner, customer);
    }
  }
  return {block.last - block.first + 1 - held, taken};
}

void load_networks() { load_networks_for(FILES_BY_NAME); }

// The owner index a custs entry starts with, the one place where the
// choice of owners is made: its own at once when every entry is an owner;
// else 0, and it gets one with its first address (claim_block, or
// nets6_set_owner once the IPv6 entries are settled).
static uint32_t first_owner_index(CustomerRecord* customer) {
  return options.owners == NETWORKS_OWNERS_EVERY_ENTRY ? host_owner_add(customer) : 0;
}

// The two lines of a custs entry, in netbill's words (and nettally's for
// IPv6 entries): the addresses of ours that earlier entries hold, and
// those of the block that are not ours. count is a decimal.
static void note_entry(int entry, const CustomerRecord* c, const char* network, const char* count, bool one,
                       const char* what) {
  err_printf("%s: entry %d (line %d), %s/%u %s: %s %s %s\n", options.custs_path, entry, c->line, network,
             c->prefix_length, c->name, count, one ? "address" : "addresses", what);
}

static void note_counts6(const Customer6& c) {
  char network[ADDRESS6_TEXT_MAX], count[COUNT6_TEXT_MAX];
  put_address6(network, c.record->network6);
  if (c.held_before.whole || c.held_before.value > 0) {
    put_count6(count, c.held_before);
    note_entry(c.entry, c.record, network, count, !c.held_before.whole && c.held_before.value == 1,
               "held by earlier entries");
  }
  if (c.outside.whole || c.outside.value > 0) {
    put_count6(count, c.outside);
    note_entry(c.entry, c.record, network, count, !c.outside.whole && c.outside.value == 1, "outside our.nets");
  }
}

// What an IPv4 entry claimed, kept for netbill's notes, which come in entry
// order once the IPv6 entries are settled.
struct Claim4 {
  const CustomerRecord* record;
  int entry;
  BlockClaim claim;
};
static Claim4* claims4;
static size_t claim4_count, claim4_capacity;

static void note_claim4(const Claim4& c) {
  char network[16], count[24];
  snprintf(network, sizeof network, "%s", dotted_quad(uint32_t(c.record->network)));
  if (c.claim.taken > 0) {
    snprintf(count, sizeof count, "%lu", c.claim.taken);
    note_entry(c.entry, c.record, network, count, c.claim.taken == 1, "held by earlier entries");
  }
  if (c.claim.outside > 0) {
    snprintf(count, sizeof count, "%lu", c.claim.outside);
    note_entry(c.entry, c.record, network, count, c.claim.outside == 1, "outside our.nets");
  }
}

void load_networks_for(const NetworksOptions& how) {
  options = how;
  start_afresh = true;
  host_table_clear();
  nets6_clear();
  claim4_count = 0;
  CustomerRecord* default_owner = new_record();
  strcpy(default_owner->name, "DEFAULT");
  load_supernets(host_owner_add(default_owner));

  bool per_address = options.notes == NETWORKS_NOTES_PER_ADDRESS;
  int entry = 0;
  while (const CustomerRecord* r = next_customer()) {
    entry++;
    CustomerRecord* customer = new_record();
    *customer = *r;
    uint32_t owners_before = host_owner_count();
    uint32_t customer_index = first_owner_index(customer);
    if (customer->ipv6) {
      // Settled once every entry is read: an IPv6 block claims ranges,
      // not slots.
      nets6_add_customer(customer, entry, customer_index);
      continue;
    }
    BlockClaim claim = claim_block(customer, default_owner, customer_index);
    if (per_address && claim.outside > 0)
      err_printf("custs: entry %d, %s/%u %s: %lu %s outside our.nets and %s not claimed\n", entry,
                 dotted_quad(uint32_t(customer->network)), customer->prefix_length, customer->name, claim.outside,
                 claim.outside == 1 ? "address lies" : "addresses lie", claim.outside == 1 ? "is" : "are");
    if (!per_address) {
      grow_run_array(&claims4, &claim4_capacity, claim4_count + 1, "calloc");
      claims4[claim4_count++] = {customer, entry, claim};
    }
    // A record that no slot points at would stay to the end unreferenced,
    // a leak: only the records that hold addresses live as long as the run.
    if (host_owner_count() == owners_before) free(customer);
  }

  nets6_build();
  // The IPv6 entries still without an index that hold addresses become
  // owners now; the others go, as IPv4 ones do.
  for (size_t i = 0; i < nets6.entry_count; i++) {
    const Customer6& c = nets6.entries[i];
    if (c.owner == 0 && c.owns) nets6_set_owner(i, host_owner_add(c.record));
  }
  // The notes, in entry order.
  size_t k4 = 0, k6 = 0;
  while (k4 < claim4_count || k6 < nets6.entry_count) {
    if (k6 == nets6.entry_count || (k4 < claim4_count && claims4[k4].entry < nets6.entries[k6].entry))
      note_claim4(claims4[k4++]);
    else
      note_counts6(nets6.entries[k6++]);
  }
  for (size_t i = 0; i < nets6.entry_count; i++)
    if (nets6.entries[i].owner == 0) free(nets6.entries[i].record);
}
