#!/usr/bin/env python3
"""Times the Windows program's start-up under wine, beside the Windows floor.

Both run on an empty file, so that what they cost is starting a program:
  rowquill.exe empty out      the numbered copy of nothing
  floor.exe empty out 0       bench/floor.cpp built by mingw-w64
                              (build-win32/bench/rowquill_floor.exe)
paired: every round runs each once, in a new shuffled order, and the ratio
is the median of each round's own. It prints the median milliseconds and
the quartiles of the ratio (its spread).

usage: wine_startup.py [EXE] [--rounds N] [--dir DIR] [--cpus LIST]

Wine runs in WINEPREFIX (as the environment has it); a wineserver is kept
running for the whole run, as wine_bench.py keeps one, so that each run
starts as a program starts on a running Windows.
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import bench  # noqa: E402  (the paired runs, timed the same way)
import wine_bench  # noqa: E402  (a launch that wine refused, tried again)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("exe", nargs="?",
                        default=os.path.join(HERE, "..", "build-win32", "rowquill.exe"),
                        help="the Windows program (build-win32's); its floor is "
                             "bench/rowquill_floor.exe beside it")
    parser.add_argument("--rounds", type=int, default=40)
    parser.add_argument("--dir", default=None, help="where the files go (a temporary folder)")
    parser.add_argument("--cpus", default="", help="run every command on these CPUs, e.g. 6,7")
    args = parser.parse_args()
    if args.cpus:
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
    exe = os.path.abspath(args.exe)
    floor = os.path.join(os.path.dirname(exe), "bench", "rowquill_floor.exe")
    missing = [path for path in (exe, floor) if not os.path.exists(path)]
    if missing:
        sys.exit(f"no {missing[0]}: build it first (cmake --build build-win32)")
    wine = shutil.which("wine")
    if wine is None or shutil.which("wineserver") is None:
        sys.exit("no wine: apt-get install wine")
    os.environ["WINEDEBUG"] = "-all"
    work = tempfile.mkdtemp(prefix="rowquill-wine-startup-", dir=args.dir)
    empty = os.path.join(work, "empty.in")
    open(empty, "wb").close()
    out = os.path.join(work, "out")
    rows = [("rowquill.exe", [wine, exe, empty, out]),
            ("floor.exe", [wine, floor, empty, out, "0"])]
    # One wineserver for the whole run, ended with it; one that was
    # running already (status 2) is left running.
    started = subprocess.run(["wineserver", "-p"]).returncode == 0
    try:
        def spawned(argv):
            return wine_bench.relaunched(lambda: bench.spawned(argv, None, None), argv)
        for _, argv in rows:
            spawned(argv)
        seconds = {label: [] for label, _ in rows}
        rng = random.Random(3)
        for _ in range(args.rounds):
            order = rows[:]
            rng.shuffle(order)
            for label, argv in order:
                bench.remove(out)
                seconds[label].append(spawned(argv)[0])
        ratios = [a / b for a, b in zip(seconds["rowquill.exe"], seconds["floor.exe"])]
        low, high = bench.quartiles(ratios)
        version = subprocess.run([wine, "--version"], capture_output=True,
                                 text=True).stdout.strip()
        pinned = f" (on CPUs {args.cpus})" if args.cpus else ""
        print(f"{version}{pinned}; an empty file; {args.rounds} paired rounds, "
              f"each in a shuffled order")
        for label, _ in rows:
            print(f"  {label:<13} {statistics.median(seconds[label]) * 1e3:7.1f} ms")
        print(f"  rowquill.exe / floor.exe {statistics.median(ratios):.2f} "
              f"(quartiles {low:.2f}-{high:.2f})")
    finally:
        if started:
            subprocess.run(["wineserver", "-k"])
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
