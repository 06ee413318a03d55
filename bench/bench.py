#!/usr/bin/env python3
"""Times rowquill beside its peers on generated inputs, in one run.

For each input shape it runs, interleaved over several rounds and each time
into a fresh output file:
  rowquill in out             the numbered copy, information block only
  rowquill in out -f          the same with the echo, to /dev/null
  nl -ba -w5 -s'|' -d ''      GNU nl making the same numbered file
  awk printf "%5d|%s\\n"      the one-liner
  cat in > out                a plain copy of the input
  limit                       cat of a file as large as the numbered output:
                              writing those bytes at all costs this much
  floor                       bench/floor.cpp: reads the input in 64 KiB
                              freads, copies each input byte once into the
                              write block, sets the bytes the numbers take
                              with memset, and writes as many bytes as the
                              numbered output in whole 256 KiB writes, with
                              no per-line work: no one-thread stdio program
                              numbering the lines can be faster
  pipe                        cat in | rowquill /dev/stdin out: the same
                              copy from a fast pipe, timed from cat's start
                              to both ends (peak RSS is rowquill's)
and prints the median seconds, MB/s of input, the ratio of each to the
floor, the limit and nl, peak RSS, and the pipe's time over rowquill's.
rowquill's file is checked against nl's wherever their formats coincide (no
piece longer than 510 bytes), the pipe's file against rowquill's, and the
floor's size against it.

Small files next, where a run's start-up is most of its time: 0 B, 4 KB,
40 KB and 400 KB of source-like lines, each numbered by
  rowquill in out             as above
  nl -ba                      nl -ba -w5 -s'|' -d '' < in > out
  cat -n                      cat -n in > out
  static floor                the floor linked as a static program
                              (bench/rowquill_floor_static): no dynamic
                              loader, no library to map
paired: every round runs each command once, in a new shuffled order, each
started by posix_spawn and reaped by wait4, and the ratios are the medians
of each round's own ratios. It prints the median milliseconds from the
spawn to the reaping, the quartiles of the ratios (their spread), and the
minor page faults from wait4's ru_minflt (median). rowquill's file is
checked against nl's and the floor's size against it.

Then it checks that memory does not grow: a 1 KiB file, a 200 MiB single
line, and /dev/zero for a few seconds.

usage: bench.py [--size MiB] [--rounds N] [--only SHAPE,...] [--commands LABEL,...]
                [--rowquill PATH] [--floor PATH] [--floor-read KiB]
                [--floor-write KiB,...] [--dir DIR] [--cpus LIST]
                [--small-rounds N]

--floor-write 256,1024 adds a floor row for each further write block
("floor 1024K"); the ratios stay to the first.
"""

import argparse
import glob
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

MiB = 1024 * 1024


def write_repeated(path, chunk, size):
    """About size bytes of chunk repeated, ending where a line ends."""
    with open(path, "wb") as f:
        left = size
        while left >= len(chunk):
            f.write(chunk)
            left -= len(chunk)
        tail = chunk[:left]
        f.write(tail[: tail.rfind(b"\n") + 1])


def source_like(rng, size):
    words = [b"int", b"return", b"std::vector<int>", b"x", b"=", b"+", b"if",
             b"(", b")", b"{", b"}", b"const", b"auto", b"value", b"for",
             b"++i;", b"//", b"size_t", b"nullptr", b"\t", b"    "]
    lines, n = [], 0
    while n < size:
        width = rng.randint(0, 80)  # about 40 bytes on average
        line = b""
        while len(line) < width:
            line += rng.choice(words) + b" "
        line = line[:width] + b"\n"
        lines.append(line)
        n += len(line)
    return b"".join(lines)


