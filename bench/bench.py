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
and prints the median seconds, MB/s of input, the ratio of each to the
limit and to nl, and peak RSS. rowquill's file is checked against nl's
wherever their formats coincide (no piece longer than 510 bytes).

Then it checks that memory does not grow: a 1 KiB file, a 200 MiB single
line, and /dev/zero for a few seconds.

usage: bench.py [--size MiB] [--rounds N] [--only SHAPE,...] [--rowquill PATH] [--dir DIR]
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


def timed(argv, stdin=None, stdout=None):
    """Seconds and peak RSS (KiB) of one run of argv."""
    with tempfile.NamedTemporaryFile("r") as rss:
        cmd = ["/usr/bin/time", "-f", "%M", "-o", rss.name] + argv
        fin = open(stdin, "rb") if stdin else subprocess.DEVNULL
        fout = open(stdout, "wb") if stdout else subprocess.DEVNULL
        try:
            start = time.perf_counter()
            subprocess.run(cmd, stdin=fin, stdout=fout, check=True)
            seconds = time.perf_counter() - start
        finally:
            if stdin:
                fin.close()
            if stdout:
                fout.close()
        return seconds, int(rss.read().split()[-1])


def commands(rowquill, src, out, limit):
    return [
        ("rowquill", [rowquill, src, out], None, None),
        ("rowquill -f", [rowquill, src, out, "-f"], None, None),
        ("nl", ["nl", "-ba", "-w5", "-s|", "-d", ""], src, out),
        ("awk", ["awk", '{printf "%5d|%s\\n", NR, $0}'], src, out),
        ("cat", ["cat"], src, out),
        ("limit", ["cat"], limit, out),
    ]


def remove(path):
    if os.path.exists(path):
        os.remove(path)


def bench_shape(rowquill, name, src, work, rounds):
    out = os.path.join(work, "out")
    limit = os.path.join(work, "limit")
    remove(out)
    subprocess.run([rowquill, src, out], stdout=subprocess.DEVNULL, check=True)
    os.replace(out, limit)

    results = {}
    order = commands(rowquill, src, out, limit)
    for turn in range(rounds):
        # Each round starts at another command, so none always follows the
        # largest write.
        for label, argv, stdin, stdout in order[turn:] + order[:turn]:
            remove(out)  # truncating a large old file is not the tool's time
            os.sync()    # nor is writing back what the last command left
            seconds, rss = timed(argv, stdin, stdout)
            entry = results.setdefault(label, ([], []))
            entry[0].append(seconds)
            entry[1].append(rss)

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
    return results, same


def print_table(name, size, results, same):
    median = {k: statistics.median(v[0]) for k, v in results.items()}
    print(f"\n{name}: {size / MiB:.0f} MiB in; rowquill's file equals nl's: {same}")
    print(f"  {'command':<12} {'median s':>9} {'MB/s':>8} {'/limit':>7} {'/nl':>6} {'peak RSS':>10}")
    for label, (_, rss) in results.items():
        s = median[label]
        print(f"  {label:<12} {s:9.3f} {size / 1e6 / s:8.0f} {s / median['limit']:7.2f}"
              f" {s / median['nl']:6.2f} {max(rss) / 1024:8.1f} MiB")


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
        subprocess.run(["pkill", "-INT", "-P", str(proc.pid)])
        proc.wait()
        print(f"  {'/dev/zero for 3 s':<22} {int(rss.read().split()[-1]) / 1024:6.1f} MiB")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=1024, help="MiB per input (1024)")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--rowquill", default=os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "build", "rowquill"))
    parser.add_argument("--dir", default=None, help="where inputs go (a temporary folder)")
    parser.add_argument("--only", default="", help="shapes to run, by first word: source-like,short,8,real")
    args = parser.parse_args()
    rowquill = os.path.abspath(args.rowquill)
    if not os.access(rowquill, os.X_OK):
        sys.exit(f"no rowquill at {rowquill}: build it first")
    work = tempfile.mkdtemp(prefix="rowquill-bench-", dir=args.dir)
    try:
        print(f"{os.cpu_count()} cores; {args.size} MiB per input; "
              f"median of {args.rounds} interleaved rounds")
        only = set(filter(None, args.only.split(",")))
        for name, src in generate(work, args.size * MiB, only):
            results, same = bench_shape(rowquill, name, src, work, args.rounds)
            print_table(name, os.path.getsize(src), results, same)
            os.remove(src)
        memory_checks(rowquill, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
