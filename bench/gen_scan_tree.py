#!/usr/bin/python3
"""Writes the synthetic tree of the scan_tree benchmark: N files (PHP, JS, HTML and other
text and binary files, 1-100 KB, a few percent carrying a malware line) in nested folders.
Deterministic for a given seed."""
import os
import random
import sys

PHP_LINES = [
    "<?php\n",
    "function render_{n}($args) {{ return implode(',', array_map('trim', $args)); }}\n",
    "$config['opt_{n}'] = isset($_GET['p{n}']) ? intval($_GET['p{n}']) : {n};\n",
    "echo htmlspecialchars($title_{n}, ENT_QUOTES, 'UTF-8');\n",
    "if ($user->can('edit_{n}')) {{ $this->save($post, {n}); }}\n",
    "// Template part {n}: keeps the sidebar and the footer in step.\n",
]
JS_LINES = [
    "function init{n}(el) {{ el.addEventListener('click', function () {{ toggle(el, {n}); }}); }}\n",
    "var settings{n} = {{ delay: {n}, retries: 3, label: 'item-{n}' }};\n",
    "document.querySelectorAll('.row-{n}').forEach(function (r) {{ r.hidden = false; }});\n",
]
HTML_LINES = [
    "<div class=\"card card-{n}\"><h2>Section {n}</h2><p>Lorem ipsum dolor sit amet.</p></div>\n",
    "<a href=\"/page/{n}\" title=\"Page {n}\">Page {n}</a>\n",
    "<li data-id=\"{n}\">Entry {n}</li>\n",
]
TEXT_LINES = [
    "Line {n} of a plain text file with ordinary words and numbers 12345.\n",
    ".rule-{n} {{ margin: 0 {n}px; color: #333; }}\n",
]
MALWARE = [
    "<?php eval($_POST['cmd{n}']); ?>\n",
    "<?php @eval(base64_decode($_REQUEST['z{n}'])); ?>\n",
    "<?php system($_GET['c{n}']); ?>\n",
]


def body(kind, size, rnd, malicious):
    lines = {"php": PHP_LINES, "js": JS_LINES, "html": HTML_LINES}.get(kind, TEXT_LINES)
    out = []
    total = 0
    if kind == "bin":
        data = bytes(rnd.getrandbits(8) for _ in range(min(size, 4096)))
        return (data * (size // len(data) + 1))[:size]
    while total < size:
        s = rnd.choice(lines).format(n=rnd.randint(1, 99999))
        out.append(s)
        total += len(s)
    if malicious:
        out.insert(rnd.randint(0, len(out)), rnd.choice(MALWARE).format(n=rnd.randint(1, 999)))
    return "".join(out).encode()[: max(size, 1) + 200]


def main():
    root = sys.argv[1]
    count = int(sys.argv[2]) if len(sys.argv) > 2 else 20000
    seed = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    rnd = random.Random(seed)
    kinds = ["php"] * 40 + ["js"] * 20 + ["html"] * 15 + ["txt"] * 10 + ["css"] * 10 + ["bin"] * 5
    exts = {"php": "php", "js": "js", "html": "html", "txt": "txt", "css": "css", "bin": "dat"}
    for i in range(count):
        kind = rnd.choice(kinds)
        d = os.path.join(root, "site%d" % (i % 20), "dir%d" % (i % 97), "sub%d" % (i % 7))
        os.makedirs(d, exist_ok=True)
        size = rnd.randint(1024, 100 * 1024)
        malicious = kind != "bin" and rnd.random() < 0.03
        with open(os.path.join(d, "f%05d.%s" % (i, exts[kind])), "wb") as f:
            f.write(body(kind, size, rnd, malicious))


if __name__ == "__main__":
    main()
