#!/usr/bin/env python3
"""Chooses which sources of a target may be compiled together in one translation unit.

Usage: unity-batches.py <list> <batch size>. The list has lines "<target>\t<source>"; the answer
(stdout) has lines "<target>\t<batch>\t<source>", sources of one batch in their given order. A
source not in the answer keeps a translation unit of its own. Sources share a batch only when:
  - none of them defines a macro (it would reach the sources after it);
  - none of them uses a name that another declares file-locally: a name in an anonymous
    namespace, a static function or variable, a namespace-scope const or constexpr variable, or a
    type, alias or typedef declared outside a function. Two file-local functions of one name
    would otherwise overload each other silently or fail to compile, and a local variable of the
    same name as another file's global would be reported as shadowing it;
  - they have the same namespace using-directives (one source's directive would otherwise change
    what an unqualified name means in the next);
  - no source that includes a Qt header shares a batch with one that includes oneTBB (Qt's
    keyword macros, "emit" among them, break oneTBB's headers read after them).
The reading is lexical (comments, strings and preprocessor lines are stripped, braces counted),
which is enough for this project's sources; a source it cannot read stays alone.
"""
import re
import sys

IDENT = re.compile(r"[A-Za-z_]\w*")
KEYWORDS = {
    "alignas", "auto", "bool", "char", "class", "const", "constexpr", "consteval", "constinit",
    "double", "enum", "explicit", "extern", "float", "friend", "inline", "int", "long", "mutable",
    "noexcept", "operator", "override", "return", "short", "signed", "static", "struct",
    "template", "thread_local", "typedef", "typename", "union", "unsigned", "using", "virtual",
    "void", "volatile", "final", "requires", "decltype", "sizeof", "namespace", "default",
    "delete", "nullptr", "true", "false", "this", "if", "else", "for", "while", "switch", "case",
}


def strip(text):
    """Removes comments, string and character literals and preprocessor lines; returns the code
    and the macro names the file defines (and does not undefine)."""
    out = []
    defined = []
    undefined = set()
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c in " \t":
            out.append(c)
            i += 1
            continue
        if at_line_start and c == "#":
            j = i
            while j < n:
                k = text.find("\n", j)
                if k < 0:
                    k = n
                if text[k - 1:k] == "\\":
                    j = k + 1
                    continue
                j = k
                break
            line = text[i:j]
            m = re.match(r"#\s*define\s+([A-Za-z_]\w*)", line)
            if m:
                defined.append(m.group(1))
            m = re.match(r"#\s*undef\s+([A-Za-z_]\w*)", line)
            if m:
                undefined.add(m.group(1))
            out.append("\n" * line.count("\n"))
            i = j
            continue
        at_line_start = False
        if c == "\n":
            at_line_start = True
            out.append(c)
            i += 1
        elif text.startswith("//", i):
            k = text.find("\n", i)
            i = n if k < 0 else k
        elif text.startswith("/*", i):
            k = text.find("*/", i + 2)
            i = n if k < 0 else k + 2
            out.append(" ")
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                out.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            i = n if end < 0 else end + len(m.group(1)) + 2
            out.append('""')
        elif c in "\"'":
            if c == "'" and i > 0 and text[i - 1].isalnum():  # digit separator 1'000
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == "\\" else 1
            i = j + 1
            out.append('""')
        else:
            out.append(c)
            i += 1
    return "".join(out), [d for d in defined if d not in undefined]


def declared_name(head):
    """The name a namespace-scope declaration (its text up to ';', '{' or '=') declares, whether
    it is file-local, and whether it could be read."""
    head = head.strip()
    head = re.sub(r"\[\[.*?\]\]", " ", head)
    if head.startswith("template"):
        depth = 0
        for k, ch in enumerate(head):
            if ch == "<":
                depth += 1
            elif ch == ">":
                depth -= 1
                if depth == 0:
                    head = head[k + 1:].strip()
                    break
    words = IDENT.findall(head)
    if not words:
        return None, False
    if words[0] in ("using",):
        if len(words) > 1 and words[1] == "namespace":
            return None, False
        m = re.match(r"using\s+([A-Za-z_]\w*)\s*=", head)
        return (m.group(1), True) if m else (None, False)
    if words[0] == "typedef":
        return words[-1], True
    if words[0] in ("extern",) or head.startswith("static_assert"):
        return None, False
    m = re.match(r"(?:(?:inline|static|constexpr|const)\s+)*(?:class|struct|union|enum(?:\s+class|\s+struct)?)\s+(?:alignas\([^)]*\)\s*)?([A-Za-z_]\w*)\s*(?:final\s*)?(?::[^;]*)?$", head, re.S)
    if m:
        return m.group(1), True
    if re.match(r"(?:class|struct|union|enum)\s+[A-Za-z_]\w*\s*;?$", head):
        return None, False  # forward declaration
    if words[0] == "namespace":
        return None, False  # an alias: declaring it again alike is allowed, otherwise an error
    paren = head.find("(")
    if paren < 0:  # a variable: const and constexpr ones are file-local too
        local = bool(re.search(r"\b(static|constexpr|const|constinit)\b", head))
    else:  # a function, or a variable initialised with parentheses
        local = bool(re.search(r"\bstatic\b", head[:paren]))
    before = head if paren < 0 else head[:paren]
    before = before.rstrip()
    m = re.search(r"(::\s*)?(~?[A-Za-z_]\w*)\s*(<[^()]*>)?(\s*\[[^\]]*\])*\s*$", before)
    if not m:
        return None, False
    if m.group(1):
        return None, False  # a member or qualified name defined out of line
    if "operator" in before:
        return "operator", True
    return m.group(2), local


