#!/usr/bin/env python3
"""Keeps the result codes and what is written about them in step.

Every update and download result code defined in the public headers must
  - have a text of its own in the library (UpdStrError, UpdDlStrError), while
    numbers that are no code get "unknown result code";
  - have its row in the result-code tables of README.md (number, name, and a
    meaning that starts with the library's text);
  - have its entry under RESULT CODES in the man page tools/updctl.1 (number,
    name, and a description that starts with the library's text).
And no document (README.md, tools/updctl.1, the public headers) names a
UPD_ name that does not exist.

Usage: check_codes.py CODE_TEXTS_PROGRAM SOURCE_DIR
Every problem found is printed on a line of its own; the exit status is 1
when there is any.
"""

import glob
import os
import re
import subprocess
import sys

UNKNOWN = "unknown result code"
OLD_NAMES_SWITCH = "UPD_OLD_CODE_NAMES"
TOKEN = re.compile(r"\bUPD_[A-Z0-9_]*")
DEFINE = re.compile(r"^\s*#\s*define\s+(UPD_[A-Z0-9_]+)(?:[ \t]+(\S+))?", re.M)
# The numbers the program is asked about: both families and a margin on
# either side, and the extremes of a 32-bit int.
PROBES = list(range(-2, 41)) + [-(2**31), 2**31 - 1]

problems = []


def problem(text):
    problems.append(text)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def without_old_names(text):
    """The header text without the block of the names of release 1.0.0."""
    pattern = re.compile(r"^#ifdef " + OLD_NAMES_SWITCH + r"\b.*?^#endif[^\n]*\n", re.M | re.S)
    return pattern.sub("", text)


def header_macros(source):
    """All macros of the public headers (outside the old names), as
    {name: (header, value)}."""
    macros = {}
    for path in sorted(glob.glob(os.path.join(source, "include", "upd", "*.h"))):
        for name, value in DEFINE.findall(without_old_names(read(path))):
            macros[name] = (os.path.basename(path), value)
    return macros


def code_families(macros):
    """The two families: {name: number} each, from the #define lines whose
    value is a number."""
    update, download = {}, {}
    for name, (header, value) in macros.items():
        if not re.fullmatch(r"-?[0-9]+", value or ""):
            continue
        if header == "download.h" and name.startswith("UPD_DL_") and not name.startswith("UPD_DL_INFO_"):
            download[name] = int(value)
        elif header == "update.h" and not name.startswith(("UPD_OPT_", "UPD_TAG_", "UPD_INFO_")):
            if name.startswith("UPD_DL_"):
                problem(f"update.h: {name} is an update code with a download code's prefix")
            update[name] = int(value)
    for family, codes in (("update", update), ("download", download)):
        if not codes:
            problem(f"headers: no {family} result codes found")
        seen = {}
        for name, number in sorted(codes.items(), key=lambda item: item[1]):
            if number in seen:
                problem(f"headers: {family} codes {seen[number]} and {name} share the number {number}")
            seen[number] = name
    return update, download


def library_texts(program):
    """{"update": {number: text}, "download": {number: text}} as the library
    answers."""
    try:
        run = subprocess.run([program] + [str(n) for n in PROBES], capture_output=True, text=True, timeout=60)
    except OSError as error:
        problem(f"cannot run {program}: {error}")
        return {"update": {}, "download": {}}
    if run.returncode != 0:
        problem(f"{program} failed with status {run.returncode}: {run.stderr.strip()}")
    texts = {"update": {}, "download": {}}
    for line in run.stdout.splitlines():
        match = re.fullmatch(r"(update|download) (-?[0-9]+) (.*)", line)
        if not match:
            problem(f"{program}: unexpected output line {line!r}")
            continue
        texts[match.group(1)][int(match.group(2))] = match.group(3)
    return texts


def check_texts(family, codes, texts, function):
    if not texts:
        problem(f"{function}: the helper program gave no texts")
        return
    by_number = {number: name for name, number in codes.items()}
    for number in PROBES:
        text = texts.get(number)
        if text is None:
            problem(f"{function}({number}): no answer from the helper program")
        elif number in by_number:
            name = by_number[number]
            if text == UNKNOWN or not text.strip():
                problem(f"{function}: {name} ({number}) has no text of its own: {text!r}")
            elif text.endswith(".") or text != text.strip():
                problem(f"{function}: the text of {name} ({number}) ends with a period or white space: {text!r}")
        elif text != UNKNOWN:
            problem(f"{function}({number}): {number} is no {family} code but has the text {text!r}")


def plain(text):
    return re.sub(r"\s+", " ", text.replace("`", "")).strip()


def readme_rows(source):
    """The rows of the tables in README.md's "## Result codes" section, as
    [(number text, name, meaning)]."""
    text = read(os.path.join(source, "README.md"))
    match = re.search(r"^## Result codes[^\n]*\n(.*?)(?=^## |\Z)", text, re.M | re.S)
    if not match:
        problem("README.md: no section \"## Result codes\"")
        return []
    rows = []
    for line in match.group(1).splitlines():
        cells = [cell.strip() for cell in line.strip().strip("|").split("|")] if line.startswith("|") else []
        if len(cells) >= 3 and re.fullmatch(r"`UPD_[A-Z0-9_]+`", cells[1]):
            rows.append((cells[0], cells[1].strip("`"), plain("|".join(cells[2:]))))
    return rows


