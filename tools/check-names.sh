#!/usr/bin/env bash
# Fails on a type the project invented that carries the T/E/I prefix form
# (TName, EName, IName). Only the system's published types, interfaces and
# exceptions keep that form; they are listed in tools/described-names.txt.
# Every other type takes a plain name (MemBlock, ScopedHandle).
#
# Checked: every .h, .cc, .cpp and .inc file of the tree outside build
# folders, hidden folders and third-party code. A declaration is a class,
# struct, union or enum head (definitions and forward declarations alike), a
# template parameter declared with class or typename, an alias
# (using NAME = ...) or a typedef. Comments and literals do not count.
#
# Each offender is printed as PATH:LINE: NAME; the exit status is 1 when there
# is one, 0 otherwise.
#
# Usage: tools/check-names.sh [SOURCE_ROOT [NAME_LIST]]
#   (defaults: this tree, SOURCE_ROOT/tools/described-names.txt)
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
list=${2:-$root/tools/described-names.txt}
exec python3 - "$root" "$list" <<'PY'
import os
import re
import sys

root, list_path = sys.argv[1], sys.argv[2]
SKIP_DIRS = {"build", "third_party", "third-party", "thirdparty", "external", "vendor", "node_modules"}
SOURCES = (".h", ".cc", ".cpp", ".inc")
# A prefix letter, a capital, and somewhere a small letter: TPacket, TJSONClient;
# not all-capital words (IO, TCP_NODELAY).
PREFIXED = r"[TEI][A-Z][A-Z0-9_]*[a-z]\w*"
ATTRS = r"(?:\s*(?:\[\[[^\]]*\]\]|alignas\s*\([^)]*\)|__declspec\s*\([^)]*\)|__attribute__\s*\(\([^)]*\)\)))*"
DECLARATIONS = [
    # class/struct/union/enum heads; the name is followed by what may follow
    # a head: a base list, a body, the end of a forward declaration, final,
    # template arguments of a specialisation.
    re.compile(r"\b(?:class|struct|union|enum(?:\s+(?:class|struct))?)" + ATTRS +
               r"\s+(" + PREFIXED + r")\b(?=\s*(?:[:{;<]|final\b|$))", re.M),
    # template parameters: template <class TItem, typename EKind = ...>
    re.compile(r"[<,]\s*(?:class|typename)\s*(?:\.\.\.\s*)?(" + PREFIXED + r")\b(?=\s*[,>=])"),
    re.compile(r"\busing\s+(" + PREFIXED + r")\b" + ATTRS + r"\s*="),
    re.compile(r"\btypedef\b[^;{}]*?\b(" + PREFIXED + r")\s*(?:\[[^\]]*\]\s*)*;"),
    re.compile(r"\btypedef\b[^;{}]*?\(\s*\*\s*(" + PREFIXED + r")\s*\)"),
]


def blank_out(text):
    """Comments and literals become spaces; newlines stay, so lines keep their numbers."""
    out = []
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if text.startswith("//", i):
            k = text.find("\n", i)
            k = n if k < 0 else k
            out.append(" " * (k - i))
            i = k
        elif text.startswith("/*", i):
            k = text.find("*/", i + 2)
            k = n if k < 0 else k + 2
            out.append(re.sub(r"[^\n]", " ", text[i:k]))
            i = k
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum() and i + 1 < n and text[i + 1].isalnum():
                out.append(" ")  # digit separator: 1'000
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(" " * (min(j + 1, n) - i))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


try:
    with open(list_path, encoding="utf-8") as f:
        described = {line.strip() for line in f if line.strip() and not line.lstrip().startswith("#")}
except OSError as e:
    print("check-names: cannot read the list of described names: %s" % e)
    sys.exit(2)

checked = 0
offenders = []
for dirpath, dirs, files in os.walk(root):
    dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d not in SKIP_DIRS and
                     not d.startswith("build"))
    for file in sorted(files):
        if not file.endswith(SOURCES):
            continue
        path = os.path.join(dirpath, file)
        rel = os.path.relpath(path, root).replace(os.sep, "/")
        with open(path, encoding="utf-8", errors="replace") as f:
            code = blank_out(f.read())
        checked += 1
        seen = set()
        for pattern in DECLARATIONS:
            for m in pattern.finditer(code):
                name = m.group(1)
                if name in described:
                    continue
                line = code.count("\n", 0, m.start(1)) + 1
                if (line, name) not in seen:
                    seen.add((line, name))
                    offenders.append((rel, line, name))

for rel, line, name in sorted(offenders):
    print("%s:%d: %s" % (rel, line, name))
if offenders:
    print("check-names: %d type name(s) in the T/E/I form that the system does not publish "
          "(%d files checked); give them plain names, or list a published name in %s" %
          (len(offenders), checked, os.path.relpath(list_path, root)))
    sys.exit(1)
print("check-names: %d files checked, every prefixed type name is a published one" % checked)
PY
