#!/usr/bin/env python3
"""Random dual-stack scenarios for nettally and netbill, from a seed.

  dual_stack_scenario.py SEED DIR

writes DIR/our.nets (IPv4 and IPv6 supernets), DIR/custs (customer blocks
of both families in one order), DIR/flows.txt (a listing of flows, in the
form to_nfcapd_v9.py --from sends) and DIR/runs (the netbill runs to
compare, one per line: a name, TZ=ZONE for a run of -m, and netbill's
options).

What a scenario may hold:
- IPv4 supernets: 1 to 4, /18 to /32 (at most some 40,000 addresses in
  all), but now and then a /12 (a table sized to the supernets), written
  with host bits or not, overlapping ones, duplicates, blocks holding
  0.0.0.0 or 255.255.255.255;
- IPv6 supernets: 1 to 5, from /0 (rarely) through /8, /10, /29 to /64,
  /96 to /128: documentation prefixes, a block holding ::, IPv4-mapped
  blocks (::ffff:192.0.2.0/120), link-local, blocks at the top of the
  space (ffff:...:ffff), overlapping ones and duplicates, in any text
  inet_pton takes (upper case, all groups, leading zeros, a dotted quad);
- customer entries: 4 to 24, or 40 to 120, both families mixed, names
  shared between them (dual-stack customers), DEFAULT and names with a
  comma, a quote or a backslash now and then; blocks inside, nested in earlier ones, equal
  to earlier ones, around a supernet (partly outside), wholly outside,
  single addresses without a length, IPv4 texts with something after the
  address (10.0.0.1x, 10.0.0.1/, 10.0.0.1:x), IPv4-mapped blocks, ::,
  ::/0, 0.0.0.0/0; in some scenarios every supernet claimed but :: and
  0.0.0.0; blank lines and tabs between entries;
- flows: 250 to 900, or 1 to 12 (some of them without a crossing flow),
  both families, crossing both ways, internal (now and then from an
  address to itself), with neither end ours; a few hot addresses of ours
  so that reports are not empty, now and then one with crossing flows
  without times only, and three at the report's threshold (4096 and 4097
  bytes); counters up to 2^40 bytes (IPv4 ones too); a quarter
  without reverse counters; lengths of 0, under a second, minutes, with
  the end before the start; a few without times; in some scenarios a few
  flows two weeks later.
"""

import os
import random
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dual_stack_model as model     # noqa: E402  (address texts and ranges only)

BASE_MS = 1700000000 * 1000          # to_nfcapd_v9.py's boot time
NAMES = ["acme", "globex", "initech", "umbrella", "hooli", "stark", "wayne", "tyrell"]
ODD_NAMES = ["DEFAULT", "north,south", 'say"hi"', "back\\slash", "caf\u00e9"]


def random_in(rng, lo, hi):
    """An address of [lo, hi]: an end or a random one."""
    r = rng.random()
    if r < 0.2:
        return lo
    if r < 0.35:
        return hi
    return rng.randint(lo, hi)


def v6_written(rng, value):
    """A text of the IPv6 address: most often RFC 5952's, else upper case, all
    eight groups, leading zeros, or the last 32 bits as a dotted quad."""
    groups = [(value >> (16 * (7 - i))) & 0xffff for i in range(8)]
    r = rng.random()
    if r < 0.6:
        return model.v6_text(value)
    if r < 0.7:
        return model.v6_text(value).upper()
    if r < 0.8:
        return ":".join("%x" % g for g in groups)
    if r < 0.9:
        return ":".join("%04x" % g for g in groups)
    return ":".join("%x" % g for g in groups[:6]) + ":" + model.v4_text(value & 0xffffffff)


def v4_supernets(rng):
    """[(value, length, text)]"""
    nets = []
    total = 0           # addresses but the /12's
    big = False
    for _ in range(rng.randint(1, 4)):
        r = rng.random()
        the_big_one = False
        if nets and r < 0.25:
            value, length, _ = rng.choice(nets)
            if rng.random() < 0.5:                      # a duplicate or a part
                lo, hi = model.block(4, value, length)
                value = random_in(rng, lo, hi)
                length = min(32, length + rng.choice([0, 0, 1, 3, 8]))
            else:                                       # around an earlier one
                length = max(18, length - rng.randint(1, 3))
        elif r < 0.35:
            value, length = rng.randint(0, 255), rng.choice([24, 28, 30])   # holds 0.0.0.0
        elif r < 0.4:
            value, length = 2 ** 32 - 1 - rng.getrandbits(8), rng.choice([24, 30, 32])
        elif r < 0.43 and not big:
            # a table sized to the supernets, past 786432 addresses
            value, length = (10 << 24) + (rng.randint(64, 79) << 16), 12
            big = the_big_one = True
        elif r < 0.5:
            value, length = (192 << 24) + (0 << 16) + (2 << 8) + rng.randint(0, 255), \
                rng.choice([24, 25, 27, 32])
        else:
            value = (10 << 24) + rng.getrandbits(24)
            length = rng.choice([18, 20, 22, 24, 26, 28, 30, 31, 32])
        if not the_big_one:
            if total + 2 ** (32 - length) > 40000:
                continue
            total += 2 ** (32 - length)
        if rng.random() < 0.6:
            value = model.block(4, value, length)[0]    # else written with host bits
        nets.append((value, length, "%s/%d" % (model.v4_text(value), length)))
    return nets


