#!/usr/bin/env python3
"""Protocol extraction for the LibreOffice layout program, the counterpart of
tools/ps_parse/check.mjs for the PowerShell script.

    python_protocol.py <file.py>

Prints, as JSON on standard output, the line protocol the program really uses,
read from its syntax tree (the same shape as check.mjs --protocol):
    {"lines": [...], "stages": [...], "fields": {...}, "errors": [...], "exitCodes": [...]}
lines:     distinct shapes of every string literal that starts with "PREP ", in
           source order; the replacement fields of f-strings are written as <value>.
stages, fields, errors: as in check.mjs.
exitCodes: distinct codes of sys.exit(N), os._exit(N) and exit(N) calls, ascending;
           an argument that is not an integer literal is listed as its source text.
Exit 1 (with the error on standard error) when the file does not parse, 2 on a
usage error or an unreadable file. Comments never count; docstrings would, but
none starts with "PREP ".
"""

import ast
import json
import sys


def literal_value(node):
    if isinstance(node, ast.Constant) and isinstance(node.value, str):
        return node.value
    if isinstance(node, ast.JoinedStr):
        out = []
        for part in node.values:
            if isinstance(part, ast.Constant) and isinstance(part.value, str):
                out.append(part.value)
            else:
                out.append("<value>")
        return "".join(out)
    return None


def exit_argument(node):
    if not isinstance(node, ast.Call):
        return None
    func = node.func
    name = None
    if isinstance(func, ast.Attribute) and isinstance(func.value, ast.Name):
        if (func.value.id, func.attr) in (("sys", "exit"), ("os", "_exit")):
            name = func.attr
    elif isinstance(func, ast.Name) and func.id == "exit":
        name = "exit"
    if name is None:
        return None
    if len(node.args) != 1:
        return "exit " + ast.unparse(node)
    arg = node.args[0]
    if isinstance(arg, ast.Constant) and type(arg.value) is int:
        return arg.value
    return "exit " + ast.unparse(arg)


def protocol_of(tree):
    result = {"lines": [], "stages": [], "fields": {}, "errors": [], "exitCodes": []}
    inside_fstring = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.JoinedStr):
            inside_fstring.update(id(v) for v in node.values)
    found = []
    codes = []
    for node in ast.walk(tree):
        value = None if id(node) in inside_fstring else literal_value(node)
        if value is not None and value.startswith("PREP "):
            found.append((node.lineno, node.col_offset, value))
        code = exit_argument(node)
        if code is not None and code not in codes:
            codes.append(code)
    for _, _, value in sorted(found):
        if value not in result["lines"]:
            result["lines"].append(value)
        head, *rest = value[5:].split(" ")
        if head.startswith("stage="):
            stage = head[6:]
            if stage not in result["stages"]:
                result["stages"].append(stage)
            keys = [field.split("=")[0] for field in rest]
            known = result["fields"].get(stage)
            if known is None or len(known) < len(keys):
                result["fields"][stage] = keys
        elif head.startswith("error="):
            if head[6:] not in result["errors"]:
                result["errors"].append(head[6:])
    numbers = sorted(c for c in codes if isinstance(c, int))
    result["exitCodes"] = numbers + [c for c in codes if not isinstance(c, int)]
    return result


def main(argv):
    if len(argv) != 2:
        sys.stderr.write("usage: python_protocol.py <file.py>\n")
        return 2
    try:
        with open(argv[1], encoding="utf-8") as f:
            source = f.read()
    except OSError as e:
        sys.stderr.write("%s: cannot read: %s\n" % (argv[1], e))
        return 2
    try:
        tree = ast.parse(source, filename=argv[1])
    except SyntaxError as e:
        sys.stderr.write("%s:%s:%s: %s\n" % (argv[1], e.lineno, e.offset, e.msg))
        return 1
    sys.stdout.write(json.dumps(protocol_of(tree), indent=2) + "\n")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