def short_lines(rng, size):
    return b"".join(b"x" * rng.randint(0, 3) + b"\n" for _ in range(size // 2))


def long_lines(rng, size):
    line = bytes(rng.choice(b"abcdefgh ") for _ in range(8 * MiB - 1)) + b"\n"
    return line * max(1, size // len(line))


def real_text(_rng, size):
    data = bytearray()
    for name in sorted(glob.glob("/usr/include/**/*.h", recursive=True)):
        with open(name, "rb") as f:
            data += f.read()
        if len(data) >= size:
            break
    return bytes(data)


SHAPES = [("source-like", source_like), ("short 0-3", short_lines),
          ("8 MiB lines", long_lines), ("real text", real_text)]


def generate(directory, size, only):
    rng = random.Random(1)
    inputs = []
    for name, make in SHAPES:
        if only and name.split()[0] not in only:
            continue
        path = os.path.join(directory, name.split()[0] + ".in")
        chunk = make(rng, min(size, 64 * MiB))
        # Whole lines only, so every repetition starts a line.
        if b"\n" in chunk:
            chunk = chunk[: chunk.rindex(b"\n") + 1]
        write_repeated(path, chunk, size)
        inputs.append((name, path))
    return inputs


def timed(argv, stdin=None, stdout=None, feed=None):
    """Seconds and peak RSS (KiB) of one run of argv; with feed, of the
    pipeline cat feed | argv, whose RSS is argv's."""
    with tempfile.NamedTemporaryFile("r") as rss:
        cmd = ["/usr/bin/time", "-f", "%M", "-o", rss.name] + argv
        fin = open(stdin, "rb") if stdin else subprocess.DEVNULL
        fout = open(stdout, "wb") if stdout else subprocess.DEVNULL
        try:
            start = time.perf_counter()
            if feed:
                cat = subprocess.Popen(["cat", feed], stdout=subprocess.PIPE)
                try:
                    # Only the two ends hold the pipe, so that cat sees
                    # the reader go.
                    run = subprocess.Popen(cmd, stdin=cat.stdout, stdout=fout)
                    cat.stdout.close()
                    run.wait()
                finally:
                    cat.wait()
                if run.returncode or cat.returncode:
                    raise subprocess.CalledProcessError(
                        run.returncode or cat.returncode, ["cat", feed, "|"] + argv)
            else:
                subprocess.run(cmd, stdin=fin, stdout=fout, check=True)
            seconds = time.perf_counter() - start
        finally:
            if stdin:
                fin.close()
            if stdout:
                fout.close()
        return seconds, int(rss.read().split()[-1])


def floor_label(write_kib, first):
    return "floor" if first else f"floor {write_kib}K"


def commands(tools, src, out, limit):
    """(label, argv, stdin, stdout, feed) of every command."""
    rowquill = tools["rowquill"]
    rows = [
        ("rowquill", [rowquill, src, out], None, None, None),
        ("rowquill -f", [rowquill, src, out, "-f"], None, None, None),
        ("nl", ["nl", "-ba", "-w5", "-s|", "-d", ""], src, out, None),
        ("awk", ["awk", '{printf "%5d|%s\\n", NR, $0}'], src, out, None),
        ("cat", ["cat"], src, out, None),
        ("limit", ["cat"], limit, out, None),
    ]
    size = str(os.path.getsize(limit))
    for i, write_kib in enumerate(tools["floor_write"]):
        rows.append((floor_label(write_kib, i == 0),
                     [tools["floor"], "-r", str(tools["floor_read"] * 1024),
                      "-w", str(write_kib * 1024), src, out, size], None, None, None))
    rows.append(("pipe", [rowquill, "/dev/stdin", out], None, None, src))
    if tools["only"]:
        # "floor" keeps every floor row.
        rows = [row for row in rows if row[0] in tools["only"]
                or row[0].split()[0] == "floor" and "floor" in tools["only"]]
    return rows


def remove(path):
    if os.path.exists(path):
        os.remove(path)


def bench_shape(tools, name, src, work, rounds):
    rowquill = tools["rowquill"]
    out = os.path.join(work, "out")
    limit = os.path.join(work, "limit")
    remove(out)
    subprocess.run([rowquill, src, out], stdout=subprocess.DEVNULL, check=True)
    os.replace(out, limit)

    results = {}
    order = commands(tools, src, out, limit)
    for turn in range(rounds):
        # Each round starts at another command, so none always follows the
        # largest write.
        turn %= len(order)
        for label, argv, stdin, stdout, feed in order[turn:] + order[:turn]:
            remove(out)  # truncating a large old file is not the tool's time
            os.sync()    # nor is writing back what the last command left
            seconds, rss = timed(argv, stdin, stdout, feed)
            entry = results.setdefault(label, ([], []))
            entry[0].append(seconds)
            entry[1].append(rss)

    # Once more, untimed, to see that each wrote what it should.
    checks = []
    for label, argv, stdin, stdout, feed in order:
        if label == "pipe":
            remove(out)
            timed(argv, stdin, stdout, feed)
            equal = subprocess.run(["cmp", "-s", out, limit]).returncode == 0
            checks.append("pipe's file equals rowquill's: " + ("yes" if equal else "NO"))
        elif label == "floor":
            remove(out)
            timed(argv, stdin, stdout, feed)
            equal = os.path.getsize(out) == os.path.getsize(limit)
            checks.append("floor's size equals it: " + ("yes" if equal else "NO"))

    same = "n/a (pieces over 510 bytes)"
    has_long = subprocess.run(["awk", "length > 510 {exit 1}", src]).returncode
    if has_long == 0:
        remove(out)
        with open(src, "rb") as fin, open(out, "wb") as fout:
            subprocess.run(["nl", "-ba", "-w5", "-s|", "-d", ""], stdin=fin,
                           stdout=fout, check=True)
        same = "yes" if subprocess.run(["cmp", "-s", out, limit]).returncode == 0 \
            else "NO: rowquill's file differs from nl's"
    remove(out)
    remove(limit)
    return results, "; ".join([f"rowquill's file equals nl's: {same}"] + checks)


def print_table(name, size, results, checks):
    median = {k: statistics.median(v[0]) for k, v in results.items()}

    def ratio(s, to, width):
        return f"{s / median[to]:{width}.2f}" if to in median else f"{'-':>{width}}"

    print(f"\n{name}: {size / MiB:.0f} MiB in; {checks}")
    print(f"  {'command':<12} {'median s':>9} {'quartiles s':>13} {'MB/s':>8} {'/floor':>7}"
          f" {'/limit':>7} {'/nl':>6} {'peak RSS':>10}")
    for label, (seconds, rss) in results.items():
        s = median[label]
        low, high = quartiles(seconds)
        print(f"  {label:<12} {s:9.3f} {low:6.3f}-{high:<6.3f} {size / 1e6 / s:8.0f}"
              f" {ratio(s, 'floor', 7)} {ratio(s, 'limit', 7)} {ratio(s, 'nl', 6)}"
              f" {max(rss) / 1024:8.1f} MiB")
    if "pipe" in median and "rowquill" in median:
        print(f"  pipe/rowquill {median['pipe'] / median['rowquill']:.2f}")


SMALL_SIZES = [("0 B", 0), ("4 KB", 4000), ("40 KB", 40000), ("400 KB", 400000)]


def spawned(argv, stdin, stdout):
    """Seconds from posix_spawn to wait4 of one run of argv, and its minor
    page faults (wait4's ru_minflt); stdin and stdout are paths, None for
    /dev/null. posix_spawn forks nothing of this interpreter's memory, so
    that what a run costs is the command's own start and work."""
    actions = [(os.POSIX_SPAWN_OPEN, 0, stdin or os.devnull, os.O_RDONLY, 0),
               (os.POSIX_SPAWN_OPEN, 1, stdout or os.devnull,
                os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)]
    start = time.perf_counter()
    pid = os.posix_spawn(argv[0], argv, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    seconds = time.perf_counter() - start
    if status != 0:
        raise subprocess.CalledProcessError(os.waitstatus_to_exitcode(status), argv)
    return seconds, usage.ru_minflt


def small_commands(tools, src, out, total):
    """(label, argv, stdin, stdout) of every command on a small file."""
    rows = [("rowquill", [tools["rowquill"], src, out], None, None),
            ("nl -ba", [shutil.which("nl"), "-ba", "-w5", "-s|", "-d", ""], src, out),
            ("cat -n", [shutil.which("cat"), "-n", src], None, out)]
    if tools["floor_static"]:
        rows.append(("static floor", [tools["floor_static"], src, out, str(total)],
                     None, None))
    return rows


def quartiles(values):
    cuts = statistics.quantiles(values, n=4) if len(values) > 1 else values * 3
    return cuts[0], cuts[2]


def bench_small(tools, work, rounds):
    rng = random.Random(2)
    text = source_like(rng, SMALL_SIZES[-1][1])
    src = os.path.join(work, "small.in")
    out = os.path.join(work, "out")
    # nl and cat load the locale's files as they start; rowquill loads none.
    locale = os.environ.get("LC_ALL") or os.environ.get("LANG") or "unset"
    print(f"\nsmall files (source-like lines), locale {locale}: {rounds} paired rounds, "
          f"each in a shuffled order; medians, and the quartiles of rowquill's ratio "
          f"to each command over the rounds")
    print(f"  {'input':<7} {'command':<13} {'median ms':>9} {'faults':>7}"
          f" {'rowquill / it':>14} {'quartiles':>12}")
    for name, size in SMALL_SIZES:
        piece = text[:size]
        with open(src, "wb") as f:
            f.write(piece[: piece.rfind(b"\n") + 1])
        remove(out)
        subprocess.run([tools["rowquill"], src, out], stdout=subprocess.DEVNULL, check=True)
        with open(out, "rb") as f:
            expected = f.read()
        rows = small_commands(tools, src, out, len(expected))
        seconds = {label: [] for label, *_ in rows}
        faults = {label: [] for label, *_ in rows}
        for _ in range(rounds):
            order = rows[:]
            rng.shuffle(order)
            for label, argv, stdin, stdout in order:
                remove(out)
                s, f = spawned(argv, stdin, stdout)
                seconds[label].append(s)
                faults[label].append(f)
        checks = []
        for label, argv, stdin, stdout in rows:
            remove(out)
            spawned(argv, stdin, stdout)
            with open(out, "rb") as f:
                made = f.read()
            if label == "nl -ba":
                checks.append("rowquill's file equals nl's: "
                              + ("yes" if made == expected else "NO"))
            elif label == "static floor":
                checks.append("floor's size equals it: "
                              + ("yes" if len(made) == len(expected) else "NO"))
        own = seconds["rowquill"]
        for label, *_ in rows:
            ratios = [a / b for a, b in zip(own, seconds[label])]
            low, high = quartiles(ratios)
            ratio = ("" if label == "rowquill" else
                     f"{statistics.median(ratios):14.2f} {low:5.2f}-{high:<6.2f}")
            print(f"  {name if label == 'rowquill' else '':<7} {label:<13}"
                  f" {statistics.median(seconds[label]) * 1e3:9.3f}"
                  f" {statistics.median(faults[label]):7.0f} {ratio}")
        print(f"  {'':<7} {'; '.join(checks)}")
    remove(out)
    os.remove(src)


def memory_checks(rowquill, work):
    print("\nmemory (peak RSS):")
    small = os.path.join(work, "small.in")
    with open(small, "wb") as f:
        f.write(b"a line\n" * 146)
    one_line = os.path.join(work, "oneline.in")
    write_repeated(one_line, b"y" * MiB, 200 * MiB)
    out = os.path.join(work, "out")
    for label, src in (("1 KiB file", small), ("200 MiB single line", one_line)):
        remove(out)
        _, rss = timed([rowquill, src, out])
        print(f"  {label:<22} {rss / 1024:6.1f} MiB")
    remove(out)
    os.remove(small)
    os.remove(one_line)
    # /dev/zero never ends: stop it after a few seconds and read its RSS.
    # Its numbered copy goes to /dev/null: at this speed a file would fill
    # the disk.
    with tempfile.NamedTemporaryFile("r") as rss:
        proc = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss.name,
                                 rowquill, "/dev/zero", "/dev/null"],
                                stdout=subprocess.DEVNULL)
        time.sleep(3)
        # TERM, not INT: a run started in the background without job
        # control inherits an ignored SIGINT.
        subprocess.run(["pkill", "-TERM", "-P", str(proc.pid)])
        proc.wait()
        print(f"  {'/dev/zero for 3 s':<22} {int(rss.read().split()[-1]) / 1024:6.1f} MiB")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=1024, help="MiB per input (1024)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--rowquill", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "rowquill"))
    parser.add_argument("--floor", default=None,
                        help="the floor program (bench/rowquill_floor beside --rowquill)")
    parser.add_argument("--floor-read", type=int, default=64, help="its read block, KiB (64)")
    parser.add_argument("--floor-write", default="256",
                        help="its write blocks, KiB, a row each; ratios to the first (256)")
    parser.add_argument("--dir", default=None, help="where inputs go (a temporary folder)")
    parser.add_argument("--only", default="",
                        help="shapes to run, by first word: source-like,short,8,real,small")
    parser.add_argument("--commands", default="",
                        help="rows to run, by label: rowquill,'rowquill -f',nl,awk,cat,limit,floor,pipe (all)")
    parser.add_argument("--cpus", default="",
                        help="run every command on these CPUs, e.g. 6,7: on a shared "
                             "machine cores differ in speed from run to run (any)")
    parser.add_argument("--small-rounds", type=int, default=40,
                        help="paired rounds on each small file (40); --only without "
                             "'small' leaves the small files out")
    args = parser.parse_args()
    if args.cpus:
        # Inherited by every command; the pipe row's cat wants a second one.
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
    rowquill = os.path.abspath(args.rowquill)
    if not os.access(rowquill, os.X_OK):
        sys.exit(f"no rowquill at {rowquill}: build it first")
    floor = os.path.abspath(args.floor or os.path.join(
        os.path.dirname(rowquill), "bench", "rowquill_floor"))
    if not os.access(floor, os.X_OK):
        sys.exit(f"no floor program at {floor}: build it first (cmake --build build)")
    # A build whose C library has no static archive goes without it.
    floor_static = floor + "_static"
    if not os.access(floor_static, os.X_OK):
        floor_static = None
    tools = {"rowquill": rowquill, "floor": floor, "floor_read": args.floor_read,
             "floor_write": [int(k) for k in args.floor_write.split(",")],
             "only": set(filter(None, args.commands.split(","))),
             "floor_static": floor_static}
    work = tempfile.mkdtemp(prefix="rowquill-bench-", dir=args.dir)
    try:
        pinned = f" (on CPUs {args.cpus})" if args.cpus else ""
        print(f"{os.cpu_count()} cores{pinned}; {args.size} MiB per input; "
              f"median of {args.rounds} interleaved rounds")
        only = set(filter(None, args.only.split(",")))
        for name, src in generate(work, args.size * MiB, only):
            results, checks = bench_shape(tools, name, src, work, args.rounds)
            print_table(name, os.path.getsize(src), results, checks)
            os.remove(src)
        if not only or "small" in only:
            bench_small(tools, work, args.small_rounds)
        memory_checks(rowquill, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