def v6_supernets(rng):
    nets = []
    for _ in range(rng.randint(1, 5)):
        r = rng.random()
        if nets and r < 0.2:
            value, length, _ = rng.choice(nets)
            if rng.random() < 0.5:
                lo, hi = model.block(6, value, length)
                value = random_in(rng, lo, hi)
                length = min(128, length + rng.choice([0, 0, 4, 16, 64]))
            else:
                length = max(0, length - rng.choice([1, 8, 16]))
        elif r < 0.3:
            value, length = rng.getrandbits(16), rng.choice([96, 104, 112, 120, 126, 127, 128])
        elif r < 0.4:
            value, length = 0xffff00000000 + (192 << 24) + (2 << 8) + rng.getrandbits(8), \
                rng.choice([96, 120, 124, 128])
        elif r < 0.45:
            value, length = (0xfe80 << 112) + rng.getrandbits(64), 10
        elif r < 0.5:                                   # the top of the space
            value, length = 2 ** 128 - 1 - rng.getrandbits(64), rng.choice([8, 64, 120, 128])
        elif r < 0.52:
            value, length = rng.getrandbits(128), 0
        elif r < 0.6:
            value, length = (0x20010db8 << 96) + rng.getrandbits(96), 128
        else:
            value = (0x20010db8 << 96) + (rng.randint(0, 3) << 80) + rng.getrandbits(80)
            length = rng.choice([29, 32, 40, 48, 56, 60, 64])
        if rng.random() < 0.6:
            value = model.block(6, value, length)[0]
        nets.append((value, length, "%s/%d" % (v6_written(rng, value), length)))
    return nets


def customer_block(rng, family, supernets, earlier):
    """(value, length) of a customer block of the family."""
    width = model.bits(family)
    r = rng.random()
    if earlier and r < 0.2:                         # in or equal to an earlier block
        value, length = rng.choice(earlier)
        lo, hi = model.block(family, value, length)
        sub = min(width, length + rng.choice([0, 0, 1, 2, 7]))
        return random_in(rng, lo, hi), max(sub, 22) if family == 4 else sub
    if r < 0.3:                                     # around a supernet
        value, length, _ = rng.choice(supernets)
        if family == 6 or length > 12:
            return value, max(0, length - rng.choice([1, 2, 4]))
    if r < 0.4:                                     # wholly outside, most likely
        if family == 4:
            return (203 << 24) + (0 << 16) + (113 << 8) + rng.getrandbits(8), \
                rng.choice([24, 28, 32])
        return (0x2001067c << 96) + rng.getrandbits(96), rng.choice([48, 64, 120, 128])
    value, length, _ = rng.choice(supernets)
    lo, hi = model.block(family, value, length)
    sub = rng.randint(length, min(width, length + (12 if family == 4 else 40)))
    if rng.random() < 0.3:
        sub = width
    if family == 4 and length == 12:
        # the /12: blocks of at most 1024 addresses, lest nettally write a
        # conflict note for each of a million addresses
        sub = max(sub, 22)
    return random_in(rng, lo, hi), sub


