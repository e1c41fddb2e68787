#!/usr/bin/env python3
"""Checks that the module dependencies declared in CMake are the ones the code uses.

Every folder under src/ with a CMakeLists.txt calling qv_module(NAME n DEPS ... PRIVATE_DEPS ...
TEST_DEPS ...) is module qv_<n>; a source file belongs to the deepest such folder above it.
A quoted #include that names a file of another module is allowed only when the including
module lists that module in DEPS or PRIVATE_DEPS (test sources: also TEST_DEPS). Listing is
direct: a module that includes utils/ names qv_utils even when a dependency already brings it,
so the lists read as the truth about each module. src/main.cpp is the program and may include
any module. The module graph (DEPS and PRIVATE_DEPS) must have no cycle.

Nothing here knows a module by name, so a new module passes once its CMakeLists.txt names what
it includes.

usage: scripts/check-layers.py [--root DIR] [--graph]
  --graph  prints the declared graph (one "module: deps" line each) instead of checking.
Exit status: 0 clean, 1 violations (one line each on standard error), 2 bad input.
"""

import argparse
import os
import re
import sys

QV_MODULE_RE = re.compile(r"qv_module\s*\((.*?)\)", re.S)
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
KEYWORDS = ("NAME", "DEPS", "PRIVATE_DEPS", "TEST_DEPS", "NO_MAIN")
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".inc", ".cc")
# Targets outside src/ that module tests may name in TEST_DEPS, by the folder they live in.
EXTRA_MODULES = {"tests/support": "qv_test_support"}


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def parse_module(lists_path):
    """(name, deps, private_deps, test_deps) of a qv_module call, or None without one."""
    with open(lists_path, encoding="utf-8") as f:
        text = strip_comments(f.read())
    match = QV_MODULE_RE.search(text)
    if not match:
        return None
    fields = {k: [] for k in KEYWORDS}
    current = None
    for word in match.group(1).split():
        if word in KEYWORDS:
            current = word
            continue
        if current is not None:
            fields[current].append(word)
    if len(fields["NAME"]) != 1:
        raise ValueError(f"{lists_path}: qv_module needs exactly one NAME")
    return ("qv_" + fields["NAME"][0], fields["DEPS"], fields["PRIVATE_DEPS"], fields["TEST_DEPS"])


def load_modules(root):
    """Maps module folder (relative to root, '/'-separated) to its declaration."""
    modules = {}
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, "src")):
        dirnames.sort()
        if "CMakeLists.txt" not in filenames:
            continue
        decl = parse_module(os.path.join(dirpath, "CMakeLists.txt"))
        if decl is None:
            continue
        rel = os.path.relpath(dirpath, root).replace(os.sep, "/")
        modules[rel] = decl
    return modules


def owner(rel_path, folders):
    """The deepest module folder holding rel_path, or None."""
    best = None
    for folder in folders:
        if rel_path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def resolve(include, including_rel, root):
    """Path (relative to root) of the file an include names, or None when it is not ours."""
    candidates = [
        os.path.join("src", include),
        include,
        os.path.join(os.path.dirname(including_rel), include),
    ]
    for c in candidates:
        c = os.path.normpath(c).replace(os.sep, "/")
        if os.path.isfile(os.path.join(root, c)):
            return c
    return None


def find_cycles(graph):
    """Every cycle found by a depth-first walk, each as a list of module names."""
    cycles, state, stack = [], {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for dep in sorted(graph.get(node, ())):
            if dep not in graph:
                continue
            if state.get(dep) == "open":
                cycles.append(stack[stack.index(dep):] + [dep])
            elif dep not in state:
                visit(dep)
        stack.pop()
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node)
    return cycles


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), ".."))
    parser.add_argument("--graph", action="store_true")
    args = parser.parse_args()
    root = os.path.abspath(args.root)

    try:
        modules = load_modules(root)
    except (OSError, ValueError) as e:
        print(f"check-layers: {e}", file=sys.stderr)
        return 2
    graph = {name: set(deps) | set(priv) for name, deps, priv, _ in modules.values()}
    known = {decl[0] for decl in modules.values()} | set(EXTRA_MODULES.values())

    if args.graph:
        for name in sorted(graph):
            print(f"{name}: {' '.join(sorted(d for d in graph[name] if d in known))}")
        return 0

    problems = []
    for folder, (name, deps, priv, test_deps) in sorted(modules.items()):
        for dep in deps + priv + test_deps:
            if dep.startswith("qv_") and dep not in known:
                problems.append(f"{folder}/CMakeLists.txt: {name} names unknown module {dep}")

    folders = list(modules) + list(EXTRA_MODULES)
    name_of = {folder: decl[0] for folder, decl in modules.items()}
    name_of.update(EXTRA_MODULES)
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, "src")):
        dirnames.sort()
        for filename in sorted(filenames):
            if not filename.endswith(SOURCE_SUFFIXES):
                continue
            rel = os.path.relpath(os.path.join(dirpath, filename), root).replace(os.sep, "/")
            if rel == "src/main.cpp":
                continue
            home = owner(rel, modules)
            if home is None:
                problems.append(f"{rel}: not inside any module folder")
                continue
            name, deps, priv, test_deps = modules[home]
            allowed = {name} | set(deps) | set(priv)
            if filename.endswith("_test.cpp"):
                allowed |= set(test_deps)
            with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                text = f.read()
            for line_no, include in (
                (text.count("\n", 0, m.start()) + 1, m.group(1)) for m in INCLUDE_RE.finditer(text)
            ):
                target = resolve(include, rel, root)
                if target is None:
                    continue
                target_home = owner(target, folders)
                if target_home is None:
                    continue
                target_name = name_of[target_home]
                if target_name not in allowed:
                    problems.append(
                        f"{rel}:{line_no}: includes \"{include}\" of {target_name}, "
                        f"which {name} does not list in its CMakeLists.txt"
                    )

    for cycle in find_cycles(graph):
        problems.append("dependency cycle: " + " -> ".join(cycle))

    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check-layers: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