def man_entries(source):
    """The entries under RESULT CODES in the man page: a ".TP" tag line
    ".B NUMBER NAME" and the text that follows it, as [(number text, name,
    text)]."""
    text = read(os.path.join(source, "tools", "updctl.1"))
    match = re.search(r"^\.SH \"?RESULT CODES\"?\n(.*?)(?=^\.SH |\Z)", text, re.M | re.S)
    if not match:
        problem("tools/updctl.1: no section RESULT CODES")
        return []
    entries = []
    lines = match.group(1).splitlines()
    for i, line in enumerate(lines):
        tag = re.fullmatch(r"\.B (\S+) (UPD_[A-Z0-9_]+)", line.strip())
        if not tag or i == 0 or lines[i - 1].strip() != ".TP":
            continue
        body = []
        for following in lines[i + 1:]:
            if following.startswith((".", "'")):
                break
            body.append(following)
        words = " ".join(body).replace("\\-", "-").replace("\\e", "\\")
        entries.append((tag.group(1), tag.group(2), plain(words)))
    return entries


def check_documented(where, entries, codes, texts, function):
    """Each code has one entry with its number whose text starts with the
    library's text."""
    found = {}
    for number, name, meaning in entries:
        if name in codes:
            found.setdefault(name, []).append((number, meaning))
    for name, number in sorted(codes.items(), key=lambda item: item[1]):
        mine = found.get(name, [])
        if not mine:
            problem(f"{where}: no entry for {name} ({number})")
            continue
        if len(mine) > 1:
            problem(f"{where}: {len(mine)} entries for {name}")
        listed, meaning = mine[0]
        if listed != str(number):
            problem(f"{where}: {name} is listed with the number {listed}, but it is {number}")
        text = texts.get(number)
        if text and not meaning.startswith(text):
            problem(f"{where}: the meaning of {name} ({number}) does not start with the text of {function}, "
                    f"{text!r}: {meaning!r}")


def build_names(source):
    """UPD_ names that are no macros but exist: CMake options and cache
    variables, compile definitions, and environment variables of the
    scripts."""
    names = set()
    cmake_files = glob.glob(os.path.join(source, "**", "CMakeLists.txt"), recursive=True)
    cmake_files += glob.glob(os.path.join(source, "cmake", "*.cmake"))
    for path in cmake_files:
        if os.path.relpath(path, source).startswith("build" + os.sep):
            continue
        text = read(path)
        names.update(re.findall(r"\boption\(\s*(UPD_[A-Z0-9_]+)", text))
        names.update(re.findall(r"\bset\(\s*(UPD_[A-Z0-9_]+)[^)]*\bCACHE\b", text))
        for block in re.findall(r"\btarget_compile_definitions\(([^)]*)\)", text):
            names.update(re.findall(r"\b(UPD_[A-Z0-9_]+)\b(?!=)", block))
    for path in glob.glob(os.path.join(source, "scripts", "*.sh")):
        names.update(re.findall(r"\$\{?(UPD_[A-Z0-9_]+)", read(path)))
    return names


def check_names(source, macros):
    """Every UPD_ token of the documents names something that exists.  A
    token ending in "_" is a prefix ("UPD_DL_*"), and one whose last part is
    a single capital ("UPD_FETCH_X") stands for a family: both must begin a
    defined macro."""
    known = set(macros) | {OLD_NAMES_SWITCH} | build_names(source)
    documents = [("README.md", read(os.path.join(source, "README.md"))),
                 ("tools/updctl.1", read(os.path.join(source, "tools", "updctl.1")))]
    for path in sorted(glob.glob(os.path.join(source, "include", "upd", "*.h"))):
        documents.append((os.path.relpath(path, source), without_old_names(read(path))))
    for where, text in documents:
        for number, line in enumerate(text.splitlines(), 1):
            for token in TOKEN.findall(line):
                if token in known:
                    continue
                prefix = token if token.endswith("_") else re.sub(r"(?<=_)[A-Z]$", "", token)
                if prefix.endswith("_") and any(name.startswith(prefix) for name in macros):
                    continue
                problem(f"{where}:{number}: {token} is not defined in include/upd/*.h")


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 64
    program, source = sys.argv[1], sys.argv[2]
    macros = header_macros(source)
    update, download = code_families(macros)
    texts = library_texts(program)
    check_texts("update", update, texts["update"], "UpdStrError")
    check_texts("download", download, texts["download"], "UpdDlStrError")

    rows = readme_rows(source)
    check_documented("README.md", rows, update, texts["update"], "UpdStrError")
    check_documented("README.md", rows, download, texts["download"], "UpdDlStrError")
    entries = man_entries(source)
    check_documented("tools/updctl.1", entries, update, texts["update"], "UpdStrError")
    check_documented("tools/updctl.1", entries, download, texts["download"], "UpdDlStrError")
    for where, listed in (("README.md", rows), ("tools/updctl.1", entries)):
        for _, name, _ in listed:
            if name not in update and name not in download:
                problem(f"{where}: {name} is listed among the result codes but is no result code")

    check_names(source, macros)

    for text in problems:
        print("result codes: " + text, file=sys.stderr)
    if problems:
        print(f"result codes: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    print(f"result codes: {len(update)} update and {len(download)} download codes, "
          "each with its text, its README row and its man page entry")
    return 0


if __name__ == "__main__":
    sys.exit(main())
