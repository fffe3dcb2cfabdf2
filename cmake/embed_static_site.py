#!/usr/bin/env python3
"""Writes a C++ source holding a static site: one page plus the files it loads, each with its
Content-Type, its bytes, a gzip form made here and an ETag, as an http::StaticSite.

Every file but the page gets a content hash in its name (assets/<path>.<hash>.<ext>), so it
can be cached for good. References between the files are rewritten to those names, as
absolute paths under the mount (the page is answered at every path under it, so a relative
reference would not resolve): in HTML the src and href attributes, in JavaScript the
specifiers of import and export ... from, in CSS url() and @import. A reference is written
relative to the file that makes it; one that names no embedded file fails the build, and
so does a cycle of references (a file's hash covers the names of what it references).
The page also gets a <link rel="modulepreload"> for every module its module scripts import,
directly or not, so that the browser asks for all of them at once instead of one level of
imports after the other; modules loaded by import() are left for the code that asks for them.

usage: embed_static_site.py --root DIR --page index.html --mount /ui --namespace ui
                            --header ui/embedded_site.h --output FILE.cpp FILE...
FILE: paths relative to --root (the page among them)."""

import argparse
import gzip
import hashlib
import os
import posixpath
import re
import sys

CONTENT_TYPES = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".svg": "image/svg+xml",
    ".json": "application/json",
    ".png": "image/png",
    ".ico": "image/x-icon",
    ".woff2": "font/woff2",
}
COMPRESSIBLE = {".html", ".js", ".css", ".svg", ".json"}
ASSETS_DIR = "assets/"
HASH_LENGTH = 10

HTML_REFERENCE = re.compile(r"""(\s(?:src|href)=)(["'])([^"']*)\2""")
JS_REFERENCE = re.compile(r"""(\b(?:from|import)\s*\(?\s*)(["'])(\.{1,2}/[^"'\n]*)\2""")
CSS_REFERENCE = re.compile(r"""(url\(\s*|@import\s+)(["']?)([^"')\s]+)\2""")


class SiteError(Exception):
    pass


def is_external(reference):
    return (reference.startswith(("/", "#", "data:", "mailto:")) or
            re.match(r"^[a-zA-Z][a-zA-Z0-9+.-]*://", reference) is not None)


class Site:
    def __init__(self, root, page, mount, files):
        self.root = root
        self.page = page
        self.mount = mount.rstrip("/")
        self.files = sorted(set(files))
        if page not in self.files:
            raise SiteError(f"the page {page} is not among the files")
        for name in self.files:
            if os.path.splitext(name)[1] not in CONTENT_TYPES:
                raise SiteError(f"{name}: no Content-Type known for its extension")
        self.final = {}      # name -> bytes with rewritten references
        self.url_path = {}   # name -> path under the mount ("" for the page)
        self.references = {}  # name -> names it references
        self.static_imports = {}  # name -> modules it imports statically
        self._busy = []

    def build(self):
        for name in self.files:
            self._finish(name)

    def _finish(self, name):
        if name in self.final:
            return
        if name in self._busy:
            cycle = self._busy[self._busy.index(name):] + [name]
            raise SiteError("files reference each other in a cycle: " + " -> ".join(cycle))
        self._busy.append(name)
        self.references[name] = []
        self.static_imports[name] = []
        with open(os.path.join(self.root, name), "rb") as f:
            data = f.read()
        ext = os.path.splitext(name)[1]
        pattern = {".html": HTML_REFERENCE, ".js": JS_REFERENCE, ".css": CSS_REFERENCE}.get(ext)
        if pattern:
            text = data.decode("utf-8")
            text = pattern.sub(lambda m: self._rewrite(name, m), text)
            if name == self.page:
                text = self._preload_modules(text)
            data = text.encode("utf-8")
        self._busy.pop()
        self.final[name] = data
        if name == self.page:
            self.url_path[name] = ""
        else:
            stem, ext = os.path.splitext(name)
            digest = hashlib.sha256(data).hexdigest()[:HASH_LENGTH]
            self.url_path[name] = f"{ASSETS_DIR}{stem}.{digest}{ext}"

    def _rewrite(self, referrer, match):
        prefix, quote, reference = match.group(1), match.group(2), match.group(3)
        if not reference or is_external(reference):
            return match.group(0)
        path = reference.split("#", 1)[0].split("?", 1)[0]
        target = posixpath.normpath(posixpath.join(posixpath.dirname(referrer), path))
        if target not in self.files:
            raise SiteError(f"{referrer}: {reference} names no embedded file")
        if target == self.page:
            raise SiteError(f"{referrer}: {reference} names the page itself")
        self._finish(target)
        self.references[referrer].append(target)
        if not prefix.rstrip().endswith("("):
            self.static_imports[referrer].append(target)
        return f"{prefix}{quote}{self.mount}/{self.url_path[target]}{quote}"

    def _preload_modules(self, text):
        """The page with modulepreload links for the imports of its module scripts (the
        scripts' own references are rewritten by then)."""
        scripts = [name for name in self.references[self.page] if name.endswith(".js")]
        seen = []
        stack = [dep for script in scripts for dep in reversed(self.static_imports[script])]
        while stack:
            name = stack.pop()
            if name in seen or name in scripts or not name.endswith(".js"):
                continue
            seen.append(name)
            stack.extend(reversed(self.static_imports[name]))
        if not seen:
            return text
        if "</head>" not in text:
            raise SiteError(f"{self.page}: no </head> to put the module preloads before")
        links = "".join(f'<link rel="modulepreload" href="{self.mount}/{self.url_path[n]}">\n'
                        for n in seen)
        return text.replace("</head>", links + "</head>", 1)


