#!/usr/bin/env bash
# Fails on hand-made cleanup in the library folders, where an owner type or a
# guard belongs (platform/scoped_handle.h, platform/scope_exit.h, the lock
# guards):
#
#   unlock-and-rethrow  a `catch (...)` whose block releases a lock (or any
#                       Release/Leave/Unlock/End* call) and rethrows;
#   local-cleanup-type  a struct or class defined inside a function with a
#                       destructor of its own;
#   raw-close           a close call of a system handle (close, closesocket,
#                       CloseHandle, fclose, closedir, FreeLibrary, ...)
#                       outside platform/, except in the body of a destructor
#                       or of a function whose name starts with Close: those
#                       are the owners.
#
# tools/, tests/, bench/ and fuzz/ are not checked.
#
# Findings listed in the allow-list are reported as allowed and do not fail.
# Each line of it is PATH:PATTERN (PATTERN a Python regular expression
# searched in the finding's source line); '#' starts a comment.
#
# Usage: tools/check-style.sh [SOURCE_ROOT [ALLOW_LIST]]
#   (defaults: this tree, SOURCE_ROOT/tools/check-style-allow.txt)
set -uo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
allow=${2:-$root/tools/check-style-allow.txt}
exec python3 - "$root" "$allow" <<'PY'
import os
import re
import sys

root, allow_path = sys.argv[1], sys.argv[2]
LIBRARY = ["platform", "diagnostics", "common", "packets", "transport", "client",
           "server_client", "guard", "runner", "installer"]
CLOSE_CALL = re.compile(
    r"(close|closesocket|CloseHandle|CloseServiceHandle|RegCloseKey|FindClose|fclose|pclose|"
    r"closedir|dlclose|FreeLibrary|InternetCloseHandle|WinHttpCloseHandle)\s*\(")
UNLOCK_CALL = re.compile(r"\b(?:End(?:Read|Write)|[Uu]nlock\w*|Leave\w*|Release\w*)\s*\(")
RETHROW = re.compile(r"\bthrow\s*;")
CATCH_ALL = re.compile(r"\bcatch\s*\(\s*\.\.\.\s*\)\s*\{")
TYPE_OPENER = re.compile(
    r"^(?:template\s*<.*>\s*)?(struct|class|union|enum)\b(?:\s+(?:class|struct)\b)?"
    r"(?:\s*\[\[[^\]]*\]\])?\s*(\w*)", re.S)
ACCESS_LABEL = re.compile(r"^(?:(?:public|private|protected)\s*:\s*)+")


