#!/usr/bin/env python3
"""nettally and netbill on random dual-stack scenarios sent through a real
nfcapd, against dual_stack_model.py.

  dual_stack_real_test.py NETTALLY NETBILL [SEED...]

For each scenario (the hand-written CASES and the seeds SEEDS below, or
the seeds given), dual_stack_scenario.py writes the definitions and a
listing of flows (a case has them written out); to_nfcapd_v9.py --from
sends the flows to its own nfcapd as NetFlow v9, and nfcapd.py reads the
file back, which must give the listing line for line (else the test, not
the programs, is at fault); then

- nettally on the file: its report (the line File, the IPv4 lines as a set,
  then the IPv6 lines in order) and of its standard error the supernets'
  echoes, the IPv6 entries' notes and the Strange lines, in order;
- netbill with each of the scenario's runs (no period, -f/-t through the
  flows, -m in a time zone, -f/-t before every flow): -o csv with -s (the CSV and the
  series byte for byte, standard error line for line) and -o json;
- the same with an our.nets of the IPv4 supernets alone: nettally's report
  of the IPv4 addresses and its note of the IPv6 flows left out, netbill's
  CSV without IPv6 columns and its standard error.

On a difference: the seed or case, the definitions, the diff; the scenario's
directory is kept. Exit status 1 on any difference. DUAL_STACK_WRAPPER, a
command and its options, runs nettally and netbill under it.
"""

import difflib
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import dual_stack_model as model          # noqa: E402
import dual_stack_scenario as scenario    # noqa: E402

SEEDS = list(range(1, 21))

# Scenarios written by hand: edges that random ones reach seldom, and
# faults of the programs that random ones found. They run before the seeds.
CASES = {
    # Every address of our.nets claimed, but 0.0.0.0 and ::, which are
    # never ours: no row DEFAULT, though :: and 0.0.0.0 lie in supernets and
    # in no customer block.
    "all-claimed-but-zero": dict(
        nets="::/126\n0.0.0.0/30\n",
        custs="::1 a\n::2/127 b\n0.0.0.1 a\n0.0.0.2/31 b\n",
        flows="6 ::2 2001:db8::1 1000 80 5 5000 6 6000 1700000010000 1700000020000\n"
              "6 0.0.0.0 0.0.0.3 1000 80 5 5000 6 6000 1700000010000 1700000020000\n"
              "6 :: ::1 1000 80 5 5000 6 6000 1700000010000 1700000920000\n",
        runs="all -p 95\n"),
    # netbill once crashed (SIGSEGV) once the bill was written, whenever a
    # period was given (-f/-t or -m) and our.nets held an IPv6 entry: the
    # bill's intervals, mapped for the period, were unmapped with another
    # length. Three rows, one interval, one IPv6 flow.
    "period-with-ipv6": dict(
        nets="2001:db8::/32\n",
        custs="2001:db8:1::/48 globex\n2001:db8:2::/48 hooli\n",
        flows="6 2001:67c::1 2001:db8::1 1000 80 2 1150 1181 1075891 "
              "1700000698875 1700001777966\n",
        runs="part -f @1700000700 -t @1700001000\n"),
}
ENV = dict(os.environ, LC_ALL="C")
# DUAL_STACK_WRAPPER="valgrind -q", for instance, runs the programs under a tool.
WRAPPER = os.environ.get("DUAL_STACK_WRAPPER", "").split()


class Check:
    """The differences of one scenario."""

    def __init__(self, label, directory):
        self.label, self.directory, self.failures = label, directory, []

    def same(self, what, expected, got):
        if expected == got:
            return
        if isinstance(expected, str):
            expected, got = expected.splitlines(), got.splitlines()
        diff = list(difflib.unified_diff(expected, got, "model", "program", lineterm="", n=1))
        if len(diff) > 40:
            diff = diff[:40] + ["... (%d more diff lines)" % (len(diff) - 40)]
        self.failures.append("%s:\n%s" % (what, "\n".join(diff)))


