// netbill: every customer's bill from the flow files: the bytes each sent
// and received across the border over a period, spread over intervals of
// fixed length, and the percentile of those intervals' rates that transit
// is billed by. A run is one pass: the command line, the definitions, the
// flow input, then the series file and graphs, and last the bill on
// standard output. Any error ends it at once with status 1 and nothing on
// standard output.

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/output.h"
#include "base/run_array.h"
#include "base/threads.h"
#include "base/utf8.h"
#include "netbill/bill_files.h"
#include "netbill/bill_store.h"
#include "netbill/bill_table.h"
#include "netbill/bill_threads.h"
#include "bill/bill_text.h"
#include "bill/figures.h"
#include "bill/interval.h"
#include "bill/period.h"
#include "flowformat/flow_input.h"
#include "flowformat/flow_walk.h"
#include "nets/host_owners.h"
#include "nets/nets6.h"
#include "nets/networks.h"
#include "store/store.h"
#include "store/store_run.h"

// netbill's flow input (flowformat/flow_input.h): every message prefixed
// "netbill: " and every perror label followed by the file's path, since a
// run reads many files; "No KVRZ File" on standard error, which is netbill's
// for every message; and the IPv6 flows it leaves out summed for the
// closing notes.
static constexpr FlowInputWords NETBILL_WORDS = {
    .prefix = "netbill: ",
    .open_label = "open flowfile",
    .header_label = "read header of",
    .read_label = "read flowfile",
};
static constexpr FlowInputPolicy NETBILL_INPUT_POLICY = {
    .labels = FLOW_LABEL_AND_PATH,
    .no_magic = FLOW_NO_MAGIC_ON_STDERR,
    .ipv6_left_out = FLOW_IPV6_SUMMED,
};

enum BillFormat : uint8_t { FORMAT_TEXT, FORMAT_CSV, FORMAT_JSON };

struct Options {
  const char* nets_path;
  const char* custs_path;
  uint32_t interval;
  uint32_t percentile;
  const char* from_text;
  const char* to_text;
  const char* month_text;
  BillFormat format;
  const char* series_path;
  const char* graph_dir;
  bool interval_given;
  char bill_option;         // the first option given that only a bill takes (-p -f -t -m -o -s -g -C -H), or 0
  const char** stores;      // --store, in order
  size_t store_count, store_capacity;
  const char* prune_text;   // --prune-before
  const char* commits_path; // -C
  const char* report_dir;   // -H
};

static constexpr const char* USAGE =
    "usage: netbill [-n NETS] [-c CUSTS] [-i INTERVAL] [-p PERCENTILE] [-f FROM -t TO | -m MONTH]\n"
    "               [-o text|csv|json] [-s SERIES.csv] [-g DIR] [-H DIR] [-C COMMITS] PATH...\n"
    "       netbill --store STORE [-n NETS] [-c CUSTS] [-i INTERVAL] PATH...\n"
    "       netbill --store STORE... [-n NETS] [-c CUSTS] [-p PERCENTILE] (-f FROM -t TO | -m MONTH)\n"
    "               [-o text|csv|json] [-s SERIES.csv] [-g DIR] [-H DIR] [-C COMMITS]\n"
    "       netbill --store STORE --prune-before TIME\n"
    "  -n, --nets FILE         the supernets (default our.nets)\n"
    "  -c, --custs FILE        the customers (default custs)\n"
    "  -i, --interval LENGTH   seconds, or with s, m or h: 1 s to 1 day (default 300)\n"
    "  -p, --percentile P      1 to 100, by nearest rank (default 95)\n"
    "  -f, --from TIME         the period's start, with -t: @EPOCHSECONDS, YYYY-MM-DD,\n"
    "                          YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS, in local time\n"
    "  -t, --to TIME           the period's end, not included\n"
    "  -m, --month YYYY-MM     the calendar month in local time as the period\n"
    "  -o, --format FORMAT     text (default), csv or json\n"
    "  -s, --series FILE       write every customer's bytes per interval as CSV\n"
    "  -g, --graphs DIR        write one SVG graph per customer into DIR\n"
    "  -H, --html DIR          write the bill as web pages into DIR: index.html, every\n"
    "                          customer's figures to sort and filter, and a statement per\n"
    "                          customer in DIR/customer/ that prints on one page\n"
    "  -C, --commits FILE      committed rates, NAME RATE per line (RATE in bit/s, with k, M,\n"
    "                          G or T): each bill's commitment, overage and intervals over it\n"
    "      --store STORE       with PATH: add the flows' bytes per customer and interval to\n"
    "                          STORE, a SQLite file or a postgresql:// URI, made when new;\n"
    "                          without: the bill of the period from STORE, or the sum of\n"
    "                          several stores\n"
    "      --prune-before TIME delete STORE's intervals that end by TIME\n"
    "      --help              print this and exit\n"
    "      --version           print the version and exit\n"
    "PATH is a flow file (ours or nfdump's), or a directory whose flow.* and nfcapd.* files are\n"
    "read, with its subdirectories.\n";

