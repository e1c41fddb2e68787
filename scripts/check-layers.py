#!/usr/bin/env python3
"""Checks that the module dependencies declared in CMake are the ones the code uses.

Every folder under src/ with a CMakeLists.txt calling qv_module(NAME n DEPS ... PRIVATE_DEPS ...
TEST_DEPS ...) is module qv_<n>. Modules are flat: module qv_<n> is the folder src/<n>, and no
module folder lies inside another one. A source file belongs to the module folder above it.
An #include that names a file of another module is allowed only when the including module
lists that module in DEPS or PRIVATE_DEPS (test sources: also TEST_DEPS). Listing is direct: a
module that includes utils/ names qv_utils even when a dependency already brings it, so the
lists read as the truth about each module. The lists hold nothing else either: a module listed
that no file of the module includes (in TEST_DEPS: no test file), or one listed twice, is a
problem. Our own files are included with quotes; an angle-bracket include of one is a problem
and is checked like a quoted one. DEPS are what the module's headers include (they reach every
user of the module); what only its other files include is PRIVATE_DEPS. src/main.cpp, the
process entry, may include the modules that the root CMakeLists.txt links to the executable
built from it (target_link_libraries of that add_executable) and must use each of them. The
module graph (DEPS and PRIVATE_DEPS) must have no cycle.

Test code is the *_test.cpp files and the test-only files named *_testing.hpp or *_testing.cpp.
The build links a module's test-only files into its own test binary only, as library
qv_<n>_testing: another module's tests (or a benchmark) that include them list qv_<n>_testing in
TEST_DEPS (DEPS), and a file of a library never includes a test-only file.

Benchmarks and tests outside src/ follow the same rules: a source named by qv_bench(NAME n
SOURCES ... DEPS ...) or qv_fuzz(...) in a .cmake file under bench/ or tests/ may include the
modules of its DEPS (which it must use), and any other file there those that its folder's
CMakeLists.txt links with target_link_libraries.

docs/architecture.md, when it exists, holds the drawing of the module graph (see --draw)
between the lines "<!-- module graph: begin -->" and "<!-- module graph: end -->"; a drawing
that differs from the graph is a problem.

Nothing here knows a module by name, so a new module passes once its CMakeLists.txt names what
it includes.

usage: scripts/check-layers.py [--root DIR] [--graph | --draw | --update-doc]
  --graph       prints the declared graph (one "module: deps" line each) instead of checking.
  --draw        prints the layered drawing: each module on its layer (layer 0 depends on no
                module of ours, every other one lies one above its highest dependency) with
                the dependencies that no longer path already implies.
  --update-doc  redraws the graph in docs/architecture.md.
Exit status: 0 clean, 1 violations (one line each on standard error), 2 bad input.
"""

import argparse
import os
import re
import sys

QV_MODULE_RE = re.compile(r"qv_module\s*\((.*?)\)", re.S)
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*(?:"([^"]+)"|<([^>]+)>)', re.M)
CALL_RE = re.compile(r"^\s*(qv_bench|qv_fuzz)\s*\((.*?)\)", re.S | re.M)
LINK_RE = re.compile(r"target_link_libraries\s*\((.*?)\)", re.S)
CALL_KEYWORDS = ("NAME", "SOURCES", "DEPS", "SEEDS")
OUTSIDE_SRC = ("bench", "tests")
KEYWORDS = ("NAME", "DEPS", "PRIVATE_DEPS", "TEST_DEPS", "NO_MAIN", "OWN_TEST_MAIN")
SOURCE_SUFFIXES = (".cpp", ".hpp", ".h", ".inc", ".cc")
TESTING_SUFFIXES = ("_testing.hpp", "_testing.cpp")
# Targets outside src/ that module tests may name in TEST_DEPS, by the folder they live in.
EXTRA_MODULES = {"tests/support": "qv_test_support"}
MAIN = "src/main.cpp"
EXECUTABLE_RE = re.compile(r"add_executable\s*\(\s*(\S+)\s+(?:\S+\s+)*?src/main\.cpp\b")
DOC = "docs/architecture.md"
DOC_BEGIN = "<!-- module graph: begin -->"
DOC_END = "<!-- module graph: end -->"
REDRAW = "python3 scripts/check-layers.py --update-doc"
DRAW_COLUMNS = 100


