// netbill: every customer's bill from the flow files: the bytes each sent
// and received across the border over a period, spread over intervals of
// fixed length, and the percentile of those intervals' rates that transit
// is billed by. A run is one pass: the command line, the definitions, the
// flow input, then the series file and graphs, and last the bill on
// standard output. Any error ends it at once with status 1 and nothing on
// standard output.

#include <getopt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "base/output.h"
#include "bill/bill_files.h"
#include "bill/bill_table.h"
#include "bill/bill_text.h"
#include "bill/figures.h"
#include "bill/interval.h"
#include "bill/period.h"
#include "flowformat/flow_input.h"
#include "flowformat/flow_walk.h"
#include "nets/nets6.h"
#include "nets/networks.h"

// Selected by -o; the final branch of main writes the bill with one writer per format, and text is
// the default.
enum BillFormat : uint8_t { FORMAT_TEXT, FORMAT_CSV, FORMAT_JSON };

// Every path and time field either points at a string literal default or at the argv text getopt
// handed over, and a null means that option was not given; interval and percentile hold only
// values their parsers accepted.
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
};

static constexpr const char* USAGE =
    "usage: netbill [-n NETS] [-c CUSTS] [-i INTERVAL] [-p PERCENTILE] [-f FROM -t TO | -m MONTH]\n"
    "               [-o text|csv|json] [-s SERIES.csv] [-g DIR] PATH...\n"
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
    "      --help              print this and exit\n"
    "      --version           print the version and exit\n"
    "PATH is a flow file (ours or nfdump's), or a directory whose flow.* and nfcapd.* files are\n"
    "read, with its subdirectories.\n";

