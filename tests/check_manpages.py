#!/usr/bin/env python3
"""Keeps the library's manual pages (man/*.3) in step with the headers.

  - Each page opens with ".TH NAME 3 DATE "libupd VERSION" "libupd manual"",
    NAME its file name and VERSION the project's.
  - Every option UPD_OPT_* of update.h has its entry in UpdSet.3, every tag
    UPD_TAG_* of download.h its entry in httpgetfile.3, each with its number
    and with the argument type that the header gives; every update and
    download result code its entry in libupd.3 under its family, with its
    number and a text that starts with the library's own (UpdStrError,
    UpdDlStrError).  No entry names what the header does not define.
  - Each SYNOPSIS declaration is the header's (white space aside), and every
    function named under NAME has one.
  - No page names a UPD_ name that does not exist.
  - man --warnings (groff -ww, as lintian runs it) prints nothing, and
    lexgrog reads each NAME line.
  - Installed (cmake --install --component man), every page is there, and
    "man 3 NAME" finds the right page for every name under NAME and every
    section-3 page named under SEE ALSO.

Usage: check_manpages.py CMAKE CODE_TEXTS_PROGRAM SOURCE_DIR BUILD_DIR
Every problem found is printed on a line of its own; the exit status is 1
when there is any.
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile

DEFINE = re.compile(r"^\s*#\s*define\s+(UPD_[A-Z0-9_]+)(?:[ \t]+(\S+))?(?:[ \t]*/\*(.*?)\*/)?", re.M)
TOKEN = re.compile(r"\bUPD_[A-Z0-9_]*")
# Argument types as the headers' comments name them first.
TYPE = re.compile(r"^(const char \*|void \*|uint32_t|uint64_t|int|DownloadCallBack|no value)")
PARAGRAPH = (".TP", ".PP", ".IP", ".LP", ".P", ".SH", ".SS", ".RS", ".RE", ".nf", ".fi")
# Which page documents which names, and how an entry's tag line reads.
OPTION_PAGES = (("UpdSet", "UPD_OPT_", "update.h"), ("httpgetfile", "UPD_TAG_", "download.h"))
CODE_PAGE = "libupd"
CODE_FAMILIES = (("update", "Update result codes", "UpdStrError"),
                 ("download", "Download result codes", "UpdDlStrError"))

problems = []


def problem(text):
    problems.append(text)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


# ---- roff ----------------------------------------------------------------

def unescape(text):
    text = re.sub(r"\\f[BIRP]|\\f\(..|\\&|\\%", "", text)
    for escape, plain in (("\\(dq", '"'), ("\\(em", "-"), ("\\(en", "-"), ("\\-", "-"), ("\\ ", " "),
                          ("\\e", "\\")):
        text = text.replace(escape, plain)
    return text


def arguments(line):
    """The arguments of a macro line, double quotes grouping."""
    args, i = [], 0
    while i < len(line):
        if line[i] == " ":
            i += 1
        elif line[i] == '"':
            j, arg = i + 1, ""
            while j < len(line):
                if line.startswith('""', j):
                    arg, j = arg + '"', j + 2
                elif line[j] == '"':
                    j += 1
                    break
                else:
                    arg, j = arg + line[j], j + 1
            args.append(arg)
            i = j
        else:
            j = line.find(" ", i)
            j = len(line) if j < 0 else j
            args.append(line[i:j])
            i = j
    return args


def plain_line(line):
    """The text that one source line prints, fonts dropped."""
    if line.startswith((".", "'")):
        macro, _, rest = line.partition(" ")
        if macro in (".B", ".I", ".SM"):
            return unescape(" ".join(arguments(rest)))
        if macro in (".BR", ".RB", ".IR", ".RI", ".BI", ".IB"):
            return unescape("".join(arguments(rest)))
        return ""
    return unescape(line)


def sections(text):
    """{".SH title": [lines]} of a page."""
    found, title = {}, None
    for line in text.splitlines():
        if line.startswith(".SH "):
            title = " ".join(arguments(line[4:]))
            found[title] = []
        elif title is not None:
            found[title].append(line)
    return found


def entries(lines):
    """The ".TP" entries of some lines: [(subsection, tag text, body text)]."""
    found, subsection = [], ""
    for i, line in enumerate(lines):
        if line.startswith(".SS "):
            subsection = " ".join(arguments(line[4:]))
        if line.strip() != ".TP" or i + 1 >= len(lines):
            continue
        body = []
        for following in lines[i + 2:]:
            if following.split(" ")[0] in PARAGRAPH:
                break
            body.append(plain_line(following))
        found.append((subsection, plain_line(lines[i + 1]).strip(), " ".join(" ".join(body).split())))
    return found


# ---- headers -------------------------------------------------------------

def without_old_names(text):
    return re.sub(r"^#ifdef UPD_OLD_CODE_NAMES\b.*?^#endif[^\n]*\n", "", text, flags=re.M | re.S)


def header_macros(source):
    """{name: (header, value, comment)} of the public headers."""
    macros = {}
    for path in sorted(glob.glob(os.path.join(source, "include", "upd", "*.h"))):
        for name, value, comment in DEFINE.findall(without_old_names(read(path))):
            macros[name] = (os.path.basename(path), value, " ".join(comment.split()))
    return macros


def code_families(macros):
    update, download = {}, {}
    for name, (header, value, _) in macros.items():
        if not re.fullmatch(r"-?[0-9]+", value or ""):
            continue
        if header == "download.h" and name.startswith("UPD_DL_") and not name.startswith("UPD_DL_INFO_"):
            download[name] = int(value)
        elif header == "update.h" and not name.startswith(("UPD_OPT_", "UPD_TAG_", "UPD_INFO_", "UPD_DL_")):
            update[name] = int(value)
    return {"update": update, "download": download}


def normalise(declaration):
    text = " ".join(declaration.replace("UPD_EXPORT", " ").split())
    return re.sub(r"\s*([*(),;\[\]])\s*", r"\1", text).strip()


def header_declarations(source):
    """{name: normalised declaration} of the exported C functions and the
    callback type."""
    found = {}
    for path in sorted(glob.glob(os.path.join(source, "include", "upd", "*.h"))):
        text = re.sub(r"/\*.*?\*/", " ", read(path), flags=re.S)
        for match in re.finditer(r"\bUPD_EXPORT\s+([^;{}#]*\))\s*;", text):
            declaration = normalise(match.group(1) + ";")
            name = re.search(r"(\w+)\(", declaration)
            if name:
                found[name.group(1)] = declaration
        for match in re.finditer(r"\btypedef\s+[^;{}#]*\(\s*\*\s*(\w+)\s*\)[^;{}#]*;", text):
            found[match.group(1)] = normalise(match.group(0))
    return found


def project_version(source):
    match = re.search(r"\bproject\([^)]*\bVERSION\s+([0-9.]+)", read(os.path.join(source, "CMakeLists.txt")))
    if not match:
        problem("CMakeLists.txt: no project VERSION")
        return None
    return match.group(1)


def library_texts(program, numbers):
    try:
        run = subprocess.run([program] + [str(n) for n in numbers], capture_output=True, text=True, timeout=60)
    except OSError as error:
        problem(f"cannot run {program}: {error}")
        return {"update": {}, "download": {}}
    if run.returncode != 0:
        problem(f"{program} failed with status {run.returncode}: {run.stderr.strip()}")
    texts = {"update": {}, "download": {}}
    for line in run.stdout.splitlines():
        match = re.fullmatch(r"(update|download) (-?[0-9]+) (.*)", line)
        if match:
            texts[match.group(1)][int(match.group(2))] = match.group(3)
    return texts


# ---- checks --------------------------------------------------------------

def names_of(page_text):
    """The names before "\\-" on the NAME line."""
    lines = [line for line in sections(page_text).get("NAME", []) if not line.startswith(".")]
    head = unescape(" ".join(lines)).split(" - ", 1)[0]
    return [name.strip() for name in head.split(",") if name.strip()]


def check_title(page, text, version):
    first = text.splitlines()[0] if text else ""
    match = re.fullmatch(r'\.TH (\S+) 3 (\d{4}-\d{2}-\d{2}) "libupd ([0-9.]+)" "libupd manual"', first)
    if not match:
        problem(f"{page}.3: the first line is not .TH {page} 3 DATE \"libupd VERSION\" \"libupd manual\": {first!r}")
        return
    if match.group(1) != page:
        problem(f"{page}.3: .TH names {match.group(1)}")
    if version and match.group(3) != version:
        problem(f"{page}.3: .TH says libupd {match.group(3)}, the project is {version}")


def check_options(pages, macros):
    """Every option or tag has one entry with its number and type."""
    for page, prefix, header in OPTION_PAGES:
        if page not in pages:
            problem(f"man/{page}.3 is missing")
            continue
        wanted = {name: (value, comment) for name, (where, value, comment) in macros.items()
                  if where == header and name.startswith(prefix) and re.fullmatch(r"[0-9]+", value or "")}
        if not wanted:
            problem(f"{header}: no {prefix}* macros found")
        listed = {}
        for _, tag, body in entries(sum(sections(pages[page]).values(), [])):
            match = re.fullmatch(r"(UPD_[A-Z0-9_]+) \((\d+)\)", tag)
            if match:
                listed.setdefault(match.group(1), []).append((match.group(2), body))
        for name, (value, comment) in sorted(wanted.items(), key=lambda item: int(item[1][0])):
            mine = listed.get(name, [])
            if len(mine) != 1:
                problem(f"{page}.3: {len(mine)} entries for {name} ({value}), not one")
                continue
            number, body = mine[0]
            if number != value:
                problem(f"{page}.3: {name} is listed as {number}, but it is {value}")
            kind = TYPE.match(comment)
            if kind and not body.startswith(kind.group(1)):
                problem(f"{page}.3: {name} takes {kind.group(1)!r} ({header}), its entry says {body[:40]!r}")
        for name in listed:
            if name not in wanted:
                problem(f"{page}.3: an entry for {name}, which is no {prefix}* macro of {header}")


def check_codes(pages, families, texts):
    if CODE_PAGE not in pages:
        problem(f"man/{CODE_PAGE}.3 is missing")
        return
    listed = {}
    for subsection, tag, body in entries(sections(pages[CODE_PAGE]).get("RESULT CODES", [])):
        match = re.fullmatch(r"(-?\d+) (UPD_[A-Z0-9_]+)", tag)
        if match:
            listed.setdefault(match.group(2), []).append((subsection, match.group(1), body))
    for family, subsection, function in CODE_FAMILIES:
        codes = families[family]
        if not codes:
            problem(f"headers: no {family} result codes found")
        for name, number in sorted(codes.items(), key=lambda item: item[1]):
            mine = listed.get(name, [])
            if len(mine) != 1:
                problem(f"{CODE_PAGE}.3: {len(mine)} entries for {name} ({number}) under RESULT CODES, not one")
                continue
            where, listed_number, body = mine[0]
            if where != subsection:
                problem(f"{CODE_PAGE}.3: {name} stands under {where!r}, not {subsection!r}")
            if listed_number != str(number):
                problem(f"{CODE_PAGE}.3: {name} is listed as {listed_number}, but it is {number}")
            text = texts[family].get(number)
            if not text:
                problem(f"{function}({number}): no text from the helper program")
            elif not body.startswith(text):
                problem(f"{CODE_PAGE}.3: the entry of {name} ({number}) does not start with the text of "
                        f"{function}, {text!r}: {body!r}")
    for name in listed:
        if name not in families["update"] and name not in families["download"]:
            problem(f"{CODE_PAGE}.3: {name} is listed among the result codes but is no result code")


def check_synopsis(page, text, declarations):
    shown, pending = {}, ""
    for line in sections(text).get("SYNOPSIS", []):
        if line.split(" ")[0] in PARAGRAPH:
            pending = ""
            continue
        words = plain_line(line).strip()
        if not words or words.startswith("#include"):
            continue
        pending += " " + words
        if pending.rstrip().endswith(";"):
            declaration = normalise(pending)
            pending = ""
            match = re.search(r"\(\*(\w+)\)", declaration) or re.search(r"(\w+)\(", declaration)
            name = match.group(1) if match else declaration
            if name not in declarations:
                problem(f"{page}.3: SYNOPSIS declares {name}, which no header exports")
            elif declarations[name] != declaration:
                problem(f"{page}.3: SYNOPSIS {declaration!r} differs from the header's {declarations[name]!r}")
            shown[name] = declaration
    for name in names_of(text):
        if name != CODE_PAGE and name not in shown:
            problem(f"{page}.3: {name} is named under NAME but has no declaration under SYNOPSIS")


def check_names(page, text, macros):
    for number, line in enumerate(text.splitlines(), 1):
        for token in TOKEN.findall(unescape(line)):
            if token in macros:
                continue
            prefix = token if token.endswith("_") else re.sub(r"(?<=_)[A-Z]$", "", token)
            if prefix.endswith("_") and any(name.startswith(prefix) for name in macros):
                continue
            problem(f"{page}.3:{number}: {token} is not defined in include/upd/*.h")


def check_rendering(path):
    page = os.path.basename(path)
    env = dict(os.environ, LC_ALL="C.UTF-8", MANROFFSEQ="", MANWIDTH="80")
    try:
        run = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", path], env=env,
                             capture_output=True, text=True, timeout=60)
        if run.returncode != 0 or run.stderr.strip():
            problem(f"{page}: man --warnings (status {run.returncode}): {run.stderr.strip()}")
        run = subprocess.run(["lexgrog", path], env=env, capture_output=True, text=True, timeout=60)
        if run.returncode != 0:
            problem(f"{page}: lexgrog cannot read its NAME line: {(run.stdout + run.stderr).strip()}")
    except OSError as error:
        problem(f"{page}: cannot run man or lexgrog (man-db): {error}")


def check_installed(cmake, build, pages):
    prefix = tempfile.mkdtemp(prefix="upd-man-")
    try:
        run = subprocess.run([cmake, "--install", build, "--component", "man", "--prefix", prefix],
                             capture_output=True, text=True, timeout=120)
        if run.returncode != 0:
            problem(f"cmake --install --component man failed: {run.stderr.strip()}")
            return
        found = glob.glob(os.path.join(prefix, "**", "man3"), recursive=True)
        if len(found) != 1:
            problem(f"cmake --install --component man made {len(found)} man3 directories")
            return
        man3 = found[0]
        for page in pages:
            if not os.path.isfile(os.path.join(man3, page + ".3")):
                problem(f"{page}.3 is not installed (man/CMakeLists.txt)")
        wanted = {}
        for page, text in pages.items():
            for name in names_of(text):
                wanted[name] = (page, f"{page}.3 NAME")
            see_also = " ".join(plain_line(line) for line in sections(text).get("SEE ALSO", []))
            for name in re.findall(r"(\S+)\(3\)", see_also):
                wanted.setdefault(name, (name, f"SEE ALSO of {page}.3"))
        for name, (page, where) in sorted(wanted.items()):
            run = subprocess.run(["man", "-w", "-M", os.path.dirname(man3), "3", name], capture_output=True,
                                 text=True, timeout=60)
            got = run.stdout.strip()
            if run.returncode != 0 or not got:
                problem(f"man 3 {name} ({where}) finds no installed page")
            elif os.path.realpath(got) != os.path.realpath(os.path.join(man3, page + ".3")):
                problem(f"man 3 {name} ({where}) finds {got}, not {page}.3")
    finally:
        shutil.rmtree(prefix, ignore_errors=True)


def main():
    if len(sys.argv) != 5:
        print(__doc__.strip(), file=sys.stderr)
        return 64
    cmake, program, source, build = sys.argv[1:]
    macros = header_macros(source)
    families = code_families(macros)
    declarations = header_declarations(source)
    if not declarations:
        problem("headers: no exported declarations found")
    version = project_version(source)
    numbers = sorted(set(families["update"].values()) | set(families["download"].values()))
    texts = library_texts(program, numbers)

    paths = sorted(glob.glob(os.path.join(source, "man", "*.3")))
    pages = {os.path.basename(path)[:-2]: read(path) for path in paths}
    for page, text in pages.items():
        check_title(page, text, version)
        check_synopsis(page, text, declarations)
        check_names(page, text, macros)
    for path in paths:
        check_rendering(path)
    check_options(pages, macros)
    check_codes(pages, families, texts)
    check_installed(cmake, build, pages)

    for text in problems:
        print("man pages: " + text, file=sys.stderr)
    if problems:
        print(f"man pages: {len(problems)} problem(s)", file=sys.stderr)
        return 1
    print(f"man pages: {len(pages)} pages in step with the headers "
          f"({sum(len(codes) for codes in families.values())} result codes)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
