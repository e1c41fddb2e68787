#!/usr/bin/env python3
"""Tests of check-layers.py on small module trees made here."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-layers.py")


def make_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


def run(root):
    p = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True)
    return p.returncode, p.stderr


BASE = {
    "src/utils/CMakeLists.txt": "qv_module(NAME utils DEPS Threads::Threads)\n",
    "src/utils/log.hpp": "#pragma once\n",
    "src/low/CMakeLists.txt": "qv_module(NAME low\n  DEPS qv_utils  # logging\n)\n",
    "src/low/low.hpp": '#pragma once\n#include "utils/log.hpp"\n#include <vector>\n',
    "src/low/low.cpp": '#include "low/low.hpp"\n#include "limits.hpp"\n',
    "src/low/limits.hpp": "#pragma once\n",
    "src/main.cpp": '#include "low/low.hpp"\n#include "utils/log.hpp"\n',
}


class CheckLayers(unittest.TestCase):
    def check(self, extra):
        with tempfile.TemporaryDirectory() as root:
            files = dict(BASE)
            files.update(extra)
            make_tree(root, files)
            return run(root)

    def test_declared_tree_passes(self):
        self.assertEqual(self.check({}), (0, ""))

    def test_new_module_declaring_its_deps_passes(self):
        rc, err = self.check({
            "src/low/sub/a.cpp": '#include "low/low.hpp"\n#include "utils/log.hpp"\n',
            "src/low/sub/a_test.cpp": '#include "tests/support/t.hpp"\n',
            "src/low/sub/CMakeLists.txt": (
                "qv_module(NAME low_sub DEPS qv_low PRIVATE_DEPS qv_utils TEST_DEPS qv_test_support)"
            ),
            "tests/support/t.hpp": "#pragma once\n",
        })
        self.assertEqual((rc, err), (0, ""))

    def test_failures(self):
        cases = [
            ("include outside the list",
             {"src/utils/log.cpp": '#include "low/low.hpp"\n'},
             'src/utils/log.cpp:1: includes "low/low.hpp" of qv_low'),
            ("transitive dependency is not enough",
             {"src/top/CMakeLists.txt": "qv_module(NAME top DEPS qv_low)",
              "src/top/t.cpp": '#include "utils/log.hpp"\n'},
             "which qv_top does not list"),
            ("test dependency only for tests",
             {"src/top/CMakeLists.txt": "qv_module(NAME top DEPS qv_low TEST_DEPS qv_utils)",
              "src/top/t.cpp": '#include "utils/log.hpp"\n'},
             "src/top/t.cpp:1:"),
            ("cycle",
             {"src/utils/CMakeLists.txt": "qv_module(NAME utils PRIVATE_DEPS qv_low)"},
             "dependency cycle: qv_low -> qv_utils -> qv_low"),
            ("unknown module",
             {"src/top/CMakeLists.txt": "qv_module(NAME top DEPS qv_nowhere)"},
             "qv_top names unknown module qv_nowhere"),
        ]
        for label, extra, expected in cases:
            with self.subTest(label):
                rc, err = self.check(extra)
                self.assertEqual(rc, 1, err)
                self.assertIn(expected, err)


if __name__ == "__main__":
    unittest.main()
