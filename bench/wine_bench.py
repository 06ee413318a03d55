#!/usr/bin/env python3
"""Times the Windows programs under wine, each beside a floor of its bitness.

For each input shape and each program given (the 32-bit and the 64-bit
build by default), it runs, in an order shuffled anew every round and each
time into a fresh output file:
  rowquill.exe in out         the numbered copy, information block only
  floor.exe                   bench/floor.cpp built by the same mingw-w64
                              (bench/rowquill_floor.exe beside the program):
                              binary files, 64 KiB reads, the numbered
                              file's bytes written in whole 256 KiB blocks,
                              no per-line work
  start-up                    that floor.exe on an empty file: what starting
                              a program under wine costs, whatever it does
and, when the Linux build is given (build/rowquill beside its floor, by
default), the same copy by the Linux program and its floor, for the same
ratio there. It prints the fastest seconds of the rounds, each program's
time over its floor's, the same with the start-up taken off both, the
spread of the program's rounds (slowest over fastest), the Linux ratio,
and the writes of the numbered file by one more run under strace: how many
and their mean size. Each numbered file is checked byte for byte against
the Linux program's copy of the input read as Windows reads it (CR LF as
one line break, a last Ctrl+Z dropped), each line break made CR LF.

The shapes are bench.py's (source-like lines, 0-3 byte lines, 8 MiB lines,
real text from /usr/include), the source-like lines once more with CR LF
line ends, as Windows editors save them, and lines of 505 to 1024 bytes
with CR LF, around the 511-byte cut: lines that fill a piece with their CR
LF, and lines one byte longer or shorter.

usage: wine_bench.py [--size MiB] [--rounds N] [--only SHAPE,...]
                     [--exe PATH ...] [--linux PATH|none] [--dir DIR]
                     [--cpus LIST]

Wine runs in WINEPREFIX (as the environment has it); a wineserver is kept
running for the whole benchmark, so that each run starts as a program
starts on a running Windows. A private WINEPREFIX keeps another user's
wineserver out of the run.
"""

import argparse
import os
import random
import re
import shutil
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


def around_the_cut(work, size):
    """Lines of 505 to 516 bytes and of 1018 to 1024 before their CR LF: a
    line of 510 (or 1021) fills its last piece with its CR LF, which counts
    as one byte there."""
    rng = random.Random(2)
    widths = list(range(505, 517)) + list(range(1018, 1025))
    lines = []
    for width in widths * 4:
        lines.append(bytes(rng.choice(b"abcdefgh \r") for _ in range(width)) + b"\r\n")
    rng.shuffle(lines)
    path = os.path.join(work, "cut-crlf.in")
    bench.write_repeated(path, b"".join(lines), size)
    return path


def inputs(work, size, only):
    for name, path in bench.generate(work, size * MiB, only):
        crlf = with_crlf(path) if name == "source-like" else None
        yield name + ", LF", path
        if crlf:
            yield name + ", CR LF", crlf
    if not only or "cut" in only:
        yield "around the 511-byte cut, CR LF", around_the_cut(work, size * MiB)


def relaunched(run, argv):
    """run(), tried again where wine failed to start the program: wine now
    and then refuses a launch on a loaded machine (its start.exe says so on
    the console, here /dev/null, and ends with status 1). A failure that
    every try repeats is the program's, and is raised; three tries in all."""
    for n in range(1, 4):
        try:
            return run()
        except subprocess.CalledProcessError as failed:
            if os.path.basename(argv[0]) != "wine" or n == 3:
                raise
            print(f"note: {' '.join(argv)} failed (status {failed.returncode}), tried again",
                  file=sys.stderr)