def strip_comments(text):
    return "\n".join(line.split("#", 1)[0] for line in text.splitlines())


def parse_words(text, keywords):
    """The words after each keyword of a call's argument text."""
    fields = {k: [] for k in keywords}
    current = None
    for word in text.split():
        if word in keywords:
            current = word
            continue
        if current is not None:
            fields[current].append(word)
    return fields


def parse_module(lists_path):
    """(name, deps, private_deps, test_deps) of a qv_module call, or None without one."""
    with open(lists_path, encoding="utf-8") as f:
        text = strip_comments(f.read())
    match = QV_MODULE_RE.search(text)
    if not match:
        return None
    fields = parse_words(match.group(1), KEYWORDS)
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


def layout_problems(modules):
    """A problem for each module folder that is not src/<its name>."""
    problems = []
    for folder, decl in sorted(modules.items()):
        outer = owner(folder, modules)
        if outer is not None:
            problems.append(
                f"{folder}: module folder inside module folder {outer}: "
                f"modules are flat under src/"
            )
        expected = "src/" + decl[0][len("qv_"):]
        if folder != expected:
            problems.append(f"{folder}/CMakeLists.txt: {decl[0]} belongs in {expected}")
    return problems


def layers(graph):
    """Maps each module to its layer: 0 without dependencies, else one above its highest."""
    layer = {}
    for start in sorted(graph):
        # A work stack rather than recursion; a cycle (reported elsewhere) is cut where it closes.
        stack, open_ = [start], {start}
        while stack:
            node = stack[-1]
            if node in layer:
                stack.pop()
                continue
            pending = [d for d in sorted(graph[node]) if d not in layer and d not in open_]
            if pending:
                stack.append(pending[0])
                open_.add(pending[0])
                continue
            layer[node] = 1 + max((layer[d] for d in graph[node] if d in layer), default=-1)
            open_.discard(node)
            stack.pop()
    return layer


def reachable(graph, start):
    """Every module that start depends on, directly or not."""
    seen, stack = set(), list(graph[start])
    while stack:
        node = stack.pop()
        if node not in seen:
            seen.add(node)
            stack.extend(graph[node])
    return seen


def reduction(graph):
    """Each module's dependencies that no other dependency of it already reaches."""
    below = {node: reachable(graph, node) for node in graph}
    return {
        node: {d for d in deps if not any(d in below[o] for o in deps if o != d)}
        for node, deps in graph.items()
    }


def short(name):
    return name[len("qv_"):] if name.startswith("qv_") else name


def draw(graph):
    """The layered drawing of the graph, top layer first, as lines of text.

    A long list of dependencies continues on lines of its own under the first one, so that the
    drawing stays within DRAW_COLUMNS where the names allow it.
    """
    layer, reduced = layers(graph), reduction(graph)
    width = max((len(n) for n in graph), default=0)
    indent = " " * (2 + width + 5)
    lines = []
    for level in range(max(layer.values(), default=-1), -1, -1):
        lines.append(f"layer {level}")
        for node in sorted(n for n in graph if layer[n] == level):
            line = f"  {node:<{width}}  -> "
            first = True
            for dep in sorted(reduced[node]):
                if not first and len(line) + 1 + len(dep) > DRAW_COLUMNS:
                    lines.append(line)
                    line, first = indent, True
                line += dep if first else " " + dep
                first = False
            lines.append(line if not first else f"  {node}")
    return lines


def doc_drawing(lines):
    """The lines between the markers, with the fence around the drawing."""
    return ["```"] + lines + ["```"]


def split_doc(text):
    """(before, drawing, after) of the document's text around the markers, or None."""
    begin, end = text.find(DOC_BEGIN + "\n"), text.find(DOC_END)
    if begin < 0 or end < begin:
        return None
    head = begin + len(DOC_BEGIN) + 1
    return text[:head], text[head:end], text[end:]


