#!/usr/bin/env python3
"""What nettally and netbill print, worked out from their rules alone.

  dual_stack_model.py nettally DIR
  dual_stack_model.py netbill DIR [-i L] [-p P] [-f @FROM -t @TO | -m YYYY-MM [--tz ZONE]]
                                  [--part csv|json|series|stderr]

DIR holds our.nets, custs and flows.txt, a listing of flows as nfdump's
files hold them, one per line (the listing to_nfcapd_v9.py --truth writes):

  proto src dst srcport dstport packets bytes out_packets out_bytes first_ms last_ms

Both families, in file order; first_ms and last_ms both 0 is a flow without
times. The model knows the definitions that the scenario generator writes
(dual_stack_scenario.py): well-formed entries, no errors; of netbill's
options -i, -p and a period of -f/-t (as @EPOCH) or -m (in the zone of
--tz, UTC by default).

nettally: the report on standard output (the line File, IPv4 lines, whose
order the program's table decides, then IPv6 lines in address order), and
of standard error the supernets' echoes, the per-entry notes of IPv6
customer entries, the Strange lines and the note of IPv6 flows left out.
netbill: the CSV and JSON bills, the series file, and standard error.

Written from the manual pages and the IPv6 rules, with Python's integers,
lists and sets; no part of it comes from the programs' code.
"""

import datetime
import socket
import sys
import zoneinfo

MAX64 = 2 ** 64 - 1


# ---------------------------------------------------------------- addresses

def v4_text(n):
    return "%d.%d.%d.%d" % (n >> 24, (n >> 16) & 255, (n >> 8) & 255, n & 255)


def v6_text(n):
    """RFC 5952 text, as the C library's inet_ntop writes it."""
    return socket.inet_ntop(socket.AF_INET6, n.to_bytes(16, "big"))


def v6_value(text):
    return int.from_bytes(socket.inet_pton(socket.AF_INET6, text), "big")


def v4_value(text):
    return int.from_bytes(socket.inet_pton(socket.AF_INET, text), "big")


def address_text(family, n):
    return v4_text(n) if family == 4 else v6_text(n)


def bits(family):
    return 32 if family == 4 else 128


def block(family, value, length):
    """The addresses of value/length as one range (lo, hi), both included."""
    size = 2 ** (bits(family) - length)
    lo = value - value % size
    return (lo, lo + size - 1)


# Sets of addresses: sorted lists of disjoint ranges (lo, hi), both ends in.

def ranges_union(ranges):
    out = []
    for lo, hi in sorted(ranges):
        if out and lo <= out[-1][1] + 1:
            if hi > out[-1][1]:
                out[-1] = (out[-1][0], hi)
        else:
            out.append((lo, hi))
    return out


def ranges_intersect(a, b):
    out = []
    for alo, ahi in a:
        for blo, bhi in b:
            lo, hi = max(alo, blo), min(ahi, bhi)
            if lo <= hi:
                out.append((lo, hi))
    return ranges_union(out)


def ranges_minus(a, b):
    out = []
    for lo, hi in a:
        pieces = [(lo, hi)]
        for blo, bhi in b:
            next_pieces = []
            for plo, phi in pieces:
                if bhi < plo or blo > phi:
                    next_pieces.append((plo, phi))
                    continue
                if plo < blo:
                    next_pieces.append((plo, blo - 1))
                if bhi < phi:
                    next_pieces.append((bhi + 1, phi))
            pieces = next_pieces
        out.extend(pieces)
    return ranges_union(out)


def ranges_size(a):
    return sum(hi - lo + 1 for lo, hi in a)


def in_ranges(a, n):
    return any(lo <= n <= hi for lo, hi in a)


# ---------------------------------------------------------------- definitions

def words_with_lines(text):
    """The white-space separated words of text, each with its line (from 1)."""
    out = []
    for number, line in enumerate(text.split("\n"), 1):
        for word in line.split():
            out.append((word, number))
    return out


