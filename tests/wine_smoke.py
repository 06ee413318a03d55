#!/usr/bin/env python3
"""Smoke tables for the Windows builds, 32- and 64-bit, run under wine.

On Windows a CRLF in a file is read as one line break and each line break is
written as CRLF, in the files and on the console. The first table starts the
program straight from wine. Each row: arguments, input bytes, expected
console bytes, expected file bytes (None: no file), exit status.

The second table types each command at a command prompt on the Japanese code
page, as a person there would: a batch file written in cp932, run by
`wine cmd /c`, so that the program gets its arguments in cp932. Run it under
LANG=ja_JP.UTF-8 (so that wine's ANSI code page is 932; the locale comes
from `localedef -i ja_JP -f UTF-8 ja_JP.UTF-8`). Each row: what is typed
after the program's name, the folder's files before, the console bytes
expected, the files that change, exit status. The folder must hold exactly
the expected files afterwards, byte for byte.

The fifth table feeds a FIFO, opened by its Z:\ name, a chunk at a time.
The ninth starts a second run on an output that a first run still writes.
One more row runs rowquill_told.exe, built beside the program to say which
version of its loops it picked, and checks that against the CPU.

The numbered files expected are the C++ tests' own reference's
(reference.hpp), asked through reference_tool.cpp, which the smoke builds
with this machine's compiler ($CXX, else c++).

usage: LANG=ja_JP.UTF-8 wine_smoke.py path/to/rowquill.exe  (and LANG=en_US.UTF-8)
"""

import atexit
import errno
import functools
import itertools
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time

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


@functools.lru_cache(maxsize=None)
def reference_tool():
    """tests/reference_tool.cpp built for this machine (with $CXX, else c++):
    the C++ tests' own reference, so that these tables number by the same
    rule for the pieces and the records instead of a second copy of it."""
    folder = tempfile.mkdtemp(prefix="rowquill-reference-")
    atexit.register(shutil.rmtree, folder, True)
    tool = os.path.join(folder, "reference_tool")
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "reference_tool.cpp")
    subprocess.run([os.environ.get("CXX", "c++"), "-std=c++17", "-O2", "-o", tool, source],
                   check=True)
    return tool


@functools.lru_cache(maxsize=4)
def reference(mode, text):
    return subprocess.run([reference_tool(), mode], input=text, stdout=subprocess.PIPE,
                          check=True).stdout


def numbered(text, mode="numbered"):
    """The numbered copy of text as the program sees it (line ends as \\n),
    and its record count; with mode "completed", of its completed pieces
    only, as a live input that waits for more has them."""
    count, _, file = reference(mode, text).partition(b"\n")
    return file, int(count)


def record_ends(text):
    """Where each record of the numbered copy of text ends."""
    return [int(end) for end in reference("ends", text).split()]


def info(inp, out, lines):
    """The information block; names as str (ASCII) or as the bytes shown."""
    def shown(name):
        return name if isinstance(name, bytes) else name.encode()
    return b"Input-file : %s\nOutput-file : %s\nLine(s) : %d\n" % (
        shown(inp), shown(out), lines)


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