def doc_problems(root, drawing):
    path = os.path.join(root, DOC)
    if not os.path.isfile(path):
        return []
    with open(path, encoding="utf-8") as f:
        parts = split_doc(f.read())
    if parts is None:
        return [f"{DOC}: no module graph between {DOC_BEGIN} and {DOC_END}; add the markers "
                f"and run {REDRAW}"]
    if parts[1] != "\n".join(doc_drawing(drawing)) + "\n":
        return [f"{DOC}: the module graph differs from the modules' CMakeLists.txt; "
                f"redraw it with {REDRAW}"]
    return []


def update_doc(root, drawing):
    path = os.path.join(root, DOC)
    with open(path, encoding="utf-8") as f:
        parts = split_doc(f.read())
    if parts is None:
        raise ValueError(f"{DOC}: no lines {DOC_BEGIN} and {DOC_END} to draw between")
    with open(path, "w", encoding="utf-8") as f:
        f.write(parts[0] + "\n".join(doc_drawing(drawing)) + "\n" + parts[2])


def is_testing(rel):
    """Whether the file is test-only code that tests include or link (not a test itself)."""
    return rel.endswith(TESTING_SUFFIXES)


def is_test_code(rel):
    return rel.endswith("_test.cpp") or is_testing(rel)


def testing_modules(root, modules):
    """Maps each module folder holding test-only files to the name of their library."""
    out = {}
    for folder, decl in modules.items():
        path = os.path.join(root, folder)
        if any(is_testing(f) for f in os.listdir(path)):
            out[folder] = decl[0] + "_testing"
    return out


def owner(rel_path, folders):
    """The deepest module folder holding rel_path, or None."""
    best = None
    for folder in folders:
        if rel_path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def resolve(include, including_rel, root, angle=False):
    """Path (relative to root) of the file an include names, or None when it is not ours."""
    candidates = [os.path.join("src", include)]
    if not angle:
        candidates += [include, os.path.join(os.path.dirname(including_rel), include)]
    for c in candidates:
        c = os.path.normpath(c).replace(os.sep, "/")
        if os.path.isfile(os.path.join(root, c)):
            return c
    return None


def includes_of(root, rel):
    """(line, include, angle) of every #include in the file."""
    with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
        text = f.read()
    for m in INCLUDE_RE.finditer(text):
        line_no = text.count("\n", 0, m.start()) + 1
        if m.group(1) is not None:
            yield line_no, m.group(1), False
        else:
            yield line_no, m.group(2), True


def source_files(root, top):
    """Every source file under root/top, relative to root, in a stable order."""
    for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
        dirnames.sort()
        for filename in sorted(filenames):
            if filename.endswith(SOURCE_SUFFIXES):
                yield os.path.relpath(os.path.join(dirpath, filename), root).replace(os.sep, "/")


def load_outside_targets(root):
    """The qv_bench/qv_fuzz calls and the folder link lists under bench/ and tests/.

    Returns (calls, links): calls is a list of (where, target, sources, deps) with sources
    relative to root; links maps a folder holding a CMakeLists.txt to the qv_ targets it links.
    """
    calls, links = [], {}
    for top in OUTSIDE_SRC:
        for dirpath, dirnames, filenames in os.walk(os.path.join(root, top)):
            dirnames.sort()
            folder = os.path.relpath(dirpath, root).replace(os.sep, "/")
            for filename in sorted(filenames):
                if not (filename.endswith(".cmake") or filename == "CMakeLists.txt"):
                    continue
                path = os.path.join(dirpath, filename)
                with open(path, encoding="utf-8") as f:
                    text = strip_comments(f.read())
                where = f"{folder}/{filename}"
                for m in CALL_RE.finditer(text):
                    fields = parse_words(m.group(2), CALL_KEYWORDS)
                    if len(fields["NAME"]) != 1:
                        raise ValueError(f"{where}: {m.group(1)} needs exactly one NAME")
                    prefix = "bench_" if m.group(1) == "qv_bench" else "fuzz_"
                    sources = [
                        os.path.normpath(
                            os.path.join(folder, s.replace("${CMAKE_CURRENT_SOURCE_DIR}/", ""))
                        ).replace(os.sep, "/")
                        for s in fields["SOURCES"]
                    ]
                    calls.append((where, prefix + fields["NAME"][0], sources, fields["DEPS"]))
                if filename == "CMakeLists.txt":
                    linked = set()
                    for m in LINK_RE.finditer(text):
                        linked |= {w for w in m.group(1).split()[1:] if w.startswith("qv_")}
                    links[folder] = linked
    return calls, links