def parse_v4_prefix(word):
    """The leading a.b.c.d[/len] of word as custs reads it (whatever follows
    the fourth number, unless a slash and a number, and whatever follows the
    length is ignored): (value, length, numbers) or None."""
    numbers = []
    rest = word
    for i in range(4):
        digits = ""
        while rest and rest[0].isdigit():
            digits += rest[0]
            rest = rest[1:]
        if not digits:
            return None
        numbers.append(int(digits))
        if i < 3:
            if not rest.startswith("."):
                return None
            rest = rest[1:]
    length = 32
    if rest.startswith("/") and rest[1:2].isdigit():
        digits = ""
        rest = rest[1:]
        while rest and rest[0].isdigit():
            digits += rest[0]
            rest = rest[1:]
        length = int(digits)
    value = (numbers[0] << 24) + (numbers[1] << 16) + (numbers[2] << 8) + numbers[3]
    return value, length, numbers


class Definitions:
    """our.nets and custs as both programs read them."""

    def __init__(self, nets_text, custs_text):
        self.supernets = []       # (family, value, length, echo line)
        for word, _ in words_with_lines(nets_text):
            if ":" in word:
                address, length = word.split("/")
                value = v6_value(address)
                self.supernets.append((6, value, int(length),
                                       "%s Mask:%s" % (v6_text(value), int(length))))
            else:
                address, length = word.split("/")
                numbers = [int(x) for x in address.split(".")]
                value = (numbers[0] << 24) + (numbers[1] << 16) + (numbers[2] << 8) + numbers[3]
                self.supernets.append((4, value, int(length), "%d.%d.%d.%d Mask:%d"
                                       % (numbers[0], numbers[1], numbers[2], numbers[3],
                                          int(length))))
        self.has_v6 = any(family == 6 for family, _, _, _ in self.supernets)
        self.ours = {}
        for family in (4, 6):
            rs = [block(family, v, l) for f, v, l, _ in self.supernets if f == family]
            # 0.0.0.0 and :: are never ours
            self.ours[family] = ranges_minus(ranges_union(rs), [(0, 0)])

        self.entries = []         # dicts, in file order
        words = words_with_lines(custs_text)
        for i in range(0, len(words) - 1, 2):
            (net, line), (name, _) = words[i], words[i + 1]
            v4 = parse_v4_prefix(net)
            if v4 is not None:
                value, length, _ = v4
                family = 4
                text = "%s/%d" % (v4_text(value), length)
            else:
                family = 6
                if "/" in net:
                    address, length = net.split("/")
                    length = int(length)
                else:
                    address, length = net, 128
                value = v6_value(address)
                text = "%s/%d" % (v6_text(value), length)
            lo, hi = block(family, value, length)
            self.entries.append(dict(number=i // 2 + 1, line=line, family=family, value=value,
                                     length=length, name=name[:200], text=text, lo=lo, hi=hi))

    def is_ours(self, family, n):
        return in_ranges(self.ours[family], n)

    def owner(self, family, n):
        """The first entry of custs whose block holds n, else DEFAULT; n is ours."""
        for e in self.entries:
            if e["family"] == family and e["lo"] <= n <= e["hi"]:
                return e["name"]
        return "DEFAULT"

    def entry_notes(self, custs_name, families):
        """The per-entry notes of the entries of these families, in entry order."""
        out = []
        for e in self.entries:
            if e["family"] not in families:
                continue
            family = e["family"]
            mine = [(e["lo"], e["hi"])]
            earlier = ranges_union([(x["lo"], x["hi"]) for x in self.entries
                                    if x["family"] == family and x["number"] < e["number"]])
            held = ranges_size(ranges_intersect(ranges_intersect(mine, self.ours[family]),
                                                earlier))
            outside = ranges_size(ranges_minus(mine, self.ours[family]))
            for count, what in ((held, "held by earlier entries"),
                                (outside, "outside our.nets")):
                if count > 0:
                    out.append("%s: entry %d (line %d), %s %s: %d %s %s"
                               % (custs_name, e["number"], e["line"], e["text"], e["name"],
                                  count, "address" if count == 1 else "addresses", what))
        return out

    def has_unclaimed(self):
        for family in (4, 6):
            claimed = ranges_union([(e["lo"], e["hi"]) for e in self.entries
                                    if e["family"] == family])
            if ranges_minus(self.ours[family], claimed):
                return True
        return False


# ---------------------------------------------------------------- flows

