#!/usr/bin/env python3
"""Fails when the product executable holds test-only code.

Test-only code lives in *_testing files and tests/support/, which the product never links
(docs/architecture.md); a test seam written into a library instead ships in every binary. This
reads the executable's defined symbols (nm -C) and prints those whose names say they serve tests.

usage: scripts/check-product-symbols.py EXECUTABLE
Exit status: 0 none found, 1 some found, 2 the symbols could not be read.
"""

import re
import subprocess
import sys

# Names that only test code gives: the *_testing helpers and seams, test peers, the support
# library's namespace.
TEST_ONLY = re.compile(r"testing|Testing|TestPeer|ForTest|for_test|test_support::")


def test_only_symbols(nm_lines):
    """The demangled names in `nm -C` output lines that match TEST_ONLY, each once."""
    found = set()
    for line in nm_lines:
        parts = line.split(None, 2)
        if len(parts) != 3:
            continue
        name = parts[2]
        if TEST_ONLY.search(name):
            found.add(name)
    return sorted(found)


def main(argv):
    if len(argv) != 2:
        print(__doc__.strip().splitlines()[-2], file=sys.stderr)
        return 2
    try:
        out = subprocess.run(
            ["nm", "-C", "--defined-only", argv[1]], capture_output=True, text=True, check=True
        ).stdout
    except (OSError, subprocess.CalledProcessError) as e:
        print(f"check-product-symbols: {argv[1]}: {e}", file=sys.stderr)
        return 2
    found = test_only_symbols(out.splitlines())
    for name in found:
        print(f"test-only symbol in {argv[1]}: {name}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