def ran(argv, env):
    """Seconds of one run of argv to its end, its console /dev/null."""
    def run():
        start = time.perf_counter()
        subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, check=True)
        return time.perf_counter() - start
    return relaunched(run, argv)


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
    """The number and mean size of the writes to `out` in one run of argv.
    Each thread is traced into a file of its own (-ff): in one file, a
    write that another thread's call interrupts is split over two lines,
    and would not be counted."""
    with tempfile.TemporaryDirectory() as folder:
        prefix = os.path.join(folder, "trace")
        relaunched(lambda: subprocess.run(
            ["strace", "-ff", "-qq", "-y", "-e", "trace=write,pwrite64,writev", "-o", prefix] + argv,
            env=env, stdout=subprocess.DEVNULL, check=True), argv)
        sizes = []
        pattern = re.compile(r"(?:write|pwrite64|writev)\(\d+<" + re.escape(out)
                             + r">.*\)\s+=\s+(\d+)")
        for name in os.listdir(folder):
            with open(os.path.join(folder, name), errors="replace") as trace:
                for line in trace:
                    found = pattern.search(line)
                    if found:
                        sizes.append(int(found.group(1)))
    return len(sizes), (sum(sizes) / len(sizes) if sizes else 0)


def bench_shape(tools, src, work, rounds, env):
    """Seconds of every round of every row, the writes of each program and
    floor, and whether each program's file is the expected one."""
    out = os.path.join(work, "out")
    empty = os.path.join(work, "empty.in")
    open(empty, "wb").close()
    want = expected_file(tools["linux"], src, work) if tools["linux"] else None
    rows, same = [], {}
    for bits, exe, floor in tools["programs"]:
        remove(out)
        ran(["wine", exe, src, out], env)
        total = os.path.getsize(out)
        if want is None:
            same[bits] = "not checked"
        else:
            with open(out, "rb") as f:
                same[bits] = "yes" if f.read() == want else "NO: differs"
        rows += [((bits, "exe"), ["wine", exe, src, out]),
                 ((bits, "floor"), ["wine", floor, "-r", "65536", "-w", "262144",
                                    src, out, str(total)]),
                 ((bits, "start-up"), ["wine", floor, empty, out, "0"])]
    if tools["linux"]:
        remove(out)
        subprocess.run([tools["linux"], src, out], stdout=subprocess.DEVNULL, check=True)
        linux_total = os.path.getsize(out)
        rows += [(("linux", "exe"), [tools["linux"], src, out]),
                 (("linux", "floor"), [tools["linux_floor"], "-r", "65536", "-w", "262144",
                                       src, out, str(linux_total)])]
    seconds = {label: [] for label, _ in rows}
    order = random.Random(3)
    for _ in range(rounds):
        turn = list(rows)
        order.shuffle(turn)
        for label, argv in turn:
            remove(out)
            os.sync()
            seconds[label].append(ran(argv, env))
    writes = {}
    for label, argv in rows:
        if label[0] != "linux" and label[1] != "start-up":
            remove(out)
            writes[label] = file_writes(argv, env, out)
    remove(out)
    os.remove(empty)
    return seconds, writes, same


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", type=int, default=64, help="MiB per input (64)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--exe", action="append", default=None,
                        help="a Windows program, its floor bench/rowquill_floor.exe beside it "
                             "(build-win32/rowquill.exe and build-win64/rowquill.exe, those "
                             "that are built)")
    parser.add_argument("--linux", default=os.path.join(HERE, "..", "build", "rowquill"),
                        help="the Linux program, to check the file and for its ratio; none: neither")
    parser.add_argument("--dir", default=None, help="where inputs go (a tmpfs: /dev/shm)")
    parser.add_argument("--only", default="",
                        help="shapes to run, by first word: source-like,short,8,real,cut")
    parser.add_argument("--cpus", default="", help="run every command on these CPUs, e.g. 6,7")
    args = parser.parse_args()
    if args.cpus:
        os.sched_setaffinity(0, {int(c) for c in args.cpus.split(",")})
    exes = args.exe or [path for path in (os.path.join(HERE, "..", f"build-win{bits}", "rowquill.exe")
                                          for bits in (32, 64)) if os.path.exists(path)]
    if not exes:
        sys.exit("no rowquill.exe: build build-win32 or build-win64 first, or name one by --exe")
    programs = []
    for exe in map(os.path.abspath, exes):
        floor = os.path.join(os.path.dirname(exe), "bench", "rowquill_floor.exe")
        for path, what in ((exe, "program"), (floor, "Windows floor")):
            if not os.path.exists(path):
                sys.exit(f"no {what} at {path}: build it first")
        with open(exe, "rb") as f:
            head = f.read(4096)
        at = int.from_bytes(head[0x3c:0x40], "little")
        bits = "x86-64" if head[at + 4:at + 6] == b"\x64\x86" else "i686"
        if any(bits == label for label, _, _ in programs):
            bits += f" ({os.path.basename(os.path.dirname(exe))})"
        programs.append((bits, exe, floor))
    for tool in ("wine", "wineserver", "strace"):
        if shutil.which(tool) is None:
            sys.exit(f"no {tool}: apt-get install {tool}")
    linux = None if args.linux == "none" else os.path.abspath(args.linux)
    linux_floor = None
    if linux:
        linux_floor = os.path.join(os.path.dirname(linux), "bench", "rowquill_floor")
        if not (os.access(linux, os.X_OK) and os.access(linux_floor, os.X_OK)):
            sys.exit(f"no Linux program and floor at {linux}: build it, or --linux none")
    tools = {"programs": programs, "linux": linux, "linux_floor": linux_floor}
    env = dict(os.environ, WINEDEBUG="-all")
    work = tempfile.mkdtemp(prefix="rowquill-wine-bench-", dir=args.dir)
    # One wineserver for the whole run, ended with it; one that was
    # running already (status 2) is left running.
    started = subprocess.run(["wineserver", "-p"], env=env).returncode == 0
    for _, _, floor in programs:
        ran(["wine", floor, os.devnull, os.path.join(work, "warm"), "0"], env)
    try:
        pinned = f" (on CPUs {args.cpus})" if args.cpus else ""
        version = subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()
        print(f"{version}{pinned}; {args.size} MiB per input in {work}; "
              f"fastest of {args.rounds} shuffled rounds")
        print("\n| input | program | rowquill.exe s | floor.exe s | start-up s | / floor "
              "| / floor, start-up off | spread | Linux / floor | writes | mean write "
              "| floor's writes | file |")
        print("|---|---|---|---|---|---|---|---|---|---|---|---|---|")
        for name, src in inputs(work, args.size, set(filter(None, args.only.split(",")))):
            seconds, writes, same = bench_shape(tools, src, work, args.rounds, env)
            fastest = {label: min(s) for label, s in seconds.items()}
            linux_ratio = (f"{fastest['linux', 'exe'] / fastest['linux', 'floor']:.2f}"
                           if ("linux", "exe") in fastest else "-")
            for bits, _, _ in programs:
                exe_s, floor_s = fastest[bits, "exe"], fastest[bits, "floor"]
                start = fastest[bits, "start-up"]
                # Too small an input to tell: the start-up is most of both.
                net = (f"{(exe_s - start) / (floor_s - start):.2f}"
                       if floor_s > start + 0.01 else "-")
                spread = max(seconds[bits, "exe"]) / exe_s - 1
                count, mean = writes[bits, "exe"]
                floor_count, _ = writes[bits, "floor"]
                print(f"| {name} | {bits} | {exe_s:.3f} | {floor_s:.3f} | {start:.3f} "
                      f"| {exe_s / floor_s:.2f} | {net} | {spread:.0%} | {linux_ratio} "
                      f"| {count} | {mean / 1024:.0f} KiB | {floor_count} | {same[bits]} |",
                      flush=True)
            os.remove(src)
    finally:
        if started:
            subprocess.run(["wineserver", "-k"], env=env)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