def blank_out(text):
    """Comments, literals and preprocessor lines become spaces; newlines stay."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#" or (line_start and c in " \t" and
                                        text[i:].lstrip(" \t").startswith("#")):
            j = i
            while True:  # a directive, with its continuation lines
                k = text.find("\n", j)
                if k < 0:
                    k = n
                if k > 0 and text[k - 1] == "\\" and k < n:
                    j = k + 1
                    continue
                break
            out.append(re.sub(r"[^\n]", " ", text[i:k]))
            i = k
            continue
        line_start = c == "\n" or (line_start and c in " \t")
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
        elif c == "R" and i + 1 < n and text[i + 1] == '"' and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i + m.end())
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.append('"' + re.sub(r"[^\n]", " ", text[i + 1:end - 1]) + '"')
            i = end
        elif c in "\"'":
            if c == "'" and i > 0 and (text[i - 1].isalnum()) and i + 1 < n and text[i + 1].isalnum():
                out.append(" ")  # digit separator: 1'000
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
        else:
            out.append(c)
            i += 1
    return "".join(out)


def scan(rel, text):
    code = blank_out(text)
    lines = text.split("\n")
    line_of = []
    ln = 1
    for ch in code:
        line_of.append(ln)
        if ch == "\n":
            ln += 1
    findings = []

    def add(rule, pos, message):
        line = line_of[pos] if pos < len(line_of) else ln
        findings.append((rule, line, lines[line - 1].strip(), message))

    # Brace contexts: (kind, opener, position, name). kind: ns, type, code.
    stack = []
    last_boundary = 0
    check_close = rel.split("/", 1)[0] != "platform"
    for m in CATCH_ALL.finditer(code):
        depth, j = 1, m.end()
        while j < len(code) and depth:
            depth += {"{": 1, "}": -1}.get(code[j], 0)
            j += 1
        body = code[m.end():j - 1]
        if RETHROW.search(body) and UNLOCK_CALL.search(body):
            add("unlock-and-rethrow", m.start(), "release in a guard's destructor instead")
    for pos, ch in enumerate(code):
        if ch == ";":
            last_boundary = pos + 1
        elif ch == "{":
            opener = ACCESS_LABEL.sub("", code[last_boundary:pos].strip())
            if re.search(r"\bnamespace\b", opener) or re.match(r'extern\s*"', opener):
                kind, name = "ns", ""
            else:
                t = TYPE_OPENER.match(opener)
                if t and "(" not in re.sub(r"<.*>", "", opener) and "=" not in opener:
                    kind, name = ("type" if t.group(1) != "enum" else "enum"), t.group(2)
                else:
                    kind, name = "code", ""
            if kind == "type" and any(k == "code" for k, _, _, _ in stack):
                kind = "local-type"
            stack.append((kind, opener, pos, name))
            last_boundary = pos + 1
        elif ch == "}":
            if stack:
                kind, opener, start, name = stack.pop()
                if kind == "local-type" and name and re.search(r"~\s*" + re.escape(name) + r"\s*\(", code[start:pos]):
                    add("local-cleanup-type", start,
                        "local type '%s' cleans up in its destructor: use ScopeExit or an owner type" % name)
            last_boundary = pos + 1
        elif check_close and ch in "cdfpCFIRW" and (pos == 0 or not (code[pos - 1].isalnum() or code[pos - 1] == "_")):
            m = CLOSE_CALL.match(code, pos)
            before = code[max(0, pos - 2):pos]
            # Members (x.close(), p->Close, Type::close) are not the system's calls.
            if before.endswith(".") or before == "->" or (
                    before == "::" and pos > 2 and (code[pos - 3].isalnum() or code[pos - 3] in "_>")):
                m = None
            if m:
                owner = next((o for k, o, _, _ in stack if k == "code"), None)
                if owner is not None and re.search(r"~\s*\w+\s*\(|\bClose\w*\s*\(", owner):
                    continue
                add("raw-close", pos, "%s outside platform/: hold the handle in an owner type" % m.group(1))
    return findings


allow = []
if os.path.exists(allow_path):
    with open(allow_path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            entry = raw.split("#", 1)[0].strip() if not raw.lstrip().startswith("#") else ""
            if not entry:
                continue
            path, sep, pattern = entry.partition(":")
            if not sep or not pattern:
                print("check-style: %s:%d: not PATH:PATTERN: %s" % (allow_path, number, entry))
                sys.exit(2)
            allow.append([path.strip(), re.compile(pattern.strip()), 0])

checked = 0
bad = 0
allowed = 0
for folder in LIBRARY:
    base = os.path.join(root, folder)
    for dirpath, _, files in os.walk(base):
        for file in sorted(files):
            if not file.endswith((".h", ".cc", ".inc")):
                continue
            path = os.path.join(dirpath, file)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            checked += 1
            for rule, line, source, message in scan(rel, text):
                hit = next((a for a in allow if a[0] == rel and a[1].search(source)), None)
                if hit:
                    hit[2] += 1
                    allowed += 1
                    continue
                bad += 1
                print("%s:%d: %s: %s" % (rel, line, rule, message))
                print("    %s" % source)
for path, pattern, used in allow:
    if not used:
        print("check-style: note: allow-list entry %s:%s matches nothing (remove it)" % (path, pattern.pattern))
if checked == 0:
    print("check-style: no sources under %s" % root)
    sys.exit(2)
if bad:
    print("check-style: %d finding(s)" % bad)
    sys.exit(1)
print("check-style: %d files clean%s" % (checked, " (%d allowed by the allow-list)" % allowed if allowed else ""))
PY
