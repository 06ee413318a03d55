#!/usr/bin/env python3
"""Smoke table for the 32-bit Windows build, run under wine.

On Windows the C library's text mode reads "\\r\\n" as one "\\n" and writes
"\\n" as "\\r\\n", in the files and on the console; the program does nothing
of its own about it. Each row: arguments, input bytes, expected console
bytes, expected file bytes (None: no file), exit status.

usage: wine_smoke.py path/to/rowquill.exe
"""

import os
import subprocess
import sys
import tempfile

HELP = (b"rowquill [A] [B] [opt] [char]\n\n"
        b"A : input file\n    /h or /? show help\n    /v show version\n\n"
        b"B : Output file (an abbreviation is possible)\n\n"
        b"opt : -a The contents of the input file and the information on \n"
        b"         an input file are displayed.\n"
        b"      -d Only the information on an input file is displayed.\n"
        b"      -f Only the contents of the input file are displayed.\n"
        b"      (an abbreviation is possible)\n\n"
        b"char : Pause line specification (an abbreviation is possible)\n"
        b"       Only half width of one character (it cannot be used yet!)")
VERSION = ("rowquill ver1.01\n".encode()
           + "バグあってもあきらめてください。報告していただければきっと・・・\n".encode("shift_jis")
           + b"Copyright (C) 2026 the rowquill developers; free to use, copy and "
             b"change, with no warranty.\n")


def crlf(text):
    return text.replace(b"\n", b"\r\n")


def numbered(text):
    """The numbered copy of text as the program sees it (line ends as \\n)."""
    out, n, at = [], 0, 0
    while at < len(text):
        size = min(len(text) - at, 511)
        brk = text.find(b"\n", at, at + size)
        if brk >= 0:
            size = brk - at + 1
        n += 1
        out.append(b"%5d|" % n + text[at:at + size])
        at += size
    return b"".join(out), n


def info(inp, out, lines):
    return b"Input-file : %s\nOutput-file : %s\nLine(s) : %d\n" % (
        inp.encode(), out.encode(), lines)


def rows():
    small = b"alpha\nbeta\n"
    big = b"".join(b"line %d %s\n" % (i, b"x" * (i % 700)) for i in range(3000))
    table = [
        (["/h"], None, HELP, None, 0),
        (["/?"], None, HELP, None, 0),
        (["/v"], None, VERSION, None, 0),
        ([], None, b"Error! Strange Command!\n", None, 1),
        (["/x"], None, b"Error! Strange Command!\n", None, 1),
        (["in.txt", "out.txt", "-x"], small, b"", None, 1),
        (["missing.txt", "out.txt", "-a"], None, b"Error! No missing.txt.\n", None, 1),
        (["in.txt", "in.txt"], small, b"Error! Same file in.txt.\n", None, 1),
        (["in.txt", ".\\in.txt", "-a"], small, b"Error! Same file .\\in.txt.\n", None, 1),
    ]
    for text in (small, b"no final break\nhere", big):
        file, n = numbered(text)
        for opt, echo, marker, block in (([], 0, 0, 1), (["-d"], 0, 0, 1),
                                         (["-f"], 1, 0, 0), (["-a"], 1, 1, 1)):
            console = (text if echo else b"") + (b"[EOF]\n\n" if marker else b"")
            if block:
                console += info("in.txt", "out.txt", n)
            table.append((["in.txt", "out.txt"] + opt, text, console, file, 0))
    return table


def main():
    exe = os.path.abspath(sys.argv[1])
    env = dict(os.environ, WINEDEBUG="-all")
    failures = 0
    with tempfile.TemporaryDirectory(prefix="rowquill-wine-") as work:
        for args, text, console, file, status in rows():
            for name in ("in.txt", "out.txt"):
                if os.path.exists(os.path.join(work, name)):
                    os.remove(os.path.join(work, name))
            if text is not None:
                with open(os.path.join(work, "in.txt"), "wb") as f:
                    f.write(crlf(text))  # a Windows text file
            r = subprocess.run(["wine", exe] + args, cwd=work, env=env,
                               stdin=subprocess.DEVNULL, capture_output=True)
            problems = []
            if r.returncode != status:
                problems.append(f"exit status {r.returncode}, expected {status}")
            if r.stdout != crlf(console):
                problems.append(f"console {r.stdout[:120]!r}... differs")
            out = os.path.join(work, "out.txt")
            if file is None:
                if os.path.exists(out):
                    problems.append("an output file was created")
            else:
                with open(out, "rb") as f:
                    if f.read() != crlf(file):
                        problems.append("the numbered file differs")
            label = " ".join(args) or "(no arguments)"
            if problems:
                failures += 1
                print(f"FAIL rowquill.exe {label}: " + "; ".join(problems))
            else:
                print(f"ok   rowquill.exe {label}")
    print(f"{failures} of {len(rows())} rows failed")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
