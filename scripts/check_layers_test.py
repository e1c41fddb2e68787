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

    def test_benchmarks_and_tests_declaring_their_deps_pass(self):
        rc, err = self.check({
            "bench/CMakeLists.txt": "function(qv_bench)\nendfunction()\n",
            "bench/low.cmake": (
                "qv_bench(NAME low SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/low.cpp\n"
                "  DEPS qv_low qv_utils benchmark::benchmark)\n"
            ),
            "bench/low.cpp": '#include "low/low.hpp"\n#include "utils/log.hpp"\n#include <vector>\n',
            "tests/fuzz/CMakeLists.txt": "",
            "tests/fuzz/low.cmake": "qv_fuzz(NAME low SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/low.cpp DEPS qv_low)",
            "tests/fuzz/low.cpp": '#include "low/low.hpp"\n#include <cstdint>\n',
            "tests/fuzz/replay_main.cpp": "#include <cstdio>\n",
            "tests/e2e/CMakeLists.txt": "add_executable(e2e a.cpp)\ntarget_link_libraries(e2e PRIVATE qv_utils)\n",
            "tests/e2e/a.cpp": '#include "tests/e2e/b.hpp"\n#include "utils/log.hpp"\n',
            "tests/e2e/b.hpp": "#pragma once\n",
            # A private library that the tests also link is one use each, not a repetition.
            "src/top/CMakeLists.txt": "qv_module(NAME top DEPS qv_low PRIVATE_DEPS z TEST_DEPS z)",
            "src/top/t.cpp": '#include "low/low.hpp"\n',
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
            ("angle-bracket include of another module",
             {"src/utils/log.cpp": "#include <low/low.hpp>\n"},
             'src/utils/log.cpp:1: includes "low/low.hpp" of qv_low'),
            ("angle-bracket include of a listed module",
             {"src/low/low.cpp": "#include <utils/log.hpp>\n"},
             "src/low/low.cpp:1: includes <utils/log.hpp>, a file of this project"),
            ("dependency nothing includes",
             {"src/top/CMakeLists.txt": "qv_module(NAME top DEPS qv_low PRIVATE_DEPS qv_utils)",
              "src/top/t.cpp": '#include "low/low.hpp"\n'},
             "qv_top lists qv_utils, which none of its files includes"),
            ("dependency only its tests include",
             {"src/top/CMakeLists.txt": "qv_module(NAME top DEPS qv_low qv_utils)",
              "src/top/t.cpp": '#include "low/low.hpp"\n',
              "src/top/t_test.cpp": '#include "utils/log.hpp"\n'},
             "qv_top lists qv_utils, which none of its files includes"),
            ("test dependency no test includes",
             {"src/top/CMakeLists.txt": "qv_module(NAME top DEPS qv_low TEST_DEPS qv_utils)",
              "src/top/t.cpp": '#include "low/low.hpp"\n',
              "src/top/t_test.cpp": '#include "low/low.hpp"\n'},
             "qv_top lists qv_utils in TEST_DEPS, which none of its tests includes"),
            ("listed twice",
             {"src/top/CMakeLists.txt": "qv_module(NAME top DEPS qv_low PRIVATE_DEPS qv_low)",
              "src/top/t.cpp": '#include "low/low.hpp"\n'},
             "qv_top lists qv_low twice"),
            ("benchmark includes what it does not list",
             {"bench/low.cmake": "qv_bench(NAME low SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/low.cpp DEPS qv_low)",
              "bench/low.cpp": '#include "low/low.hpp"\n#include "utils/log.hpp"\n'},
             'bench/low.cpp:2: includes "utils/log.hpp" of qv_utils, which bench_low does not list'),
            ("fuzz target lists what it does not include",
             {"tests/fuzz/low.cmake": (
                 "qv_fuzz(NAME low SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/low.cpp DEPS qv_low qv_utils)"),
              "tests/fuzz/low.cpp": '#include "low/low.hpp"\n'},
             "tests/fuzz/low.cmake: fuzz_low lists qv_utils, which none of its files includes"),
            ("test folder includes what its target does not link",
             {"tests/e2e/CMakeLists.txt": "target_link_libraries(e2e PRIVATE qv_utils)\n",
              "tests/e2e/a.cpp": '#include "low/low.hpp"\n'},
             'tests/e2e/a.cpp:1: includes "low/low.hpp" of qv_low'),
            ("support header includes a module the support library does not link",
             {"tests/support/CMakeLists.txt": "target_link_libraries(qv_test_support PUBLIC qv_utils)",
              "tests/support/w.hpp": '#include "low/low.hpp"\n'},
             'tests/support/w.hpp:1: includes "low/low.hpp" of qv_low'),
        ]
        for label, extra, expected in cases:
            with self.subTest(label):
                rc, err = self.check(extra)
                self.assertEqual(rc, 1, err)
                self.assertIn(expected, err)


if __name__ == "__main__":
    unittest.main()