static Options parse_options(int argc, char** argv) {
  static const option LONG_OPTIONS[] = {
      {"nets", required_argument, nullptr, 'n'},     {"custs", required_argument, nullptr, 'c'},
      {"interval", required_argument, nullptr, 'i'}, {"percentile", required_argument, nullptr, 'p'},
      {"from", required_argument, nullptr, 'f'},     {"to", required_argument, nullptr, 't'},
      {"month", required_argument, nullptr, 'm'},    {"format", required_argument, nullptr, 'o'},
      {"series", required_argument, nullptr, 's'},   {"graphs", required_argument, nullptr, 'g'},
      {"store", required_argument, nullptr, 'S'},    {"prune-before", required_argument, nullptr, 'P'},
      {"commits", required_argument, nullptr, 'C'},  {"html", required_argument, nullptr, 'H'},
      {"help", no_argument, nullptr, 'h'},           {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  Options o = {
      .nets_path = "our.nets",
      .custs_path = "custs",
      .interval = INTERVAL_DEFAULT,
      .percentile = PERCENTILE_DEFAULT,
      .from_text = nullptr,
      .to_text = nullptr,
      .month_text = nullptr,
      .format = FORMAT_TEXT,
      .series_path = nullptr,
      .graph_dir = nullptr,
      .interval_given = false,
      .bill_option = 0,
      .stores = nullptr,
      .store_count = 0,
      .store_capacity = 0,
      .prune_text = nullptr,
      .commits_path = nullptr,
      .report_dir = nullptr,
  };
  opterr = 0;  // the messages are ours
  int c;
  while ((c = getopt_long(argc, argv, ":n:c:i:p:f:t:m:o:s:g:C:H:", LONG_OPTIONS, nullptr)) != -1) {
    if (c > 0 && strchr("pftmosgCH", c) && !o.bill_option) o.bill_option = char(c);
    switch (c) {
      case 'n': o.nets_path = optarg; break;
      case 'c': o.custs_path = optarg; break;
      case 'i':
        o.interval_given = true;
        if (!parse_interval(optarg, &o.interval)) {
          err_printf("netbill: bad interval \"%s\": %s\n", optarg, INTERVAL_FORMS);
          fail_exit();
        }
        break;
      case 'p':
        if (!parse_percentile(optarg, &o.percentile)) {
          err_printf("netbill: bad percentile \"%s\": %s\n", optarg, PERCENTILE_FORMS);
          fail_exit();
        }
        break;
      case 'f': o.from_text = optarg; break;
      case 't': o.to_text = optarg; break;
      case 'm': o.month_text = optarg; break;
      case 'o':
        if (strcmp(optarg, "text") == 0) o.format = FORMAT_TEXT;
        else if (strcmp(optarg, "csv") == 0) o.format = FORMAT_CSV;
        else if (strcmp(optarg, "json") == 0) o.format = FORMAT_JSON;
        else {
          err_printf("netbill: bad format \"%s\": text, csv or json\n", optarg);
          fail_exit();
        }
        break;
      case 's': o.series_path = optarg; break;
      case 'g': o.graph_dir = optarg; break;
      case 'S':
        grow_run_array(&o.stores, &o.store_capacity, o.store_count + 1, "netbill: memory for the options");
        o.stores[o.store_count++] = optarg;
        break;
      case 'P': o.prune_text = optarg; break;
      case 'C': o.commits_path = optarg; break;
      case 'H': o.report_dir = optarg; break;
      case 'h':
        out_write(USAGE, strlen(USAGE));
        finish();
      case 'V':
        out_printf("netbill %s\n", PROGRAM_VERSION);
        finish();
      case ':':
        err_printf("netbill: option %s needs a value (netbill --help lists the options)\n", argv[optind - 1]);
        fail_exit();
      default:
        if (optopt != 0)
          err_printf("netbill: unknown option -%c (netbill --help lists the options)\n", optopt);
        else
          err_printf("netbill: unknown option %s (netbill --help lists the options)\n", argv[optind - 1]);
        fail_exit();
    }
  }
  return o;
}

// The period of the command line, checked against the interval length;
// false when none is given.
static bool command_line_period(const Options& o, Period* period) {
  if (o.month_text && (o.from_text || o.to_text)) {
    err_printf("netbill: -m and -f/-t both give the period: use one\n");
    fail_exit();
  }
  if (o.from_text && !o.to_text) {
    err_printf("netbill: -f needs -t: the period has no end\n");
    fail_exit();
  }
  if (o.to_text && !o.from_text) {
    err_printf("netbill: -t needs -f: the period has no start\n");
    fail_exit();
  }
  if (o.month_text) {
    if (!parse_month(o.month_text, period)) {
      err_printf("netbill: bad month \"%s\": %s\n", o.month_text, MONTH_FORMS);
      fail_exit();
    }
  } else if (o.from_text) {
    if (!parse_time(o.from_text, &period->from)) {
      err_printf("netbill: bad time \"%s\": %s\n", o.from_text, TIME_FORMS);
      fail_exit();
    }
    if (!parse_time(o.to_text, &period->to)) {
      err_printf("netbill: bad time \"%s\": %s\n", o.to_text, TIME_FORMS);
      fail_exit();
    }
  } else {
    return false;
  }
  // The ends as the operator gave them: -f and -t as written, a month's
  // as its local midnights.
  char from[64], to[64];
  if (o.month_text) {
    put_time_text(from, period->from);
    put_time_text(to, period->to);
  } else {
    snprintf(from, sizeof from, "%s", o.from_text);
    snprintf(to, sizeof to, "%s", o.to_text);
  }
  switch (check_period(*period, o.interval)) {
    case PERIOD_OK: break;
    case PERIOD_FROM_OFF_EDGE:
      err_printf("netbill: the period starts at %s, not on an interval edge (a multiple of %u seconds)\n", from,
                 o.interval);
      fail_exit();
    case PERIOD_TO_OFF_EDGE:
      err_printf("netbill: the period ends at %s, not on an interval edge (a multiple of %u seconds)\n", to,
                 o.interval);
      fail_exit();
    case PERIOD_EMPTY:
      err_printf("netbill: the period from %s to %s is empty: it must end after it starts\n", from, to);
      fail_exit();
  }
  return true;
}

// The definitions as netbill loads them: from the files of -n and -c, a
// note per custs entry rather than per address, and every entry an owner,
// billed whether it claims addresses or not.
static NetworksOptions netbill_networks(const Options& o) {
  return {.nets_path = o.nets_path,
          .custs_path = o.custs_path,
          .notes = NETWORKS_NOTES_PER_ENTRY,
          .owners = NETWORKS_OWNERS_EVERY_ENTRY};
}

// ---- The run ----

// The progress line, on a terminal only: files read of how many and
// records per second, rewritten at most ten times a second; the output
// path erases it before any other byte.
struct Progress {
  bool on;
  size_t file, files;
  uint64_t records;
  double started, last;
};

static double seconds_now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

static void progress_add(Progress* p, uint64_t records) {
  p->records += records;
  if (!p->on) return;
  double now = seconds_now();
  if (now - p->last < 0.1) return;
  p->last = now;
  double elapsed = now - p->started;
  uint64_t rate = elapsed > 0 ? uint64_t(double(p->records) / elapsed) : 0;
  err_status("\rnetbill: %zu of %zu files, %lu records/s   ", p->file, p->files, rate);
}

// The accounting that the flow input hands every file's flows to.
struct BillAccount {
  BillTable* table;
  Progress* progress;
  void records(const uint8_t* records, size_t count, uint64_t base_time) {
    bill_records(table, records, count, base_time);
    progress_add(progress, count);
  }
  void flows(const FlowBatch& batch) {
    bill_flows(table, batch);
    progress_add(progress, batch.count);
  }
};

// What was read and not billed, the non-zero counts only; `none` is the
// warning when no crossing flow was.
static void closing_notes(const BillTable& t, const FlowInput& input, const char* none) {
  char line[512];
  size_t n = 0;
  const char* sep = "netbill: not billed: ";
  auto part = [&](const char* text) {
    n += size_t(snprintf(line + n, sizeof line - n, "%s%s", sep, text));
    sep = ", ";
  };
  char text[128];
  if (t.internal_flows > 0) {
    snprintf(text, sizeof text, "%lu internal flows", t.internal_flows);
    part(text);
  }
  if (t.neither_flows > 0) {
    snprintf(text, sizeof text, "%lu flows with neither end in our.nets", t.neither_flows);
    part(text);
  }
  if (t.untimed_flows > 0) {
    snprintf(text, sizeof text, "%lu flows without times (%lu bytes)", t.untimed_flows, t.untimed_bytes);
    part(text);
  }
  if (n > 0) err_printf("%s\n", line);
  if (t.clipped_bytes > 0) err_printf("netbill: not billed: %lu bytes outside the period\n", t.clipped_bytes);
  if (input.ipv6_flows > 0)
    err_printf("netbill: not billed: %lu IPv6 flows: the table holds IPv4 addresses\n", input.ipv6_flows);
  if (t.flows_in_period == 0) err_printf("netbill: warning: %s\n", none);
}

// The run's state: the flow input's readers, the walk, the bill's table,
// the stores.
static FlowInput input;
static FlowWalk walk;
static BillTable table;
static Store* stores;
// The commitments of -C, read before anything else: a mistake in them
// ends the run before a month of flows is read in vain.
static Commits commits;
// For the web pages of -H, the span of the crossing flows read, within
// the period or not: where it ends before the period does, the period is
// not over yet.
static FlowSpan flows_read;

// The threads the flows are read and added on: 1 reads on one (with an
// adder beside it where a second processor is).
static uint32_t threads;

// Readies the table and the flow input for the run's threads.
static void start_reading(uint32_t interval, bool given, Period period) {
  bool adder = threads == 1 && sysconf(_SC_NPROCESSORS_ONLN) > 1;
  bill_table_start(&table, interval, given, period, adder);
  // On one thread the reading of nfdump's blocks has threads of its own;
  // on several, the threads that add read them too.
  flow_input_open(&input, &NETBILL_WORDS, NETBILL_INPUT_POLICY, threads > 1 ? 0 : nf_producers_online(), nets6.any);
  if (threads > 1) bill_threads_open(&table, threads);
}

// Reads one file of the walk into the table.
static void read_one_file(BillAccount* account, const char* path, FlowFileOrigin origin) {
  if (threads > 1) {
    bill_file_threaded(&input, path, origin);
    progress_add(account->progress, 0);
  } else {
    read_flow_file(&input, path, origin, *account);
  }
}

// Every flow added, and the period settled.
static void finish_reading() {
  if (threads > 1) bill_threads_finish();
  bill_table_finish(&table);
}

// Reads every file of the walk into the table.
static void read_flow_files(Progress* progress) {
  if (threads > 1) {
    bill_files_threaded(&input, &walk);
    return;
  }
  BillAccount account = {&table, progress};
  const char* path;
  FlowFileOrigin origin;
  while (flow_walk_next(&walk, &path, &origin)) {
    progress_add(progress, 0);
    read_one_file(&account, path, origin);
    progress->file++;
  }
}

static Progress progress_start() {
  Progress p = {};
  p.on = isatty(STDERR_FILENO);
  p.files = walk.files;
  p.started = seconds_now();
  return p;
}

// The figures of the rows, on the threads of the run.
struct FigureRun {
  const Options* o;
  BillFigures* figures;
  BillColumns columns;
  // Each thread's room for a row's sums and for the selections.
  struct Space {
    uint64_t* sums;  // in, out, then the scratch of bill_figures
  } space[THREADS_MAX];
};

// The figures of rows [first, end), on thread `thread`.
static void figure_rows(void* context, uint32_t thread, uint32_t first, uint32_t end) {
  FigureRun* run = static_cast<FigureRun*>(context);
  const uint64_t n = table.intervals;
  uint64_t*& space = run->space[thread].sums;
  if (!space) space = static_cast<uint64_t*>(calloc(6 * size_t(n) + 1, sizeof(uint64_t)));
  if (!space) fail_perror("netbill: memory for the figures");
  uint64_t* in = space;
  uint64_t* out = space + n;
  uint64_t* scratch = space + 2 * n;
  for (uint32_t r = first; r < end; r++) {
    uint64_t in6 = 0, out6 = 0;
    if (run->columns.ipv6) {
      bill_row_sums(&table, r, in, out, true);
      for (uint64_t k = 0; k < n; k++) {
        in6 += in[k];
        out6 += out[k];
      }
    }
    bill_row_sums(&table, r, in, out);
    BillFigures& f = run->figures[r];
    f = bill_figures(in, out, n, table.interval, run->o->percentile, scratch);
    f.bytes_in6 = in6;
    f.bytes_out6 = out6;
    const Commit* commit = find_commit(commits.list, commits.count, table.rows[r].name);
    if (commit) commit_figures(&f, commit->bits_per_second, in, out, n, table.interval);
  }
}

// The bill of the table, finished: the figures of every row, then the
// series file and the graphs, then the bill on standard output.
[[noreturn]] static void write_bill(const Options& o, const FlowSpan& held) {
  const uint64_t n = table.intervals;
  BillFigures* figures = static_cast<BillFigures*>(calloc(size_t(table.row_count) + 1, sizeof(BillFigures)));
  if (!figures) fail_perror("netbill: memory for the figures");
  RowSums sums = row_sums_make(n);
  // Where our.nets has IPv6 supernets, each bill says the IPv6 part of its
  // bytes; their sums cannot pass those of both families. With a commits
  // file, each says its commitment.
  BillColumns columns = {nets6.any, o.commits_path != nullptr};
  if (o.commits_path) {
    for (size_t i = 0; i < commits.count; i++)
      if (bill_table_row(&table, commits.list[i].name) == UINT32_MAX)
        err_printf("netbill: %s: line %lu: %s has no row in the bill: its commitment is not used\n", o.commits_path,
                   commits.list[i].line, commits.list[i].name);
  }
  FigureRun run = {&o, figures, columns, {}};
  bill_threads_rows(table.row_count, figure_rows, &run);
  for (uint32_t t = 0; t < THREADS_MAX; t++) free(run.space[t].sums);
  bill_threads_close();
  for (uint32_t r = 0; r < table.row_count; r++) {
    if (figures[r].overflow) {
      err_printf("netbill: the bill of %s passes 2^64-1 in a sum or a rate: no bill\n", table.rows[r].name);
      fail_exit();
    }
  }

  // The files first: a run that cannot write them fails before the bill
  // appears on standard output.
  if (o.series_path) write_series(o.series_path, &table, sums);
  if (o.graph_dir) write_graphs(o.graph_dir, &table, figures, sums, o.percentile);
  if (o.report_dir) write_report(o.report_dir, &table, figures, sums, o.percentile, columns, held);

  char line[BILL_TEXT_LINE_MAX > BILL_JSON_OBJECT_MAX ? BILL_TEXT_LINE_MAX : BILL_JSON_OBJECT_MAX];
  static_assert(sizeof line >= BILL_CSV_ROW_MAX && sizeof line >= BILL_JSON_HEAD_MAX);
  if (o.format == FORMAT_CSV) {
    out_write(line, put_bill_csv_header(line, columns));
    for (uint32_t r = 0; r < table.row_count; r++)
      out_write(line, put_bill_csv_row(line, table.rows[r].name, table.rows[r].name_length, figures[r], columns));
  } else if (o.format == FORMAT_JSON) {
    out_write(line, put_bill_json_head(line, table.period, table.interval, o.percentile, n));
    for (uint32_t r = 0; r < table.row_count; r++)
      out_write(line, put_bill_json_object(line, r == 0, table.rows[r].name, table.rows[r].name_length, figures[r],
                                           columns));
    out_write(BILL_JSON_TAIL, strlen(BILL_JSON_TAIL));
  } else {
    out_write(line, put_bill_text_period(line, table.period, n, table.interval, o.percentile));
    BillTextTable text;
    bill_text_start(&text, o.percentile, columns);
    for (uint32_t r = 0; r < table.row_count; r++)
      bill_text_measure(&text, table.rows[r].name, table.rows[r].name_length, figures[r]);
    out_write(line, put_bill_text_head(line, text));
    for (uint32_t r = 0; r < table.row_count; r++)
      out_write(line, put_bill_text_row(line, text, table.rows[r].name, table.rows[r].name_length, figures[r]));
  }
  free(figures);
  free(sums.in);
  bill_table_free(&table);
  finish();
}

// netbill PATH...: the bill of the flows, of the period when given.
[[noreturn]] static void bill_from_flows(const Options& o, Period period, bool given, char* const* paths,
                                         size_t path_count) {
  if (o.commits_path) commits = read_commits(o.commits_path);
  load_networks_for(netbill_networks(o));
  start_reading(o.interval, given, period);
  flow_walk_start(&walk, FLOW_WALK_TREE, "netbill: ", paths, path_count);
  if (o.report_dir) table.span = &flows_read;
  Progress progress = progress_start();
  read_flow_files(&progress);
  finish_reading();
  closing_notes(table, input, "no crossing flow was read in the period: every bill is 0");
  write_bill(o, flows_read);
}

// ---- The store ----

// A store keeps names as UTF-8 text (a PostgreSQL database refuses other
// bytes), so a run that adds refuses a custs name that is not, before any
// flow is read and before the store is touched. The name is shown with
// its bytes that are not text as \xNN.
static void refuse_names_not_utf8(const char* custs_path) {
  for (uint32_t i = DEFAULT_OWNER + 1; i < host_owner_count(); i++) {
    const CustomerRecord* c = host_owner_at(i);
    const uint8_t* name = reinterpret_cast<const uint8_t*>(c->name);
    size_t length = strlen(c->name), bad = 0;
    if (is_utf8(name, length, &bad)) continue;
    char shown[4 * CUSTOMER_NAME_MAX + 1];
    size_t n = 0;
    for (size_t k = 0; k < length; k++) {
      if (name[k] >= 0x20 && name[k] < 0x7F) shown[n++] = char(name[k]);
      else n += size_t(snprintf(shown + n, sizeof shown - n, "\\x%02x", name[k]));
    }
    shown[n] = '\0';
    err_printf("netbill: %s: line %d: the name \"%s\" is not UTF-8, and a store keeps names as UTF-8 text: write "
               "custs in UTF-8 (e.g. iconv -f latin1 -t utf-8)\n",
               custs_path, c->line, shown);
    fail_exit();
  }
}

// Whether the walk's path of a file is the path of the command line or
// one under it.
static bool walked_under(const char* file, const char* given) {
  size_t n = strlen(given);
  return strncmp(file, given, n) == 0 && (file[n] == '\0' || file[n] == '/' || (n > 0 && given[n - 1] == '/'));
}

// The files of one path of the command line: found under it, and added.
struct PathCount {
  size_t found, added;
};

// netbill --store STORE PATH...: the flows' sums added to the store, in
// one transaction, each file's content once. A file at a path the store
// holds other content under is not added, and the run ends with status 1
// once the rest is committed.
[[noreturn]] static void add_to_store(const Options& o, char* const* paths, size_t path_count) {
  if (o.bill_option) {
    err_printf("netbill: -%c goes with a bill, not with adding flows to a store (netbill --help lists the "
               "options)\n",
               o.bill_option);
    fail_exit();
  }
  if (o.store_count > 1) {
    err_printf("netbill: flows are added to one store at a time: give --store once\n");
    fail_exit();
  }
  if (!content_hash_built_in()) {
    err_printf("netbill: this netbill was built without libxxhash: it cannot tell the files a store holds, and "
               "adds none\n");
    fail_exit();
  }
  // The definitions first: a mistake in them leaves the store untouched.
  load_networks_for(netbill_networks(o));
  refuse_names_not_utf8(o.custs_path);
  Store* store = &stores[0];
  store_open(store, o.stores[0], o.interval_given ? o.interval : 0, true);
  start_reading(store->interval, false, Period{});
  flow_walk_start(&walk, FLOW_WALK_TREE, "netbill: ", paths, path_count);
  // From here to the commit, no other run adds to the store: what it
  // holds cannot change under this run's checks.
  static StoreRun run;
  store_run_start(&run, store);
  input.tap = content_hash_tap(&run.hash);
  table.span = &run.span;
  PathCount* counts = static_cast<PathCount*>(calloc(path_count + 1, sizeof(PathCount)));
  if (!counts) fail_perror("netbill: memory for the list of files");
  size_t at_path = 0;  // the path of the command line the walk is under
  Progress progress = progress_start();
  BillAccount account = {&table, &progress};
  const char* path;
  FlowFileOrigin origin;
  while (flow_walk_next(&walk, &path, &origin)) {
    progress_add(&progress, 0);
    progress.file++;
    // The walk hands out each path's files together, each under its path.
    while (at_path + 1 < path_count && !walked_under(path, paths[at_path])) at_path++;
    const char* slash = strrchr(path, '/');
    if (flow_entry_name(slash ? slash + 1 : path) == FLOW_NAME_BEING_WRITTEN) {
      err_printf("netbill: %s: still being written by the collector, not added\n", path);
      continue;
    }
    counts[at_path].found++;
    if (!store_run_begin(&run, path)) continue;
    read_one_file(&account, path, origin);
    store_run_end(&run);
    counts[at_path].added++;
  }
  finish_reading();
  bill_threads_close();
  if (run.count == 0) {
    if (run.refused == 0) err_printf("netbill: %s holds every file given: nothing added\n", store->location);
    store_close(store);
    if (run.refused > 0) fail_exit();
    finish();
  }
  closing_notes(table, input, "no crossing flow was read: the store's sums do not change");
  bill_store_add(store, &table, run.files, run.count);
  store_commit(store);
  store_close(store);
  // What a run over the collector's tree added that the store lacked: a
  // hook that failed or never ran, noticed and mended by the same line.
  for (size_t i = 0; i < path_count; i++) {
    struct stat st;
    if (counts[i].added > 0 && stat(paths[i], &st) == 0 && S_ISDIR(st.st_mode))
      err_printf("netbill: %s lacked %zu files of the %zu under %s: added\n", store->location, counts[i].added,
                 counts[i].found, paths[i]);
  }
  free(counts);
  if (run.refused > 0) fail_exit();
  finish();
}

// netbill --store STORE... -m MONTH: the bill of the period from the
// stores' sums alone.
[[noreturn]] static void bill_from_stores(Options o) {
  if (!o.month_text && !o.from_text && !o.to_text) {
    err_printf("netbill: a bill from a store needs its period: give -m MONTH, or -f FROM and -t TO\n");
    fail_exit();
  }
  for (size_t i = 0; i < o.store_count; i++) {
    store_open(&stores[i], o.stores[i], o.interval_given ? o.interval : 0, false);
    if (stores[i].interval != stores[0].interval) {
      err_printf("netbill: %s holds intervals of %u s, %s of %u s: stores billed together must have one length\n",
                 stores[i].location, stores[i].interval, stores[0].location, stores[0].interval);
      fail_exit();
    }
  }
  o.interval = stores[0].interval;
  Period period = {};
  command_line_period(o, &period);
  if (o.commits_path) commits = read_commits(o.commits_path);
  load_networks_for(netbill_networks(o));
  const char** names = nullptr;
  size_t name_count = 0, name_capacity = 0;
  for (size_t i = 0; i < o.store_count; i++) store_read_names(&stores[i], period, &names, &name_count, &name_capacity);
  store_check_apart(stores, o.store_count);
  bill_table_start(&table, o.interval, true, period, false, names, name_count);
  uint64_t read = 0;
  for (size_t i = 0; i < o.store_count; i++) {
    read += bill_store_read(&stores[i], &table);
    store_close(&stores[i]);
  }
  bill_table_finish(&table);
  if (read == 0)
    err_printf("netbill: warning: %s no traffic in the period: every bill is 0\n",
               o.store_count == 1 ? "the store holds" : "the stores hold");
  // The newest flow of any store: the report's period is over once it
  // reaches the period's last interval.
  FlowSpan held = {};
  for (size_t i = 0; i < o.store_count; i++)
    if (stores[i].newest_flow >= 0) flow_span_add(&held, uint64_t(stores[i].newest_flow), 0);
  write_bill(o, held);
}

// netbill --store STORE --prune-before TIME.
[[noreturn]] static void prune_store(const Options& o, size_t path_count) {
  if (o.bill_option || path_count > 0 || o.store_count > 1) {
    err_printf("netbill: --prune-before goes with one --store alone\n");
    fail_exit();
  }
  uint64_t before;
  if (!parse_time(o.prune_text, &before)) {
    err_printf("netbill: bad time \"%s\": %s\n", o.prune_text, TIME_FORMS);
    fail_exit();
  }
  Store* store = &stores[0];
  store_open(store, o.stores[0], o.interval_given ? o.interval : 0, false);
  StorePruned p = store_prune(store, before);
  store_close(store);
  out_printf("%s: deleted %lu customer-intervals and %lu files before %s\n", store->location, p.intervals, p.files,
             o.prune_text);
  finish();
}

int main(int argc, char** argv) {
  tzset();
  Options o = parse_options(argc, argv);
  threads = threads_wanted("netbill: ");
  char* const* paths = argv + optind;
  size_t path_count = size_t(argc - optind);
  if (o.prune_text && o.store_count == 0) {
    err_printf("netbill: --prune-before needs the store: give --store STORE\n");
    fail_exit();
  }
  if (o.store_count > 0) {
    stores = static_cast<Store*>(calloc(o.store_count, sizeof(Store)));
    if (!stores) fail_perror("netbill: memory for the stores");
    if (o.prune_text) prune_store(o, path_count);
    if (path_count > 0) add_to_store(o, paths, path_count);
    bill_from_stores(o);
  }
  Period period = {};
  bool given = command_line_period(o, &period);
  if (path_count == 0) {
    err_printf("netbill: no PATH given: name flow files or directories (netbill --help lists the options)\n");
    fail_exit();
  }
  bill_from_flows(o, period, given, paths, path_count);
}