// A bad value ends the run inside the loop, so the returned Options never carries a rejected
// interval, percentile or format; -f, -t and -m stay text here because their check needs the
// interval, which may appear later on the command line.
static Options parse_options(int argc, char** argv) {
  static const option LONG_OPTIONS[] = {
      {"nets", required_argument, nullptr, 'n'},     {"custs", required_argument, nullptr, 'c'},
      {"interval", required_argument, nullptr, 'i'}, {"percentile", required_argument, nullptr, 'p'},
      {"from", required_argument, nullptr, 'f'},     {"to", required_argument, nullptr, 't'},
      {"month", required_argument, nullptr, 'm'},    {"format", required_argument, nullptr, 'o'},
      {"series", required_argument, nullptr, 's'},   {"graphs", required_argument, nullptr, 'g'},
      {"help", no_argument, nullptr, 'H'},           {"version", no_argument, nullptr, 'V'},
      {nullptr, 0, nullptr, 0},
  };
  // Positional initialisation: the order must follow the fields of Options, so adding or moving a
  // field means editing this list to match.
  Options o = {"our.nets", "custs", INTERVAL_DEFAULT, PERCENTILE_DEFAULT, nullptr, nullptr, nullptr,
               FORMAT_TEXT, nullptr, nullptr};
  // The leading ':' in the short string makes a missing value come back as ':' instead of '?', so
  // the two errors get different messages below.
  opterr = 0;  // the messages are ours
  int c;
  while ((c = getopt_long(argc, argv, ":n:c:i:p:f:t:m:o:s:g:", LONG_OPTIONS, nullptr)) != -1) {
    switch (c) {
      case 'n': o.nets_path = optarg; break;
      case 'c': o.custs_path = optarg; break;
      case 'i':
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
      // 'H' and 'V' are only in LONG_OPTIONS, never in the short string, so only --help and
      // --version reach these cases; both print to standard output and end the run through finish.
      case 'H':
        out_write(USAGE, strlen(USAGE));
        finish();
      case 'V':
        out_printf("netbill %s\n", PROGRAM_VERSION);
        finish();
      // argv[optind - 1] is the option as the operator typed it, long or short, since getopt has
      // already moved past it.
      case ':':
        err_printf("netbill: option %s needs a value (netbill --help lists the options)\n", argv[optind - 1]);
        fail_exit();
      // For an unknown short option optopt holds its letter; for an unknown long option it is 0
      // and the whole word is quoted from argv instead.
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

// A local time as -f takes it: YYYY-MM-DDTHH:MM:SS.
static void put_period_end(char (&text)[64], uint64_t epoch) {
  time_t t = time_t(epoch);
  struct tm local = {};
  localtime_r(&t, &local);
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
}

// The period of the command line, checked against the interval length;
// false when none is given.
static bool command_line_period(const Options& o, Period* period) {
  // The rules: -m excludes -f and -t, and -f and -t only come as a pair. For example, -f alone
  // fails here before any time is parsed.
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
    // No period on the command line: period stays zeroed and main passes given = false to the
    // table.
    return false;
  }
  // The ends as the operator gave them: -f and -t as written, a month's
  // as its local midnights.
  char from[64], to[64];
  if (o.month_text) {
    put_period_end(from, period->from);
    put_period_end(to, period->to);
  } else {
    snprintf(from, sizeof from, "%s", o.from_text);
    snprintf(to, sizeof to, "%s", o.to_text);
  }
  // Edges are multiples of the interval counted from epoch second 0 in UTC, not from local
  // midnight. With -m, interval 3600 and a zone at +05:30, the month starts at an epoch second
  // that leaves 1800 over when divided by 3600, so it is refused as PERIOD_FROM_OFF_EDGE. The
  // start is checked before the end, and emptiness last.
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

// ---- The run ----

// The progress line, on a terminal only: files read of how many and
// records per second, rewritten at most ten times a second; the output
// path erases it before any other byte.
struct Progress {
  // Off when standard error is not a terminal; records are still counted then.
  bool on;
  // file counts files already read, since main increments it after each read_flow_file.
  size_t file, files;
  uint64_t records;
  double started, last;
};

static double seconds_now() {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The rate is all records since started divided by elapsed seconds, not the rate since the last
// redraw. The line starts with \r to overwrite itself, and the trailing spaces cover characters
// left by a longer earlier line.
static void progress_add(Progress* p, uint64_t records) {
  p->records += records;
  if (!p->on) return;
  double now = seconds_now();
  // Redraws closer than 0.1 s apart are skipped, so the counts can be up to that old on screen.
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

// What was read and not billed, the non-zero counts only.
static void closing_notes(const BillTable& t, const FlowInput& input) {
  char line[512];
  size_t n = 0;
  const char* sep = "netbill: not billed: ";
  // sep starts as the line's prefix, so the first part gets "netbill: not billed: " and each later
  // part gets ", ".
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
  if (t.flows_in_period == 0)
    err_printf("netbill: warning: no crossing flow was read in the period: every bill is 0\n");
}

// The run's state: the flow input's readers, the walk, the bill's table.
static FlowInput input;
static FlowWalk walk;
static BillTable table;

int main(int argc, char** argv) {
  // localtime_r is not required to read TZ itself, so tzset runs before any local time is parsed
  // or printed.
  tzset();
  Options o = parse_options(argc, argv);
  Period period = {};
  // Period errors are reported before a missing PATH, and both before any file is opened.
  bool given = command_line_period(o, &period);
  if (optind >= argc) {
    err_printf("netbill: no PATH given: name flow files or directories (netbill --help lists the options)\n");
    fail_exit();
  }

  load_networks_for({o.nets_path, o.custs_path, NETWORKS_NOTES_PER_ENTRY});
  // A second processor adds the flows while the first reads the files.
  bill_table_start(&table, o.interval, given, period, sysconf(_SC_NPROCESSORS_ONLN) > 1);
  flow_walk_start(&walk, FLOW_WALK_TREE, "netbill: ", argv + optind, size_t(argc - optind));
  // nets6.any also decides below whether the bill carries IPv6 columns.
  flow_input_open(&input, &NETBILL_WORDS, nf_producers_online(), nets6.any);
  Progress progress = {};
  progress.on = isatty(STDERR_FILENO);
  progress.files = walk.files;
  progress.started = seconds_now();
  BillAccount account = {&table, &progress};
  const char* path;
  FlowFileOrigin origin;
  while (flow_walk_next(&walk, &path, &origin)) {
    // Adding 0 records only redraws the line, so the new file number shows before the file is
    // read, still subject to the 0.1 s limit.
    progress_add(&progress, 0);
    read_flow_file(&input, path, origin, account);
    progress.file++;
  }

  // n is the number of intervals; every row sum below has n entries, and rows are read only after
  // this call.
  uint64_t n = bill_table_finish(&table);
  closing_notes(table, input);

  // The figures of every row, before anything is written.
  BillFigures* figures = static_cast<BillFigures*>(calloc(size_t(table.row_count) + 1, sizeof(BillFigures)));
  uint64_t* scratch = static_cast<uint64_t*>(calloc(4 * size_t(n) + 1, sizeof(uint64_t)));
  if (!figures || !scratch) fail_perror("netbill: memory for the figures");
  RowSums sums = row_sums_make(n);
  // Where our.nets has IPv6 supernets, each bill says the IPv6 part of its
  // bytes; their sums cannot pass those of both families.
  BillColumns columns = {nets6.any};
  // Per row, the IPv6-only sums are totalled first, then the sums of both families go to
  // bill_figures. It fills the whole struct, so the IPv6 totals are saved and written back after
  // it.
  for (uint32_t r = 0; r < table.row_count; r++) {
    if (columns.ipv6) {
      bill_row_sums(&table, r, sums.in, sums.out, true);
      for (uint64_t k = 0; k < n; k++) {
        figures[r].bytes_in6 += sums.in[k];
        figures[r].bytes_out6 += sums.out[k];
      }
    }
    bill_row_sums(&table, r, sums.in, sums.out);
    uint64_t in6 = figures[r].bytes_in6, out6 = figures[r].bytes_out6;
    figures[r] = bill_figures(sums.in, sums.out, n, table.interval, o.percentile, scratch);
    figures[r].bytes_in6 = in6;
    figures[r].bytes_out6 = out6;
    // One row too large fails the whole run, before any file or bill is written.
    if (figures[r].overflow) {
      err_printf("netbill: the bill of %s passes 2^64-1 in a sum or a rate: no bill\n", table.rows[r].name);
      fail_exit();
    }
  }
  free(scratch);

  // The files first: a run that cannot write them fails before the bill
  // appears on standard output.
  if (o.series_path) write_series(o.series_path, &table, sums);
  if (o.graph_dir) write_graphs(o.graph_dir, &table, figures, sums, o.percentile);

  // One buffer serves every format: it is the larger of a text line and a JSON object, and the
  // assertion makes sure a CSV row and the JSON head fit too.
  char line[BILL_TEXT_LINE_MAX > BILL_JSON_OBJECT_MAX ? BILL_TEXT_LINE_MAX : BILL_JSON_OBJECT_MAX];
  static_assert(sizeof line >= BILL_CSV_ROW_MAX && sizeof line >= BILL_JSON_HEAD_MAX);
  if (o.format == FORMAT_CSV) {
    out_write(line, put_bill_csv_header(line, columns));
    for (uint32_t r = 0; r < table.row_count; r++)
      out_write(line, put_bill_csv_row(line, table.rows[r].name, table.rows[r].name_length, figures[r], columns));
  } else if (o.format == FORMAT_JSON) {
    // JSON is a head, one object per row with r == 0 marking the first, then the tail.
    out_write(line, put_bill_json_head(line, table.period, table.interval, o.percentile, n));
    for (uint32_t r = 0; r < table.row_count; r++)
      out_write(line, put_bill_json_object(line, r == 0, table.rows[r].name, table.rows[r].name_length, figures[r],
                                           columns));
    out_write(BILL_JSON_TAIL, strlen(BILL_JSON_TAIL));
  } else {
    // Text takes two passes over the rows: bill_text_measure sees every row before the head is
    // written, then the rows follow.
    out_write(line, put_bill_text_period(line, table.period, n, table.interval, o.percentile));
    BillTextTable text;
    bill_text_start(&text, o.percentile, columns);
    for (uint32_t r = 0; r < table.row_count; r++)
      bill_text_measure(&text, table.rows[r].name, table.rows[r].name_length, figures[r]);
    out_write(line, put_bill_text_head(line, text));
    for (uint32_t r = 0; r < table.row_count; r++)
      out_write(line, put_bill_text_row(line, text, table.rows[r].name, table.rows[r].name_length, figures[r]));
  }
  // Only sums.in is freed, so the in and out sums are released together through that one pointer.
  free(figures);
  free(sums.in);
  bill_table_free(&table);
  finish();
}
