#!/usr/bin/env python3
"""Builds the release packages from a copy of the source tree, as the README
does, and checks the values that two builds would get wrong alike, so that
the rebuild comparison cannot see them: every time stamp in the packages,
the modes of their folders and files, and the .deb's Installed-Size.

usage: release_test.py CASE --source DIR --work DIR --cmake CMAKE --cpack CPACK

CASE is one of:
  deb_commit     a commit whose author and committer times differ, the
                 committer's ahead of the clock, built under umask 027; then
                 the same build with SOURCE_DATE_EPOCH set
  deb_changelog  a tree without git (unpacked inside another repository), its
                 CHANGELOG.md's latest release dated in January, February,
                 March and December in turn
  zip            the Windows zip, from a commit, with SOURCE_DATE_EPOCH, and
                 from the same tree without git

The copy is taken from the working tree as it stands, edits not yet
committed included. Exits 77 (skipped) when a tool it needs is missing.
"""

import argparse
import calendar
import gzip
import io
import os
import re
import shutil
import subprocess
import sys
import tarfile
import time
import zipfile

SKIP = 77
DAY = 86400
MONTHS = ["Jan", "Feb", "Mar", "Apr", "May", "Jun",
          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"]
WEEKDAYS = ["Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"]


class Skip(Exception):
    pass


def need(*tools):
    for tool in tools:
        if shutil.which(tool) is None:
            raise Skip(f"{tool} is not installed")


def run(argv, cwd, env, what):
    done = subprocess.run(argv, cwd=cwd, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT)
    if done.returncode != 0:
        sys.stdout.write(done.stdout.decode(errors="replace"))
        raise AssertionError(f"{what} failed ({done.returncode}): {' '.join(argv)}")
    return done.stdout.decode(errors="replace")


def copy_tree(source, dest, work):
    """The source tree without its git data and without build folders (any
    folder holding a CMakeCache.txt, and this test's own)."""
    work = os.path.realpath(work)

    def ignore(folder, names):
        skipped = []
        for name in names:
            path = os.path.join(folder, name)
            if name == ".git" or os.path.realpath(path) == work or (
                    os.path.isdir(path) and os.path.exists(os.path.join(path, "CMakeCache.txt"))):
                skipped.append(name)
        return skipped

    shutil.copytree(source, dest, symlinks=True, ignore=ignore)


def clean_env(**extra):
    """The environment of a build: none of the caller's SOURCE_DATE_EPOCH,
    git settings or compiler flags (a packager's exported LDFLAGS would
    reach the Windows linker too, which takes no -z), and a time zone whose
    midnight is not UTC's."""
    flags = {"CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS"}
    env = {k: v for k, v in os.environ.items()
           if k != "SOURCE_DATE_EPOCH" and not k.startswith("GIT_") and k not in flags}
    env["TZ"] = "Asia/Tokyo"
    env.update(extra)
    return env


def commit_all(tree, author_time, committer_time):
    env = clean_env(GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.devnull,
                    GIT_AUTHOR_NAME="A. Uthor", GIT_AUTHOR_EMAIL="author@example.org",
                    GIT_COMMITTER_NAME="C. Ommitter", GIT_COMMITTER_EMAIL="committer@example.org",
                    GIT_AUTHOR_DATE=f"@{author_time} +0000",
                    GIT_COMMITTER_DATE=f"@{committer_time} +0000")
    run(["git", "init", "-q"], tree, env, "git init")
    run(["git", "add", "-A"], tree, env, "git add")
    run(["git", "commit", "-q", "--no-verify", "-m", "release"], tree, env, "git commit")
    shown = run(["git", "log", "-1", "--format=%at %ct"], tree, env, "git log").split()
    assert shown == [str(author_time), str(committer_time)], shown


def release_build(args, tree, build, generator, env, toolchain=None):
    """The README's release commands, tests left out."""
    configure = [args.cmake, "-S", tree, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                 "-DBUILD_TESTING=OFF"]
    if toolchain:
        # Not --toolchain, which CMake has only from 3.21.
        configure += ["-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(tree, toolchain)]
    run(configure, tree, env, "configure")
    run([args.cmake, "--build", build, "--target", "rowquill"], tree, env, "build")
    return package(args, build, generator, env)


def package(args, build, generator, env):
    run([args.cpack, "-G", generator], build, env, "cpack")
    suffix = ".deb" if generator == "DEB" else ".zip"
    found = [name for name in os.listdir(build) if name.endswith(suffix)]
    assert len(found) == 1, f"{build}: packages {found}"
    return os.path.join(build, found[0])


def utc(seconds):
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(seconds))


# ---- What a .deb holds -------------------------------------------------------

def ar_members(path):
    """(name, mtime, mode, bytes) of each member of an ar archive."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"!<arch>\n", f"{path}: not an ar archive"
    members, pos = [], 8
    while pos < len(data):
        header = data[pos:pos + 60]
        assert header[58:60] == b"`\n", f"{path}: bad ar header at {pos}"
        size = int(header[48:58])
        members.append((header[:16].decode().strip().rstrip("/"), int(header[16:28]),
                        int(header[40:48], 8), data[pos + 60:pos + 60 + size]))
        pos += 60 + size + size % 2
    return members


def deb_parts(path):
    """The ar members, and the members of the control and data tarballs."""
    members = ar_members(path)
    tarballs = {}
    for name, _, _, body in members:
        if name.startswith(("control.tar", "data.tar")):
            with tarfile.open(fileobj=io.BytesIO(body)) as tar:
                tarballs[name.split(".")[0]] = [(m, tar.extractfile(m).read() if m.isfile() else None)
                                                for m in tar.getmembers()]
    assert set(tarballs) == {"control", "data"}, f"{path}: members {[m[0] for m in members]}"
    return members, tarballs


def check_deb_times(path, expected, problems):
    members, tarballs = deb_parts(path)
    for name, mtime, _, _ in members:
        if mtime != expected:
            problems.append(f"ar member {name}: time {mtime} ({utc(mtime)})")
    for part, entries in tarballs.items():
        for member, _ in entries:
            if member.mtime != expected:
                problems.append(f"{part} {member.name}: time {member.mtime} ({utc(member.mtime)})")
    return tarballs


def control_field(tarballs, field):
    for member, body in tarballs["control"]:
        if member.name in ("./control", "control"):
            found = re.search(rf"^{field}: (.*)$", body.decode(), re.M)
            return found.group(1) if found else None
    raise AssertionError("no control file in control.tar")


def data_file(tarballs, name):
    for member, body in tarballs["data"]:
        if member.name == name:
            return body
    raise AssertionError(f"no {name} in data.tar")


def check_deb_modes(tarballs, problems):
    """Folders and programs 755, other files 644, whatever the umask."""
    for part, entries in tarballs.items():
        for member, _ in entries:
            mode = member.mode & 0o7777
            if member.isdir() or member.name == "./usr/bin/rowquill":
                want = 0o755
            elif member.isfile():
                want = 0o644
            else:
                continue
            if mode != want:
                problems.append(f"{part} {member.name}: mode {mode:o}, not {want:o}")


def installed_size_by_rule(tarballs):
    """dpkg-gencontrol's count: each regular file and symbolic link by its
    size in KiB rounded up, every other object (folders, the top one too)
    as 1 KiB."""
    kib = 0
    for member, _ in tarballs["data"]:
        if member.isfile():
            kib += -(-member.size // 1024)
        elif member.issym():
            kib += -(-len(member.linkname.encode()) // 1024)
        else:
            kib += 1
    return kib


def installed_size_by_dpkg(deb, tarballs, scratch):
    """What dpkg-gencontrol itself counts in the package's unpacked files."""
    if shutil.which("dpkg-gencontrol") is None:
        return None
    os.makedirs(os.path.join(scratch, "debian"))
    root = os.path.join(scratch, "root")
    run(["dpkg-deb", "-x", deb, root], scratch, clean_env(), "dpkg-deb -x")
    with open(os.path.join(scratch, "debian", "control"), "w") as f:
        f.write("Source: rowquill\nMaintainer: m <m@example.org>\n\n"
                "Package: rowquill\nArchitecture: any\nDescription: d\n d\n")
    with open(os.path.join(scratch, "debian", "changelog"), "wb") as f:
        f.write(gzip.decompress(data_file(tarballs, "./usr/share/doc/rowquill/changelog.gz")))
    fields = run(["dpkg-gencontrol", "-prowquill", "-P" + root, "-O"], scratch,
                 clean_env(), "dpkg-gencontrol")
    return int(re.search(r"^Installed-Size: (\d+)$", fields, re.M).group(1))


def check_installed_size(deb, tarballs, scratch, problems):
    field = control_field(tarballs, "Installed-Size")
    counts = {"dpkg-gencontrol's rule": installed_size_by_rule(tarballs),
              "dpkg-gencontrol": installed_size_by_dpkg(deb, tarballs, scratch)}
    for who, kib in counts.items():
        if kib is not None and field != str(kib):
            problems.append(f"Installed-Size: {field}, but {who} counts {kib}")


# ---- What a zip holds --------------------------------------------------------

def dos_time(seconds):
    """A zip's DOS date and time of a moment, read as UTC: two-second steps."""
    t = time.gmtime(seconds)
    return (t.tm_year, t.tm_mon, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec // 2 * 2)


def extra_times(extra):
    """The times of the extended time stamp field (0x5455), if any, read as
    strip-nondeterminism writes them: unsigned."""
    pos = 0
    while pos + 4 <= len(extra):
        tag, size = int.from_bytes(extra[pos:pos + 2], "little"), int.from_bytes(extra[pos + 2:pos + 4], "little")
        if tag == 0x5455:
            body = extra[pos + 5:pos + 4 + size]
            return [int.from_bytes(body[i:i + 4], "little") for i in range(0, len(body) - 3, 4)]
        pos += 4 + size
    return []


def check_zip_times(path, expected, problems):
    with open(path, "rb") as f:
        data = f.read()
    with zipfile.ZipFile(path) as z:
        infos = z.infolist()
    assert infos, f"{path}: no members"
    for info in infos:
        where = f"zip {info.filename}"
        if info.date_time != dos_time(expected):
            problems.append(f"{where}: DOS time {info.date_time}")
        local = data[info.header_offset:info.header_offset + 30]
        assert local[:4] == b"PK\x03\x04", f"{where}: no local header"
        dos = int.from_bytes(local[10:12], "little") | int.from_bytes(local[12:14], "little") << 16
        local_time = ((dos >> 25) + 1980, dos >> 21 & 15, dos >> 16 & 31,
                      dos >> 11 & 31, dos >> 5 & 63, (dos & 31) * 2)
        if local_time != dos_time(expected):
            problems.append(f"{where}: local header's DOS time {local_time}")
        name_size = int.from_bytes(local[26:28], "little")
        extra_size = int.from_bytes(local[28:30], "little")
        start = info.header_offset + 30 + name_size
        for header, extra in (("central", info.extra), ("local", data[start:start + extra_size])):
            for seconds in extra_times(extra):
                if seconds != expected:
                    problems.append(f"{where}: {header} extended time {seconds} ({utc(seconds)})")


def check_version(tree, name, field, pattern, problems):
    """The package's name and Version field (None for a zip) give the
    latest release of CHANGELOG.md."""
    with open(os.path.join(tree, "CHANGELOG.md"), encoding="utf-8") as f:
        latest = changelog_releases(f.read())[0][0]
    if field is not None and field != latest:
        problems.append(f"Version: {field}, not {latest}")
    if not name.startswith(pattern.format(latest)):
        problems.append(f"package {name}, not {pattern.format(latest)}...")


# ---- The cases ---------------------------------------------------------------

def report(what, problems, expected=None):
    """Prints the verdict on one package; 1 if it failed."""
    if expected is not None:
        what += f", every time {expected} ({utc(expected)})"
    print(("FAILED: " if problems else "ok: ") + what)
    for problem in problems:
        print("  " + problem)
    return 1 if problems else 0


def commit_times():
    """An author time and a later committer time, the committer's ten years
    ahead of the clock: a build whose file times follow its clock stays
    behind it. Both odd, so that a zip's two-second steps must round."""
    committer = int(time.time()) // 2 * 2 + 3650 * DAY + 1
    return committer - 1000 * DAY, committer


def committed_tree(args, work):
    """A copy of the source committed by commit_times(): its folder and the
    committer time."""
    tree = os.path.join(work, "rowquill")
    copy_tree(args.source, tree, work)
    author, committer = commit_times()
    commit_all(tree, author, committer)
    return tree, committer


def case_deb_commit(args, work):
    need("git", "dpkg-deb", "strip-nondeterminism")
    tree, committer = committed_tree(args, work)
    # The builder's umask leaves folders 750 and files 640.
    os.umask(0o027)
    env = clean_env()
    deb = release_build(args, tree, os.path.join(tree, "build"), "DEB", env)
    failed = 0
    problems = []
    tarballs = check_deb_times(deb, committer, problems)
    failed |= report("the .deb of a commit (its committer time)", problems, committer)
    problems = []
    check_deb_modes(tarballs, problems)
    failed |= report("the .deb's modes under umask 027", problems)
    problems = []
    check_installed_size(deb, tarballs, os.path.join(work, "installed-size"), problems)
    failed |= report("the .deb's Installed-Size", problems)
    problems = []
    check_version(tree, os.path.basename(deb), control_field(tarballs, "Version"), "rowquill_{}_", problems)
    failed |= report("the .deb's version", problems)

    # SOURCE_DATE_EPOCH wins over the commit, ahead of it or behind.
    for epoch in (committer + 100 * DAY + 7, 1234567891):
        problems = []
        deb = package(args, os.path.join(tree, "build"), "DEB", clean_env(SOURCE_DATE_EPOCH=str(epoch)))
        check_deb_times(deb, epoch, problems)
        failed |= report("the .deb with SOURCE_DATE_EPOCH set", problems, epoch)
    return failed


def with_releases(original, releases):
    """CHANGELOG.md with these releases (version, date) listed before its
    own, latest first."""
    title, rest = original.split("\n## ", 1)
    added = "".join(f"## {version} ({date})\n\n- A change of {date}.\n\n"
                    for version, date in releases)
    return f"{title}\n{added}## {rest}"


def changelog_releases(text):
    return re.findall(r"^## (\S+) \((\d{4})-(\d\d)-(\d\d)\)$", text, re.M)


def midnight(year, month, day):
    return calendar.timegm((int(year), int(month), int(day), 0, 0, 0))


def check_debian_changelog(tarballs, releases, problems):
    """The package's changelog: each release of CHANGELOG.md in order, each
    signed on its day, with that day's name."""
    text = gzip.decompress(data_file(tarballs, "./usr/share/doc/rowquill/changelog.gz")).decode()
    versions = re.findall(r"^rowquill \((\S+)\) ", text, re.M)
    dates = re.findall(r"^ -- .+>  (\w{3}), (\d{1,2}) (\w{3}) (\d{4}) 00:00:00 \+0000$", text, re.M)
    want = []
    for _, year, month, day in releases:
        t = time.gmtime(midnight(year, month, day))
        want.append((WEEKDAYS[t.tm_wday], str(t.tm_mday), MONTHS[t.tm_mon - 1], str(t.tm_year)))
    if versions != [r[0] for r in releases]:
        problems.append(f"Debian changelog's versions {versions}")
    if [(w, str(int(d)), m, y) for w, d, m, y in dates] != want:
        problems.append(f"Debian changelog's dates {dates}, not {want}")


def case_deb_changelog(args, work):
    need("dpkg-deb", "strip-nondeterminism")
    # Unpacked inside another repository, whose commit is not this tree's.
    outer = work
    if shutil.which("git") is not None:
        outer = os.path.join(work, "other-repository")
        os.makedirs(outer)
        with open(os.path.join(outer, "notes.txt"), "w") as f:
            f.write("another project\n")
        commit_all(outer, *commit_times())
    tree = os.path.join(outer, "rowquill")
    copy_tree(args.source, tree, work)
    changelog = os.path.join(tree, "CHANGELOG.md")
    with open(changelog, encoding="utf-8") as f:
        original = f.read()
    if not changelog_releases(original):
        raise AssertionError("CHANGELOG.md has no release heading")
    # The month boundaries, a leap day and the year's end; older releases
    # below, one of them of a later day in the year.
    variants = [
        [],
        [("1.03", "2027-01-31"), ("1.02", "2026-12-23")],
        [("1.04", "2028-02-29"), ("1.03", "2027-02-01"), ("1.02", "2027-01-01")],
        [("1.03", "2027-03-01"), ("1.02", "2027-02-28")],
        [("1.02", "2026-12-31")],
        [("1.02", "2031-01-01")],
    ]
    env = clean_env()
    build = os.path.join(tree, "build")
    failed = 0
    for number, releases in enumerate(variants):
        text = with_releases(original, releases) if releases else original
        with open(changelog, "w", encoding="utf-8") as f:
            f.write(text)
        listed = changelog_releases(text)
        expected = midnight(*listed[0][1:])
        if number == 0:
            deb = release_build(args, tree, build, "DEB", env)
        else:
            deb = package(args, build, "DEB", env)
        problems = []
        tarballs = check_deb_times(deb, expected, problems)
        check_debian_changelog(tarballs, listed, problems)
        failed |= report(f"the .deb of a tree without git, latest release {listed[0][1]}-"
                         f"{listed[0][2]}-{listed[0][3]} of {len(listed)}", problems, expected)
    return failed


def case_zip(args, work):
    need("git", "i686-w64-mingw32-g++", "strip-nondeterminism")
    tree, committer = committed_tree(args, work)
    env = clean_env()
    build = os.path.join(tree, "build-win32")
    zip_path = release_build(args, tree, build, "ZIP", env, "cmake/mingw-w64-i686.cmake")
    failed = 0
    problems = []
    check_zip_times(zip_path, committer, problems)
    failed |= report("the zip of a commit (its committer time)", problems, committer)
    problems = []
    check_version(tree, os.path.basename(zip_path), None, "rowquill-{}-win32", problems)
    failed |= report("the zip's version", problems)
    epoch = committer + 100 * DAY + 7
    problems = []
    check_zip_times(package(args, build, "ZIP", clean_env(SOURCE_DATE_EPOCH=str(epoch))), epoch, problems)
    failed |= report("the zip with SOURCE_DATE_EPOCH set", problems, epoch)
    # The same tree unpacked from a tarball: no git data, a January release.
    shutil.rmtree(os.path.join(tree, ".git"))
    changelog = os.path.join(tree, "CHANGELOG.md")
    with open(changelog, encoding="utf-8") as f:
        text = with_releases(f.read(), [("1.02", "2027-01-30")])
    with open(changelog, "w", encoding="utf-8") as f:
        f.write(text)
    expected = midnight(2027, 1, 30)
    problems = []
    check_zip_times(package(args, build, "ZIP", env), expected, problems)
    failed |= report("the zip of a tree without git", problems, expected)
    return failed


CASES = {"deb_commit": case_deb_commit, "deb_changelog": case_deb_changelog, "zip": case_zip}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--cpack", required=True)
    args = parser.parse_args()
    sys.stdout.reconfigure(line_buffering=True)
    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    try:
        for tool in (args.cmake, args.cpack):
            if not os.access(tool, os.X_OK):
                raise Skip(f"no {tool}")
        failed = CASES[args.case](args, work)
    except Skip as why:
        print(f"skipped: {why}")
        failed = SKIP
    # What a failed case built stays, to look into.
    if failed in (0, SKIP):
        shutil.rmtree(work, ignore_errors=True)
    return failed


if __name__ == "__main__":
    sys.exit(main())