def load_main_links(root):
    """The qv_ targets the root CMakeLists.txt links to the executable built from src/main.cpp;
    None when there is no such executable."""
    path = os.path.join(root, "CMakeLists.txt")
    if not os.path.isfile(path):
        return None
    with open(path, encoding="utf-8") as f:
        text = strip_comments(f.read())
    exe = EXECUTABLE_RE.search(text)
    if exe is None:
        return None
    linked = []
    for m in LINK_RE.finditer(text):
        words = m.group(1).split()
        if words and words[0] == exe.group(1):
            linked += [w for w in words[1:] if w.startswith("qv_")]
    return linked


def duplicates(words):
    seen, twice = set(), []
    for w in words:
        if w in seen and w not in twice:
            twice.append(w)
        seen.add(w)
    return twice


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
    mode = parser.add_mutually_exclusive_group()
    mode.add_argument("--graph", action="store_true")
    mode.add_argument("--draw", action="store_true")
    mode.add_argument("--update-doc", action="store_true")
    args = parser.parse_args()
    root = os.path.abspath(args.root)

    try:
        modules = load_modules(root)
    except (OSError, ValueError) as e:
        print(f"check-layers: {e}", file=sys.stderr)
        return 2
    graph = {name: set(deps) | set(priv) for name, deps, priv, _ in modules.values()}
    testing_of = testing_modules(root, modules)
    known = (
        {decl[0] for decl in modules.values()}
        | set(EXTRA_MODULES.values())
        | set(testing_of.values())
    )
    # The drawing shows our modules only, without the common qv_ prefix.
    drawing = draw({
        short(name): {short(d) for d in deps if d in graph} for name, deps in graph.items()
    })

    if args.graph:
        for name in sorted(graph):
            print(f"{name}: {' '.join(sorted(d for d in graph[name] if d in known))}")
        return 0
    if args.draw:
        print("\n".join(drawing))
        return 0
    if args.update_doc:
        try:
            update_doc(root, drawing)
        except (OSError, ValueError) as e:
            print(f"check-layers: {e}", file=sys.stderr)
            return 2
        return 0

    problems = layout_problems(modules)
    for folder, (name, deps, priv, test_deps) in sorted(modules.items()):
        for dep in deps + priv + test_deps:
            if dep.startswith("qv_") and dep not in known:
                problems.append(f"{folder}/CMakeLists.txt: {name} names unknown module {dep}")

    try:
        calls, links = load_outside_targets(root)
    except (OSError, ValueError) as e:
        print(f"check-layers: {e}", file=sys.stderr)
        return 2

    folders = list(modules) + list(EXTRA_MODULES)
    name_of = {folder: decl[0] for folder, decl in modules.items()}
    name_of.update(EXTRA_MODULES)

    def check_includes(rel, who, allowed, home=None):
        """The modules the file includes; a problem for each one `allowed` lacks.

        A test-only file of a module other than `home` (the including file's module folder)
        counts as its module's test-only library.
        """
        used = set()
        for line_no, include, angle in includes_of(root, rel):
            target = resolve(include, rel, root, angle)
            if target is None:
                continue
            if angle:
                problems.append(
                    f"{rel}:{line_no}: includes <{include}>, a file of this project: "
                    f"include it with quotes"
                )
            target_home = owner(target, folders)
            if target_home is None:
                continue
            target_name = name_of[target_home]
            if is_testing(target):
                if rel.startswith("src/") and not is_test_code(rel):
                    problems.append(
                        f"{rel}:{line_no}: includes \"{include}\", a test-only file, "
                        f"into a library"
                    )
                    continue
                if target_home != home and target_home in testing_of:
                    target_name = testing_of[target_home]
            used.add(target_name)
            if target_name not in allowed:
                problems.append(
                    f"{rel}:{line_no}: includes \"{include}\" of {target_name}, "
                    f"which {who} does not list in its CMakeLists.txt"
                )
        return used

    try:
        main_links = load_main_links(root)
    except OSError as e:
        print(f"check-layers: {e}", file=sys.stderr)
        return 2

    used, test_used, header_used = {}, {}, {}
    for rel in source_files(root, "src"):
        if rel == MAIN:
            if main_links is None:
                problems.append(f"{MAIN}: no executable of the root CMakeLists.txt is built from it")
                continue
            where = "CMakeLists.txt"
            got = check_includes(rel, "the executable", set(main_links))
            for dep in duplicates(main_links):
                problems.append(f"{where}: the executable links {dep} twice")
            for dep in dict.fromkeys(main_links):
                if dep in known and dep not in got:
                    problems.append(
                        f"{where}: the executable links {dep}, which {MAIN} does not include"
                    )
            continue
        home = owner(rel, modules)
        if home is None:
            problems.append(f"{rel}: not inside any module folder")
            continue
        name, deps, priv, test_deps = modules[home]
        allowed = {name} | set(deps) | set(priv)
        is_test = is_test_code(rel)
        if is_test:
            allowed |= set(test_deps)
        got = check_includes(rel, name, allowed, home)
        (test_used if is_test else used).setdefault(home, set()).update(got)
        if rel.endswith(".hpp") and not is_test:
            header_used.setdefault(home, set()).update(got)

    for folder, (name, deps, priv, test_deps) in sorted(modules.items()):
        where = f"{folder}/CMakeLists.txt"
        # A library may be both private and a test's own dependency; twice in one role is a slip.
        for dep in duplicates(deps + priv) + duplicates(test_deps):
            problems.append(f"{where}: {name} lists {dep} twice")
        for dep in dict.fromkeys(deps + priv):
            if dep in known and dep not in used.get(folder, ()):
                problems.append(f"{where}: {name} lists {dep}, which none of its files includes")
        # DEPS reach every user of the module; a dependency only its sources need stays private.
        for dep in dict.fromkeys(deps):
            if dep in known and dep in used.get(folder, ()) and dep not in header_used.get(folder, ()):
                problems.append(
                    f"{where}: {name} lists {dep} in DEPS, which none of its headers includes: "
                    f"list it in PRIVATE_DEPS"
                )
        for dep in dict.fromkeys(test_deps):
            if dep in known and dep not in deps + priv and dep not in test_used.get(folder, ()):
                problems.append(
                    f"{where}: {name} lists {dep} in TEST_DEPS, which none of its tests includes"
                )

    claimed = {}
    for where, target, sources, deps in calls:
        for dep in deps:
            if dep.startswith("qv_") and dep not in known:
                problems.append(f"{where}: {target} names unknown module {dep}")
        for dep in duplicates(deps):
            problems.append(f"{where}: {target} lists {dep} twice")
        got = set()
        for rel in sources:
            if not os.path.isfile(os.path.join(root, rel)):
                continue
            claimed[rel] = True
            got |= check_includes(rel, target, set(deps))
        for dep in dict.fromkeys(deps):
            if dep in known and dep not in got:
                problems.append(f"{where}: {target} lists {dep}, which none of its files includes")

    for top in OUTSIDE_SRC:
        for rel in source_files(root, top):
            if rel in claimed:
                continue
            folder = os.path.dirname(rel)
            while folder not in links and "/" in folder:
                folder = os.path.dirname(folder)
            allowed = set(links.get(folder, ()))
            own = owner(rel, folders)
            if own is not None:
                allowed.add(name_of[own])
            check_includes(rel, f"{folder}/", allowed)

    for cycle in find_cycles(graph):
        problems.append("dependency cycle: " + " -> ".join(cycle))
    problems += doc_problems(root, drawing)

    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"check-layers: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
