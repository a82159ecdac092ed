#!/usr/bin/env python3
"""Generates src/paradox/format/CollationTables.inc: the sort tables of the Paradox
language drivers whose orders the table engine reproduces.

Input: the published language-driver tables (one C header per driver, as in
an open-source database's collation folder). For every driver named in
DRIVERS below, the output holds, per byte of its code page, the primary,
secondary and tertiary weights and the expand and compress flags; the pairs
of bytes that compress into one weight (with the weight of the pair); the
bytes that expand into two; and the driver's upper-case map.

Run once at development time and commit the output; the build never needs
the input files:
    python3 tools/gen_collations.py ../shared/reference/langdrv \
        > src/paradox/format/CollationTables.inc
"""
import os
import re
import sys

# (name as table headers spell it, code page, input file, the sort-order
# byte the driver is known by when a header carries no name, if known)
DRIVERS = [
    ("anhundc", 1250, "pw1250hundc.h", [0xE1]),
    ("ANSIINTL", 1252, "pw1252intl.h", [0x62]),
    ("ANSII850", 1252, "pw1252i850.h", [0x11]),
    ("ANSINOR4", 1252, "pw1252nor4.h", []),
    ("ANSISPAN", 1252, "pw1252span.h", []),
    ("ANSISWFN", 1252, "pw1252swfn.h", []),
    ("anczech", 1250, "pw1250czech.h", []),
    ("anpolish", 1250, "pw1250polish.h", []),
    ("ansislov", 1250, "pw1250slov.h", []),
    ("ancyrr", 1251, "pw1251cyrr.h", []),
    ("angreek1", 1253, "pw1253greek1.h", []),
    ("anturk", 1254, "pw1254turk.h", []),
    ("intl", 437, "pd437intl.h", [0xB7]),
    ("cyrr", 866, "pd866cyrr.h", [0xC0]),
    ("hun852dc", 852, "pd852hundc.h", []),
    ("czech", 852, "pd852czech.h", []),
    ("polish", 852, "pd852polish.h", []),
    ("slovene", 852, "pd852slovene.h", []),
    ("iceland", 861, "pd861iceland.h", []),
    ("nordan40", 865, "pd865nordan40.h", []),
    ("swedfin", 437, "pd437swedfin.h", []),
]

REVERSE = 0x01  # the tie-break flag: secondary differences count from the end


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", "", text, flags=re.S)
    return re.sub(r"//[^\n]*", "", text)


def constants(text):
    names = {"LOCAL_EXPAND": 0x08, "SECONDARY": 0x04, "EXPAND": 0x02, "REVERSE": 0x01,
             "LOCAL_SECONDARY": 0x10}
    for name, expr in re.findall(r"const\s+int\s+(\w+)\s*=\s*([^;]+);", text):
        names[name] = evaluate(expr, names)
    return names


def evaluate(expr, names):
    expr = expr.strip()
    if not re.fullmatch(r"[\w\s+\-()]+", expr):
        raise ValueError("unexpected expression: " + expr)
    return int(eval(expr, {"__builtins__": {}}, dict(names)))


def array_body(text, name):
    m = re.search(r"\b" + name + r"\s*\[[^\]]*\]\s*=\s*\{", text)
    if not m:
        raise ValueError("table " + name + " not found")
    depth, i = 1, m.end()
    start = i
    while depth:
        if text[i] == "{":
            depth += 1
        elif text[i] == "}":
            depth -= 1
        i += 1
    return text[start:i - 1]


def groups(body):
    """Top-level brace groups of an initializer, as strings."""
    out, depth, cur = [], 0, ""
    for ch in body:
        if ch == "{":
            depth += 1
            if depth == 1:
                cur = ""
                continue
        elif ch == "}":
            depth -= 1
            if depth == 0:
                out.append(cur)
                continue
        if depth >= 1:
            cur += ch
    return out


def values(s, names):
    return [evaluate(v, names) for v in re.split(r"[,{}]", s) if v.strip()]