def custs_text(rng, nets4, nets6):
    names = rng.sample(NAMES, rng.randint(2, 6))
    if rng.random() < 0.5:
        names.append(rng.choice(ODD_NAMES))
    lines = []
    earlier = {4: [], 6: []}
    for _ in range(rng.randint(4, 24) if rng.random() < 0.8 else rng.randint(40, 120)):
        family = 4 if rng.random() < 0.5 else 6
        name = rng.choice(names)
        r = rng.random()
        if family == 6 and r < 0.04:
            text = rng.choice(["::", "::/0", "::/127"])
            value, length = 0, int(text.split("/")[1]) if "/" in text else 128
        elif family == 6 and r < 0.1:
            value = 0xffff00000000 + (192 << 24) + (2 << 8) + rng.getrandbits(8)
            length = rng.choice([96, 120, 124, 128])
            text = "%s/%d" % (v6_written(rng, value), length)
        elif family == 4 and r < 0.03 and min(length for _, length, _ in nets4) > 12:
            value, length, text = 0, 0, "0.0.0.0/0"
        else:
            supernets = nets4 if family == 4 else nets6
            value, length = customer_block(rng, family, supernets, earlier[family])
            address = model.v4_text(value) if family == 4 else v6_written(rng, value)
            if length == model.bits(family) and rng.random() < 0.5:
                text = address
                if family == 4 and rng.random() < 0.3:
                    text += rng.choice(["x", "/", ":x", "/x"])
            else:
                text = "%s/%d" % (address, length)
        earlier[family].append((value, length))
        sep = rng.choice([" ", " ", "\t", "   "])
        lines.append(text + sep + name)
        if rng.random() < 0.1:
            lines.append("")
    if rng.random() < 0.3:
        # Every supernet claimed, but 0.0.0.0 and :: (never ours): no row
        # DEFAULT unless a customer has the name.
        for family, supernets in ((4, nets4), (6, nets6)):
            for value, length, _ in supernets:
                lo, hi = model.block(family, value, length)
                if lo == 0 and length >= model.bits(family) - 8:
                    pieces = [(2 ** k, model.bits(family) - k)
                              for k in range(model.bits(family) - length)]
                else:
                    pieces = [(lo, length)]
                for start, size in pieces:
                    lines.append("%s/%d %s" % (model.address_text(family, start), size,
                                               rng.choice(names)))
    return "\n".join(lines) + "\n"


def own_addresses(rng, family, supernets, custs_blocks, n):
    """Addresses in the supernets, many of them in customer blocks or at
    the edges of blocks."""
    out = []
    while len(out) < n:
        if custs_blocks and rng.random() < 0.5:
            value, length = rng.choice(custs_blocks)
        else:
            value, length, _ = rng.choice(supernets)
        lo, hi = model.block(family, value, length)
        out.append(random_in(rng, lo, hi))
    return out


def outside_addresses(rng, family, n):
    out = []
    for _ in range(n):
        r = rng.random()
        if family == 4:
            if r < 0.1:
                out.append(0)
            elif r < 0.5:
                out.append((198 << 24) + (51 << 16) + (100 << 8) + rng.getrandbits(8))
            else:
                out.append(rng.getrandbits(32))
        else:
            if r < 0.1:
                out.append(0)
            elif r < 0.2:
                out.append(0xffff00000000 + (198 << 24) + (51 << 16) + (100 << 8)
                           + rng.getrandbits(8))
            elif r < 0.3:
                out.append(rng.getrandbits(32))          # ::a.b.c.d
            elif r < 0.6:
                out.append((0x2001067c << 96) + rng.getrandbits(96))
            else:
                out.append(rng.getrandbits(128))
    return out


def counters(rng):
    pkts = int(2 ** rng.uniform(0, 12)) + 1
    octets = pkts * rng.randint(40, 1500)
    if rng.random() < 0.04:
        octets = rng.randint(2 ** 32, 2 ** 40)
        pkts = rng.choice([pkts, rng.randint(2 ** 32, 2 ** 33)])
    return pkts, octets


