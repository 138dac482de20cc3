// netbill's store end to end, on both engines: flows added in pieces, some
// twice, must bill as the flows themselves do; what a store refuses; and a
// store shared by runs that add at once, read while written, and killed
// at any moment.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "flowformat/nfdump_test_util.h"
#include "tests/e2e.h"
#include "netbill/store_test_util.h"

namespace {

using Args = std::vector<std::string>;

const char* const NETS = "10.0.0.0/24\n";
const char* const CUSTS = "10.0.0.0/28 acme\n10.0.0.16/28 beta\n10.0.0.32/28 gamma\n";

// Three files around 1800000000 (2027-01-15T08:00Z, an edge of 5-minute
// intervals): flows of one interval and flows over several, flows across
// the edges of the period [T+300, T+1200) of the tests, and some of every
// class netbill does not bill.
const char* const F1 =
    "header 1800000000 0 0 0 0\n"
    "tcp 198.51.100.1:1 10.0.0.1:2 0 0 1 1000 0 0\n"         // acme in, T
    "tcp 10.0.0.2:2 198.51.100.1:1 100 1300 9 90000 0 0\n"   // acme out, T+100 .. T+1300
    "tcp 198.51.100.2:1 10.0.0.17:2 250 350 2 7000 0 0\n"    // beta in, across T+300
    "tcp 10.0.0.1:2 10.0.0.17:2 10 20 1 555 0 0\n"           // internal
    "tcp 198.51.100.1:1 198.51.100.2:2 10 20 1 666 0 0\n";   // neither end ours
const char* const F2 =
    "header 1800000600 0 0 0 0\n"
    "tcp 198.51.100.3:1 10.0.0.33:2 0 599 3 30000 0 0\n"     // gamma in, T+600 .. T+1199
    "tcp 10.0.0.200:2 198.51.100.3:1 500 700 4 4000 0 0\n"   // DEFAULT out, across T+1200
    "tcp 198.51.100.1:1 10.0.0.1:2 1 1 1 20 0 0\n";          // acme in
const char* const F3 =
    "header 1800001800 0 0 0 0\n"
    "tcp 198.51.100.4:1 10.0.0.18:2 0 900 5 50000 0 0\n"     // beta in, T+1800 .. T+2700
    "tcp 10.0.0.3:2 198.51.100.4:1 30 30 1 123 0 0\n";       // acme out

const Args PERIOD = {"-f", "@1800000300", "-t", "@1800001200"};
const Args MONTH = {"-m", "2027-01"};

std::string absolute(const std::string& path) {
  char* p = realpath(path.c_str(), nullptr);
  std::string s = p ? p : path;
  free(p);
  return s;
}

Args operator+(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class StoreTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (GetParam() == Engine::POSTGRES && pg_socket_dir().empty()) {
      const char* ci = getenv("CI");
      if (ci && strcmp(ci, "true") == 0) FAIL() << "no PostgreSQL server for the tests, and CI=true needs one";
      GTEST_SKIP() << "no PostgreSQL server (apt-get install postgresql)";
    }
    d.write("our.nets", NETS);
    d.write("custs", CUSTS);
    d.write_flow("f1", F1);
    d.write_flow("f2", F2);
    d.write_flow("f3", F3);
    store = new_store(GetParam(), d, "store");
  }

  RunResult netbill(const Args& args) const {
    return run_program(NETBILL_BIN, Args{"netbill"} + args, d.path());
  }
  RunResult add(const Args& paths, const Args& options = {}) const {
    return netbill(Args{"--store", store} + options + paths);
  }
  // The bill of the flows and the bill of the store, each as a string,
  // with its series file and graphs.
  std::string bill_of(const Args& source, const Args& options) const {
    std::string dir = d.at("out" + std::to_string(bills++));
    RunResult r = netbill(options + Args{"-s", dir + ".series", "-g", dir, "-H", dir + ".html"} + source);
    EXPECT_EQ(r.status, 0) << r.err;
    std::string all = r.out + "\n--- series\n" + read_file(dir + ".series");
    for (const std::string& n : list_directory(dir))
      if (n != "." && n != "..") all += "\n--- " + n + "\n" + read_file(dir + "/" + n);
    // The pages, a period not over yet among them: the store's newest flow
    // is the flows' own.
    all += "\n--- index.html\n" + read_file(dir + ".html/index.html");
    for (const std::string& n : list_directory(dir + ".html/customer"))
      if (n != "." && n != "..") all += "\n--- " + n + "\n" + read_file(dir + ".html/customer/" + n);
    return all;
  }
  std::string files_held() const { return store_query(store, "SELECT path FROM files ORDER BY path"); }

  TempDir d;
  std::string store;
  mutable unsigned bills = 0;
};

// Added in pieces, with files given again, the store bills every period,
// format, series and graph exactly as the flows do.
TEST_P(StoreTest, BillsAsTheFlowsDo) {
  RunResult a = add({"f1"});
  EXPECT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, "");
  EXPECT_EQ(a.err, "netbill: not billed: 1 internal flows, 1 flows with neither end in our.nets\n");
  RunResult b = add({"f2", "f3", "f1"});
  EXPECT_EQ(b.status, 0) << b.err;
  EXPECT_EQ(b.err, "netbill: f1: the store holds this file already (added as " + absolute(d.at("f1")) +
                       "): not added again\n");
  RunResult c = add({"f1", "f3"});
  EXPECT_EQ(c.status, 0) << c.err;
  EXPECT_EQ(c.err, "netbill: f1: the store holds this file already (added as " + absolute(d.at("f1")) +
                       "): not added again\n"
                       "netbill: f3: the store holds this file already (added as " + absolute(d.at("f3")) +
                       "): not added again\n"
                       "netbill: " + store + " holds every file given: nothing added\n");
  EXPECT_EQ(files_held(), absolute(d.at("f1")) + "\n" + absolute(d.at("f2")) + "\n" + absolute(d.at("f3")) + "\n");

  for (const Args& period : {PERIOD, MONTH, Args{"-f", "2027-01-15T08:05", "-t", "2027-01-15T08:35"}}) {
    for (const char* format : {"text", "csv", "json"}) {
      for (const char* p : {"95", "50"}) {
        Args options = period + Args{"-o", format, "-p", p};
        std::string flows = bill_of({"f1", "f2", "f3"}, options);
        EXPECT_EQ(bill_of({"--store", store}, options), flows) << format << " " << period[1];
      }
    }
  }
  RunResult quiet = netbill(Args{"--store", store, "-o", "csv"} + PERIOD);
  EXPECT_EQ(quiet.err, "");
  // Commitments come from the file given when the bill is made.
  d.write("commits", "acme 16k\nbeta 80\n");
  for (const char* format : {"csv", "json", "text"}) {
    Args options = MONTH + Args{"-o", format, "-C", "commits"};
    EXPECT_EQ(bill_of({"--store", store}, options), bill_of({"f1", "f2", "f3"}, options)) << format;
  }
}

