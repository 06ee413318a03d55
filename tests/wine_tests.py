#!/usr/bin/env python3
"""Builds the 64-bit Windows program from the source tree with mingw-w64 and
runs tests/wine_smoke.py on it under wine, on the Japanese code page (cp932)
and on the Western one (cp1252), in a wine prefix of its own.

usage: wine_tests.py --source DIR --work DIR --cmake CMAKE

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


def missing():
    """Why the rows cannot run here; None when they can."""
    for tool, package in ((COMPILER, "g++-mingw-w64-x86-64"), ("wine", "wine wine64"),
                          ("wineserver", "wine")):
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
    """The Windows program's build folder, brought up to date. The builder's
    flags are for this build's own compiler, not for mingw-w64."""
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
    return folder


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--cmake", required=True)
    args = parser.parse_args()
    why = missing()
    if why is not None:
        print(f"skipped: {why}")
        return SKIP
    os.makedirs(args.work, exist_ok=True)
    folder = build(args.source, args.work, args.cmake)
    env = dict(os.environ, WINEPREFIX=os.path.join(os.path.abspath(args.work), "prefix"))
    failed = 0
    try:
        for name in LOCALES:
            wine_env = {k: v for k, v in env.items() if k not in ("LC_ALL", "LC_CTYPE")}
            wine_env["LANG"] = name
            print(f"== LANG={name}", flush=True)
            failed |= subprocess.run(
                [sys.executable, os.path.join(args.source, "tests", "wine_smoke.py"),
                 os.path.join(folder, "rowquill.exe")], env=wine_env).returncode
    finally:
        # The prefix's wineserver would stay a few seconds after the last
        # program: nothing of the rows outlives them.
        subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