def flow_lines(rng, defs):
    """The listing: both families' flows in one random order."""
    pools = {}
    for family in (4, 6):
        supernets = [(v, l, None) for f, v, l, _ in defs.supernets if f == family]
        blocks = [(e["value"], e["length"]) for e in defs.entries if e["family"] == family]
        own = [a for a in own_addresses(rng, family, supernets, blocks, 60)
               if defs.is_ours(family, a)]
        outside = [a for a in outside_addresses(rng, family, 60)
                   if not defs.is_ours(family, a)]
        hot = own[:8]
        pools[family] = (own, hot, outside)
    span_ms = rng.choice([1, 2, 4]) * 3600 * 1000
    far = rng.random() < 0.3
    lines = []
    for family in (4, 6):
        own, _, outside = pools[family]
        if own and outside and rng.random() < 0.4:
            # an address of ours with crossing flows without times only
            a, b = own[-1], rng.choice(outside)
            own[:] = [x for x in own if x != a]
            pools[family][1][:] = [x for x in pools[family][1] if x != a]
            for src, dst in ((a, b), (b, a)):
                lines.append("6 %s %s 1000 80 10 %d 10 %d 0 0" % (
                    model.address_text(family, src), model.address_text(family, dst),
                    rng.randint(4000, 9000), rng.randint(4000, 9000)))
        if own and outside and rng.random() < 0.5:
            # addresses of ours at the report's threshold: 4096 bytes in or
            # out is not enough, 4097 is
            for got, sent in ((4096, 4097), (4097, 4096), (4097, 4097)):
                a, b = own[-1], rng.choice(outside)
                own[:] = [x for x in own if x != a]
                pools[family][1][:] = [x for x in pools[family][1] if x != a]
                first = BASE_MS + rng.randrange(10000, 3600 * 1000)
                lines.append("17 %s %s 1001 53 3 %d 4 %d %d %d" % (
                    model.address_text(family, a), model.address_text(family, b), sent - 1000,
                    got, first, first + 2000))
                lines.append("17 %s %s 1001 53 1 1000 0 0 %d %d" % (
                    model.address_text(family, a), model.address_text(family, b), first, first))
    count = rng.randint(250, 900) if rng.random() < 0.8 else rng.randint(1, 12)
    quiet = count < 20 and rng.random() < 0.4       # no crossing flow
    for _ in range(count):
        family = 4 if rng.random() < 0.5 else 6
        own, hot, outside = pools[family]
        r = rng.uniform(0.7, 1) if quiet else rng.random()
        pick_own = (lambda: rng.choice(hot) if hot and rng.random() < 0.5 else rng.choice(own))
        if not own:
            r = 0.95
        if not own and not outside:
            continue
        if not outside:
            r = 0.8
        if r < 0.35:
            src, dst = pick_own(), rng.choice(outside)
        elif r < 0.7:
            src, dst = rng.choice(outside), pick_own()
        elif r < 0.88:
            src = pick_own()
            dst = src if rng.random() < 0.1 else pick_own()
        elif outside:
            src, dst = rng.choice(outside), rng.choice(outside)
        else:
            src, dst = pick_own(), pick_own()
        pkts, octets = counters(rng)
        if rng.random() < 0.25:
            opkts = obytes = 0
        else:
            opkts, obytes = counters(rng)
        r = rng.random()
        if r < 0.04:
            first = last = 0
        else:
            first = BASE_MS + rng.randrange(10000, span_ms)
            if far and rng.random() < 0.03:
                first += 17 * 86400 * 1000
            r = rng.random()
            if r < 0.15:
                last = first
            elif r < 0.3:
                last = first + rng.randrange(1, 1000)
            elif r < 0.35:
                last = first - rng.randrange(1, 5000)
            else:
                last = first + rng.randrange(1000, 1800 * 1000)
        proto = rng.choice([6, 6, 17, 17, 47])
        sport = rng.randrange(1024, 65536) if proto != 47 else 0
        dport = rng.choice([53, 80, 443, rng.randrange(1, 65536)]) if proto != 47 else 0
        lines.append("%d %s %s %d %d %d %d %d %d %d %d" % (
            proto, model.address_text(family, src), model.address_text(family, dst), sport,
            dport, pkts, octets, opkts, obytes, first, last))
    rng.shuffle(lines)
    return "\n".join(lines) + "\n"


def netbill_runs(rng, flows):
    """(name, options): no period; -f/-t through the flows; -m in a time
    zone; -f/-t before every flow."""
    times = sorted(f["s"] for f in flows if f["timed"]) or [1700003600]
    p = rng.choice([95, 95, 50, 100, 1, 90])
    runs = [("all", ["-p", str(p)])]
    interval = rng.choice([60, 300, 300, 900])
    lo = times[len(times) // 5]
    start = (lo // interval + 1) * interval
    end = start + interval * rng.randint(1, 40)
    runs.append(("part", ["-i", str(interval), "-p", str(rng.choice([95, 50, 100])),
                          "-f", "@%d" % start, "-t", "@%d" % end]))
    month = "2023-12" if times[-1] >= 1701388800 and rng.random() < 0.5 else "2023-11"
    zone = rng.choice(["UTC", "Europe/Berlin", "America/New_York"])
    runs.append(("month", ["TZ=" + zone, "-i", rng.choice(["3600", "1h", "15m"]), "-m", month]))
    runs.append(("before", ["-f", "@%d" % (times[0] // 300 * 300 - 3000),
                            "-t", "@%d" % (times[0] // 300 * 300 - 1200)]))
    return runs


def write(seed, directory):
    rng = random.Random(seed)
    nets4 = v4_supernets(rng)
    nets6 = v6_supernets(rng)
    entries = [text for _, _, text in nets4] + [text for _, _, text in nets6]
    rng.shuffle(entries)
    nets_text = "".join(e + rng.choice(["\n", "\n", "\n\n", "  \n"]) for e in entries)
    custs = custs_text(rng, nets4, nets6)
    defs = model.Definitions(nets_text, custs)
    listing = flow_lines(rng, defs)
    runs = netbill_runs(rng, model.read_listing(listing))
    os.makedirs(directory, exist_ok=True)
    for name, text in (("our.nets", nets_text), ("custs", custs), ("flows.txt", listing),
                       ("runs", "".join("%s %s\n" % (n, " ".join(o)) for n, o in runs))):
        with open(os.path.join(directory, name), "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit("usage: dual_stack_scenario.py SEED DIR")
    write(int(sys.argv[1]), sys.argv[2])