// One content is added once: a copy under another name in the same run or
// a later one, and never the file the collector is still writing.
TEST_P(StoreTest, EachContentOnce) {
  d.write("flow.copy", read_file(d.at("f1")));
  d.write("nfcapd.current.4711", read_file(d.at("f2")));
  RunResult r = add({"f1", "flow.copy", "nfcapd.current.4711"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "netbill: flow.copy: the same file as " + absolute(d.at("f1")) + ": not added twice\n"
                   "netbill: nfcapd.current.4711: still being written by the collector, not added\n"
                   "netbill: not billed: 1 internal flows, 1 flows with neither end in our.nets\n");
  d.mkdir("later");
  d.write("later/flow.1", read_file(d.at("f1")));
  d.write("later/flow.2", read_file(d.at("f2")));
  r = add({"later"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "netbill: later/flow.1: the store holds this file already (added as " + absolute(d.at("f1")) +
                       "): not added again\n"
                       "netbill: " + store + " lacked 1 files of the 2 under later: added\n");
  EXPECT_EQ(bill_of({"--store", store}, MONTH + Args{"-o", "csv"}), bill_of({"f1", "f2"}, MONTH + Args{"-o", "csv"}));
}

// What a store refuses, each with the run's status 1 and nothing on
// standard output.
TEST_P(StoreTest, Refusals) {
  ASSERT_EQ(add({"f1"}).status, 0);
  std::string other = new_store(GetParam(), d, "other");
  ASSERT_EQ(netbill({"--store", other, "-i", "60", "f1"}).status, 0);
  std::string none = GetParam() == Engine::SQLITE ? d.at("none.db") : new_store(GetParam(), d, "none");
  mkfifo(d.at("fifo").c_str(), 0600);
  struct Case {
    Args args;
    std::string err;
  };
  const std::string S = store;
  const std::vector<Case> cases = {
      {{"--store", S, "-m", "2027-01", "f1"},
       "netbill: -m goes with a bill, not with adding flows to a store (netbill --help lists the options)\n"},
      {{"--store", S, "-o", "csv", "f1"},
       "netbill: -o goes with a bill, not with adding flows to a store (netbill --help lists the options)\n"},
      {{"--store", S, "-C", "commits", "f1"},
       "netbill: -C goes with a bill, not with adding flows to a store (netbill --help lists the options)\n"},
      {{"--store", S, "--store", other, "f2"}, "netbill: flows are added to one store at a time: give --store once\n"},
      {{"--store", S, "-i", "60", "f2"},
       "netbill: " + S + " holds intervals of 300 s, not 60 s: give -i 300, or no -i\n"},
      {{"--store", S, "-i", "60", "-m", "2027-01"},
       "netbill: " + S + " holds intervals of 300 s, not 60 s: give -i 300, or no -i\n"},
      {{"--store", S, "-o", "csv"},
       "netbill: a bill from a store needs its period: give -m MONTH, or -f FROM and -t TO\n"},
      {{"--store", none, "-m", "2027-01"},
       "netbill: " + none + ": no store of netbill's here: the first run that adds flows to it makes it\n"},
      {{"--store", none, "--prune-before", "2027-01-01"},
       "netbill: " + none + ": no store of netbill's here: the first run that adds flows to it makes it\n"},
      {{"--store", S, "--store", other, "-m", "2027-01"},
       "netbill: " + other + " holds intervals of 60 s, " + S +
           " of 300 s: stores billed together must have one length\n"},
      {{"--store", S, "-f", "@1800000060", "-t", "@1800000600"},
       "netbill: the period starts at @1800000060, not on an interval edge (a multiple of 300 seconds)\n"},
      {{"--store", S, "--prune-before", "2027-01-01", "f2"}, "netbill: --prune-before goes with one --store alone\n"},
      {{"--store", S, "--prune-before", "soon"},
       "netbill: bad time \"soon\": @EPOCHSECONDS, YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS\n"},
      {{"--prune-before", "2027-01-01"}, "netbill: --prune-before needs the store: give --store STORE\n"},
      {{"--store", S, "fifo"},
       "netbill: fifo: not a regular file: a store adds only files it can read again to know them\n"},
  };
  for (const Case& c : cases) {
    RunResult r = netbill(c.args);
    EXPECT_EQ(r.err, c.err) << c.args[2];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.status, 1) << c.err;
  }
  // Nothing of it changed the store.
  EXPECT_EQ(files_held(), absolute(d.at("f1")) + "\n");
}

// A file that is not a store is refused, and left as it was.
TEST(Store, NotAStore) {
  TempDir d;
  d.write("our.nets", NETS);
  d.write("custs", CUSTS);
  d.write("text.db", "some text that is no database at all, long enough to be looked at by SQLite\n");
  RunResult r = run_program(NETBILL_BIN, {"netbill", "--store", "text.db", "-m", "2027-01"}, d.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("netbill: text.db: ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find("file is not a database"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(d.at("text.db")),
            "some text that is no database at all, long enough to be looked at by SQLite\n");
}

// Several stores (one per collector) bill as all their flows would: two
// of one engine, each with its own connection in one run, and the
// engines mixed.
TEST_P(StoreTest, SeveralStoresAddUp) {
  std::string second = new_store(GetParam(), d, "second");
  bool mix = GetParam() == Engine::POSTGRES || !pg_socket_dir().empty();
  std::string other = mix ? new_store(GetParam() == Engine::SQLITE ? Engine::POSTGRES : Engine::SQLITE, d, "other")
                          : "";
  ASSERT_EQ(add({"f1"}).status, 0);
  ASSERT_EQ(netbill({"--store", second, "f2"}).status, 0);
  for (const Args& period : {PERIOD, MONTH}) {
    Args options = period + Args{"-o", "json"};
    EXPECT_EQ(bill_of({"--store", store, "--store", second}, options), bill_of({"f1", "f2"}, options));
  }
  if (!mix) return;  // no PostgreSQL server to mix with
  ASSERT_EQ(netbill({"--store", other, "f3"}).status, 0);
  for (const Args& period : {PERIOD, MONTH}) {
    Args options = period + Args{"-o", "json"};
    EXPECT_EQ(bill_of({"--store", store, "--store", other, "--store", second}, options),
              bill_of({"f1", "f2", "f3"}, options));
  }
}

// Stores billed together never count a byte twice: one store named twice,
// however it is named, a store and its copy, and two stores that hold one
// file are refused before anything is printed.
TEST_P(StoreTest, StoresBilledTogetherAreApart) {
  ASSERT_EQ(add({"f1", "f3"}).status, 0);
  struct Case {
    std::string what;
    Args stores;  // each given with --store after `store`
    std::string err;
  };
  std::vector<Case> cases;
  const std::string twice = "netbill: " + store + " and %s are one store, or a store and its copy: it would be "
                            "billed twice; give each store once\n";
  auto one_store = [&](const std::string& other) {
    std::string e = twice;
    return e.replace(e.find("%s"), 2, other);
  };
  cases.push_back({"the same name", {store}, one_store(store)});
  if (GetParam() == Engine::SQLITE) {
    symlink(store.c_str(), d.at("link.db").c_str());
    cases.push_back({"./ and a symbolic link", {"./store.db"}, one_store("./store.db")});
    cases.push_back({"a symbolic link", {"link.db"}, one_store("link.db")});
    std::string copy = d.at("copy.db");
    copy_store(store, copy);
    cases.push_back({"a copy", {copy}, one_store(copy)});
  } else {
    // One database under another URI.
    std::string other = store + "&application_name=another";
    cases.push_back({"another URI", {other}, one_store(other)});
    std::string copy = new_store(Engine::POSTGRES, d, "copy");
    copy_store(store, copy);
    cases.push_back({"a copy", {copy}, one_store(copy)});
  }
  // A store of the other engine that holds one file of this one's.
  std::string sqlite = new_store(Engine::SQLITE, d, "holds_f3");
  ASSERT_EQ(netbill({"--store", sqlite, "f2", "f3"}).status, 0);
  cases.push_back({"one file in both",
                   {sqlite},
                   "netbill: " + store + " and " + sqlite + " both hold the file " + absolute(d.at("f3")) +
                       " (" + std::to_string(read_file(d.at("f3")).size()) + " bytes; as " + absolute(d.at("f3")) +
                       " in " + sqlite + "): its flows would be billed twice; stores billed together must hold "
                       "different files\n"});
  for (const Case& c : cases) {
    Args args = {"--store", store};
    for (const std::string& other : c.stores) args = args + Args{"--store", other};
    RunResult r = netbill(args + MONTH + Args{"-o", "csv"});
    EXPECT_EQ(r.status, 1) << c.what;
    EXPECT_EQ(r.out, "") << c.what;
    EXPECT_EQ(r.err, c.err) << c.what;
  }
}

// The bill's rows are the names of custs as it is now and every name the
// store holds traffic of in the period, as custs named them when the
// flows were added.
TEST_P(StoreTest, NamesAsTheyWereWhenAdded) {
  ASSERT_EQ(add({"f1", "f2", "f3"}).status, 0);
  std::string before = netbill(MONTH + Args{"-o", "csv", "f1", "f2", "f3"}).out;
  d.write("custs", "10.0.0.0/28 acme-new\n10.0.0.32/28 gamma\n10.0.0.64/28 delta\n");
  RunResult r = netbill(Args{"--store", store, "-o", "csv"} + MONTH);
  EXPECT_EQ(r.status, 0) << r.err;
  // acme and beta keep their bills; acme-new and delta have none yet.
  std::string expected;
  std::string line;
  std::istringstream lines(before);
  while (std::getline(lines, line)) {
    if (line.rfind("acme,", 0) == 0) expected += line + "\nacme-new,0,0,0,0,0,0,0,0,0\n";
    else if (line.rfind("DEFAULT,", 0) == 0) expected += line + "\n";
    else if (line.rfind("gamma,", 0) == 0) expected += "delta,0,0,0,0,0,0,0,0,0\n" + line + "\n";
    else expected += line + "\n";
  }
  EXPECT_EQ(r.out, expected);
}

// Sums past 2^63-1, which a store's signed 64-bit columns cannot hold:
// within one run, and over two, the run ends and the store is as before.
TEST_P(StoreTest, SumsPastWhatTheStoreHolds) {
  using namespace nfdump_test;
  constexpr uint64_t BIG = (uint64_t(1) << 62) + (uint64_t(1) << 61);  // 1.5 * 2^62: two pass 2^63-1
  constexpr uint64_t T_MS = 1800000000000;
  auto big = [&](uint16_t port) {
    return v3({generic(T_MS, T_MS, 1, BIG, port, 80, 6), ipv4(0xC6336401, 0x0A000001), counters(1, 0)});
  };
  d.write("both", nfdump_file_of({big(1), big(2)}));
  d.write("one", nfdump_file_of({big(3)}));
  d.write("two", nfdump_file_of({big(4)}));

  RunResult r = add({"both"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "netbill: " + store +
                       ": the bytes of acme in the interval from @1800000000 would pass 2^63-1, the most the store "
                       "holds: nothing added\n");
  EXPECT_EQ(files_held(), "");

  ASSERT_EQ(add({"one"}).status, 0);
  std::string after_one = netbill(Args{"--store", store, "-o", "csv"} + MONTH).out;
  r = add({"two"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "netbill: " + store +
                       ": a customer's bytes in an interval would pass 2^63-1, the most the store holds: nothing "
                       "added\n");
  EXPECT_EQ(files_held(), absolute(d.at("one")) + "\n");
  EXPECT_EQ(netbill(Args{"--store", store, "-o", "csv"} + MONTH).out, after_one);
}

// Pruning deletes the intervals that end by the time given and the files
// whose flows all lay before it, and says how many; a pruned file can be
// added again.
TEST_P(StoreTest, Prune) {
  ASSERT_EQ(add({"f1", "f2", "f3"}).status, 0);
  const std::string count = "SELECT count(*) FROM intervals";
  uint64_t all = std::stoull(store_query(store, count));
  uint64_t early = std::stoull(store_query(store, "SELECT count(*) FROM intervals WHERE start < 1800001500"));
  // f1's flows end at T+1300, f2's at T+1300 (600 + 700): both before T+1800.
  RunResult r = netbill({"--store", store, "--prune-before", "@1800001800"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  uint64_t gone = std::stoull(store_query(store, "SELECT count(*) FROM intervals WHERE start < 1800001800"));
  EXPECT_EQ(gone, 0u);
  uint64_t left = std::stoull(store_query(store, count));
  EXPECT_EQ(r.out, store + ": deleted " + std::to_string(all - left) + " customer-intervals and 2 files before @1800001800\n");
  EXPECT_GE(all - left, early);
  EXPECT_EQ(files_held(), absolute(d.at("f3")) + "\n");
  // The bill of what is left is that of the flows from T+1800 on.
  Args later = {"-o", "csv", "-f", "@1800001800", "-t", "@1800003600"};
  EXPECT_EQ(bill_of({"--store", store}, later), bill_of({"f1", "f2", "f3"}, later));
  r = add({"f1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files_held(), absolute(d.at("f1")) + "\n" + absolute(d.at("f3")) + "\n");
}

// Pruning at any second, not only at an interval's edge, forgets a file
// only when none of its intervals remains: the catch-up run over all the
// files afterwards adds only files whose bytes are all gone, and every
// interval the store keeps is the flows' to the byte.
TEST_P(StoreTest, PruneAtAnySecondThenCatchUp) {
  ASSERT_EQ(add({"f1", "f2", "f3"}).status, 0);
  std::string base = new_store(GetParam(), d, "base");
  copy_store(store, base);
  // The issue's case: at T+1350 the interval from T+1200 stays, and with
  // it f1 and f2 (their flows end at T+1300) in the list.
  RunResult r = netbill({"--store", store, "--prune-before", "@1800001350"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(files_held(), absolute(d.at("f1")) + "\n" + absolute(d.at("f2")) + "\n" + absolute(d.at("f3")) + "\n");
  RunResult again = add({"f1", "f2", "f3"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.err.find("holds every file given: nothing added"), std::string::npos) << again.err;
  EXPECT_EQ(store_query(store, "SELECT min(start) FROM intervals"), "1800001200\n");

  // Prunes at seconds around every edge of the files' span, each followed
  // by the catch-up run: the bill from the first interval kept on is the
  // flows' bill.
  srand(29);
  std::vector<uint64_t> times = {1800000000, 1800000001, 1800000299, 1800000300, 1800001199, 1800001201,
                                 1800001499, 1800001500, 1800002999, 1800003000, 1800003001};
  for (int i = 0; i < 6; i++) times.push_back(1799999900 + uint64_t(rand() % 3300));
  for (uint64_t at : times) {
    copy_store(base, store);
    r = netbill({"--store", store, "--prune-before", "@" + std::to_string(at)});
    ASSERT_EQ(r.status, 0) << r.err;
    r = add({"f1", "f2", "f3"});
    ASSERT_EQ(r.status, 0) << at << ": " << r.err;
    uint64_t first_kept = at / 300 * 300;
    Args kept = {"-o", "csv", "-f", "@" + std::to_string(first_kept), "-t", "@1800003600"};
    EXPECT_EQ(bill_of({"--store", store}, kept), bill_of({"f1", "f2", "f3"}, kept)) << "pruned before @" << at;
    // Nothing before the first interval kept holds more than the flows'.
    std::string sums = store_query(store, "SELECT c.name, i.start, i.bytes_in, i.bytes_out FROM intervals i JOIN"
                                          " customers c ON c.id = i.customer ORDER BY c.name, i.start");
    std::string from_base = store_query(base, "SELECT c.name, i.start, i.bytes_in, i.bytes_out FROM intervals i JOIN"
                                              " customers c ON c.id = i.customer ORDER BY c.name, i.start");
    std::istringstream lines(sums);
    std::string line;
    while (std::getline(lines, line))
      EXPECT_NE(from_base.find(line + "\n"), std::string::npos) << "pruned before @" << at << ": " << line;
  }
}

// A path the store holds other content under (a file added while it was
// still written, now whole) is not added; the rest of the run is, and the
// run ends with status 1.
TEST_P(StoreTest, PathWithOtherContent) {
  const std::string partial = "header 1800000000 0 0 0 0\n"
                              "tcp 198.51.100.1:1 10.0.0.1:2 0 0 1 1000 0 0\n";
  d.write_flow("flow.1", partial);
  const size_t partial_size = read_file(d.at("flow.1")).size();
  ASSERT_EQ(add({"flow.1"}).status, 0);
  std::string added = store_query(store, "SELECT added FROM files");
  d.write_flow("flow.1", F1);  // now whole
  RunResult r = add({"flow.1", "f2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  time_t when = time_t(std::stoll(added));
  struct tm utc = {};
  gmtime_r(&when, &utc);
  char text[64];
  strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
  EXPECT_EQ(r.err, "netbill: flow.1: the store holds other content under this path (" +
                       std::to_string(partial_size) + " bytes, added " + text + "): not added\n");
  EXPECT_EQ(files_held(), absolute(d.at("f2")) + "\n" + absolute(d.at("flow.1")) + "\n");
  // The store holds the part first added and f2: nothing twice.
  d.write_flow("partial", partial);
  EXPECT_EQ(bill_of({"--store", store}, MONTH + Args{"-o", "csv"}), bill_of({"partial", "f2"}, MONTH + Args{"-o", "csv"}));
}

// A password given in a PostgreSQL location shows in no message and no
// line of standard output: the store is shown with it masked.
TEST_P(StoreTest, NoPasswordShown) {
  if (GetParam() != Engine::POSTGRES) GTEST_SKIP() << "a PostgreSQL location";
  ASSERT_EQ(add({"f1"}).status, 0);
  // The tests' server trusts its socket: the password is given, not needed.
  const std::string database = store.substr(strlen("postgresql:///"), store.find('?') - strlen("postgresql:///"));
  const std::string uri = "postgresql://netbill:S3cret-1@/" + database + "?host=" + pg_socket_dir();
  const std::string query = store + "&password=S3cret-2";
  const std::string conninfo = "dbname=" + database + " host=" + pg_socket_dir() + " user=netbill password='S3cret 3'";
  const std::string missing = "postgresql://netbill:S3cret-4@/no_such_database?host=" + pg_socket_dir();
  struct Case {
    Args args;
    int status;
    std::string shown;  // the location as every line shows it
  };
  const std::vector<Case> cases = {
      {{"--store", uri, "--prune-before", "2026-01-01"}, 0,
       "postgresql://netbill:***@/" + database + "?host=" + pg_socket_dir()},
      {{"--store", query, "f1"}, 0, store + "&password=***"},
      {{"--store", conninfo, "-m", "2027-01", "-o", "csv"}, 0,
       "dbname=" + database + " host=" + pg_socket_dir() + " user=netbill password=***"},
      {{"--store", uri, "-i", "60", "f2"}, 1, "postgresql://netbill:***@/" + database + "?host=" + pg_socket_dir()},
      {{"--store", uri, "--store", query, "-m", "2027-01"}, 1, "postgresql://netbill:***@/"},
      {{"--store", missing, "-m", "2027-01"}, 1, "postgresql://netbill:***@/no_such_database"},
  };
  for (const Case& c : cases) {
    RunResult r = netbill(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[1] << ": " << r.err;
    EXPECT_EQ((r.out + r.err).find("S3cret"), std::string::npos) << r.out << r.err;
    if (c.args[2] == "--prune-before") {
      EXPECT_EQ(r.out, c.shown + ": deleted 0 customer-intervals and 0 files before 2026-01-01\n");
    } else if (c.status == 1) {
      EXPECT_NE(r.err.find(c.shown), std::string::npos) << r.err;
    }
  }
}

// Another program's database is left as it was: no journal mode, table or
// row of netbill's goes into it, whether a bill or an add meets it, and a
// table of a store's name that is not netbill's is named.
TEST_P(StoreTest, AnotherProgramsDatabase) {
  struct Case {
    std::string what;
    std::string sql;    // what the other program made
    std::string named;  // the table named in the message, or "" for another program's
  };
  const std::vector<Case> cases = {
      {"a table of its own", "CREATE TABLE accounts (id INTEGER, owner TEXT); INSERT INTO accounts VALUES (1, 'x')",
       ""},
      {"a table named as one of a store's", "CREATE TABLE customers (id INTEGER, name TEXT)", "customers"},
      {"a table netbill with other columns", "CREATE TABLE netbill (a INTEGER)", "netbill"},
      {"a table netbill without a version", "CREATE TABLE netbill (key TEXT, value BIGINT)", "netbill"},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string other = new_store(GetParam(), d, "other" + std::to_string(n++));
    if (GetParam() == Engine::SQLITE) {
      sqlite_exec(other, c.sql);
    } else {
      pg_exec(other, c.sql);
    }
    auto tables = [&] {
      return GetParam() == Engine::SQLITE
                 ? store_query(other, "SELECT type, name, sql FROM sqlite_master ORDER BY name") +
                       store_query(other, "PRAGMA journal_mode")
                 : store_query(other, "SELECT relname FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace"
                                      " WHERE n.nspname = 'public' ORDER BY relname");
    };
    std::string before = tables();
    std::string bytes = GetParam() == Engine::SQLITE ? read_file(other) : "";
    const std::string err =
        c.named.empty()
            ? "netbill: " + other + ": a database of another program (its tables are not netbill's): left as it is\n"
            : "netbill: " + other + ": holds a table \"" + c.named +
                  "\" that is not netbill's: no store of netbill's, and left as it is\n";
    for (const Args& args : {Args{"--store", other, "f1"}, Args{"--store", other, "-m", "2027-01"},
                             Args{"--store", other, "--prune-before", "2027-01-01"}}) {
      RunResult r = netbill(args);
      EXPECT_EQ(r.status, 1) << c.what;
      EXPECT_EQ(r.out, "") << c.what;
      EXPECT_EQ(r.err, err) << c.what << ": " << args[2];
    }
    EXPECT_EQ(tables(), before) << c.what;
    if (GetParam() == Engine::SQLITE) {
      EXPECT_EQ(read_file(other), bytes) << c.what;
      EXPECT_NE(before.find("delete"), std::string::npos) << before;
    }
  }
  // An empty database, a SQLite file of no bytes among them, is made a store.
  std::string empty = GetParam() == Engine::SQLITE ? d.at("empty.db") : new_store(GetParam(), d, "empty");
  if (GetParam() == Engine::SQLITE) d.write("empty.db", "");
  RunResult r = netbill({"--store", empty, "f1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(store_query(empty, "SELECT count(*) FROM files"), "1\n");
}

// custs names that are not UTF-8 (a custs file in Latin-1) are refused by
// a run that adds, on both engines alike, with the file and line, before
// any flow is read and before the store is touched; a bill of the flows
// takes them as it always did.
TEST_P(StoreTest, NamesThatAreNotUtf8) {
  d.write("custs", "10.0.0.0/28 acme\n10.0.0.16/28 M\xfcller\n10.0.0.32/28 gamma\n");
  std::string fresh = GetParam() == Engine::SQLITE ? d.at("fresh.db") : new_store(GetParam(), d, "fresh");
  for (const std::string& s : {store, fresh}) {
    RunResult r = netbill({"--store", s, "f1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "netbill: custs: line 2: the name \"M\\xfcller\" is not UTF-8, and a store keeps names as "
                     "UTF-8 text: write custs in UTF-8 (e.g. iconv -f latin1 -t utf-8)\n");
  }
  if (GetParam() == Engine::SQLITE) {
    EXPECT_NE(access(fresh.c_str(), F_OK), 0) << "the store was made";
  }
  RunResult flows = netbill({"-o", "csv", "f1"});
  EXPECT_EQ(flows.status, 0) << flows.err;
  EXPECT_NE(flows.out.find("M\xfcller,"), std::string::npos) << flows.out;
  // In UTF-8 the same name is stored and billed as the flows bill it.
  d.write("custs", "10.0.0.0/28 acme\n10.0.0.16/28 M\xc3\xbcller\n10.0.0.32/28 gamma\n");
  ASSERT_EQ(add({"f1", "f2"}).status, 0);
  EXPECT_EQ(bill_of({"--store", store}, MONTH + Args{"-o", "csv"}), bill_of({"f1", "f2"}, MONTH + Args{"-o", "csv"}));
}

// A row that netbill would never write (a hand edit: a negative value, and
// in SQLite a real or a text) is refused with the store, the customer and
// the interval, and never billed.
TEST_P(StoreTest, DamagedRowsRefused) {
  ASSERT_EQ(add({"f1"}).status, 0);
  std::string base = new_store(GetParam(), d, "base");
  copy_store(store, base);
  std::vector<std::string> edits = {"bytes_in = -5", "bytes_out6 = bytes_out + 1"};
  if (GetParam() == Engine::SQLITE) {
    edits.push_back("bytes_in = 1.5e30");
    edits.push_back("bytes_out = 'abc'");
  }
  const std::string acme_first = "(SELECT id FROM customers WHERE name = 'acme')";
  for (const std::string& edit : edits) {
    copy_store(base, store);
    std::string sql = "UPDATE intervals SET " + edit + " WHERE customer = " + acme_first + " AND start = 1800000000";
    if (GetParam() == Engine::SQLITE) {
      sqlite_exec(store, sql);
    } else {
      pg_exec(store, sql);
    }
    RunResult r = netbill(Args{"--store", store, "-o", "csv"} + MONTH);
    EXPECT_EQ(r.status, 1) << edit;
    EXPECT_EQ(r.out, "") << edit;
    std::string id = store_query(store, "SELECT id FROM customers WHERE name = 'acme'");
    id.pop_back();
    EXPECT_EQ(r.err, "netbill: " + store + ": the store's row of customer " + id +
                         " (acme) at 1800000000 is none that netbill writes: is the store damaged?\n")
        << edit;
  }
}

// The catch-up run over the collector's tree adds what its hook missed
// (a run that failed, or none) and says how many files the store lacked;
// a run that adds nothing new says nothing of the kind.
TEST_P(StoreTest, CatchUpSaysWhatWasMissed) {
  d.mkdir("tree");
  d.mkdir("tree/2027");
  d.mkdir("tree/2027/01");
  d.mkdir("tree/2027/01/15");
  d.write("tree/2027/01/15/flow.1", read_file(d.at("f1")));
  d.write("tree/2027/01/15/flow.2", read_file(d.at("f2")));
  d.write("tree/2027/01/15/flow.3", read_file(d.at("f3")));
  // The hook's runs: the first adds, the second fails (a definition file
  // that is not there), the third was never started.
  ASSERT_EQ(add({"tree/2027/01/15/flow.1"}).status, 0);
  RunResult failed = add({"tree/2027/01/15/flow.2"}, {"-n", "no.nets"});
  ASSERT_EQ(failed.status, 1);
  RunResult r = add({"tree"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "netbill: tree/2027/01/15/flow.1: the store holds this file already (added as " +
                       absolute(d.at("tree/2027/01/15/flow.1")) + "): not added again\n"
                       "netbill: " + store + " lacked 2 files of the 3 under tree: added\n");
  r = add({"tree"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("lacked"), std::string::npos) << r.err;
  // Each directory given is counted apart, a name that begins as another's
  // too.
  d.mkdir("tree-b");
  d.write_flow("tree-b/flow.4", "header 1800003600 0 0 0 0\ntcp 198.51.100.1:1 10.0.0.1:2 0 0 1 100 0 0\n");
  r = add({"tree", "tree-b"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("netbill: " + store + " lacked 1 files of the 1 under tree-b: added\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("under tree:"), std::string::npos) << r.err;
  d.write_flow("f4", "header 1800003600 0 0 0 0\ntcp 198.51.100.1:1 10.0.0.1:2 0 0 1 100 0 0\n");
  EXPECT_EQ(bill_of({"--store", store}, MONTH + Args{"-o", "csv"}),
            bill_of({"f1", "f2", "f3", "f4"}, MONTH + Args{"-o", "csv"}));
}

// IPv6: the store keeps each name's IPv6 part, and a dual-stack bill from
// it has the same columns and figures.
TEST_P(StoreTest, DualStack) {
  using namespace nfdump_test;
  d.write("our.nets", "10.0.0.0/24\n2001:db8::/32\n");
  d.write("custs", "10.0.0.0/28 acme\n2001:db8:1::/48 acme\n2001:db8:2::/48 beta\n");
  constexpr uint64_t T_MS = 1800000000000;
  auto flow6 = [](uint64_t ms, uint64_t dst_hi, uint64_t bytes, uint64_t out_bytes) {
    return v3({generic(ms, ms + 400000, 1, bytes, 1, 2, 6), ipv6(0x2a00000000000000, 1, dst_hi, 5),
               counters(1, out_bytes)});
  };
  d.write("v6", nfdump_file_of({flow6(T_MS, 0x20010db800010000, 5000, 700), flow6(T_MS + 900000, 0x20010db800020000, 9000, 0),
                                v3({generic(T_MS, T_MS, 1, 3000, 1, 2, 6), ipv4(0xC6336401, 0x0A000001), counters(1, 10)})}));
  ASSERT_EQ(add({"v6", "f1"}).status, 0);
  for (const char* format : {"csv", "json", "text"}) {
    Args options = MONTH + Args{"-o", format};
    EXPECT_EQ(bill_of({"--store", store}, options), bill_of({"v6", "f1"}, options)) << format;
  }
  EXPECT_EQ(store_query(store,
                        "SELECT c.name, sum(i.bytes_in6), sum(i.bytes_out6) FROM intervals i JOIN customers c"
                        " ON c.id = i.customer WHERE i.bytes_in6 > 0 OR i.bytes_out6 > 0 GROUP BY c.name ORDER BY c.name"),
            "acme|5000|700\nbeta|9000|0\n");
}

// The query of the manual page runs as printed, on the bundled example's
// flows, and gives acme's bytes per interval as the series file has them.
TEST_P(StoreTest, TheManualsQuery) {
  std::ifstream man(std::string(SOURCE_DIR) + "/netbill/netbill.1");
  std::string line, query;
  bool marked = false, in_block = false;
  while (std::getline(man, line)) {
    if (line.find("run the query below as printed") != std::string::npos) marked = true;
    else if (marked && line.rfind(".Bd -literal", 0) == 0) in_block = true;
    else if (in_block && line == ".Ed") break;
    else if (in_block) query += line + "\n";
  }
  ASSERT_NE(query, "") << "no query after the mark in netbill.1";
  for (const char* name : {"our.nets", "custs"}) d.write(name, read_file(std::string(EXAMPLES_DIR) + "/" + name));
  d.write_flow("flow.0900", read_file(std::string(EXAMPLES_DIR) + "/flows/0900.txt"));
  d.write_flow("flow.0905", read_file(std::string(EXAMPLES_DIR) + "/flows/0905.txt"));
  ASSERT_EQ(add({"flow.0900", "flow.0905"}).status, 0);
  RunResult series = netbill({"-s", "series", "flow.0900", "flow.0905"});
  ASSERT_EQ(series.status, 0);
  std::string expected;
  std::istringstream rows(read_file(d.at("series")));
  while (std::getline(rows, line)) {
    if (line.rfind("acme,", 0) != 0) continue;
    std::string rest = line.substr(5);
    for (char& c : rest) c = c == ',' ? '|' : c;
    expected += rest + "\n";
  }
  ASSERT_NE(expected, "");
  EXPECT_EQ(store_query(store, query), expected) << query;
}

// The tables a run makes are those of the first netbill's stores, to the
// byte on either engine, so that stores made by any netbill are one layout
// (version 1): as the engine reports them back.
TEST_P(StoreTest, SchemaAsMade) {
  ASSERT_EQ(add({"f1"}).status, 0);
  // SQLite keeps each statement's text as it was run; PostgreSQL is asked
  // for its columns, constraints and indexes.
  const std::string sqlite =
      "table|customers|customers|CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE)\n"
      "table|files|files|CREATE TABLE files (size INTEGER NOT NULL, hash BLOB NOT NULL, path TEXT NOT NULL, added INTEGER NOT NULL, first_flow INTEGER, last_flow INTEGER, PRIMARY KEY (size, hash)) WITHOUT ROWID\n"
      "index|files_path|files|CREATE INDEX files_path ON files (path)\n"
      "table|intervals|intervals|CREATE TABLE intervals (customer INTEGER NOT NULL REFERENCES customers (id), start INTEGER NOT NULL, bytes_in INTEGER NOT NULL, bytes_out INTEGER NOT NULL, bytes_in6 INTEGER NOT NULL, bytes_out6 INTEGER NOT NULL, PRIMARY KEY (customer, start)) WITHOUT ROWID\n"
      "table|netbill|netbill|CREATE TABLE netbill (key TEXT PRIMARY KEY, value INTEGER NOT NULL)\n"
      "index|sqlite_autoindex_customers_1|customers|\n"
      "index|sqlite_autoindex_netbill_1|netbill|\n";
  const std::string postgres =
      "customers|1|id|bigint|NO|nextval('customers_id_seq'::regclass)\n"
      "customers|2|name|text|NO|\n"
      "files|1|size|bigint|NO|\n"
      "files|2|hash|bytea|NO|\n"
      "files|3|path|text|NO|\n"
      "files|4|added|bigint|NO|\n"
      "files|5|first_flow|bigint|YES|\n"
      "files|6|last_flow|bigint|YES|\n"
      "intervals|1|customer|bigint|NO|\n"
      "intervals|2|start|bigint|NO|\n"
      "intervals|3|bytes_in|bigint|NO|\n"
      "intervals|4|bytes_out|bigint|NO|\n"
      "intervals|5|bytes_in6|bigint|NO|\n"
      "intervals|6|bytes_out6|bigint|NO|\n"
      "netbill|1|key|text|NO|\n"
      "netbill|2|value|bigint|NO|\n"
      "customers|customers_name_key|UNIQUE (name)\n"
      "customers|customers_pkey|PRIMARY KEY (id)\n"
      "files|files_pkey|PRIMARY KEY (size, hash)\n"
      "intervals|intervals_customer_fkey|FOREIGN KEY (customer) REFERENCES customers(id)\n"
      "intervals|intervals_pkey|PRIMARY KEY (customer, start)\n"
      "netbill|netbill_pkey|PRIMARY KEY (key)\n"
      "customers|customers_name_key|CREATE UNIQUE INDEX customers_name_key ON public.customers USING btree (name)\n"
      "customers|customers_pkey|CREATE UNIQUE INDEX customers_pkey ON public.customers USING btree (id)\n"
      "files|files_path|CREATE INDEX files_path ON public.files USING btree (path)\n"
      "files|files_pkey|CREATE UNIQUE INDEX files_pkey ON public.files USING btree (size, hash)\n"
      "intervals|intervals_pkey|CREATE UNIQUE INDEX intervals_pkey ON public.intervals USING btree (customer, start)\n"
      "netbill|netbill_pkey|CREATE UNIQUE INDEX netbill_pkey ON public.netbill USING btree (key)\n";
  std::string schema;
  if (GetParam() == Engine::SQLITE) {
    schema = store_query(store, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
  } else {
    schema = store_query(store,
                         "SELECT table_name, ordinal_position, column_name, data_type, is_nullable, column_default"
                         " FROM information_schema.columns WHERE table_schema = current_schema()"
                         " ORDER BY table_name, ordinal_position") +
             store_query(store,
                         "SELECT conrelid::regclass::text, conname, pg_get_constraintdef(oid) FROM pg_constraint"
                         " WHERE connamespace = current_schema()::regnamespace ORDER BY 1, 2") +
             store_query(store,
                         "SELECT tablename, indexname, indexdef FROM pg_indexes"
                         " WHERE schemaname = current_schema() ORDER BY indexname");
  }
  EXPECT_EQ(schema, GetParam() == Engine::SQLITE ? sqlite : postgres);
}

// ---- Runs at once, readers during a write, kills ----

// A run of netbill in the background, its streams into files.
struct Background {
  pid_t pid;
  std::string out, err;
};

Background start_netbill(const TempDir& d, const Args& args, const std::string& name) {
  Background b = {0, d.at(name + ".out"), d.at(name + ".err")};
  b.pid = fork();
  if (b.pid == 0) {
    if (chdir(d.path().c_str()) != 0) _exit(127);
    if (!freopen(b.out.c_str(), "w", stdout) || !freopen(b.err.c_str(), "w", stderr)) _exit(127);
    setenv("TZ", "UTC", 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("netbill"));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(NETBILL_BIN, argv.data());
    _exit(127);
  }
  return b;
}

int wait_status(pid_t pid) {
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A bigger workload: mkflow's synthetic flows of 200 customers, in a store
// of 1-second intervals, so that an add takes a good part of a second.
class StoreUnderLoad : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    d.write("our.nets", "10.0.0.0/16\n");
    RunResult c = run_program(MKFLOW_BIN, {"mkflow", "custs", "--nets", "our.nets", "--count", "200", "--seed", "1"},
                              d.path());
    ASSERT_EQ(c.status, 0) << c.err;
    d.write("custs", c.out);
    // Three directories of three files, of one size each.
    const char* const parts[] = {"a", "b", "c"};
    for (int i = 0; i < 3; i++) {
      RunResult s = run_program(MKFLOW_BIN,
                                {"mkflow", "synth", "--nets", "our.nets", "--records", "150000", "--files", "3",
                                 "--seed", std::to_string(i + 1), "--out", parts[i], "--start", "1800000000"},
                                d.path());
      ASSERT_EQ(s.status, 0) << s.err;
    }
  }
  std::string bill_csv(const Args& source) const {
    RunResult r = netbill(Args{"-o", "csv", "-i", "1", "-f", "@1799999000", "-t", "@1800003000"} + source);
    EXPECT_EQ(r.status, 0) << r.err;
    return r.out;
  }
};

// Two runs adding at once, with files in common: each file lands once,
// and the store bills all of them.
TEST_P(StoreUnderLoad, RunsAddingAtOnce) {
  std::string all = bill_csv({"a", "b", "c"});
  for (int round = 0; round < 3; round++) {
    std::string s = new_store(GetParam(), d, "round" + std::to_string(round));
    Background x = start_netbill(d, {"--store", s, "-i", "1", "a", "b"}, "x");
    Background y = start_netbill(d, {"--store", s, "-i", "1", "b", "c"}, "y");
    EXPECT_EQ(wait_status(x.pid), 0) << read_file(x.err);
    EXPECT_EQ(wait_status(y.pid), 0) << read_file(y.err);
    // Whichever came second says so of each of b's three files.
    std::string notes = read_file(x.err) + read_file(y.err);
    size_t held = 0;
    for (size_t at = 0; (at = notes.find("the store holds this file already", at)) != std::string::npos; at++) held++;
    EXPECT_EQ(held, 3u) << notes;
    EXPECT_EQ(store_query(s, "SELECT count(*) FROM files"), "9\n");
    EXPECT_EQ(bill_csv({"--store", s}), all);
  }
}

// A bill made while a run adds sees the store before that run or after
// it, never a part of it, and does not wait for it.
TEST_P(StoreUnderLoad, BillsWhileARunAdds) {
  ASSERT_EQ(add({"a"}, {"-i", "1"}).status, 0);
  std::string before = bill_csv({"--store", store});
  std::string after = bill_csv({"a", "b", "c"});
  ASSERT_NE(before, after);
  Background adder = start_netbill(d, {"--store", store, "-i", "1", "b", "c"}, "adder");
  int bills_during = 0, seen_after = 0;
  for (;;) {
    int status = 0;
    bool done = waitpid(adder.pid, &status, WNOHANG) == adder.pid;
    std::string bill = bill_csv({"--store", store});
    EXPECT_TRUE(bill == before || bill == after) << bill;
    if (bill == after) seen_after++;
    if (done) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(adder.err);
      break;
    }
    bills_during++;
  }
  EXPECT_GE(bills_during, 1);
  EXPECT_GE(seen_after, 1);
}

// A run killed at any moment of its add leaves the store as it was or
// with the whole run in: its bill is one of the two, and its list of
// files with it.
TEST_P(StoreUnderLoad, KilledAtAnyMoment) {
  std::string base = new_store(GetParam(), d, "base");
  ASSERT_EQ(netbill({"--store", base, "-i", "1", "a"}).status, 0);
  std::string before = bill_csv({"--store", base});
  std::string after = bill_csv({"a", "b/flow.000"});
  const std::string files = "SELECT count(*) FROM files";

  // How long a whole add takes here: the kills are spread over it.
  copy_store(base, store);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_EQ(add({"b/flow.000"}, {"-i", "1"}).status, 0);
  double whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(bill_csv({"--store", store}), after);

  constexpr int KILLS = 50;
  int killed = 0, committed = 0;
  bool as_before = false;  // the store is as base still: a killed run left it so
  for (int i = 0; killed < KILLS && i < 4 * KILLS; i++) {
    if (!as_before) copy_store(base, store);
    // From the start to a little past the end, with a jitter.
    double at = whole * 1.1 * ((i % KILLS) + double(rand() % 1000) / 1000.0) / KILLS;
    Background run = start_netbill(d, {"--store", store, "-i", "1", "b/flow.000"}, "killed");
    std::this_thread::sleep_for(std::chrono::duration<double>(at));
    kill(run.pid, SIGKILL);
    int status = wait_status(run.pid);
    if (status == 128 + SIGKILL) {
      killed++;
    } else {
      EXPECT_EQ(status, 0) << read_file(run.err);
    }
    store_settle(store);
    std::string bill = bill_csv({"--store", store});
    std::string held = store_query(store, files);
    as_before = bill != after;
    if (bill == after) {
      committed++;
      EXPECT_EQ(held, "4\n") << "killed at " << at << " s";
    } else {
      EXPECT_EQ(bill, before) << "killed at " << at << " s";
      EXPECT_EQ(held, "3\n") << "killed at " << at << " s";
    }
    if (GetParam() == Engine::SQLITE) {
      EXPECT_EQ(store_query(store, "PRAGMA integrity_check"), "ok\n");
    }
  }
  EXPECT_EQ(killed, KILLS);
  RecordProperty("committed_before_the_kill", committed);
  RecordProperty("whole_add_ms", int(whole * 1000));
  if (getenv("STORE_TEST_TIMES")) fprintf(stderr, "whole add %.3f s, %d committed\n", whole, committed);
}

}  // namespace

void PrintTo(Engine e, std::ostream* os) { *os << (e == Engine::SQLITE ? "SQLite" : "PostgreSQL"); }

namespace {

std::string engine_name(const ::testing::TestParamInfo<Engine>& p) {
  return p.param == Engine::SQLITE ? "Sqlite" : "Postgres";
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values(Engine::SQLITE, Engine::POSTGRES), engine_name);
INSTANTIATE_TEST_SUITE_P(Engines, StoreUnderLoad, ::testing::Values(Engine::SQLITE, Engine::POSTGRES), engine_name);

}  // namespace
