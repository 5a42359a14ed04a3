#!/usr/bin/env python3
"""Writes debian/libupd1.symbols from the library's export list.

src/upd.map says which version node each exported name belongs to;
tests/exports.txt lists every name the library exports (C++ members by
their qualified name, without a parameter list).  Every name gets the first
release of its node as its minimal version.  A C++ member becomes a pattern
over its demangled name followed by any parameter list, so one entry covers
a constructor's or destructor's several ABI symbols and the architectures'
different spellings of size_t and long.

    gen-symbols.py [SOURCE_DIR]            print the symbols file
    gen-symbols.py --check FILE [SOURCE_DIR]  fail when FILE differs

Each list must account for the other: a name of the map that is not
exported, or an exported name that no node holds, is an error.
"""
import fnmatch
import os
import re
import sys

SONAME = "libupd.so.1"
PACKAGE = "libupd1"
DEV_PACKAGE = "libupd-dev"

# The release that introduced each version node.
FIRST_RELEASE = {
    "LIBUPD_1": "1.0.0",
    "LIBUPD_1.1": "1.1.0",
    "LIBUPD_1.2": "1.2.0",
}

REGEX_SPECIALS = set(".^$*+?()[]{}|\\")


class ListError(Exception):
    pass


def is_cxx_name(name):
    return "::" in name or name.startswith(("vtable for ", "typeinfo for ", "typeinfo name for "))


def parse_map(text):
    """Returns [(node, c_names, cxx_patterns)] in the order of the map."""
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    nodes = []
    pos = 0
    node_re = re.compile(r"\s*([A-Za-z_][A-Za-z0-9_.]*)\s*\{")
    while True:
        m = node_re.match(text, pos)
        if not m:
            if text[pos:].strip():
                raise ListError("upd.map: cannot read from: " + text[pos:pos + 40].strip())
            break
        node = m.group(1)
        pos = m.end()
        c_names, cxx_patterns = [], []
        scope = None
        while True:
            tok = re.compile(r'\s*(global:|local:|extern\s+"C\+\+"\s*\{|\}\s*([A-Za-z0-9_.]*)\s*;|[^;{}\s]+\s*;)').match(text, pos)
            if not tok:
                raise ListError("upd.map: unexpected text in node %s: %s" % (node, text[pos:pos + 40].strip()))
            pos = tok.end()
            item = tok.group(1)
            if item in ("global:", "local:"):
                scope = item[:-1]
            elif item.startswith("extern"):
                end = text.index("};", pos)
                for entry in text[pos:end].split(";"):
                    entry = entry.strip()
                    if not entry:
                        continue
                    if scope != "global":
                        raise ListError("upd.map: C++ names outside global: in node " + node)
                    cxx_patterns.append(entry[1:-1] if entry.startswith('"') else entry)
                pos = end + 2
            elif item.startswith("}"):
                break
            else:
                name = item[:-1].strip()
                if scope == "global":
                    c_names.append(name)
                elif name != "*":
                    raise ListError("upd.map: unexpected local name %s in node %s" % (name, node))
        if node not in FIRST_RELEASE:
            raise ListError("upd.map: node %s has no first release in gen-symbols.py" % node)
        nodes.append((node, c_names, cxx_patterns))
    if not nodes:
        raise ListError("upd.map: no version node")
    return nodes


def cxx_matches(pattern, name):
    # In a version script a C++ glob's '*' stands for any text, and the
    # list's names have no parameter list to match against.
    return fnmatch.fnmatchcase(name, pattern) or name == pattern


def regex_of(name):
    return "".join("\\" + c if c in REGEX_SPECIALS else c for c in name)


def generate(source_dir):
    with open(os.path.join(source_dir, "src", "upd.map")) as f:
        nodes = parse_map(f.read())
    with open(os.path.join(source_dir, "tests", "exports.txt")) as f:
        exported = [line.strip() for line in f if line.strip()]

    owner = {}
    errors = []
    for node, c_names, cxx_patterns in nodes:
        for name in c_names:
            if name not in exported:
                errors.append("%s (node %s) is not in tests/exports.txt" % (name, node))
            elif name in owner:
                errors.append("%s is in node %s and node %s" % (name, owner[name], node))
            else:
                owner[name] = node
        for pattern in cxx_patterns:
            hits = [n for n in exported if is_cxx_name(n) and cxx_matches(pattern, n)]
            if not hits:
                errors.append('C++ pattern "%s" (node %s) matches no exported name' % (pattern, node))
            for name in hits:
                if owner.get(name, node) != node:
                    errors.append("%s is in node %s and node %s" % (name, owner[name], node))
                owner[name] = node
    for name in exported:
        if name not in owner:
            errors.append("%s is exported but in no node of src/upd.map" % name)
    if errors:
        raise ListError("\n".join(errors))

    lines = [
        "# Written by debian/gen-symbols.py from src/upd.map and tests/exports.txt.",
        "%s %s #MINVER#" % (SONAME, PACKAGE),
        "* Build-Depends-Package: %s" % DEV_PACKAGE,
    ]
    for node, _, _ in nodes:
        version = FIRST_RELEASE[node]
        lines.append(" %s@%s %s" % (node, node, version))
        names = sorted((n for n in exported if owner[n] == node), key=lambda n: (is_cxx_name(n), n))
        for name in names:
            if is_cxx_name(name):
                # Data members and vtables have no parameter list; functions do.
                lines.append(' (c++|regex)"^%s(\\(.*)?@%s$" %s' % (regex_of(name), re.escape(node), version))
            else:
                lines.append(" %s@%s %s" % (name, node, version))
    return "\n".join(lines) + "\n"


def main(argv):
    check = None
    if len(argv) >= 2 and argv[0] == "--check":
        check = argv[1]
        argv = argv[2:]
    source_dir = argv[0] if argv else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    try:
        text = generate(source_dir)
    except (ListError, OSError) as e:
        print("gen-symbols: %s" % e, file=sys.stderr)
        return 1
    if check is None:
        sys.stdout.write(text)
        return 0
    with open(check) as f:
        current = f.read()
    if current != text:
        import difflib
        sys.stderr.writelines(difflib.unified_diff(current.splitlines(True), text.splitlines(True),
                                                   check, "regenerated"))
        print("gen-symbols: %s is not what src/upd.map and tests/exports.txt give: "
              "run debian/gen-symbols.py > %s" % (check, check), file=sys.stderr)
        return 1
    print("gen-symbols: %s matches the export list" % check)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
