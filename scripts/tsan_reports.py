#!/usr/bin/env python3
"""Reads the ThreadSanitizer report files of a test-tsan run (log_path=DIR/tsan
gives DIR/tsan.<pid>) and fails when any report has a frame in our sources.
Reports entirely outside them are counted and listed by kind only.

usage: tsan_reports.py REPORT_DIR SOURCE_DIR"""
import re
import sys
from pathlib import Path


# Our files as a build directory's relative paths name them.
OURS = re.compile(r"(?<![\w./])(\.\./)+src/(zelmarik|bindings|testkit)/")


def reports(text):
    """The report blocks of one file."""
    for block in re.split(r"^={10,}\s*$", text, flags=re.M):
        if "WARNING: ThreadSanitizer:" in block or "ERROR: ThreadSanitizer:" in block:
            yield block.strip()


def main():
    report_dir, source_dir = Path(sys.argv[1]), str(Path(sys.argv[2]).resolve())
    ours, others = [], {}
    for path in sorted(report_dir.glob("tsan*")):
        for block in reports(path.read_text(errors="replace")):
            frames = [line for line in block.splitlines() if re.match(r"\s*#\d+ ", line)]
            if any(source_dir + "/" in f or OURS.search(f) for f in frames):
                ours.append((path.name, block))
            else:
                kind = re.search(r"ThreadSanitizer: ([^(\n]+)", block).group(1).strip()
                others[kind] = others.get(kind, 0) + 1
    for kind, n in sorted(others.items()):
        print(f"tsan: {n} report(s) outside our sources: {kind}")
    for name, block in ours:
        print(f"---- {name}\n{block}\n")
    print(f"tsan: {len(ours)} report(s) with a frame in {source_dir}")
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main())