def run(argv, cwd, check, what, zone="UTC"):
    p = subprocess.run(WRAPPER + argv, cwd=cwd, env=dict(ENV, TZ=zone), capture_output=True)
    if p.returncode != 0:
        check.failures.append("%s: exit status %d: %s" % (
            what, p.returncode, p.stderr.decode("utf-8", "replace")[-500:]))
    return p.stdout.decode("utf-8", "replace"), p.stderr.decode("utf-8", "replace")


def read(directory, name):
    with open(os.path.join(directory, name), encoding="utf-8", newline="") as f:
        return f.read()


def check_nettally(check, nettally, directory, defs, flows):
    want = model.nettally(defs, flows, "flows.nf")
    out, err = run([nettally, "flows.nf"], directory, check, "nettally in " + directory)
    lines = out.splitlines()
    check.same("nettally: the line File", ["File"], lines[:1])
    v4 = [line for line in lines[1:] if ":" not in line.split(" ")[0]]
    v6 = [line for line in lines[1:] if ":" in line.split(" ")[0]]
    check.same("nettally: IPv4 lines before IPv6 lines", lines[1:], v4 + v6)
    check.same("nettally: IPv4 report lines (sorted)", want["report4"], sorted(v4))
    check.same("nettally: IPv6 report lines", want["report6"], v6)
    errs = err.splitlines()
    check.same("nettally: echoes of our.nets", want["echoes"],
               [line for line in errs if " Mask:" in line])
    notes6 = [i for i, line in enumerate(errs)
              if line.startswith("custs: entry ") and " (line " in line]
    check.same("nettally: notes of IPv6 entries", want["notes6"], [errs[i] for i in notes6])
    # They come once all entries are read: after every note of an IPv4 entry.
    notes4 = [i for i, line in enumerate(errs) if line.startswith("Netmaks:") or
              (line.startswith("custs: entry ") and " (line " not in line)]
    if notes4 and notes6 and notes4[-1] > notes6[0]:
        check.failures.append("nettally: a note of an IPv4 entry after a note of an IPv6 "
                              "entry: %r after %r" % (errs[notes4[-1]], errs[notes6[0]]))
    check.same("nettally: Strange lines", want["strange"],
               [line for line in errs if line.startswith("Strange...")])
    check.same("nettally: note of IPv6 flows left out",
               [want["untallied"]] if want["untallied"] else [],
               [line for line in errs if "IPv6 flows not tallied" in line])


def period_of(options, zone):
    if "-m" in options:
        return model.month_period(options[options.index("-m") + 1], zone)
    if "-f" in options:
        return (int(options[options.index("-f") + 1][1:]),
                int(options[options.index("-t") + 1][1:]))
    return None


def interval_of(options):
    if "-i" not in options:
        return 300
    text = options[options.index("-i") + 1]
    unit = {"s": 1, "m": 60, "h": 3600}.get(text[-1])
    return int(text[:-1]) * unit if unit else int(text)


def check_netbill(check, netbill, directory, defs, flows, name, options):
    zone = "UTC"
    if options and options[0].startswith("TZ="):
        zone, options = options[0][3:], options[1:]
    p = int(options[options.index("-p") + 1]) if "-p" in options else 95
    want = model.netbill(defs, flows, interval_of(options), p, period_of(options, zone))
    base = [netbill, "-n", "our.nets", "-c", "custs"] + options
    series = "series-%s.csv" % name
    what = "TZ=%s netbill %s (%s)" % (zone, " ".join(options), name)
    out, err = run(base + ["-o", "csv", "-s", series, "flows.nf"], directory, check, what, zone)
    check.same(what + ": CSV", want["csv"], out)
    check.same(what + ": standard error", want["stderr"], err.splitlines())
    got_series = read(directory, series) if os.path.exists(os.path.join(directory, series)) \
        else "(no file)"
    check.same(what + ": series", want["series"], got_series)
    out, _ = run(base + ["-o", "json", "flows.nf"], directory, check, what, zone)
    check.same(what + ": JSON", want["json"], out)