def read_listing(text):
    flows = []
    for line in text.split("\n"):
        w = line.split()
        if not w:
            continue
        family = 6 if ":" in w[1] else 4
        value = v6_value if family == 6 else v4_value
        proto, sport, dport, pkts, octets, opkts, obytes, first, last = \
            [int(x) for x in [w[0]] + w[3:]]
        flows.append(dict(family=family, src=value(w[1]), dst=value(w[2]), pkts=pkts,
                          bytes=octets, out_pkts=opkts, out_bytes=obytes,
                          timed=not (first == 0 and last == 0),
                          s=first // 1000, e=last // 1000))
    return flows


def kind(defs, f):
    """internal, crossing-src (the source is ours), crossing-dst, neither,
    or untallied (IPv6 without IPv6 supernets)."""
    if f["family"] == 6 and not defs.has_v6:
        return "untallied"
    src = defs.is_ours(f["family"], f["src"])
    dst = defs.is_ours(f["family"], f["dst"])
    if src and dst:
        return "internal"
    if src:
        return "crossing-src"
    if dst:
        return "crossing-dst"
    return "neither"


# ---------------------------------------------------------------- nettally

def nettally(defs, flows, file_name):
    """dict: report4 (IPv4 lines, sorted), report6 (IPv6 lines, in order),
    echoes, notes6, strange, untallied (the note, or None). A scenario whose
    counters pass 2^64-1, where nettally reports an error, raises ValueError."""
    counters = {}     # (family, address) -> dict

    def slot(family, n):
        if (family, n) not in counters:
            counters[(family, n)] = dict(bytes_in=0, bytes_out=0, packets_in=0,
                                         packets_out=0, first=None, last=None,
                                         internal_in=0, internal_out=0)
        return counters[(family, n)]

    strange = []
    untallied = 0
    for f in flows:
        k = kind(defs, f)
        fam = f["family"]
        if k == "untallied":
            untallied += 1
        elif k == "neither":
            strange.append("Strange...%s->%s" % (address_text(fam, f["src"]),
                                                 address_text(fam, f["dst"])))
        elif k == "internal":
            src, dst = slot(fam, f["src"]), slot(fam, f["dst"])
            src["internal_out"] += f["bytes"]
            dst["internal_in"] += f["bytes"]
            dst["internal_out"] += f["out_bytes"]
            src["internal_in"] += f["out_bytes"]
        else:
            own = slot(fam, f["src"] if k == "crossing-src" else f["dst"])
            if k == "crossing-src":
                own["bytes_out"] += f["bytes"]
                own["packets_out"] += f["pkts"]
                own["bytes_in"] += f["out_bytes"]
                own["packets_in"] += f["out_pkts"]
            else:
                own["bytes_in"] += f["bytes"]
                own["packets_in"] += f["pkts"]
                own["bytes_out"] += f["out_bytes"]
                own["packets_out"] += f["out_pkts"]
            if f["timed"]:
                if own["first"] is None or f["s"] < own["first"]:
                    own["first"] = f["s"]
                if own["last"] is None or f["e"] > own["last"]:
                    own["last"] = f["e"]

    report = {4: [], 6: []}
    for (fam, n) in sorted(counters):
        c = counters[(fam, n)]
        for name in ("bytes_in", "bytes_out", "packets_in", "packets_out", "internal_in",
                     "internal_out"):
            if c[name] > MAX64:
                raise ValueError("the scenario passes 2^64-1 in %s of %s"
                                 % (name, address_text(fam, n)))
        if c["bytes_in"] > 4096 and c["bytes_out"] > 4096:
            report[fam].append("%s %d %d %d %d %d %d %d %d %s" % (
                address_text(fam, n), c["bytes_in"], c["bytes_out"], c["packets_in"],
                c["packets_out"], 0 if c["first"] is None else c["first"],
                0 if c["last"] is None else c["last"], c["internal_in"],
                c["internal_out"], defs.owner(fam, n)))
    return dict(report4=sorted(report[4]), report6=report[6],
                echoes=[echo for _, _, _, echo in defs.supernets],
                notes6=defs.entry_notes("custs", (6,)),
                strange=strange,
                untallied=("%s: %d IPv6 flows not tallied: the table holds IPv4 addresses"
                           % (file_name, untallied)) if untallied else None)


# ---------------------------------------------------------------- netbill

def spread(nbytes, s, e, length):
    """{interval: bytes} of nbytes spread over [s, e), as the bill spreads them."""
    if e <= s:
        return {s // length: nbytes}
    parts = {}
    k = s // length
    while k * length < e:
        a = max(k * length, s)
        b = min((k + 1) * length, e)
        parts[k] = nbytes * (b - s) // (e - s) - nbytes * (a - s) // (e - s)
        k += 1
    return parts


def percentile_of(values, p):
    if not values:
        return 0
    ordered = sorted(values)
    rank = (p * len(ordered) + 99) // 100
    return ordered[rank - 1]


def csv_name(name):
    if any(c in name for c in ',"\r\n'):
        return '"' + name.replace('"', '""') + '"'
    return name


def json_name(name):
    out = ""
    for c in name:
        if c == '"':
            out += '\\"'
        elif c == "\\":
            out += "\\\\"
        elif ord(c) < 0x20:
            out += "\\u%04x" % ord(c)
        else:
            out += c
    return '"' + out + '"'


def month_period(month, zone="UTC"):
    """[from, to) of a calendar month in the time zone: its first and the
    next month's first local midnight."""
    year, mon = (int(x) for x in month.split("-"))
    tz = zoneinfo.ZoneInfo(zone)
    start = datetime.datetime(year, mon, 1, tzinfo=tz)
    end = datetime.datetime(year + (mon == 12), mon % 12 + 1, 1, tzinfo=tz)
    return int(start.timestamp()), int(end.timestamp())


def netbill(defs, flows, interval=300, percentile=95, period=None, custs_name="custs"):
    """dict: csv, json, series (the texts), stderr (its lines)."""
    L = interval
    internal = neither = untallied = 0
    timeless = timeless_bytes = 0
    billed = []        # (row name, family, {interval: in}, {interval: out}, span)
    for f in flows:
        k = kind(defs, f)
        if k == "untallied":
            untallied += 1
            continue
        if k == "internal":
            internal += 1
            continue
        if k == "neither":
            neither += 1
            continue
        own = f["src"] if k == "crossing-src" else f["dst"]
        if k == "crossing-src":
            got, sent = f["out_bytes"], f["bytes"]
        else:
            got, sent = f["bytes"], f["out_bytes"]
        if not f["timed"]:
            timeless += 1
            timeless_bytes += got + sent
            continue
        s, e = f["s"], f["e"]
        last_second = e - 1 if e > s else s
        billed.append((defs.owner(f["family"], own), f["family"], spread(got, s, e, L),
                       spread(sent, s, e, L), (s, last_second)))

    if period is None:
        if billed:
            start = min(span[0] for _, _, _, _, span in billed) // L * L
            end = (max(span[1] for _, _, _, _, span in billed) // L + 1) * L
        else:
            start = end = 0
    else:
        start, end = period
    first_k, n_intervals = start // L, (end - start) // L

    names = set(e["name"] for e in defs.entries)
    if defs.has_unclaimed():
        names.add("DEFAULT")
    rows = sorted(names, key=lambda name: name.encode())

    # per row, per interval of the period: [in, out, in6, out6]
    sums = {name: [[0, 0, 0, 0] for _ in range(n_intervals)] for name in rows}
    outside = 0
    any_in_period = False
    for name, family, got, sent, _ in billed:
        for column, parts in ((0, got), (1, sent)):
            for k, nbytes in parts.items():
                if first_k <= k < first_k + n_intervals:
                    any_in_period = True
                    sums[name][k - first_k][column] += nbytes
                    if family == 6:
                        sums[name][k - first_k][column + 2] += nbytes
                else:
                    outside += nbytes

    def rate(nbytes):
        return 8 * nbytes // L

    csv_lines = ["customer,bytes_in,bytes_out,billable_bps,p_in_bps,p_out_bps,p_sum_bps,"
                 "peak_in_bps,peak_out_bps,active_intervals"
                 + (",bytes_in6,bytes_out6" if defs.has_v6 else "")]
    json_rows = []
    series = ["customer,interval_start,bytes_in,bytes_out"]
    for name in rows:
        ins = [x[0] for x in sums[name]]
        outs = [x[1] for x in sums[name]]
        both = [x[0] + x[1] for x in sums[name]]
        p_in = rate(percentile_of(ins, percentile))
        p_out = rate(percentile_of(outs, percentile))
        figures = [sum(ins), sum(outs), max(p_in, p_out), p_in, p_out,
                   rate(percentile_of(both, percentile)), rate(max(ins, default=0)),
                   rate(max(outs, default=0)), sum(1 for x in both if x > 0)]
        keys = ["bytes_in", "bytes_out", "billable_bps", "p_in_bps", "p_out_bps", "p_sum_bps",
                "peak_in_bps", "peak_out_bps", "active_intervals"]
        if defs.has_v6:
            figures += [sum(x[2] for x in sums[name]), sum(x[3] for x in sums[name])]
            keys += ["bytes_in6", "bytes_out6"]
        csv_lines.append(",".join([csv_name(name)] + [str(x) for x in figures]))
        json_rows.append("{" + ",".join(['"customer":' + json_name(name)] +
                                        ['"%s":%d' % (k, v) for k, v in zip(keys, figures)])
                         + "}")
        for i, x in enumerate(sums[name]):
            if x[0] + x[1] > 0:
                series.append("%s,%d,%d,%d" % (csv_name(name), start + i * L, x[0], x[1]))

    stderr = defs.entry_notes(custs_name, (4, 6))
    parts = []
    if internal:
        parts.append("%d internal flows" % internal)
    if neither:
        parts.append("%d flows with neither end in our.nets" % neither)
    if timeless:
        parts.append("%d flows without times (%d bytes)" % (timeless, timeless_bytes))
    if parts:
        stderr.append("netbill: not billed: " + ", ".join(parts))
    if period is not None and outside:
        stderr.append("netbill: not billed: %d bytes outside the period" % outside)
    if untallied:
        stderr.append("netbill: not billed: %d IPv6 flows: the table holds IPv4 addresses"
                      % untallied)
    if not any_in_period:
        stderr.append("netbill: warning: no crossing flow was read in the period: "
                      "every bill is 0")
    return dict(csv="\n".join(csv_lines) + "\n",
                json='{"from":%d,"to":%d,"interval":%d,"percentile":%d,"intervals":%d,'
                     '"customers":[%s]}\n' % (start, end, L, percentile, n_intervals,
                                              ",".join(json_rows)),
                series="\n".join(series) + "\n",
                stderr=stderr)


# ---------------------------------------------------------------- command line

def load(directory):
    def read(name):
        with open("%s/%s" % (directory, name), encoding="utf-8", newline="") as f:
            return f.read()
    return Definitions(read("our.nets"), read("custs")), read_listing(read("flows.txt"))


def main(argv):
    if len(argv) < 3 or argv[1] not in ("nettally", "netbill"):
        sys.exit(__doc__.split("\n\n")[1])
    defs, flows = load(argv[2])
    if argv[1] == "nettally":
        r = nettally(defs, flows, "flows.nf")
        print("File")
        for line in r["report4"] + r["report6"]:
            print(line)
        for line in r["echoes"] + r["notes6"] + r["strange"] + \
                ([r["untallied"]] if r["untallied"] else []):
            print(line, file=sys.stderr)
        return
    opts = dict(i="300", p="95", f=None, t=None, m=None, tz="UTC", part="csv")
    args = argv[3:]
    while args:
        key = args.pop(0).lstrip("-")
        opts[key] = args.pop(0)
    period = None
    if opts["m"]:
        period = month_period(opts["m"], opts["tz"])
    elif opts["f"]:
        period = (int(opts["f"].lstrip("@")), int(opts["t"].lstrip("@")))
    unit = {"s": 1, "m": 60, "h": 3600}.get(opts["i"][-1])
    interval = int(opts["i"][:-1]) * unit if unit else int(opts["i"])
    r = netbill(defs, flows, interval, int(opts["p"]), period)
    if opts["part"] == "stderr":
        sys.stdout.write("".join(line + "\n" for line in r["stderr"]))
    else:
        sys.stdout.write(r[opts["part"]])


if __name__ == "__main__":
    main(sys.argv)
