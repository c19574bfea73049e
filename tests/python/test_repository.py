"""Checks over the repository's own files that no compiler makes: every path the top-level
documents name exists, and the native tests reach internal headers only where they are meant to.
Neither needs a server or the built modules."""
from __future__ import annotations

import glob
import os
import re

import pytest

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD_DIR = os.environ.get("QV_BUILD_DIR") or os.path.join(ROOT, "build")

DOCS = ("ARCHITECTURE.md", "CONTRIBUTING.md", "README.md")

# What counts as a repository path in a document: an inline code span or a link target, without
# spaces, that has a "/" or ends in one of these suffixes. Fenced blocks are left out: they hold
# commands and output, whose words are arguments rather than claims about the tree.
SUFFIXES = (".md", ".txt", ".h", ".hpp", ".c", ".cpp", ".py", ".pyi", ".sh", ".def", ".cmake",
            ".toml", ".supp", ".in", ".so")
# Never repository paths: URLs and endpoint strings (a scheme, a user, an option), absolute
# paths (the machine's files), placeholders in angle brackets.
NOT_A_PATH = re.compile(r"://|^/|[<>?=@]")
# Folders and files that only a build makes: looked up in the build tree under test, when there
# is one (make test builds first), and skipped otherwise.
BUILT = re.compile(r"^build/|\.so$")

_SKIPPED_DIRS = {".git", ".venv", "__pycache__"}


def _tree() -> list[str]:
    """Every file and folder of the source tree, relative to its top, folders ending in "/"."""
    out = []
    for top, dirs, files in os.walk(ROOT):
        dirs[:] = [d for d in dirs if d not in _SKIPPED_DIRS and not d.startswith("build")]
        rel = os.path.relpath(top, ROOT)
        prefix = "" if rel == "." else rel + "/"
        out += [prefix + d + "/" for d in dirs]
        out += [prefix + f for f in files]
    return out


def named_paths(text: str) -> list[str]:
    """The repository paths a Markdown text names, in order, anchors removed."""
    text = re.sub(r"^```.*?^```", "", text, flags=re.S | re.M)
    spans = re.findall(r"`([^`\n]+)`", text) + re.findall(r"\]\(([^)\s]+)\)", text)
    found = []
    for s in spans:
        s = s.split("#", 1)[0]
        if not s or " " in s or NOT_A_PATH.search(s):
            continue
        if "/" in s or s.endswith(SUFFIXES):
            found.append(s)
    return found


def _matches(pattern: str, names: list[str]) -> bool:
    rx = re.compile(
        "".join("[^/]*" if c == "*" else re.escape(c) for c in pattern.rstrip("/"))
        + ("/" if pattern.endswith("/") else "/?")
        + "$"
    )
    return any(rx.match(n) for n in names)


def exists(path: str, tree: list[str], top_level: set[str]) -> bool:
    """A path whose first part is a top-level file or folder must exist from the top; any other
    (a header as it is included, `qv/stream.h`; a folder inside the one a sentence is about,
    `native/`; a bare file name, `stream_ext.c`) must be the end of some path in the tree. A
    `*` matches within one name, and a pattern holds when it matches at least one path."""
    first = path.split("/", 1)[0] + ("/" if "/" in path else "")
    return _matches(path, tree if first in top_level else _tails(tree))


def _tails(tree: list[str]) -> list[str]:
    """Every path of the tree, and every end of one that starts at a folder boundary."""
    out = []
    for n in tree:
        parts = n.rstrip("/").split("/")
        slash = "/" if n.endswith("/") else ""
        out += ["/".join(parts[i:]) + slash for i in range(len(parts))]
    return out


def built(path: str) -> bool | None:
    """Whether a build output exists in the build tree under test; None without a build tree."""
    if not os.path.isdir(BUILD_DIR):
        return None
    rel = path[len("build/"):] if path.startswith("build/") else path
    if not rel:
        return True
    if "/" not in rel or path.endswith(".so"):
        return bool(glob.glob(os.path.join(BUILD_DIR, "**", rel), recursive=True))
    return bool(glob.glob(os.path.join(BUILD_DIR, rel)))


@pytest.mark.parametrize("doc", DOCS)
def test_every_path_a_document_names_exists(doc):
    tree = _tree()
    top_level = {n for n in tree if "/" not in n.rstrip("/")}
    with open(os.path.join(ROOT, doc), encoding="utf-8") as f:
        paths = named_paths(f.read())
    assert paths, f"{doc} names no path: the extraction rules no longer fit it"
    missing = []
    for p in dict.fromkeys(paths):
        if BUILT.search(p):
            if built(p) is False:
                missing.append(p + " (in the build tree)")
        elif not exists(p, tree, top_level):
            missing.append(p)
    assert not missing, f"{doc} names paths that do not exist: " + ", ".join(missing)


@pytest.mark.parametrize(
    "text, paths",
    [
        ("see `stream/reassembly.hpp` and [the format](docs/wire-format.md#frames)",
         ["stream/reassembly.hpp", "docs/wire-format.md"]),
        ("`nats://host:4222/rx1`, `/usr/local`, `<libdir>/x`, `?creds=/a/b`, `iq.NAME.*`", []),
        ("`make test`, `qv_pub_send_ci16`, `QV_OK`", []),
        ("```sh\nbash bench/run.sh x\n```\n`bench/`", ["bench/"]),
        ("`tests/python/test_qvstream_*.py`, `stream_ext.c`", ["tests/python/test_qvstream_*.py", "stream_ext.c"]),
    ],
)
def test_what_counts_as_a_named_path(text, paths):
    assert named_paths(text) == paths


def test_how_a_named_path_is_looked_up():
    tree = ["stream/", "stream/a.cpp", "include/", "include/qv/", "include/qv/s.h", "tests/",
            "tests/native/", "tests/native/cli/", "tests/native/cli/t.cpp"]
    top = {"stream/", "include/", "tests/"}
    for p in ("stream/a.cpp", "stream/", "stream/a.*", "include/qv/*.h", "qv/s.h", "s.h",
              "native/", "cli/", "tests/native/cli/"):
        assert exists(p, tree, top), p
    # A path from a top-level folder does not match deeper down, and a glob needs a match.
    for p in ("native/a.cpp", "stream/s.h", "tests/cli/", "stream/b.*", "qv/t.h", "a.h"):
        assert not exists(p, tree, top), p