def contents(path):
    """A file's bytes; None when there is no such file, so that a row whose
    output is missing fails as a row."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


# Wine itself now and then fails on a loaded machine, which is no failure
# of the program: its launcher (start.exe) refuses to start the program,
# printing where the program's console would be that it could not start
# it, and ends with status 1, the program never having run; or a thread
# loses its wineserver and says so on standard error. Such a launch is
# tried again, TRIES times in all. The launcher's message is in the
# prefix's language (cp932 Japanese under ja_JP): the name of the call
# that failed is the one part of it that every language keeps.
REFUSED = b"ShellExecuteEx"
LOST = b"wine client error"
TRIES = 3


def tried(attempt, label, failures=(REFUSED,)):
    """Calls `attempt` (one launch, or a row's) until wine has run it
    without one of its own `failures`, TRIES times at most. `attempt`
    returns its result and a list of what the launch printed. Returns the
    last result."""
    for n in range(1, TRIES + 1):
        result, printed = attempt()
        seen = [failure for failure in failures if any(out and failure in out for out in printed)]
        if not seen:
            break
        again = "tried again" if n < TRIES else "given up"
        print(f"note: wine failed to run {label}, saying {seen[0].decode()!r} "
              f"(try {n} of {TRIES}, {again})")
        if n < TRIES:
            time.sleep(1)
    return result


def wine_run(argv, **kwargs):
    """subprocess.run of a wine command whose output is captured, tried
    again while wine refuses to start the program."""
    def attempt():
        r = subprocess.run(argv, **kwargs)
        return r, [r.stdout, r.stderr]
    return tried(attempt, " ".join([os.path.basename(argv[1])] + argv[2:]))


def settle_wineserver(env):
    """Starts a wineserver that holds none of the pipes a table reads the
    console through. One that a run starts keeps that run's pipes open
    until it exits, 3 s after its last program, so every read to the end
    of them would wait as long. It stays while the runs follow each other."""
    subprocess.run(["wine", "cmd", "/c", "rem"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=600)


def run_direct(exe, env, work):
    """The first table; returns the number of rows that failed."""
    failures = 0
    for args, text, console, file, status in rows():
        for name in ("in.txt", "out.txt"):
            if os.path.exists(os.path.join(work, name)):
                os.remove(os.path.join(work, name))
        if text is not None:
            with open(os.path.join(work, "in.txt"), "wb") as f:
                f.write(crlf(text))  # a Windows text file
        r = wine_run(["wine", exe] + args, cwd=work, env=env,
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
            got = contents(out)
            if got is None:
                problems.append("no output file")
            elif got != crlf(file):
                problems.append("the numbered file " + difference(got, crlf(file)))
        label = " ".join(args) or "(no arguments)"
        failures += verdict(f"rowquill.exe {label}", problems)
    return failures


# The second table. Names and messages are bytes in cp932, the Japanese code
# page: what the prompt hands the program and what it prints back.
CP = "cp932"
FOLDER = ("folder",)  # a row's entry that is a folder, not a file
READ_BLOCK = 1 << 16  # how much of a file the program reads at a time


def hard_link(target):
    return ("hard link", target)


def symbolic_link(target):
    return ("symbolic link", target)


# Arguments that name a file of the row's folder another way; what is typed
# is found as the row runs.
def absolute(name):
    return ("absolute", name)  # Z:\...\name


def short(name):
    return ("short", name)  # the 8.3 name that `dir /x` shows


def said(text):
    """Console bytes: text in cp932, each "\n" written as CRLF. {1} and {2}
    stand for the first and second argument as typed."""
    return crlf(text.encode(CP))


def block_of(lines):
    return said("Input-file : {1}\nOutput-file : {2}\nLine(s) : %d\n" % lines)


def copy_row(inp, out, text, raw=None, before=None):
    """`rowquill inp out -a` on a file read as `text`: stored as `raw`, by
    default text with CRLF line ends. Folders named in inp or out must be in
    `before`."""
    file, n = numbered(text)
    files = dict(before or {})
    files[inp.replace("\\", "/")] = crlf(text) if raw is None else raw
    return ([inp, out, "-a"], files, crlf(text) + said("[EOF]\n\n") + block_of(n),
            {out.replace("\\", "/"): crlf(file)}, 0)


def spellings(name):
    """The ways to type `name`, in its own folder, that reach it."""
    yield name
    yield ".\\" + name
    yield absolute(name)
    if name.upper() != name:
        yield name.upper()
    yield short(name)


def typed_rows():
    table = []
    # Japanese names, some of whose characters end in the byte of "\"
    # (0x5C): 表 is 0x95 0x5C, ソ is 0x83 0x5C. The text holds both and a
    # real "\".
    jp = "日本語の行\n表示ソフト\\予定表\n".encode(CP)
    table += [
        copy_row("日本語.txt", "出力.num", jp),
        copy_row("表.txt", "ソ.txt", jp),
        copy_row("表", "ソ", jp),
        copy_row("表\\ソ.txt", "表\\表.num", jp, before={"表": FOLDER}),
    ]

    # The same file under every spelling, each way round: refused, the file
    # left as it was.
    options = ([], ["-a"], ["-d"], ["-f"])
    for name in ("Memo.txt", "LongFileName.txt", "日本語.txt", "Memo日本.txt",
                 "表.txt", "ソ"):
        content = ("%s の中身\n表示ソフト\n" % name).encode(CP).replace(b"\n", b"\r\n")
        for other in spellings(name):
            for inp, out in [(name, other)] + ([(other, name)] if other != name else []):
                table.append(([inp, out] + options[len(table) % 4], {name: content},
                              said("Error! Same file {2}.\n"), {}, 1))
    content = "元の中身\r\n".encode(CP)
    for first, second, link in (("日本語.txt", "リンク.txt", hard_link),
                                ("日本語.txt", "リンク.txt", symbolic_link),
                                ("in.txt", "link.txt", hard_link),
                                ("in.txt", "link.txt", symbolic_link)):
        before = {first: content, second: link(first)}
        table += [([first, second, "-a"], before, said("Error! Same file {2}.\n"), {}, 1),
                  ([second, first], before, said("Error! Same file {2}.\n"), {}, 1)]

    # Folders and names that are not there: no output is created.
    no_input = said("Error! No {1}.\n")
    table += [
        (["フォルダ", "出力.txt"], {"フォルダ": FOLDER}, no_input, {}, 1),
        (["フォルダ\\", "出力.txt", "-a"], {"フォルダ": FOLDER}, no_input, {}, 1),
        (["表", "ソ.txt", "-a"], {"表": FOLDER}, no_input, {}, 1),
        (["無い.txt", "出力.txt", "-a"], {}, no_input, {}, 1),
        (["表.txt", "出力.txt"], {"ソ.txt": b"x\r\n"}, no_input, {}, 1),
    ]

    # A wildcard pattern is a name like any other, and no file is called
    # that: nothing is read, created or emptied.
    two = {"a.txt": b"first\r\n", "b.txt": b"second\r\n"}
    two_jp = {"日本語.txt": jp.replace(b"\n", b"\r\n"), "日本.txt": b"second\r\n"}
    cannot_create = said("Error! Fall create {2}.\n")
    table += [
        (["*.txt"], two, said("Error! Strange Command!\n"), {}, 1),
        (["*.txt", "out.num"], two, no_input, {}, 1),
        (["*.txt", "*.txt", "-a"], two, no_input, {}, 1),
        (["?.txt", "b.txt"], two, no_input, {}, 1),
        (["a.txt", "*.txt"], two, cannot_create, {}, 1),
        (["a.txt", "?.txt", "-a"], two, cannot_create, {}, 1),
        (["日*.txt", "出力.txt", "-a"], two_jp, no_input, {}, 1),
        (["日本語.txt", "日*.txt"], two_jp, cannot_create, {}, 1),
    ]

    # Every byte up to the file's end is numbered and echoed, Ctrl+Z (0x1A)
    # included; only a Ctrl+Z that is the very last byte is an old
    # end-of-file mark, and dropped. CRLF is one line break wherever the
    # read blocks cut it; a lone CR is kept.
    table.append((["in.txt", "out.num", "-a"], {"in.txt": b"one\r\ntw\x1ao\r\nthree\r\n"},
                  b"one\r\ntw\x1ao\r\nthree\r\n[EOF]\r\n\r\nInput-file : in.txt\r\n"
                  b"Output-file : out.num\r\nLine(s) : 3\r\n",
                  {"out.num": b"    1|one\r\n    2|tw\x1ao\r\n    3|three\r\n"}, 0))
    for text, raw in (
            (b"one\n\x1atwo\nthree\n", None),
            (b"\x1a\none\n", None),
            (b"one\n\x1a\n", None),
            (b"one\ntwo\n", b"one\r\ntwo\r\n\x1a"),
            (b"one\ntwo", b"one\r\ntwo\x1a"),
            (b"one\n\x1a", b"one\r\n\x1a\x1a"),
            (b"", b"\x1a"),
            (b"one\rtwo\nthree\r", None),
            (b"a\r\nb\n", None),
            (b"x" * 510 + b"\n" + b"y" * 511 + b"\n" + b"z" * 1022 + b"\n", None)):
        table.append(copy_row("in.txt", "out.num", text, raw))
    # Where the first read block ends: the stored bytes from its last one on.
    edge = READ_BLOCK - 1
    lines = []
    stored = 0
    while stored < edge - 20:
        lines.append(b"line %d\n" % len(lines))
        stored += len(lines[-1]) + 1
    short_lines = b"".join(lines)
    short_lines += b"y" * (edge - stored) + b"\nafter\n"
    for text, raw, from_edge in (
            (b"w" * edge + b"\x1amore\n", None, b"\x1amore\r\n"),
            (b"t" * (edge - 1) + b"\n\x1amore\n", None, b"\n\x1amore\r\n"),
            (b"v" * (edge - 2) + b"\n", b"v" * (edge - 2) + b"\r\n\x1a", b"\x1a"),
            (b"u" * (edge - 1) + b"\n", b"u" * (edge - 1) + b"\r\n\x1a", b"\n\x1a"),
            (b"x" * edge + b"\nafter\n", None, b"\r\nafter\r\n"),
            (short_lines, None, b"\r\nafter\r\n"),
            (b"z" * edge + b"\rnext\n", None, b"\rnext\r\n")):
        table.append(copy_row("in.txt", "out.num", text, raw))
        assert table[-1][1]["in.txt"][edge:] == from_edge
    return table


def winpath(path):
    """The name wine gives a Unix path (its drive Z: is the root)."""
    return "Z:" + path.replace("/", "\\")


def at_prompt(work, folder, lines, env):
    """Types `lines` at a command prompt in `folder`; returns what the
    prompt itself printed. That goes to a file, not a pipe: a wineserver
    that a run starts keeps its pipes open until it exits, seconds later."""
    bat = os.path.join(work, "typed.bat")
    with open(bat, "wb") as f:
        f.write("\r\n".join(["@echo off", "cd /d " + winpath(folder)] + lines + [""]).encode(CP))

    def attempt():
        with open(os.path.join(work, "prompt.txt"), "w+b") as said_there:
            subprocess.run(["wine", "cmd", "/c", winpath(bat)], env=env, stdin=subprocess.DEVNULL,
                           stdout=said_there, stderr=subprocess.STDOUT, timeout=120)
            said_there.seek(0)
            said = said_there.read()
        return said, [said]
    return tried(attempt, "cmd /c typed.bat")


def lay_out(folder, files):
    for name, what in files.items():
        path = os.path.join(folder, name)
        if not isinstance(what, tuple):
            with open(path, "wb") as f:
                f.write(what)
        elif what == FOLDER:
            os.makedirs(path)
        elif what[0] == "hard link":
            os.link(os.path.join(folder, what[1]), path)
        else:
            os.symlink(what[1], path)


def found(folder):
    """Everything in `folder`, as lay_out takes it (a hard link shows as the
    bytes it reaches)."""
    seen = {}
    for root, dirs, files in os.walk(folder):
        for name in dirs + files:
            path = os.path.join(root, name)
            key = os.path.relpath(path, folder)
            if os.path.islink(path):
                seen[key] = symbolic_link(os.readlink(path))
            elif os.path.isdir(path):
                seen[key] = FOLDER
            else:
                with open(path, "rb") as f:
                    seen[key] = f.read()
    return seen


def spelled(arg, folder, work, env):
    """What is typed for `arg`; None when wine has no such spelling."""
    if isinstance(arg, str):
        return arg
    kind, name = arg
    if kind == "absolute":
        return winpath(os.path.join(folder, name))
    listing = os.path.join(work, "listing.txt")
    at_prompt(work, folder, ['dir /x > "%s"' % winpath(listing)], env)
    with open(listing, "rb") as f:
        for line in f.read().decode(CP, "replace").splitlines():
            words = line.split()
            if len(words) >= 5 and words[-1] == name and "~" in words[-2]:
                return words[-2]
    return None


def difference(got, want):
    """Where two contents part, for a failure's message."""
    if isinstance(got, tuple) or isinstance(want, tuple):
        return f"is {got!r}, expected {want!r}"
    at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
    return (f"differs from byte {at} on: {got[at:at + 40]!r}, expected {want[at:at + 40]!r} "
            f"({len(got)} bytes, expected {len(want)})")


def ended(p, seconds, problems):
    """The status of `p` once it has ended; one that runs past `seconds` is
    killed, and that is a problem of the row."""
    try:
        return p.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        p.kill()
        problems.append("it did not end")
        return p.wait()


def verdict(label, problems):
    """Prints a row's outcome; 1 when it failed."""
    if problems:
        print(f"FAIL {label}: " + "; ".join(problems))
        return 1
    print(f"ok   {label}")
    return 0


def changes(there, expected):
    """How a folder's files differ from what was expected of them."""
    problems = []
    for name in sorted(set(expected) | set(there)):
        if name not in there:
            problems.append(f"{name} is gone")
        elif name not in expected:
            problems.append(f"{name} was created")
        elif there[name] != expected[name]:
            problems.append(f"{name} " + difference(there[name], expected[name]))
    return problems


def described(stored):
    if len(stored) <= 40:
        return repr(stored)
    return f"{len(stored)} bytes, {stored[:12]!r}...{stored[-12:]!r}"


def run_typed(exe, env, work):
    """The second table; returns the number of rows that failed."""
    folder = os.path.join(work, "folder")
    os.makedirs(folder)
    at_prompt(work, folder, ["type nul > 日本.txt"], env)
    if not os.path.exists(os.path.join(folder, "日本.txt")):
        print(f"FAIL the command prompt does not type in cp932, so none of the "
              f"{len(typed_rows())} rows typed there ran: run under LANG=ja_JP.UTF-8 "
              f"(localedef -i ja_JP -f UTF-8 ja_JP.UTF-8)")
        return 1
    failures = 0
    console_file = os.path.join(work, "console.txt")
    status_file = os.path.join(work, "status.txt")
    for args, before, console, after, status in typed_rows():
        shutil.rmtree(folder)
        os.makedirs(folder)
        lay_out(folder, before)
        typed = [spelled(arg, folder, work, env) for arg in args]
        if None in typed:
            name = args[typed.index(None)][1]
            label = " ".join(arg if arg is not None else f"(8.3 name of {name})" for arg in typed)
            print(f"skip rowquill.exe {label}: `dir /x` shows no 8.3 name for {name}")
            continue
        label = " ".join(typed)
        if status == 0:  # the copies differ in what they read
            label += f"  ({args[0]}: {described(before[args[0].replace(chr(92), '/')])})"
        for path in (console_file, status_file):
            if os.path.exists(path):
                os.remove(path)
        quoted = " ".join(f'"{arg}"' if " " in arg else arg for arg in typed)
        r = at_prompt(work, folder, [
            f'"{winpath(exe)}" {quoted} > "{winpath(console_file)}"',
            f'> "{winpath(status_file)}" echo %ERRORLEVEL%'], env)
        for n, arg in enumerate(typed[:2], 1):
            console = console.replace(b"{%d}" % n, arg.encode(CP))
        expected = {}
        for name, what in before.items():
            expected[name] = before[what[1]] if what[:1] == ("hard link",) else what
        expected.update(after)
        problems = []
        try:
            with open(status_file, "rb") as f:
                got_status = int(f.read().strip())
            with open(console_file, "rb") as f:
                got_console = f.read()
        except (OSError, ValueError) as e:
            problems.append(f"the prompt did not run it ({e}; it said {r[:200]!r})")
        else:
            if got_status != status:
                problems.append(f"exit status {got_status}, expected {status}")
            if got_console != console:
                problems.append("console " + difference(got_console, console))
        problems += changes(found(folder), expected)
        failures += verdict(f"rowquill.exe {label}", problems)
    print(f"{failures} of {len(typed_rows())} rows typed at the prompt failed")
    return failures


# The third table starts the program straight from wine with Unicode names,
# as a file dragged from Explorer, a script or another program passes them:
# wine hands the program the command line in UTF-16, whatever the code page.
# Each name must reach the very file it names, beside a file whose name is
# its "best fit" in the ANSI code page (cp932 under LANG=ja_JP.UTF-8, cp1252
# under en_US.UTF-8), and the console shows each name in that code page, a
# character it lacks as "?". Each row: the folder the program runs in, the
# arguments, the files before, the files that change, exit status; the
# console is the information block (or the message) for those names.
SMALL = b"alpha\r\nbeta\r\n"
SMALL_NUMBERED = b"    1|alpha\r\n    2|beta\r\n"


def unicode_rows():
    copy = (None, 0)  # the information block, exit status 0
    return [
        # Best fits in cp932: e for é, n for ñ, \ for ¥.
        ("", ["in.txt", "résumé.txt"], {"in.txt": SMALL, "resume.txt": b"keep\r\n"},
         {"résumé.txt": SMALL_NUMBERED}, copy),
        ("", ["ñame.txt", "out.txt"], {"ñame.txt": SMALL, "name.txt": b"decoy\r\n"},
         {"out.txt": SMALL_NUMBERED}, copy),
        ("inner", ["in.txt", "..¥report.txt"],
         {"inner": FOLDER, "inner/in.txt": SMALL, "report.txt": b"keep\r\n"},
         {"inner/..¥report.txt": SMALL_NUMBERED}, copy),
        # Best fits in cp1252: O for Ω, / for the full-width solidus, : for
        # the full-width colon (a drive-relative name).
        ("", ["in.txt", "Ωmega.txt"], {"in.txt": SMALL, "Omega.txt": b"keep\r\n"},
         {"Ωmega.txt": SMALL_NUMBERED}, copy),
        ("", ["Ωmega.txt", "out.txt"], {"Ωmega.txt": SMALL, "Omega.txt": b"decoy\r\n"},
         {"out.txt": SMALL_NUMBERED}, copy),
        ("", ["in.txt", "sub／r.txt"], {"in.txt": SMALL, "sub": FOLDER},
         {"sub／r.txt": SMALL_NUMBERED}, copy),
        ("", ["in.txt", "C：x.txt"], {"in.txt": SMALL}, {"C：x.txt": SMALL_NUMBERED}, copy),
        # No look-alike anywhere: read as named, not refused as missing.
        ("", ["한국어.txt", "out.txt"], {"한국어.txt": SMALL}, {"out.txt": SMALL_NUMBERED}, copy),
        ("", ["Мир.txt", "日本語.txt", "-a"], {"Мир.txt": SMALL}, {"日本語.txt": SMALL_NUMBERED},
         (b"alpha\nbeta\n[EOF]\n\n", 0)),
        # A character outside the BMP, two UTF-16 units, is one "?".
        ("", ["in.txt", "😀.txt"], {"in.txt": SMALL}, {"😀.txt": SMALL_NUMBERED}, copy),
        # The same Unicode name twice: refused, nothing emptied.
        ("", ["한국어.txt", "한국어.txt"], {"한국어.txt": SMALL}, {},
         (b"Error! Same file {2}.\n", 1)),
        ("", ["résumé.txt", ".\\résumé.txt", "-a"], {"résumé.txt": SMALL, "resume.txt": b"keep\r\n"},
         {}, (b"Error! Same file {2}.\n", 1)),
        ("", ["résumé.txt", "out.txt"], {"resume.txt": SMALL}, {}, (b"Error! No {1}.\n", 1)),
    ]


def code_page():
    """The ANSI code page wine takes from the locale."""
    lang = os.environ.get("LC_ALL") or os.environ.get("LC_CTYPE") or os.environ.get("LANG", "")
    return "cp932" if lang.startswith("ja_JP") else "cp1252"


def run_unicode(exe, env, work):
    """The third table; returns the number of rows that failed."""
    cp = code_page()
    folder = os.path.join(work, "unicode")
    failures = 0
    for cwd, args, before, after, (console, status) in unicode_rows():
        if os.path.exists(folder):
            shutil.rmtree(folder)
        os.makedirs(folder)
        lay_out(folder, before)
        shown = [arg.encode(cp, "replace") for arg in args]
        if console is None:
            console = info(shown[0], shown[1], 2)
        elif console.startswith(b"alpha"):
            console += info(shown[0], shown[1], 2)
        for n, name in enumerate(shown[:2], 1):
            console = console.replace(b"{%d}" % n, name)
        r = wine_run(["wine", exe] + args, cwd=os.path.join(folder, cwd), env=env,
                     stdin=subprocess.DEVNULL, capture_output=True)
        problems = []
        if r.returncode != status:
            problems.append(f"exit status {r.returncode}, expected {status}")
        if r.stdout != crlf(console):
            problems.append("console " + difference(r.stdout, crlf(console)))
        expected = dict(before)
        expected.update(after)
        problems += changes(found(folder), expected)
        label = f"{cp}: " + " ".join(args) + (f"  (in {cwd})" if cwd else "")
        failures += verdict(f"rowquill.exe {label}", problems)
    print(f"{failures} of {len(unicode_rows())} rows with Unicode names failed ({cp})")
    return failures


# The fourth table: Ctrl+C, which wine delivers to the program when its
# process gets SIGINT. The file keeps every whole record of what arrived,
# no report follows, and the program ends as Ctrl+C ends one on Windows
# (STATUS_CONTROL_C_EXIT, of which a Unix parent sees the low byte).
CONTROL_C_EXIT = 0xC000013A & 0xFF
LARGE = b"".join(b"%d %s\r\n" % (i, b"x" * (i % 61)) for i in range(1, 2000001))


def windows_process(work, name):
    """The pid of the program started in `work` with input `name`."""
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                args = f.read().split(b"\0")
            if args[0].endswith(b"rowquill.exe") and args[1] == name.encode() \
                    and os.readlink(f"/proc/{pid}/cwd") == work:
                return int(pid)
        except (OSError, IndexError):
            pass
    return None


def wait_for(what, bound=60):
    deadline = time.monotonic() + bound
    while not what():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
    return True


@functools.lru_cache(maxsize=None)
def numbered_file(text):
    """The file the Windows program writes for the Windows text `text`:
    kept, since a large text's copy is asked for by one row after another
    (a bytes object keeps its hash)."""
    return crlf(numbered(text.replace(b"\r\n", b"\n"))[0])


def whole_records(file, text):
    """Whether `file` numbers a prefix of `text` that ends where a line ends:
    the start of its copy, up to a CR LF (every one ends a record)."""
    copy = numbered_file(text)
    return (file == b"" or file.endswith(b"\r\n")) and copy.startswith(file)


def run_interrupted(exe, env, work):
    """The fourth table; returns the number of rows that failed. (A wait
    for input is a row of the sixth table, on a Windows pipe: wine cannot
    cancel a read of a Unix FIFO.)"""
    folder = os.path.join(work, "interrupted")
    if os.path.exists(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    out = os.path.join(folder, "out.txt")
    with open(os.path.join(folder, "in.txt"), "wb") as f:
        f.write(LARGE)

    def attempt():
        with open(os.path.join(folder, "console"), "w+b") as console:
            p = subprocess.Popen(["wine", exe, "in.txt", "out.txt", "-d"], cwd=folder, env=env,
                                 stdin=subprocess.DEVNULL, stdout=console)
            problems = []

            def going():
                return os.path.exists(out) and os.path.getsize(out) > 0
            wait_for(lambda: going() or p.poll() is not None)
            pid = windows_process(folder, "in.txt")
            if not going() or pid is None:
                problems.append("the program did not get going")
            else:
                os.kill(pid, signal.SIGINT)
            status = ended(p, 60, problems)
            console.seek(0)
            shown = console.read()
        return (problems, status, shown), [shown]
    problems, status, shown = tried(attempt, "the program for Ctrl+C mid-copy")
    file = contents(out)
    if status != CONTROL_C_EXIT:
        problems.append(f"exit status {status}, expected {CONTROL_C_EXIT}")
    if shown != b"":
        problems.append(f"console {shown[:80]!r}")
    problems += torn(file, LARGE)
    kept = "" if problems else f": {file.count(b'|')} whole records kept"
    return verdict(f"Ctrl+C on a large file mid-copy{kept}", problems)


def torn(file, text):
    """How `file` fails to be a part of the copy of `text` in whole records,
    stopped before the end."""
    if file is None:
        return ["no output file"]
    if not whole_records(file, text) or len(file) >= len(text):
        return [f"the file ({len(file)} bytes) is not a part of the copy in whole records: "
                f"it ends {file[-40:]!r}"]
    return []


# The fifth table: a live input, a FIFO that the program opens by its Z:\
# name and that is fed a chunk at a time. Each chunk is sent once the file
# holds the records of the one before, as the program must write them
# before it waits for more, and the console its echo. Each row: the option,
# the chunks as sent, the console bytes expected ({1} stands for the FIFO's
# name), the file's bytes. A stream is read as a file is: a Ctrl+Z inside it
# is a byte of its line, and only one that is its very last byte is dropped;
# a CR LF is one line break, though a chunk ends between the two.
def live_rows():
    chunks = [b"a\r\n", b"b\r\n"]
    file = b"    1|a\r\n    2|b\r\n"

    def block(lines):
        return crlf(b"Input-file : {1}\nOutput-file : out.txt\nLine(s) : %d\n" % lines)
    marked = b"[EOF]\r\n\r\n"
    return [
        ("-f", chunks, b"a\r\nb\r\n", file),
        ("-a", chunks, b"a\r\nb\r\n" + marked + block(2), file),
        ("-d", chunks, block(2), file),
        ("-a", [b"one\r\ntw\x1ao\r\n", b"three\r\n"], b"one\r\ntw\x1ao\r\nthree\r\n" + marked + block(3),
         b"    1|one\r\n    2|tw\x1ao\r\n    3|three\r\n"),
        ("-a", [b"a\r", b"\nb\x1a", b"c\r\n\x1a"], b"a\r\nb\x1ac\r\n" + marked + block(2),
         b"    1|a\r\n    2|b\x1ac\r\n"),
        ("-f", [b"\x1a\r\n", b"\r\x1a", b"\n\r"], b"\x1a\r\n\r\x1a\r\n\r",
         b"    1|\x1a\r\n    2|\r\x1a\r\n    3|\r"),
        # A lone CR before a CR LF, and at a chunk's start, stays a byte of
        # its line.
        ("-f", [b"a\r\r\n", b"\rb\n"], b"a\r\r\n\rb\r\n", b"    1|a\r\r\n    2|\rb\r\n"),
    ]


def arrived(fed):
    """What the program has of a stream `fed` so far, as it reads it: a
    Ctrl+Z at the end waits for the byte after it (it is dropped if it is the
    stream's last)."""
    if fed[-1:] == b"\x1a":
        fed = fed[:-1]
    return fed.replace(b"\r\n", b"\n")


def run_live(exe, env, work):
    """The fifth table; returns the number of rows that failed."""
    failures = 0
    for option, chunks, console, file in live_rows():
        problems, label = tried(functools.partial(live_row, exe, env, work, option, chunks,
                                                  console, file), f"the program for a FIFO {option}")
        failures += verdict(f"rowquill.exe {label}", problems)
    print(f"{failures} of {len(live_rows())} rows with a live input failed")
    return failures


def live_row(exe, env, work, option, chunks, console, file):
    """One row of the fifth table, in a folder of its own: its problems and
    label, and what it printed."""
    folder = tempfile.mkdtemp(dir=work)
    fifo = os.path.join(folder, "fifo")
    os.mkfifo(fifo)
    out = os.path.join(folder, "out.txt")
    console = console.replace(b"{1}", winpath(fifo).encode())
    problems = []
    with open(os.path.join(folder, "console.txt"), "w+b") as screen:
        # Wine opens a FIFO without waiting for a writer, and would read
        # its end at once: the writer is there first. Opened for reading
        # and writing, this end does not wait for a reader either.
        feed = os.open(fifo, os.O_RDWR)
        proc = subprocess.Popen(["wine", exe, winpath(fifo), "out.txt", option], cwd=folder,
                                env=env, stdin=subprocess.DEVNULL, stdout=screen,
                                stderr=subprocess.STDOUT)
        fed = b""
        for n, chunk in enumerate(chunks, 1):
            os.write(feed, chunk)
            fed += chunk
            text = arrived(fed)
            want = crlf(numbered(text, "completed")[0])
            echo = crlf(text) if option != "-d" else b""
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and proc.poll() is None:
                # Read by a name of its own: the program writes at the
                # offset that `screen` shares with it.
                if contents(out) == want and contents(screen.name) == echo:
                    break
                time.sleep(0.01)
            else:
                problems.append(f"the records and echo of chunk {n} did not come")
                break
        os.close(feed)
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
            problems.append("the program did not end")
        if proc.returncode != 0:
            problems.append(f"exit status {proc.returncode}, expected 0")
        screen.seek(0)
        shown = screen.read()
        if shown != console:
            problems.append("console " + difference(shown, console))
    if not os.path.exists(out):
        problems.append("no output file")
    else:
        with open(out, "rb") as f:
            got = f.read()
        if got != file:
            problems.append("the file " + difference(got, file))
    label = f"{winpath(fifo)} out.txt {option}  (a FIFO fed {b' then '.join(chunks)!r})"
    return (problems, label), [shown]


# The sixth table: the console events, delivered as Windows delivers them,
# by tests/console_event.cpp (built here with the mingw toolchain), which
# starts the program, wires its input or output as the row asks and sends
# the events: Ctrl+C, Ctrl+Break, the console window closing, logoff and
# shutdown. Each stops the run with every whole record that it read in the
# file, no report, and STATUS_CONTROL_C_EXIT; a console pipe whose reader
# went away ends only the echo. Each row: what happens, the launcher's
# wiring, the arguments, the commands to the launcher ("wait output",
# "wait one", "wait two", "wait records N", "wait stalled" and "wait
# stopped" wait here, for the file to be written to, to hold the records
# of "a" or of "a" and "b" or N records, and for the launcher to say that
# it stopped reading or that the program took note of a stop; "fifo HEX"
# feeds the FIFO that an argument FIFO names), the console bytes expected
# (None: not seen here), the file expected (None: not a file; LARGE: a part
# of its copy in whole records; BEGUN: its start, cut anywhere; COMPLETE:
# its whole copy; or its bytes), exit status. An output pipe's bytes are read into out.txt ("take",
# "drain").
STATUS_CONTROL_C_EXIT = 0xC000013A
COMPLETE = "the whole copy"
BEGUN = "the start of the whole copy"
PART = b"".join(LARGE.splitlines(keepends=True)[:500])  # within one read block
FIFO = "{fifo}"  # an argument: a FIFO made in the row's folder, fed by "fifo HEX"
# Lines whose echo leaves a stalled console pipe (4096 bytes) nearly full,
# and one whose echo then does not fit.
FILL = b"".join(b"%03d %s\r\n" % (i, b"x" * 34) for i in range(100))
LINE = b"y" * 198 + b"\r\n"


def event_rows():
    waiting = b"a\r\nb\r\nhal"
    two = b"    1|a\r\n    2|b\r\n"
    table = []
    for what, events in (("Ctrl+C", "0"), ("Ctrl+Break", "1"), ("the console closing", "2"),
                         ("logoff", "5"), ("shutdown", "6"), ("Ctrl+C twice", "0,0")):
        table.append((f"{what} mid-copy", "-", ["in.txt", "out.txt", "-d"],
                      ["wait output", f"event {events}"], b"", LARGE, STATUS_CONTROL_C_EXIT))
    for what, events in (("Ctrl+C", "0"), ("the console closing", "2")):
        table.append((f"{what} while a pipe's input waits", "in:rowquill-in",
                      [r"\\.\pipe\rowquill-in", "out.txt", "-a"],
                      ["feed " + waiting.hex(), "wait two", f"event {events}"],
                      waiting, two, STATUS_CONTROL_C_EXIT))
    # A Windows pipe is read as stored, as a file is: its Ctrl+Z bytes are
    # kept, but for the very last.
    stream = [b"one\r\ntw\x1ao\r\nx\x1a", b"y\r", b"\nend\r\n\x1a"]
    table.append(("a pipe's stream with Ctrl+Z bytes in it, read to its end", "in:rowquill-in",
                  [r"\\.\pipe\rowquill-in", "out.txt", "-f"],
                  ["feed " + stream[0].hex(), "wait records 2", "feed " + stream[1].hex(),
                   "feed " + stream[2].hex(), "end"],
                  b"".join(stream)[:-1], numbered_file(b"".join(stream)[:-1]), 0))
    table += [
        ("Ctrl+C while the echo waits on a console pipe that stopped reading", "stalled:8192",
         ["in.txt", "out.txt", "-f"], ["wait stalled", "event 0"], None, LARGE,
         STATUS_CONTROL_C_EXIT),
        ("Ctrl+C twice while the file's write waits on a pipe nobody reads", "out:rowquill-out",
         ["in.txt", r"\\.\pipe\rowquill-out", "-d"], ["pending", "event 0", "event 0"],
         crlf(b"Error! Write \\\\.\\pipe\\rowquill-out.\n"), None, STATUS_CONTROL_C_EXIT),
        # The write that a stop finds under way is not cut short, nor written
        # again once the pipe is read: each record comes once, in order.
        ("Ctrl+C while the file's write waits on a pipe that is read later", "out:rowquill-out",
         ["in.txt", r"\\.\pipe\rowquill-out", "-d"],
         ["pending", "event 0", "pause 500", "drain out.txt"], b"", LARGE,
         STATUS_CONTROL_C_EXIT),
        # One Ctrl+C gives up no output, however long its reader pauses.
        ("Ctrl+C once while the file's write waits on a pipe that is read 5 s later",
         "out:rowquill-out", ["in.txt", r"\\.\pipe\rowquill-out", "-d"],
         ["pending", "event 0", "pause 5000", "drain out.txt"], b"", LARGE,
         STATUS_CONTROL_C_EXIT),
        # After a second stop, a pause shorter than drain_seconds (counted
        # from that stop) is not an output that does not drain.
        ("Ctrl+C, and again a second later, while the file's write waits on a pipe whose "
         "reader pauses 2.5 s after that", "out:rowquill-out",
         ["in.txt", r"\\.\pipe\rowquill-out", "-d"],
         ["pending", "event 0", "pause 1000", "event 0", "pause 2500", "drain out.txt"], b"",
         LARGE, STATUS_CONTROL_C_EXIT),
        # An output given up after a second stop holds what went out, once:
        # a piece whose write was cancelled is not written again, and what
        # went out of it is read with the rest once the reader reads on.
        ("Ctrl+C twice while the file's write waits on a pipe whose reader takes 8 KiB, "
         "pauses 4 s and reads on", "out:rowquill-out",
         ["in.txt", r"\\.\pipe\rowquill-out", "-d"],
         ["pending", "event 0,0", "take out.txt 2", "pause 4000", "drain out.txt"],
         crlf(b"Error! Write \\\\.\\pipe\\rowquill-out.\n"), BEGUN, STATUS_CONTROL_C_EXIT),
        # A reader that takes a few KiB at a time drains, though it takes
        # longer than drain_seconds to take the block that waits.
        ("Ctrl+C twice while the file's write waits on a pipe whose reader takes 4 KiB "
         "every 50 ms", "out:rowquill-out", ["in.txt", r"\\.\pipe\rowquill-out", "-d"],
         ["pending", "event 0,0", "drain out.txt 80 50"], b"", LARGE, STATUS_CONTROL_C_EXIT),
        # The input's end was read before the stop: the copy is complete, and
        # the echo cut short by the cancel is no failure.
        ("Ctrl+C after the input's end, the echo waiting on a console pipe that stopped reading",
         "stalled:0", ["part.txt", "out.txt", "-a"], ["wait stalled", "held 1", "event 0"], None,
         numbered_file(PART), 0),
        # A line read once the stop has come is echoed, and its echo waits on
        # a console that is full: cancelled, though it began after the stop.
        # Wine cannot cancel a FIFO's read, so the line is always read.
        ("Ctrl+C as a FIFO's input waits, then a line whose echo finds the console pipe full",
         "stalled:0", [FIFO, "out.txt", "-f"],
         ["wait stalled", "fifo " + FILL.hex(), "wait records 100", "stop 0", "wait stopped",
          "fifo " + LINE.hex()], None, numbered_file(FILL + LINE), STATUS_CONTROL_C_EXIT),
        # The failure of an output given up is told on a console that does
        # not take it: that write, too, is cancelled, and the run ends.
        ("Ctrl+C twice while the file's write waits on a pipe nobody reads, the console pipe "
         "full", "out:rowquill-out+stalled:0:16", ["in.txt", r"\\.\pipe\rowquill-out", "-d"],
         ["wait stalled", "pending", "event 0,0"], None, None, STATUS_CONTROL_C_EXIT),
        ("the console pipe's reader gone after 10 bytes", "closed:10", ["in.txt", "out.txt", "-f"],
         [], None, COMPLETE, 0),
    ]
    return table


def launcher_compiler(exe):
    """The mingw compiler for a program of `exe`'s own bitness: a thread
    started in another process runs at an address of its kernel32."""
    with open(exe, "rb") as f:
        head = f.read(4096)
    at = int.from_bytes(head[0x3c:0x40], "little")
    machine = int.from_bytes(head[at + 4:at + 6], "little")
    return "x86_64-w64-mingw32-g++" if machine == 0x8664 else "i686-w64-mingw32-g++"


def build_launcher(exe, work):
    """tests/console_event.cpp as a Windows program; None without mingw."""
    compiler = shutil.which(launcher_compiler(exe))
    if compiler is None:
        return None
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "console_event.cpp")
    launcher = os.path.join(work, "console_event.exe")
    subprocess.run([compiler, "-std=c++17", "-O2", "-Wall", "-Wextra", "-municode", "-static",
                    "-o", launcher, source], check=True)
    return launcher


def file_problems(file, want):
    if want is None:
        return []
    if want is LARGE:
        return torn(file, LARGE)
    if file is None:
        return ["no output file"]
    if want is BEGUN:
        return [] if 0 < len(file) < len(numbered_file(LARGE)) and numbered_file(LARGE).startswith(file) \
            else [f"the file ({len(file)} bytes) is not the start of the copy: it ends "
                  f"{file[-40:]!r}"]
    if want is COMPLETE:
        want = numbered_file(LARGE)
    return [] if file == want else ["the file " + difference(file, want)]


LAUNCHES = itertools.count()


def launched(launcher, exe, wiring, args, commands, folder, env):
    """Runs the program through the launcher in `folder` with the row's
    commands; returns the console bytes, the program's exit status (None
    when the launcher did not say), the launcher's other reports and the
    problems seen. A program that does not end is killed, so that one row
    cannot hold up the rest."""
    return tried(functools.partial(launched_once, launcher, exe, wiring, args, commands, folder,
                                   env), "the launcher", (REFUSED, LOST))


def launched_once(launcher, exe, wiring, args, commands, folder, env):
    """One launch of `launched`: its result, and what the launch printed."""
    out = os.path.join(folder, "out.txt")
    if os.path.exists(out):  # written by a launch before in which wine failed
        os.remove(out)
    # Each launch makes its named pipes under names of its own: a pipe of
    # the same name that the launch before left (the wineserver frees a
    # process's handles a moment after it ends) or another run of this
    # script holds would make the launcher's CreateNamedPipe fail. The
    # console is given back with the names as the row wrote them.
    unique = f"-{os.getpid()}-{next(LAUNCHES)}"
    wiring = re.sub(r"\b(in|out):([\w-]+)", r"\1:\2" + unique, wiring)
    args = [re.sub(r"^(\\\\\.\\pipe\\[\w-]+)$", r"\1" + unique, arg) for arg in args]
    feed = None
    if FIFO in args:
        # Opened for reading and writing, as in run_live: wine reads it
        # without waiting for a writer.
        fifo = os.path.join(folder, "fifo")
        if os.path.exists(fifo):  # a launch before that wine refused
            os.remove(fifo)
        os.mkfifo(fifo)
        feed = os.open(fifo, os.O_RDWR)
        args = [winpath(fifo) if arg == FIFO else arg for arg in args]
    # The launcher's reports, and wine's traces where a row asks for them,
    # go to a file: a pipe that nobody reads until the end would fill.
    errors = tempfile.TemporaryFile(dir=folder)
    p = subprocess.Popen(["wine", launcher, wiring, exe] + args, cwd=folder, env=env,
                         stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=errors)
    problems = []
    early = b""  # the launcher's lines read as they came
    for command in commands:
        if command in ("wait stalled", "wait stopped"):
            line = p.stdout.readline()
            early += line
            ready = line.strip() == command[5:].encode()
        elif command.startswith("wait "):
            # Waited for until the launcher has ended, which a launch that
            # wine refused does at once.
            came = functools.partial(arrived_in, out, command)
            wait_for(lambda: came() or p.poll() is not None)
            ready = came()
        elif command.startswith("fifo "):
            os.write(feed, bytes.fromhex(command[5:]))
            continue
        else:
            p.stdin.write(command.encode() + b"\n")
            p.stdin.flush()
            continue
        if not ready:
            problems.append(f"{command[5:]}: it did not come")
            break
    try:
        shown, _ = p.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        problems.append("it did not end")
        program = windows_process(folder, args[0])
        if program is not None:
            os.kill(program, signal.SIGKILL)
        try:
            shown, _ = p.communicate(timeout=30)
        except subprocess.TimeoutExpired:
            p.kill()
            shown, _ = p.communicate()
    if feed is not None:
        os.close(feed)
    with errors:
        errors.seek(0)
        said = errors.read()
    shown = shown.replace(unique.encode(), b"")
    reports = said.decode(errors="replace").splitlines()
    ends = [line for line in reports if line.startswith("exit ")]
    status = int(ends[-1].split()[-1], 16) if ends else None
    result = shown, status, [line for line in reports if line and line not in ends], problems
    return result, [early + shown, said]


def arrived_in(out, command):
    """Whether `out` holds what the launcher's command "wait ..." waits for."""
    if command.startswith("wait records "):
        return (contents(out) or b"").count(b"\n") >= int(command.split()[-1])
    records = {"wait one": b"    1|a\r\n", "wait two": b"    1|a\r\n    2|b\r\n"}
    return os.path.exists(out) and (os.path.getsize(out) > 0 if command == "wait output"
                                    else contents(out) == records[command])


def read_race(launcher, exe, folder, env):
    """Ctrl+C as a line reaches a pipe's input that waits, the line from
    2 ms before the event to 40 ms after it: the event comes as a read has
    just taken the line, as the line arrives, or before it. The launcher tells whether the
    program took the line from the pipe (its flush returned with the pipe
    still open and the program running); every line taken is echoed and
    numbered in the file, and one not taken leaves neither. Wine's flush
    also returns when the program closes the pipe without reading it, as
    it ends: the launcher then says "read or ended", and the file tells.
    A line read and lost fails the row. Returns the problems seen, how
    often the line was taken, and the tries."""
    problems = []
    taken = 0
    # From the line 2 ms before the event (a read that has just taken it
    # when the stop comes) to 40 ms after.
    sweep = range(-2000, 40001, 1000)
    # The rows before may have left no program running for a while.
    settle_wineserver(env)
    for after in sweep:
        if os.path.exists(folder):
            shutil.rmtree(folder)
        os.makedirs(folder)
        shown, status, reports, seen = launched(
            launcher, exe, "in:rowquill-race", [r"\\.\pipe\rowquill-race", "out.txt", "-f"],
            ["feed " + b"a\r\n".hex(), "wait one", f"race 0 {after} " + b"b\r\n".hex()],
            folder, env)
        file = contents(os.path.join(folder, "out.txt"))
        read = reports == ["read"]
        seen += [f"the launcher said {report!r}" for report in reports
                 if report not in ("read", "unread", "read or ended")]
        if reports == ["read or ended"]:
            # The program ended as the line came: whether it took the line
            # is known only from what it wrote, which must then be whole.
            read = (file or b"").count(b"\n") > 1
        taken += read
        lines = [b"a"] + ([b"b"] if read else [])
        want = crlf(numbered(b"".join(line + b"\n" for line in lines))[0])
        if status != STATUS_CONTROL_C_EXIT:
            seen.append(f"exit status {status}, expected 0x{STATUS_CONTROL_C_EXIT:08X}")
        if shown != b"".join(line + b"\r\n" for line in lines):
            seen.append(f"console {shown!r}")
        if file != want:
            seen.append("the file " + ("is missing" if file is None else difference(file, want)))
        if seen:
            problems.append(f"{after} us, the line {'taken' if read else 'not taken'}: "
                            + ", ".join(seen))
    return problems, taken, len(sweep)


# A pipe's input that waits is looked at again at most pipe_look_ms (10 ms)
# and a timer tick after the last look, however long it has waited: a
# pause that went on growing would leave its bytes, and a stop, unseen
# that much longer. Wine traces each look (FSCTL_PIPE_PEEK, 0x11400c) on
# its "file" channel. Over IDLE_MS of waiting a bound of 10 ms makes some
# IDLE_MS / 11 looks, and at least IDLE_MS / LOOK_ROOM_MS on a loaded
# machine; a pause that grows by 1 ms a look up to 1 s would make at most
# the square root of 2 * IDLE_MS, 141.
IDLE_MS = 10000
LOOK_ROOM_MS = 40
PIPE_PEEK = re.compile(r":trace:file:NtFsControlFile \(.*,0x0011400c,")


def look_row(launcher, exe, folder, env):
    """A pipe's input that waits IDLE_MS, then Ctrl+C: how often the program
    looked at the pipe meanwhile. Returns 1 if the row failed."""
    if os.path.exists(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    traced = dict(env, WINEDEBUG="-all,trace+file")
    shown, status, reports, problems = launched(
        launcher, exe, "in:rowquill-looks", [r"\\.\pipe\rowquill-looks", "out.txt", "-f"],
        ["feed " + b"a\r\n".hex(), "wait one", f"pause {IDLE_MS}", "event 0"], folder, traced)
    looks = sum(1 for report in reports if PIPE_PEEK.search(report))
    problems += [f"the launcher said {report!r}" for report in reports
                 if ":trace:" not in report]
    if status != STATUS_CONTROL_C_EXIT:
        problems.append(f"exit status {status}, expected 0x{STATUS_CONTROL_C_EXIT:08X}")
    if shown != b"a\r\n":
        problems.append(f"console {shown!r}")
    if contents(os.path.join(folder, "out.txt")) != b"    1|a\r\n":
        problems.append("the file " + difference(contents(os.path.join(folder, "out.txt")) or b"",
                                                 b"    1|a\r\n"))
    if looks < IDLE_MS // LOOK_ROOM_MS:
        problems.append(f"{looks} looks at the pipe, expected at least {IDLE_MS // LOOK_ROOM_MS}")
    return verdict(f"a pipe's input that waits {IDLE_MS // 1000} s, looked at {looks} times "
                   f"(one every {IDLE_MS // max(looks, 1)} ms on average)", problems)


def run_typed_console(launcher, exe, folder, env):
    """Two lines and Ctrl+Z typed at the console (CON), the second ending in
    a CR of its own before the Enter key, so that the console hands over
    CR CR LF: the C library's text mode makes its CR LF one line break and
    keeps the CR before it, and each record keeps its line as typed. The
    launcher types at its console, which a terminal gives wine: a typed
    Ctrl+Z that the terminal sent would not reach the program. Returns 1 if
    the row failed."""
    problems, screen = tried(functools.partial(typed_once, launcher, exe, folder, env),
                             "the launcher for the typed lines", (REFUSED, LOST))
    if b"Line(s) : 2" not in screen:
        problems.append(f"the terminal ends {screen[-80:]!r}")
    want = b"    1|alpha\r\n    2|beta\r\r\n"
    file = contents(os.path.join(folder, "out.txt"))
    if file != want:
        problems.append("the file " + ("is missing" if file is None else difference(file, want)))
    return verdict("rowquill.exe CON out.txt -a: alpha, beta and a CR, Ctrl+Z typed at the "
                   "console", problems)


def typed_once(launcher, exe, folder, env):
    """One launch of the typed row in a fresh `folder`: its problems and
    what the terminal showed, and what the launch printed."""
    import pty
    if os.path.exists(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    controller, terminal = pty.openpty()
    p = subprocess.Popen(["wine", launcher, "-", exe, "CON", "out.txt", "-a"], cwd=folder,
                         env=env, stdin=subprocess.PIPE, stdout=terminal, stderr=subprocess.PIPE)
    os.close(terminal)
    import concurrent.futures
    reading = concurrent.futures.ThreadPoolExecutor(1)
    screen = reading.submit(terminal_shown, controller)
    problems = []
    try:
        _, said = p.communicate(b"type " + b"alpha\nbeta\r\n\x1a\n".hex().encode() + b"\n",
                                timeout=60)
    except subprocess.TimeoutExpired:
        p.kill()
        _, said = p.communicate()
        problems.append("it did not end")
    reports = said.decode(errors="replace").splitlines()
    if "exit 0x00000000" not in reports:
        problems.append(f"the launcher said {reports!r}")
    try:
        screen = screen.result(timeout=30)
    except concurrent.futures.TimeoutError:
        screen = b""
        problems.append("the terminal did not close")
    reading.shutdown(wait=False)
    return (problems, screen), [screen, said]


def run_events(exe, env, work):
    """The sixth table, and the console pipe closing early with the program
    started straight from wine; returns the number of rows that failed."""
    launcher = build_launcher(exe, work)
    # The build took long enough for the wineserver to go.
    settle_wineserver(env)
    folder = os.path.join(work, "events")
    failures = 0
    if launcher is None:
        print(f"skip the {len(event_rows()) + 3} rows of console events: "
              f"no {launcher_compiler(exe)} to build tests/console_event.cpp")
    for label, wiring, args, commands, console, want, status in event_rows() if launcher else []:
        if os.path.exists(folder):
            shutil.rmtree(folder)
        os.makedirs(folder)
        with open(os.path.join(folder, "in.txt"), "wb") as f:
            f.write(LARGE)
        with open(os.path.join(folder, "part.txt"), "wb") as f:
            f.write(PART)
        shown, got_status, reports, problems = launched(launcher, exe, wiring, args, commands,
                                                        folder, env)
        problems += [f"the launcher said {report!r}" for report in reports]
        if got_status != status:
            problems.append(f"exit status {got_status}, expected 0x{status:08X}")
        if console is not None and shown != console:
            problems.append("console " + difference(shown, console))
        file = contents(os.path.join(folder, "out.txt"))
        problems += file_problems(file, want)
        kept = f": {file.count(b'|')} whole records kept" if want is LARGE and not problems else ""
        failures += verdict(f"{label}{kept}", problems)
    if launcher is not None:
        problems, taken, tries = read_race(launcher, exe, folder, env)
        failures += verdict(f"Ctrl+C as a line reaches a pipe's input that waits, {tries} "
                            f"times, the line from 2 ms before it to 40 ms after (taken {taken} times)",
                            problems)
        failures += look_row(launcher, exe, folder, env)
        failures += run_typed_console(launcher, exe, folder, env)

    # `rowquill.exe in.txt out.txt -f | head -c 10`: the file is whole, and
    # the status 0.
    if os.path.exists(folder):
        shutil.rmtree(folder)
    os.makedirs(folder)
    with open(os.path.join(folder, "in.txt"), "wb") as f:
        f.write(LARGE)

    def attempt():
        p = subprocess.Popen(["wine", exe, "in.txt", "out.txt", "-f"], cwd=folder, env=env,
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        head = p.stdout.read(10)
        said = head
        if head != LARGE[:10]:  # perhaps wine's message, not the program's bytes
            said += p.stdout.read()
        p.stdout.close()
        problems = []
        return (head, problems, ended(p, 120, problems)), [said]
    head, problems, status = tried(attempt, "rowquill.exe in.txt out.txt -f | head -c 10")
    if status != 0:
        problems.append(f"exit status {status}, expected 0")
    if head != LARGE[:10]:
        problems.append(f"the console began {head!r}")
    problems += file_problems(contents(os.path.join(folder, "out.txt")), COMPLETE)
    failures += verdict("rowquill.exe in.txt out.txt -f | head -c 10", problems)
    print(f"{failures} of {len(event_rows()) + 4} rows with console events, typed lines or a "
          f"closed console pipe failed")
    return failures


# The seventh table: names on a console, which shows bytes in its output
# code page (wine's is the OEM one: 437 under en_US.UTF-8, 932 under
# ja_JP.UTF-8; 65001 after chcp 65001). Wine gives the program a console
# when it runs in a terminal, and writes what the console shows to the
# terminal in UTF-8: a name must read there as it is named, a character
# the code page lacks as one "?". Each row: the output's name, and whether
# chcp 65001 runs first.
def console_rows():
    # (Wine's terminal shows a character outside the BMP as two U+FFFD, even
    # in UTF-8: the UTF-8 row has none.)
    return [("résumé-Ωmega-日本-😀.txt", False), ("résumé-Ωmega-日本.txt", True),
            ("ñame.txt", False)]


def terminal_shown(controller):
    """What a terminal showed until it was gone, read from its controller
    and closed, without the console's cursor control."""
    shown = b""
    while True:
        try:
            chunk = os.read(controller, 65536)
        except OSError:  # the terminal is gone
            break
        if not chunk:
            break
        shown += chunk
    os.close(controller)
    return re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07", b"", shown)


def in_terminal(command, cwd, env):
    """What `command` shows in a terminal of its own, and its exit status."""
    import pty
    controller, terminal = pty.openpty()
    p = subprocess.Popen(command, cwd=cwd, env=env, stdin=terminal, stdout=terminal,
                         stderr=terminal)
    os.close(terminal)
    shown = terminal_shown(controller)
    status = p.wait(timeout=60)
    # The terminal's own CR before each LF.
    return shown.replace(b"\r\r\n", b"\r\n"), status


def run_console_names(exe, env, work):
    """The seventh table; returns the number of rows that failed."""
    folder = os.path.join(work, "console")
    os.makedirs(folder)
    with open(os.path.join(folder, "in.txt"), "wb") as f:
        f.write(SMALL)
    batch = os.path.join(folder, "utf8.bat")
    with open(batch, "wb") as f:
        f.write(b"@chcp 65001 >nul\r\n@\"%s\" %%*\r\n" % winpath(exe).encode())
    oem = "cp932" if code_page() == CP else "cp437"
    failures = 0
    for name, utf8 in console_rows():
        command = (["wine", "cmd", "/c", winpath(batch)] if utf8 else ["wine", exe])

        def attempt():
            shown, status = in_terminal(command + ["in.txt", name], folder, env)
            return (shown, status), [shown]
        shown, status = tried(attempt, f"rowquill.exe in.txt {name}")
        page = "utf-8" if utf8 else oem
        seen = "".join(c if c.encode(page, "ignore") else "?" for c in name)
        want = crlf(info("in.txt", seen.encode(), 2))
        problems = []
        if status != 0:
            problems.append(f"exit status {status}, expected 0")
        if shown != want:
            problems.append("the terminal " + difference(shown, want))
        failures += verdict(f"{page} console: rowquill.exe in.txt {name}", problems)
    print(f"{failures} of {len(console_rows())} rows with names on a console failed ({oem})")
    return failures


# The eighth table: an old output of any size is emptied and replaced,
# sparse files past 2 and 4 GiB included. Each row: the old output's size.
def old_output_rows():
    return [0, 6, 3 << 30, 5 << 30]


def run_old_outputs(exe, env, work):
    """The eighth table; returns the number of rows that failed."""
    folder = os.path.join(work, "old")
    os.makedirs(folder)
    with open(os.path.join(folder, "in.txt"), "wb") as f:
        f.write(SMALL)
    failures = 0
    for size in old_output_rows():
        out = os.path.join(folder, "out.txt")
        with open(out, "wb") as f:
            f.write(b"old\r\n"[:size])
            f.truncate(size)
        r = wine_run(["wine", exe, "in.txt", "out.txt", "-d"], cwd=folder, env=env,
                     stdin=subprocess.DEVNULL, capture_output=True)
        problems = []
        if r.returncode != 0:
            problems.append(f"exit status {r.returncode}, expected 0")
        if r.stdout != crlf(info("in.txt", "out.txt", 2)):
            problems.append("console " + difference(r.stdout, crlf(info("in.txt", "out.txt", 2))))
        got = contents(out)
        if got != SMALL_NUMBERED:
            problems.append("the file " + ("is missing" if got is None else
                                           difference(got[:100], SMALL_NUMBERED)))
        failures += verdict(f"rowquill.exe in.txt out.txt over an old output of {size} bytes",
                            problems)
    print(f"{failures} of {len(old_output_rows())} rows over an old output failed")
    return failures


# The ninth table: two runs on one output. The first numbers a FIFO that is
# held open here, so that it writes its output until the FIFO is closed; a
# second run on that output meanwhile must be refused before it empties
# anything ("Fall create", status 1), the first's copy left whole; a run
# after the first has ended replaces the file. Each row: the second run's
# option, and whether it starts while the first writes.
def one_writer_rows():
    return [("-a", True), ("-d", True), ("-d", False)]


def run_one_writer(exe, env, work):
    """The ninth table; returns the number of rows that failed."""
    failures = 0
    for option, meanwhile in one_writer_rows():
        when = "while the first writes it" if meanwhile else "after the first has ended"
        problems = tried(functools.partial(one_writer_row, exe, env, work, option, meanwhile),
                         f"a run on shared.num {when}")
        failures += verdict(f"rowquill.exe small.txt shared.num {option} {when}", problems)
    print(f"{failures} of {len(one_writer_rows())} rows with two runs on one output failed")
    return failures


def one_writer_row(exe, env, work, option, meanwhile):
    """One row of the ninth table, in a folder of its own: its problems, and
    what both runs printed."""
    folder = tempfile.mkdtemp(dir=work)
    fifo = os.path.join(folder, "fifo")
    os.mkfifo(fifo)
    shared = os.path.join(folder, "shared.num")
    with open(os.path.join(folder, "small.txt"), "wb") as f:
        f.write(SMALL)
    problems = []
    first_record = b"    1|a\r\n"
    # Open for reading and writing, so that this end waits for no
    # reader, and wine's open of the FIFO finds a writer there.
    feed = os.open(fifo, os.O_RDWR)
    first = subprocess.Popen(["wine", exe, winpath(fifo), "shared.num", "-d"], cwd=folder,
                             env=env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
    os.write(feed, b"a\r\n")
    wait_for(lambda: contents(shared) == first_record or first.poll() is not None)
    if contents(shared) != first_record:
        problems.append("the first run's record did not come")

    def first_ended():
        os.write(feed, b"b\r\n")
        os.close(feed)
        try:
            return first.communicate(timeout=60)[0]
        except subprocess.TimeoutExpired:
            first.kill()
            problems.append("the first run did not end")
            return first.communicate()[0]
    if not meanwhile:
        shown = first_ended()
    second = subprocess.run(["wine", exe, "small.txt", "shared.num", option], cwd=folder,
                            env=env, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    if meanwhile:
        if second.returncode != 1:
            problems.append(f"the second run's exit status {second.returncode}, expected 1")
        if second.stdout != crlf(b"Error! Fall create shared.num.\n"):
            problems.append("the second run's console " +
                            difference(second.stdout, crlf(b"Error! Fall create shared.num.\n")))
        if contents(shared) != first_record:
            problems.append("while the first wrote, its copy " +
                            difference(contents(shared) or b"", first_record))
        shown = first_ended()
        want = first_record + b"    2|b\r\n"
    else:
        want = SMALL_NUMBERED
        console = crlf(info("small.txt", "shared.num", 2))
        if option == "-a":
            console = SMALL + crlf(b"[EOF]\n\n") + console
        if second.returncode != 0 or second.stdout != console:
            problems.append(f"the run after the first: exit status {second.returncode}, "
                            f"console {second.stdout[:80]!r}")
    if first.returncode != 0:
        problems.append(f"the first run's exit status {first.returncode}, expected 0")
    block = crlf(info(winpath(fifo), "shared.num", 2))
    if shown != block:
        problems.append("the first run's console " + difference(shown, block))
    got = contents(shared)
    if got != want:
        problems.append("the file " + ("is missing" if got is None else difference(got, want)))
    return problems, [shown, second.stdout, second.stderr]


# A file size limit, SIGXFSZ ignored as a shell's trap leaves it: the
# Windows program's write fails part of the way through a block, as on a
# full disk. The file is cut back to its last whole record, the count is
# of the records it holds, and the report starts on a line of its own.
def limit_rows():
    text = b"".join((b"x" * (700 + i % 1400) if i % 97 == 0 else b"line %d" % i) + b"\n"
                    for i in range(60000))
    return [(opt, limit, text) for opt, limit in (("-a", 300 << 10), ("-d", 100 << 10),
                                                  ("-f", 700 << 10))]


def run_size_limit(exe, env, work):
    failures = 0
    for opt, limit, text in limit_rows():
        out = os.path.join(work, "out.txt")
        if os.path.exists(out):
            os.remove(out)
        with open(os.path.join(work, "in.txt"), "wb") as f:
            f.write(crlf(text))

        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        r = wine_run(["wine", exe, "in.txt", "out.txt", opt], cwd=work, env=env,
                     stdin=subprocess.DEVNULL, capture_output=True, preexec_fn=limited)
        problems = []
        if r.returncode != 1:
            problems.append(f"exit status {r.returncode}, expected 1")
        got = contents(out) or b""
        # The records of the copy up to the first that ends at or past the
        # file's end, written CR LF.
        copy, n, cut, written = numbered(text)[0], 0, 0, 0
        for end in record_ends(text):
            if written >= len(got):
                break
            written += end - cut + copy.count(b"\n", cut, end)
            n, cut = n + 1, end
        whole = crlf(copy[:cut])
        if whole != got or not got:
            problems.append(f"the file ({len(got)} bytes) is not whole records of the copy")
        report = (b"[EOF]\n\n" if opt == "-a" else b"") + \
            (info("in.txt", "out.txt", n) if opt != "-f" else b"") + b"Error! Write out.txt.\n"
        echo = r.stdout[:len(r.stdout) - len(crlf(report))]
        # An echo that stopped inside a line, and the line end before the report.
        shown = echo if crlf(text).startswith(echo) else echo[:-2]
        if not r.stdout.endswith(crlf(report)):
            problems.append(f"the console ends {r.stdout[-120:]!r}")
        elif opt != "-d" and not (echo.endswith(b"\r\n") and crlf(text).startswith(shown)):
            problems.append(f"the echo ends {echo[-60:]!r}, not a prefix on a line of its own")
        elif opt == "-d" and echo:
            problems.append("the console shows more than the report")
        failures += verdict(f"rowquill.exe in.txt out.txt {opt} under a file size limit of "
                            f"{limit >> 10} KiB: {n} whole records", problems)
    print(f"{failures} of {len(limit_rows())} rows under a file size limit failed")
    return failures


def version_this_cpu_runs():
    """The version of the program's loops that this CPU runs, "avx2" or
    "baseline", asked of the CPU itself by cpuid (tests/cpu.hpp, through the
    reference tool): wine runs the program on this CPU as it is."""
    return subprocess.run([reference_tool(), "cpu"], stdout=subprocess.PIPE,
                          stdin=subprocess.DEVNULL, check=True).stdout.decode().strip()


def run_pick(exe, env, work):
    """The version of the loops that copies is the one the CPU runs: AVX2
    where it can, else the baseline. rowquill_told.exe, the program built
    beside rowquill.exe to say it on standard error, makes the same file."""
    told = os.path.join(os.path.dirname(exe), "rowquill_told.exe")
    if not os.path.exists(told):
        print(f"skip the version picked: no {told} (a build with BUILD_TESTING makes it)")
        return 0
    text = b"one\ntwo\n" + b"x" * 3000 + b"\n"
    with open(os.path.join(work, "in.txt"), "wb") as f:
        f.write(crlf(text))
    out = os.path.join(work, "out.txt")
    if os.path.exists(out):
        os.remove(out)
    r = wine_run(["wine", told, "in.txt", "out.txt", "-d"], cwd=work, env=env,
                 stdin=subprocess.DEVNULL, capture_output=True)
    expected = version_this_cpu_runs().encode() + b"\n"
    problems = []
    if r.returncode != 0:
        problems.append(f"exit status {r.returncode}, expected 0")
    if r.stderr != crlf(expected):
        problems.append(f"it says {r.stderr!r}, expected {crlf(expected)!r}")
    if contents(out) != crlf(numbered(text)[0]):
        problems.append("the numbered file differs")
    return verdict(f"rowquill_told.exe copies with the version this CPU runs "
                   f"({expected.decode().strip()})", problems)


def main():
    exe = os.path.abspath(sys.argv[1])
    env = dict(os.environ, WINEDEBUG="-all")
    # Makes the wine prefix on a first run.
    settle_wineserver(env)
    with tempfile.TemporaryDirectory(prefix="rowquill-wine-") as work:
        failures = run_direct(exe, env, work)
        print(f"{failures} of {len(rows())} rows started by wine failed")
        failures += run_pick(exe, env, work)
        failures += run_unicode(exe, env, work)
        failures += run_interrupted(exe, env, work)
        failures += run_live(exe, env, work)
        failures += run_events(exe, env, work)
        failures += run_console_names(exe, env, work)
        failures += run_old_outputs(exe, env, work)
        failures += run_one_writer(exe, env, work)
        failures += run_size_limit(exe, env, work)
        # The prompt's rows are typed in cp932.
        if code_page() == CP:
            failures += run_typed(exe, env, work)
        else:
            print(f"skip the rows typed at the prompt: they need cp932 (LANG=ja_JP.UTF-8)")
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