def local_names(code):
    """Names that the code declares file-locally at namespace scope."""
    names = set()
    stack = []  # per open brace: ("ns", anonymous) or ("block", None)
    stmt_start = 0
    i, n = 0, len(code)

    def at_ns_scope():
        return all(kind == "ns" for kind, _ in stack)

    def anon():
        return any(kind == "ns" and a for kind, a in stack)

    def note(head):
        name, local = declared_name(head)
        if name and (local or anon()) and name not in KEYWORDS:
            names.add(name)

    while i < n:
        c = code[i]
        if c == "{":
            head = code[stmt_start:i]
            if at_ns_scope():
                m = re.match(r"\s*(inline\s+)?namespace\s*([\w:]*)\s*$", head)
                if m:
                    stack.append(("ns", not m.group(2)))
                    stmt_start = i + 1
                    i += 1
                    continue
                if re.match(r'\s*extern\s*""\s*$', head):
                    stack.append(("ns", False))
                    stmt_start = i + 1
                    i += 1
                    continue
                note(head.split("=")[0] if "=" in head and "(" not in head.split("=")[0] else head)
            body_start = i + 1
            depth = 1
            j = i + 1
            while j < n and depth:
                if code[j] == "{":
                    depth += 1
                elif code[j] == "}":
                    depth -= 1
                j += 1
            if at_ns_scope() and re.match(r"\s*(typedef\s+)?enum\b(?!\s+(class|struct)\b)", head):
                # The enumerators of an unscoped enumeration are names of the namespace.
                for item in code[body_start:j - 1].split(","):
                    m = re.match(r"\s*([A-Za-z_]\w*)", item)
                    if m:
                        names.add(m.group(1))
            i = j
            # A declaration that continues after its braces (struct X {...} x; int a{1};)
            # ends at the next ';' and declares nothing more that we track.
            k = i
            while k < n and code[k] in " \t\n":
                k += 1
            if k < n and code[k] == ";":
                i = k + 1
            stmt_start = i
            continue
        if c == "}":
            if stack:
                stack.pop()
            stmt_start = i + 1
        elif c == ";":
            if at_ns_scope():
                head = code[stmt_start:i]
                if "=" in head:
                    left = head.split("=")[0]
                    if "(" not in left or re.search(r"\boperator\b", left):
                        head = left
                note(head)
            stmt_start = i + 1
        i += 1
    return names


def read(src):
    """What batching needs to know of one source: its file-local names, every identifier it uses,
    its namespace using-directives, and whether it defines a macro."""
    with open(src, encoding="utf-8", errors="replace") as f:
        text = f.read()
    code, macros = strip(text)
    usings = frozenset(re.findall(r"\busing\s+namespace\s+([\w:]+)\s*;", code))
    includes = set()
    if re.search(r"^\s*#\s*include\s*<Q", text, re.M):
        includes.add("qt")
    if re.search(r"^\s*#\s*include\s*<(oneapi/)?tbb/", text, re.M):
        includes.add("tbb")
    return local_names(code), set(IDENT.findall(code)), usings, bool(macros), includes


def main():
    batch_size = int(sys.argv[2])
    targets = {}
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if line:
                target, src = line.split("\t")
                targets.setdefault(target, []).append(src)
    for target, sources in targets.items():
        # each: [sources], local names, identifiers, using-directives, Qt/oneTBB includes
        batches = []
        for src in sources:
            try:
                names, idents, usings, macros, includes = read(src)
            except (OSError, ValueError, IndexError, RecursionError):
                continue
            if macros:
                continue
            for batch in batches:
                members, b_names, b_idents, b_usings, b_includes = batch
                if (len(members) < batch_size and usings == b_usings
                        and not names & b_idents and not b_names & idents
                        and (includes | b_includes) != {"qt", "tbb"}):
                    members.append(src)
                    b_names |= names
                    b_idents |= idents
                    b_includes |= includes
                    break
            else:
                batches.append([[src], set(names), set(idents), usings, set(includes)])
        n = 0
        for members, _, _, _, _ in batches:
            if len(members) > 1:
                for src in members:
                    print(f"{target}\t{n}\t{src}")
                n += 1


if __name__ == "__main__":
    main()
