#!/usr/bin/env python3
"""Lists the tests that skipped, from the gtest XML results of a CTest run.

CTest counts a test binary as passed when some of its tests skipped, so a run that silently
tests less looks the same as a full one; this prints one "SKIPPED suite.test: reason" line per
skipped test, then their number. The results are the test-results/*.xml files the unit-test
entries write (cmake/qv.cmake).

usage: scripts/skipped-tests.py RESULTS_DIR
Exit status: 0 (skips are reported, not failures), 2 bad input.
"""

import glob
import os
import sys
import xml.etree.ElementTree as ET


def skipped_in(path):
    """(name, reason) of every skipped test case in one gtest XML file."""
    out = []
    root = ET.parse(path).getroot()
    for case in root.iter("testcase"):
        skip = case.find("skipped")
        if case.get("result") != "skipped" and skip is None:
            continue
        reason = ""
        if skip is not None:
            reason = (skip.get("message") or skip.text or "").strip()
        name = f"{case.get('classname')}.{case.get('name')}"
        out.append((name, reason.splitlines()[-1] if reason else ""))
    return out


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    found = []
    for path in sorted(glob.glob(os.path.join(argv[1], "*.xml"))):
        try:
            found += skipped_in(path)
        except (OSError, ET.ParseError) as e:
            print(f"skipped-tests: {path}: {e}", file=sys.stderr)
            return 2
    for name, reason in sorted(set(found)):
        print(f"SKIPPED {name}: {reason}" if reason else f"SKIPPED {name}")
    print(f"{len(set(found))} test(s) skipped")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
