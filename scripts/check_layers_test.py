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


def run(root, *args):
    p = subprocess.run(
        [sys.executable, SCRIPT, "--root", root, *args], capture_output=True, text=True
    )
    return p.returncode, p.stderr


def run_out(root, *args):
    p = subprocess.run(
        [sys.executable, SCRIPT, "--root", root, *args], capture_output=True, text=True
    )
    return p.returncode, p.stdout


BASE = {
    "src/utils/CMakeLists.txt": "qv_module(NAME utils DEPS Threads::Threads)\n",
    "src/utils/log.hpp": "#pragma once\n",
    "src/low/CMakeLists.txt": "qv_module(NAME low\n  DEPS qv_utils  # logging\n)\n",
    "src/low/low.hpp": '#pragma once\n#include "utils/log.hpp"\n#include <vector>\n',
    "src/low/low.cpp": '#include "low/low.hpp"\n#include "limits.hpp"\n',
    "src/low/limits.hpp": "#pragma once\n",
    "src/main.cpp": '#include "low/low.hpp"\n',
    "CMakeLists.txt": (
        "add_executable(prog src/main.cpp)\n"
        "target_link_libraries(prog PRIVATE qv_low qv_all_modules)  # qv_all_modules: no module\n"
    ),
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
            "src/low_sub/a.cpp": '#include "low/low.hpp"\n#include "utils/log.hpp"\n',
            "src/low_sub/a_test.cpp": '#include "tests/support/t.hpp"\n',
            "src/low_sub/CMakeLists.txt": (
                "qv_module(NAME low_sub PRIVATE_DEPS qv_low qv_utils TEST_DEPS qv_test_support)"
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
            "src/top/CMakeLists.txt": "qv_module(NAME top PRIVATE_DEPS qv_low z TEST_DEPS z)",
            "src/top/t.cpp": '#include "low/low.hpp"\n',
        })
        self.assertEqual((rc, err), (0, ""))

    def test_test_only_files_are_test_code(self):
        rc, err = self.check({
            # A test-only header may include what only the tests list; it counts as their use.
            "src/low/low_testing.hpp": '#pragma once\n#include "tests/support/t.hpp"\n',
            "src/low/ref_testing.cpp": '#include "low/low_testing.hpp"\n',
            "src/low/low_test.cpp": '#include "low/low_testing.hpp"\n',
            "src/low/CMakeLists.txt": "qv_module(NAME low DEPS qv_utils TEST_DEPS qv_test_support)",
            "tests/support/t.hpp": "#pragma once\n",
            # Another module's tests and a benchmark name the test-only library.
            "src/top/CMakeLists.txt": "qv_module(NAME top PRIVATE_DEPS qv_low TEST_DEPS qv_low_testing)",
            "src/top/t.cpp": '#include "low/low.hpp"\n',
            "src/top/t_test.cpp": '#include "low/low_testing.hpp"\n',
            "bench/CMakeLists.txt": "",
            "bench/low.cmake": (
                "qv_bench(NAME low SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/low.cpp DEPS qv_low_testing)"
            ),
            "bench/low.cpp": '#include "low/low_testing.hpp"\n',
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
            ("public dependency only its sources include",
             {"src/top/CMakeLists.txt": "qv_module(NAME top DEPS qv_low)",
              "src/top/t.hpp": "#pragma once\n",
              "src/top/t.cpp": '#include "top/t.hpp"\n#include "low/low.hpp"\n'},
             "qv_top lists qv_low in DEPS, which none of its headers includes"),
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
            ("module folder inside another module's folder",
             {"src/low/sub/CMakeLists.txt": "qv_module(NAME low_sub DEPS qv_low)",
              "src/low/sub/a.cpp": '#include "low/low.hpp"\n'},
             "src/low/sub: module folder inside module folder src/low: "
             "modules are flat under src/"),
            ("nested module folder named after its module",
             {"src/low/sub/CMakeLists.txt": "qv_module(NAME sub DEPS qv_low)",
              "src/low/sub/a.cpp": '#include "low/low.hpp"\n'},
             "src/low/sub: module folder inside module folder src/low"),
            ("module folder not named after its module",
             {"src/top/CMakeLists.txt": "qv_module(NAME upper DEPS qv_low)",
              "src/top/t.cpp": '#include "low/low.hpp"\n'},
             "src/top/CMakeLists.txt: qv_upper belongs in src/upper"),
            ("module folder below a folder that is no module",
             {"src/group/top/CMakeLists.txt": "qv_module(NAME top DEPS qv_low)",
              "src/group/top/t.cpp": '#include "low/low.hpp"\n'},
             "src/group/top/CMakeLists.txt: qv_top belongs in src/top"),
            ("library source includes a test-only file of its own module",
             {"src/low/low_testing.hpp": "#pragma once\n",
              "src/low/low.cpp": '#include "low/low.hpp"\n#include "low/low_testing.hpp"\n'},
             'src/low/low.cpp:2: includes "low/low_testing.hpp", a test-only file, into a library'),
            ("library header includes another module's test-only file",
             {"src/low/low_testing.hpp": "#pragma once\n",
              "src/top/CMakeLists.txt": "qv_module(NAME top DEPS qv_low qv_low_testing)",
              "src/top/t.hpp": '#include "low/low.hpp"\n#include "low/low_testing.hpp"\n'},
             'src/top/t.hpp:2: includes "low/low_testing.hpp", a test-only file, into a library'),
            ("test includes another module's test-only file without its library",
             {"src/low/low_testing.hpp": "#pragma once\n",
              "src/top/CMakeLists.txt": "qv_module(NAME top PRIVATE_DEPS qv_low TEST_DEPS qv_low)",
              "src/top/t.cpp": '#include "low/low.hpp"\n',
              "src/top/t_test.cpp": '#include "low/low_testing.hpp"\n'},
             'src/top/t_test.cpp:1: includes "low/low_testing.hpp" of qv_low_testing, '
             "which qv_top does not list"),
            ("test-only file includes what the tests do not list",
             {"src/low/low_testing.cpp": '#include "tests/support/t.hpp"\n',
              "tests/support/t.hpp": "#pragma once\n"},
             'src/low/low_testing.cpp:1: includes "tests/support/t.hpp" of qv_test_support'),
            ("support header includes a module the support library does not link",
             {"tests/support/CMakeLists.txt": "target_link_libraries(qv_test_support PUBLIC qv_utils)",
              "tests/support/w.hpp": '#include "low/low.hpp"\n'},
             'tests/support/w.hpp:1: includes "low/low.hpp" of qv_low'),
            ("process entry includes what its executable does not link",
             {"src/main.cpp": '#include "low/low.hpp"\n#include "utils/log.hpp"\n'},
             'src/main.cpp:2: includes "utils/log.hpp" of qv_utils, which the executable'),
            ("executable links a module its entry does not include",
             {"CMakeLists.txt": "add_executable(prog src/main.cpp)\n"
                                "target_link_libraries(prog PRIVATE qv_low qv_utils)\n"},
             "CMakeLists.txt: the executable links qv_utils, which src/main.cpp does not include"),
            ("process entry without its executable",
             {"CMakeLists.txt": "add_executable(prog src/other.cpp)\n"},
             "src/main.cpp: no executable of the root CMakeLists.txt is built from it"),
        ]
        for label, extra, expected in cases:
            with self.subTest(label):
                rc, err = self.check(extra)
                self.assertEqual(rc, 1, err)
                self.assertIn(expected, err)


# A diamond with a shortcut: top names low and utils, mid names low and utils, low names utils.
GRAPH = {
    "src/mid/CMakeLists.txt": "qv_module(NAME mid DEPS qv_low qv_utils)",
    "src/mid/m.hpp": '#include "low/low.hpp"\n#include "utils/log.hpp"\n',
    "src/top/CMakeLists.txt": "qv_module(NAME top PRIVATE_DEPS qv_mid qv_low qv_utils z)",
    "src/top/t.cpp": '#include "mid/m.hpp"\n#include "low/low.hpp"\n#include "utils/log.hpp"\n',
    "src/side/CMakeLists.txt": "qv_module(NAME side PRIVATE_DEPS qv_utils)",
    "src/side/s.cpp": '#include "utils/log.hpp"\n',
}
DRAWN = """layer 3
  top    -> mid
layer 2
  mid    -> low
layer 1
  low    -> utils
  side   -> utils
layer 0
  utils
"""

DOC_TEXT = """# Architecture

Words before the graph.

<!-- module graph: begin -->
{}<!-- module graph: end -->

Words after it.
"""


class Drawing(unittest.TestCase):
    def tree(self, root, extra):
        files = dict(BASE)
        files.update(GRAPH)
        files.update(extra)
        make_tree(root, files)

    def test_layers_hold_only_the_edges_no_longer_path_implies(self):
        with tempfile.TemporaryDirectory() as root:
            self.tree(root, {})
            self.assertEqual(run_out(root, "--draw"), (0, DRAWN))

    def test_long_dependency_lists_wrap_under_the_first(self):
        names = [f"module_with_a_long_name_{i:02}" for i in range(12)]
        extra = {
            "src/wide/CMakeLists.txt": "qv_module(NAME wide DEPS "
            + " ".join("qv_" + n for n in names) + ")",
            "src/wide/w.cpp": "".join(f'#include "{n}/a.hpp"\n' for n in names),
        }
        for n in names:
            extra[f"src/{n}/CMakeLists.txt"] = f"qv_module(NAME {n})"
            extra[f"src/{n}/a.hpp"] = "#pragma once\n"
        with tempfile.TemporaryDirectory() as root:
            self.tree(root, extra)
            rc, out = run_out(root, "--draw")
        self.assertEqual(rc, 0)
        lines = out.splitlines()
        start = lines.index("  wide" + " " * 22 + "  -> " + " ".join(names[:2]))
        block = lines[start:lines.index("layer 0")]
        self.assertGreater(len(block), 1)
        self.assertTrue(all(len(line) <= 100 for line in block))
        self.assertTrue(all(line.startswith(" " * 33) for line in block[1:]))
        self.assertEqual(" ".join(block).split()[2:], names)

    def test_document_holds_the_drawing(self):
        cases = [
            ("current drawing", DOC_TEXT.format("```\n" + DRAWN + "```\n"), 0, ""),
            ("stale drawing", DOC_TEXT.format("```\nlayer 0\n  utils\n```\n"), 1,
             "docs/architecture.md: the module graph differs from the modules' CMakeLists.txt; "
             "redraw it with python3 scripts/check-layers.py --update-doc"),
            ("no markers", "# Architecture\n", 1,
             "docs/architecture.md: no module graph between"),
        ]
        for label, doc, rc, expected in cases:
            with self.subTest(label), tempfile.TemporaryDirectory() as root:
                self.tree(root, {"docs/architecture.md": doc})
                got_rc, err = run(root)
                self.assertEqual(got_rc, rc, err)
                self.assertIn(expected, err)

    def test_update_doc_redraws_between_the_markers_only(self):
        with tempfile.TemporaryDirectory() as root:
            self.tree(root, {"docs/architecture.md": DOC_TEXT.format("old\nlines\n")})
            self.assertEqual(run(root, "--update-doc"), (0, ""))
            with open(os.path.join(root, "docs/architecture.md"), encoding="utf-8") as f:
                self.assertEqual(f.read(), DOC_TEXT.format("```\n" + DRAWN + "```\n"))
            self.assertEqual(run(root), (0, ""))

    def test_update_doc_without_markers_is_bad_input(self):
        with tempfile.TemporaryDirectory() as root:
            self.tree(root, {"docs/architecture.md": "# Architecture\n"})
            rc, err = run(root, "--update-doc")
        self.assertEqual(rc, 2)
        self.assertIn("no lines <!-- module graph: begin -->", err)


if __name__ == "__main__":
    unittest.main()