def etag(data, suffix=""):
    return '"' + hashlib.sha256(data).hexdigest()[:16] + suffix + '"'


def cxx_bytes(data, indent="    "):
    """A C++ string literal of the bytes, every byte as a hex escape (so that no following
    character can join an escape), in lines of 32 bytes."""
    if not data:
        return indent + '""'
    lines = []
    for i in range(0, len(data), 32):
        lines.append(indent + '"' + "".join(f"\\x{b:02x}" for b in data[i:i + 32]) + '"')
    return "\n".join(lines)


def cxx_text(text):
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write_source(site, namespace, header, output):
    entries = []
    chunks = []
    for index, name in enumerate(site.files):
        data = site.final[name]
        ext = os.path.splitext(name)[1]
        packed = gzip.compress(data, compresslevel=9, mtime=0) if ext in COMPRESSIBLE else b""
        if len(packed) >= len(data):
            packed = b""
        chunks.append(f"// {name}\nconstexpr char kBytes{index}[] =\n{cxx_bytes(data)};\n")
        chunks.append(f"constexpr char kGzip{index}[] =\n{cxx_bytes(packed)};\n")
        entries.append({
            "name": name,
            "path": site.url_path[name],
            "type": CONTENT_TYPES[ext],
            "etag": etag(data),
            "gzip_etag": etag(data, "-gzip") if packed else "",
            "index": index,
            "size": len(data),
            "gzip_size": len(packed),
        })

    def asset(e):
        i = e["index"]
        return (f"{{{cxx_text(e['path'])}, {cxx_text(e['type'])}, {cxx_text(e['etag'])}, "
                f"{cxx_text(e['gzip_etag'])},\n     std::string_view(kBytes{i}, sizeof kBytes{i} - 1),"
                f"\n     std::string_view(kGzip{i}, sizeof kGzip{i} - 1)}}")

    page = next(e for e in entries if e["name"] == site.page)
    files = sorted((e for e in entries if e is not page), key=lambda e: e["path"])
    with open(output + ".tmp", "w", encoding="utf-8") as out:
        out.write(f"// Generated by cmake/embed_static_site.py from {site.root}: do not edit.\n")
        out.write(f'#include "{header}"\n\n#include <string_view>\n\n')
        out.write(f"namespace {namespace} {{\nnamespace {{\n\n")
        out.write("\n".join(chunks))
        out.write(f"\nconstexpr http::StaticAsset kPage =\n    {asset(page)};\n\n")
        out.write("// Sorted by path.\nconstexpr http::StaticAsset kFiles[] = {\n")
        out.write(",\n".join("    " + asset(e) for e in files))
        out.write("};\n\n")
        out.write(f"constexpr http::StaticSite kSite{{{cxx_text(site.mount)}, "
                  f"{cxx_text(ASSETS_DIR)}, &kPage, kFiles}};\n\n")
        out.write("}  // namespace\n\n")
        out.write("const http::StaticSite& embeddedSite() { return kSite; }\n\n")
        out.write(f"}}  // namespace {namespace}\n")
    os.replace(output + ".tmp", output)
    return entries


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--page", required=True)
    parser.add_argument("--mount", required=True)
    parser.add_argument("--namespace", required=True)
    parser.add_argument("--header", required=True)
    parser.add_argument("--output", required=True)
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    files = [os.path.relpath(f, args.root) if os.path.isabs(f) else f for f in args.files]
    try:
        site = Site(args.root, args.page, args.mount, files)
        site.build()
    except (SiteError, OSError, UnicodeDecodeError) as e:
        sys.exit(f"embed_static_site.py: {e}")
    entries = write_source(site, args.namespace, args.header, args.output)
    total = sum(e["size"] for e in entries)
    packed = sum(e["gzip_size"] or e["size"] for e in entries)
    print(f"embed_static_site.py: {len(entries)} files, {total} bytes, {packed} bytes as sent "
          f"compressed")


if __name__ == "__main__":
    main()
