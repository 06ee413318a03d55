#!/usr/bin/env python3
"""Times the 32-bit Windows program under wine beside a Windows floor.

For each input shape it runs, interleaved over several rounds and each time
into a fresh output file:
  rowquill.exe in out         the numbered copy, information block only
  floor.exe                   bench/floor.cpp built by mingw-w64
                              (build-win32/bench/rowquill_floor.exe): binary
                              files, 64 KiB reads, the numbered file's bytes
                              written in whole 256 KiB blocks, no per-line
                              work
  start-up                    floor.exe on an empty file: what starting a
                              program under wine costs, whatever it does
and, when the Linux build is given (build/rowquill beside its floor, by
default), the same copy by the Linux program and its floor, for the same
ratio there. It prints the median seconds, MB/s of input, rowquill.exe's
time over the floor's, the same with the start-up taken off both, the
Linux ratio, and the writes of the numbered file by one more run under
strace: how many and their mean size. The numbered file is checked byte for
byte against the Linux program's, each line break made CR LF (the Windows
program reads CR LF as one line break and writes each as CR LF).

The shapes are bench.py's (source-like lines, 0-3 byte lines, 8 MiB lines,
real text from /usr/include), and the source-like lines once more with CR LF
line ends, as Windows editors save them.

usage: wine_bench.py [--size MiB] [--rounds N] [--only SHAPE,...] [--exe PATH]
                     [--floor PATH] [--linux PATH|none] [--dir DIR] [--cpus LIST]

Wine runs in WINEPREFIX (as the environment has it); a wineserver is kept
running for the whole benchmark, so that each run starts as a program
starts on a running Windows.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (the shapes, generated the same way)

MiB = 1024 * 1024
HERE = os.path.dirname(os.path.abspath(__file__))


def with_crlf(path):
    crlf = path[:-3] + "-crlf.in"
    with open(path, "rb") as f:
        data = f.read()
    with open(crlf, "wb") as f:
        f.write(data.replace(b"\n", b"\r\n"))
    return crlf


def inputs(work, size, only):
    made = []
    for name, path in bench.generate(work, size * MiB, only):
        made.append((name + ", LF", path))
        if name == "source-like":
            made.append((name + ", CR LF", with_crlf(path)))
    return made


def timed(argv, env):
    start = time.perf_counter()
    subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def remove(path):
    if os.path.exists(path):
        os.remove(path)


def expected_file(linux, src, work):
    """What the Windows program must write: the Linux program's copy of the
    input with its CR LF read as LF, each line break then written CR LF."""
    with open(src, "rb") as f:
        data = f.read()
    if data.endswith(b"\x1a"):
        data = data[:-1]
    unix = os.path.join(work, "unix.in")
    with open(unix, "wb") as f:
        f.write(data.replace(b"\r\n", b"\n"))
    numbered = os.path.join(work, "unix.out")
    remove(numbered)
    subprocess.run([linux, unix, numbered], stdout=subprocess.DEVNULL, check=True)
    with open(numbered, "rb") as f:
        want = f.read().replace(b"\n", b"\r\n")
    os.remove(unix)
    os.remove(numbered)
    return want


def file_writes(argv, env, out):
    """The number and mean size of the writes to `out` in one run of argv."""
    with tempfile.NamedTemporaryFile("r") as trace:
        subprocess.run(["strace", "-f", "-qq", "-y", "-e", "trace=write,pwrite64,writev",
                        "-o", trace.name] + argv, env=env, stdout=subprocess.DEVNULL,
                       check=True)
        sizes = []
        pattern = re.compile(r"(?:write|pwrite64|writev)\(\d+<" + re.escape(out)
                             + r">.*\)\s+=\s+(\d+)")
        for line in trace:
            found = pattern.search(line)
            if found:
                sizes.append(int(found.group(1)))
    return len(sizes), (sum(sizes) / len(sizes) if sizes else 0)


def bench_shape(tools, src, work, rounds, env):
    out = os.path.join(work, "out")
    empty = os.path.join(work, "empty.in")
    open(empty, "wb").close()
    remove(out)
    subprocess.run(["wine", tools["exe"], src, out], env=env,
                   stdout=subprocess.DEVNULL, check=True)
    total = os.path.getsize(out)
    same = "not checked"
    if tools["linux"]:
        with open(out, "rb") as f:
            same = "yes" if f.read() == expected_file(tools["linux"], src, work) \
                else "NO: differs from the Linux program's, with CR LF"
    rows = [
        ("rowquill.exe", ["wine", tools["exe"], src, out]),
        ("floor.exe", ["wine", tools["floor"], "-r", "65536", "-w", "262144",
                       src, out, str(total)]),
        ("start-up", ["wine", tools["floor"], empty, out, "0"]),
    ]
    if tools["linux"]:
        remove(out)
        subprocess.run([tools["linux"], src, out], stdout=subprocess.DEVNULL, check=True)
        linux_total = os.path.getsize(out)
        rows += [("rowquill", [tools["linux"], src, out]),
                 ("floor", [tools["linux_floor"], "-r", "65536", "-w", "262144",
                            src, out, str(linux_total)])]
    seconds = {label: [] for label, _ in rows}
    for turn in range(rounds):
        turn %= len(rows)
        for label, argv in rows[turn:] + rows[:turn]:
            remove(out)
            os.sync()
            seconds[label].append(timed(argv, env))
    remove(out)
    writes = file_writes(rows[0][1], env, out)
    remove(out)
    floor_writes = file_writes(rows[1][1], env, out)
    remove(out)
    os.remove(empty)
    return {k: statistics.median(v) for k, v in seconds.items()}, writes, floor_writes, same


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=64, help="MiB per input (64)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--exe", default=os.path.join(HERE, "..", "build-win32", "rowquill.exe"))
    parser.add_argument("--floor", default=None,
                        help="the Windows floor (bench/rowquill_floor.exe beside --exe)")
    parser.add_argument("--linux", default=os.path.join(HERE, "..", "build", "rowquill"),
                        help="the Linux program, to check the file and for its ratio; none: neither")
    parser.add_argument("--dir", default=None, help="where inputs go (a tmpfs: /dev/shm)")
    parser.add_argument("--only", default="", help="shapes to run, by first word: source-like,short,8,real")
    parser.add_argument("--cpus", default="", help="run every command on these CPUs, e.g. 6,7")
    args = parser.parse_args()
    if args.cpus:
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
    exe = os.path.abspath(args.exe)
    floor = os.path.abspath(args.floor or os.path.join(os.path.dirname(exe), "bench",
                                                       "rowquill_floor.exe"))
    for path, what in ((exe, "rowquill.exe"), (floor, "the Windows floor")):
        if not os.path.exists(path):
            sys.exit(f"no {what} at {path}: build it first (cmake --build build-win32)")
    for tool in ("wine", "wineserver", "strace"):
        if shutil.which(tool) is None:
            sys.exit(f"no {tool}: apt-get install {tool}")
    linux = None if args.linux == "none" else os.path.abspath(args.linux)
    linux_floor = None
    if linux:
        linux_floor = os.path.join(os.path.dirname(linux), "bench", "rowquill_floor")
        if not (os.access(linux, os.X_OK) and os.access(linux_floor, os.X_OK)):
            sys.exit(f"no Linux program and floor at {linux}: build it, or --linux none")
    tools = {"exe": exe, "floor": floor, "linux": linux, "linux_floor": linux_floor}
    env = dict(os.environ, WINEDEBUG="-all")
    work = tempfile.mkdtemp(prefix="rowquill-wine-bench-", dir=args.dir)
    # One wineserver for the whole run, ended with it; one that was
    # running already (status 2) is left running.
    started = subprocess.run(["wineserver", "-p"], env=env).returncode == 0
    subprocess.run(["wine", floor, os.devnull, os.path.join(work, "warm"), "0"],
                   env=env, stdout=subprocess.DEVNULL, check=True)
    try:
        pinned = f" (on CPUs {args.cpus})" if args.cpus else ""
        version = subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()
        print(f"{version}{pinned}; {args.size} MiB per input in {work}; "
              f"median of {args.rounds} interleaved rounds")
        print(f"\n| input | rowquill.exe s | floor.exe s | start-up s | / floor | / floor,"
              f" start-up off | Linux / floor | writes | mean write | floor's writes | file |")
        print("|---|---|---|---|---|---|---|---|---|---|---|")
        for name, src in inputs(work, args.size, set(filter(None, args.only.split(",")))):
            median, (count, mean), (floor_count, floor_mean), same = \
                bench_shape(tools, src, work, args.rounds, env)
            exe_s, floor_s, start = median["rowquill.exe"], median["floor.exe"], median["start-up"]
            # Too small an input to tell: the start-up is most of both.
            net = f"{(exe_s - start) / (floor_s - start):.2f}" if floor_s > start + 0.01 else "-"
            linux_ratio = (f"{median['rowquill'] / median['floor']:.2f}"
                           if "rowquill" in median else "-")
            print(f"| {name} | {exe_s:.3f} | {floor_s:.3f} | {start:.3f} | {exe_s / floor_s:.2f} "
                  f"| {net} | {linux_ratio} | {count} | {mean / 1024:.0f} KiB "
                  f"| {floor_count} | {same} |", flush=True)
            os.remove(src)
    finally:
        if started:
            subprocess.run(["wineserver", "-k"], env=env)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
