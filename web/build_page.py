#!/usr/bin/env python3
"""Sets the page's style, script and analysis module into its HTML: one file that needs
nothing else. The Content-Security-Policy allows exactly that style and that script (by their
hashes) and WebAssembly, and no connection of any kind.

  build_page.py --wasm M.wasm --template page.html --style page.css --script page.js
                --build-version 0.2a+1 --output out.html
"""
import argparse
import base64
import hashlib
import html


def csp_hash(text):
    digest = hashlib.sha256(text.encode("utf-8")).digest()
    return "'sha256-%s'" % base64.b64encode(digest).decode("ascii")


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    for name in ("wasm", "template", "style", "script", "build-version", "output"):
        parser.add_argument("--" + name, required=True)
    args = parser.parse_args()

    with open(args.template, encoding="utf-8") as f:
        page = f.read()
    with open(args.style, encoding="utf-8") as f:
        style = "\n" + f.read()
    with open(args.script, encoding="utf-8") as f:
        script = "\n" + f.read()
    with open(args.wasm, "rb") as f:
        module = base64.b64encode(f.read()).decode("ascii")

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
            raise SystemExit("build_page.py: the template has no " + key)
        page = page.replace(key, value)
    with open(args.output, "w", encoding="utf-8", newline="\n") as f:
        f.write(page)


if __name__ == "__main__":
    main()
