#!/usr/bin/env python3
"""Runs tests/wine_smoke.py on a Windows program under wine, on the Japanese
code page (cp932) and on the Western one (cp1252), in a wine prefix of its
own in DIR.

usage: wine_tests.py --work DIR --source SOURCE --cmake CMAKE
       wine_tests.py --work DIR --exe EXE

The first builds the 64-bit program from SOURCE with mingw-w64 into DIR;
the second takes a program built already.

Exits 77 (skipped) when a tool or a locale it needs is missing, saying which.
"""

import argparse
import os
import shutil
import subprocess
import sys

SKIP = 77
COMPILER = "x86_64-w64-mingw32-g++"
LOCALES = ("ja_JP.UTF-8", "en_US.UTF-8")


def missing(building):
    """Why the rows cannot run here; None when they can."""
    tools = [("wine", "wine wine64"), ("wineserver", "wine")]
    if building:
        tools.insert(0, (COMPILER, "g++-mingw-w64-x86-64"))
    for tool, package in tools:
        if shutil.which(tool) is None:
            return f"no {tool} (Debian: apt-get install {package})"
    have = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.split()
    have = {name.lower().replace("utf-8", "utf8") for name in have}
    for name in LOCALES:
        if name.lower().replace("utf-8", "utf8") not in have:
            language, code = name.split(".")
            return f"no {name} locale (localedef -i {language} -f {code} {name})"
    return None


def build(source, work, cmake):
    """The 64-bit program, its build brought up to date. The builder's flags
    are for this build's own compiler, not for mingw-w64."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "CC", "CXX")}
    folder = os.path.join(work, "win64")
    if not os.path.exists(os.path.join(folder, "CMakeCache.txt")):
        subprocess.run([cmake, "-S", source, "-B", folder, "--toolchain",
                        os.path.join(source, "cmake", "mingw-w64-x86_64.cmake"),
                        "-DCMAKE_BUILD_TYPE=Release"], env=env, check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run([cmake, "--build", folder, "-j", str(os.cpu_count() or 1)], env=env,
                   check=True, stdout=subprocess.DEVNULL)
    return os.path.join(folder, "rowquill.exe")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--work", required=True)
    parser.add_argument("--exe")
    parser.add_argument("--source")
    parser.add_argument("--cmake")
    args = parser.parse_args()
    if (args.exe is None) == (args.source is None or args.cmake is None):
        parser.error("either --exe, or --source and --cmake")
    why = missing(args.exe is None)
    if why is not None:
        print(f"skipped: {why}")
        return SKIP
    os.makedirs(args.work, exist_ok=True)
    exe = args.exe or build(args.source, args.work, args.cmake)
    env = dict(os.environ, WINEPREFIX=os.path.join(os.path.abspath(args.work), "prefix"))
    failed = 0
    try:
        for name in LOCALES:
            wine_env = {k: v for k, v in env.items() if k not in ("LC_ALL", "LC_CTYPE")}
            wine_env["LANG"] = name
            print(f"== LANG={name}", flush=True)
            failed |= subprocess.run(
                [sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                              "wine_smoke.py"), exe], env=wine_env).returncode
    finally:
        # The prefix's wineserver would stay a few seconds after the last
        # program: nothing of the rows outlives them.
        subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