def write_case(case, directory):
    os.makedirs(directory)
    for name, key in (("our.nets", "nets"), ("custs", "custs"), ("flows.txt", "flows"),
                      ("runs", "runs")):
        with open(os.path.join(directory, name), "w", encoding="utf-8") as f:
            f.write(case[key])


def check_scenario(label, directory, nettally, netbill):
    """The scenario written in directory, sent through nfcapd and compared."""
    check = Check(label, directory)
    sender = os.path.join(HERE, "nfcapd", "to_nfcapd_v9.py")
    p = subprocess.run([sys.executable, sender, "--out", os.path.join(directory, "flows.nf"),
                        "--from", os.path.join(directory, "flows.txt")],
                       capture_output=True, text=True)
    if p.returncode != 0:
        check.failures.append("to_nfcapd_v9.py --from: %s%s" % (p.stdout, p.stderr))
        return check
    p = subprocess.run([sys.executable, os.path.join(HERE, "nfcapd", "nfcapd.py"),
                        os.path.join(directory, "flows.nf")], capture_output=True, text=True)
    check.same("nfcapd's file read back by nfcapd.py (the sender's fault, not the programs')",
               read(directory, "flows.txt"), p.stdout)
    if check.failures:
        return check

    defs = model.Definitions(read(directory, "our.nets"), read(directory, "custs"))
    flows = model.read_listing(read(directory, "flows.txt"))
    check_nettally(check, nettally, directory, defs, flows)
    for line in read(directory, "runs").splitlines():
        name, *options = line.split()
        check_netbill(check, netbill, directory, defs, flows, name, options)

    # The same flows with the IPv4 supernets alone.
    v4 = os.path.join(directory, "ipv4-only")
    os.makedirs(v4, exist_ok=True)
    nets4 = "".join(line + "\n" for line in read(directory, "our.nets").splitlines()
                    if line.strip() and ":" not in line)
    with open(os.path.join(v4, "our.nets"), "w") as f:
        f.write(nets4)
    shutil.copy(os.path.join(directory, "custs"), v4)
    os.symlink(os.path.join(directory, "flows.nf"), os.path.join(v4, "flows.nf"))
    defs4 = model.Definitions(nets4, read(directory, "custs"))
    check_nettally(check, nettally, v4, defs4, flows)
    check_netbill(check, netbill, v4, defs4, flows, "all", ["-p", "95"])
    return check


def main(argv):
    if len(argv) < 3:
        sys.exit("usage: dual_stack_real_test.py NETTALLY NETBILL [SEED...]")
    nettally, netbill = os.path.abspath(argv[1]), os.path.abspath(argv[2])
    seeds = [int(s) for s in argv[3:]]
    scenarios = [("seed %d" % seed, seed) for seed in seeds] or \
        [("case " + name, name) for name in CASES] + [("seed %d" % seed, seed) for seed in SEEDS]
    work = tempfile.mkdtemp(prefix="dual-stack.")
    failed = []
    for label, which in scenarios:
        t0 = time.monotonic()
        directory = os.path.join(work, label.replace(" ", "-"))
        if which in CASES:
            write_case(CASES[which], directory)
        else:
            scenario.write(which, directory)
        check = check_scenario(label, directory, nettally, netbill)
        print("%s: %s in %.1f s" % (label, "%d differences" % len(check.failures)
                                    if check.failures else "same", time.monotonic() - t0))
        if check.failures:
            failed.append(label)
            print("== %s differs; the scenario is kept in %s" % (label, directory))
            for name in ("our.nets", "custs", "runs"):
                print("-- %s:\n%s" % (name, read(directory, name)), end="")
            print("-- flows.txt: %d flows, in %s" % (
                len(read(directory, "flows.txt").splitlines()), directory))
            for failure in check.failures:
                print("-- " + failure)
        else:
            shutil.rmtree(directory)
    if failed:
        print("FAIL: %s differ from the model (kept under %s)" % (", ".join(failed), work))
        return 1
    shutil.rmtree(work)
    print("nettally and netbill agree with the model on %s"
          % ", ".join(label for label, _ in scenarios))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
