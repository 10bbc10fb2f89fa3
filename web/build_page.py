#!/usr/bin/env python3
"""Sets the page's style, script and analysis module into its HTML: one file that needs
nothing else. The script is the page's modules (web/*.js, ES modules, so that Node can test
their pure parts as they are), joined from the entry module down its imports: each module
becomes a function that returns what it exports, run once, before the modules that import
it. The Content-Security-Policy allows exactly that style and that script (by their hashes)
and WebAssembly, and no connection of any kind.

  build_page.py --wasm M.wasm --template page.html --style page.css --entry page.js
                --build-version 0.2a+1 --output out.html
"""
import argparse
import base64
import hashlib
import html
import os
import re

# The only forms of import and export the modules use; anything else is refused, so that
# no module can mean more than the join makes of it.
IMPORT = re.compile(r'^import\s*\{([^}]*)\}\s*from\s*"\./([\w-]+\.js)";[ \t]*$', re.M)
EXPORT = re.compile(r"^export\s+((?:async\s+)?function\*?|const|let|class)\s+([A-Za-z_$][\w$]*)",
                    re.M)
NAME = re.compile(r"^[A-Za-z_$][\w$]*$")


def csp_hash(text):
    digest = hashlib.sha256(text.encode("utf-8")).digest()
    return "'sha256-%s'" % base64.b64encode(digest).decode("ascii")


def fail(why):
    raise SystemExit("build_page.py: " + why)


def module_variable(file_name):
    return "module_" + re.sub(r"\W", "_", file_name[:-3])


def imported_names(names, where):
    """`a, b as c` as a destructuring pattern: `a, b: c`."""
    pattern = []
    for item in names.split(","):
        parts = item.split()
        if not parts:
            continue
        if len(parts) == 1 and NAME.match(parts[0]):
            pattern.append(parts[0])
        elif len(parts) == 3 and parts[1] == "as" and NAME.match(parts[0]) and NAME.match(parts[2]):
            pattern.append("%s: %s" % (parts[0], parts[2]))
        else:
            fail("%s: cannot read the import of %r" % (where, item.strip()))
    return ", ".join(pattern)


def load(folder, file_name, modules, order, path):
    """Reads file_name and, first, every module it imports (depth first), into modules."""
    if file_name in modules:
        return
    if file_name in path:
        fail("the modules import one another in a circle: " + " -> ".join(path + [file_name]))
    with open(os.path.join(folder, file_name), encoding="utf-8") as f:
        source = f.read()
    imports = []

    def take_import(match):
        imports.append(match.group(2))
        return "const { %s } = %s;" % (imported_names(match.group(1), file_name),
                                        module_variable(match.group(2)))

    body = IMPORT.sub(take_import, source)
    exports = [match.group(2) for match in EXPORT.finditer(body)]
    body = EXPORT.sub(lambda match: "%s %s" % (match.group(1), match.group(2)), body)
    for word in ("import", "export"):
        stray = re.search(r"^\s*%s\b" % word, body, re.M)
        if stray:
            fail("%s: an %s the join cannot take: %r" % (file_name, word,
                                                           body[stray.start():].split("\n")[0]))
    for imported in imports:
        load(folder, imported, modules, order, path + [file_name])
    modules[file_name] = (body, exports)
    order.append(file_name)


def join_modules(entry):
    folder, entry_name = os.path.split(os.path.abspath(entry))
    modules = {}
    order = []
    load(folder, entry_name, modules, order, [])
    parts = ['"use strict";\n']
    for file_name in order:
        body, exports = modules[file_name]
        if file_name == entry_name:
            parts.append("(() => {\n// %s\n%s})();\n" % (file_name, body))
        else:
            parts.append("const %s = (() => {\n// %s\n%sreturn { %s };\n})();\n" % (
                module_variable(file_name), file_name, body, ", ".join(exports)))
    return "".join(parts)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("wasm", "template", "style", "entry", "build-version", "output"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()

    with open(args.template, encoding="utf-8") as f:
        page = f.read()
    with open(args.style, encoding="utf-8") as f:
        style = "\n" + f.read()
    script = "\n" + join_modules(args.entry)
    with open(args.wasm, "rb") as f:
        module = base64.b64encode(f.read()).decode("ascii")
    if "</script" in script.lower():
        fail("the script holds </script, which would end it early in the page")

    policy = "; ".join([
        "default-src 'none'",
        "script-src %s 'wasm-unsafe-eval'" % csp_hash(script),
        "style-src %s" % csp_hash(style),
        "img-src data:",
        "base-uri 'none'",
        "form-action 'none'",
    ])
    for key, value in (("{{POLICY}}", html.escape(policy)),
                       ("{{BUILD_VERSION}}", html.escape(args.build_version)),
                       ("{{MODULE}}", module),
                       ("{{STYLE}}", style),
                       ("{{SCRIPT}}", script)):
        if key not in page:
            fail("the template has no " + key)
        page = page.replace(key, value)
    with open(args.output, "w", encoding="utf-8", newline="\n") as f:
        f.write(page)


if __name__ == "__main__":
    main()