def parse(path):
    text = strip_comments(open(path, encoding="latin-1").read())
    names = constants(text)
    upper = values(array_body(text, "ToUpperConversionTbl"), names)
    lower = values(array_body(text, "ToLowerConversionTbl"), names)
    entries = [values(g, names) for g in groups(array_body(text, "NoCaseOrderTbl"))]
    expansions = [values(g, names) for g in groups(array_body(text, "ExpansionTbl"))]
    pairs = []
    for g in groups(array_body(text, "CompressTbl")):
        v = values(g, names)
        # {{c1, c2}, {case weight}, {no-case weight}}
        if v[0] == 0:
            break
        pairs.append((v[0], v[1], v[7:12]))
    expansions = [e for e in expansions if e[0] != 0]
    assert len(upper) == 256 and len(lower) == 256, path
    assert len(entries) == 256 and all(len(e) == 5 for e in entries), path
    assert len(expansions) == names["NUM_EXPAND_CHARS"], path
    assert len(pairs) == names["NUM_COMPRESS_CHARS"], path
    for e in entries + [p[2] for p in pairs]:
        assert 0 <= e[0] <= 255 and 0 <= e[1] <= 31 and 0 <= e[2] <= 7, (path, e)
        # A weight of 0 would end a sort key's primary part early.
        assert e[0] > 0 or (e[3] and e[4]), (path, e)
    return {"upper": upper, "lower": lower, "entries": entries, "expansions": expansions,
            "pairs": pairs, "reverse": bool(names["LDRV_TIEBREAK"] & REVERSE)}


def ident(name):
    return re.sub(r"\W", "_", name)


def rows(nums, per_line=16):
    nums = list(nums)
    return "\n".join("    " + ", ".join(str(n) for n in nums[i:i + per_line]) + ","
                     for i in range(0, len(nums), per_line))


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(__file__), "..", "..", "shared", "reference", "langdrv")
    out = ["// Generated by tools/gen_collations.py from the language drivers' published",
           "// sort tables. Do not edit.", ""]
    table_rows = []
    for name, cp, fname, ids in DRIVERS:
        d = parse(os.path.join(src, fname))
        i = ident(name)
        out.append(f"// {name}: code page {cp}, from {fname}")
        out.append(f"static constexpr CollationEntry kEntries_{i}[256] = {{")
        for b, e in enumerate(d["entries"]):
            out.append(f"    {{{e[0]}, {e[1]}, {e[2]}, {e[3]}, {e[4]}}},  // {b}")
        out.append("};")
        out.append(f"static constexpr std::uint8_t kUpper_{i}[256] = {{")
        out.append(rows(d["upper"]))
        out.append("};")
        if d["pairs"]:
            out.append(f"static constexpr CompressionPair kPairs_{i}[] = {{")
            for c1, c2, w in d["pairs"]:
                out.append(f"    {{{c1}, {c2}, {{{w[0]}, {w[1]}, {w[2]}, {w[3]}, {w[4]}}}}},")
            out.append("};")
        if d["expansions"]:
            out.append(f"static constexpr Expansion kExpansions_{i}[] = {{")
            for ch, e1, e2 in d["expansions"]:
                out.append(f"    {{{ch}, {e1}, {e2}}},")
            out.append("};")
        out.append("")
        pairs = f"kPairs_{i}" if d["pairs"] else "nullptr"
        exps = f"kExpansions_{i}" if d["expansions"] else "nullptr"
        assert len(ids) <= 1
        id_value = f"0x{ids[0]:02X}" if ids else "-1"
        table_rows.append(
            f"    {{\"{name}\", {cp}, {str(d['reverse']).lower()}, {id_value}, kEntries_{i}, "
            f"kUpper_{i}, {pairs}, {len(d['pairs'])}, {exps}, {len(d['expansions'])}}},")
    out.append("static constexpr CollationTable kCollationTables[] = {")
    out.extend(table_rows)
    out.append("};")
    sys.stdout.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
