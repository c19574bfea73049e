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
# A placeholder in a path: a word of two or more capitals, digits or underscores.
PLACEHOLDER = re.compile(r"(?<![A-Za-z0-9])[A-Z][A-Z0-9_]+(?![a-z0-9])")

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
    names = tree if first in top_level else _tails(tree)
    if _matches(path, names):
        return True
    # A recipe's placeholder in capitals (`tools/qvstream/NAME.cpp`) stands for any name.
    template = PLACEHOLDER.sub("*", path)
    if template != path and _matches(template, names):
        return True
    # A dependency's header as it is included (`SoapySDR/Device.hpp`), where set-up installs it.
    return first not in top_level and os.path.isfile(os.path.join("/usr/include", path))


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


# The native tests that may include the library's internal headers, each with the reason. Every
# other test uses the public headers (include/qv/) and the test support only, so that it tests
# what a user of the library can see. The tests of the pure parts reach the parts themselves;
# the others look at what no public call shows. (tests/native/cli/ tests the qvstream command's
# parts, which have no public header, and is not looked at.)
INTERNAL_HEADERS_ALLOWED = {
    "test_directory.cpp": "the bounded JSON parser and writer (stream/json_text.hpp), a pure part",
    "test_endpoints_lifecycle.cpp": "endpoint parsing and stream names, pure parts; nats_ctx_create "
                                    "with an unknown pattern",
    "test_endpoints_pubsub.cpp": "a publisher's max_payload set below the server's; seq of a context",
    "test_endpoints_reqrep.cpp": "the reply subject a replier keeps",
    "test_endpoints_wait.cpp": "the receive timeout a context keeps",
    "test_receive_limits.cpp": "a flush on the subscriber's own connection",
    "test_recovery.cpp": "the frames a publisher keeps while its connection is away",
    "test_faults.cpp": "the state of a context's connection across server restarts",
    "test_hostile_peer.cpp": "a requester's inbox, the subject a hostile peer answers on",
    "test_load.cpp": "a flush on each subscriber's own connection",
    "test_wfm_sink.cpp": "the waveform sink's conversion buffer",
    "test_mean_power.cpp": "every kernel variant, called directly",
    "test_wfm_convert.cpp": "every conversion kernel variant, called directly",
    "test_reassembly.cpp": "the reassembly, a pure part",
    "test_json_text.cpp": "the bounded JSON reader and writer, a pure part",
    "test_kernel_variants.cpp": "every registered kernel variant, called directly",
    "test_kernel_objects.cpp": "the registered variants each ISA object must define",
    "test_outage.cpp": "a producer's own connection, to wait for the cluster's routes",
    "test_directory_hostile.cpp": "the JSON writer's escaping of invisible characters, a pure part",
    "test_signals.cpp": "the signal slot table of the interrupt state",
    "test_telemetry_ring.cpp": "the ring's layout",
    "test_telemetry_sink.cpp": "the ring's layout",
    "test_soapy_module_parts.cpp": "the SoapySDR module's conversions and argument parsing",
}
# Included by test support for everyone, and so not counted against a test: the one rule for
# finding nats-server, shared with the qvstream command.
SHARED_RULES = {"tools/qvstream/nats_server_path.hpp"}
PUBLIC_OR_TEST = re.compile(r"^(qv|support|native)/")
NATIVE = os.path.join(ROOT, "tests", "native")


def _quoted_includes(path: str) -> list[str]:
    with open(path, encoding="utf-8") as f:
        return re.findall(r'^\s*#\s*include\s+"([^"]+)"', f.read(), flags=re.M)


def internal_includes(path: str, seen: set[str] | None = None) -> set[str]:
    """The internal headers a test source reaches, directly or through the test headers
    (tests/native/*.hpp, tests/support/*.hpp) it includes."""
    seen = set() if seen is None else seen
    found = set()
    for inc in _quoted_includes(path):
        if inc in SHARED_RULES:
            continue
        if not PUBLIC_OR_TEST.match(inc):
            found.add(inc)
            continue
        local = os.path.join(ROOT, "tests", inc)
        if inc.startswith(("support/", "native/")) and os.path.isfile(local) and local not in seen:
            seen.add(local)
            found |= internal_includes(local, seen)
    return found


def test_tests_use_public_headers_unless_listed():
    sources = sorted(f for f in os.listdir(NATIVE) if f.endswith((".cpp", ".c")))
    assert "test_endpoints_work.cpp" in sources
    reached = {f: internal_includes(os.path.join(NATIVE, f)) for f in sources}
    unlisted = {f: sorted(inc) for f, inc in reached.items() if inc and f not in INTERNAL_HEADERS_ALLOWED}
    assert not unlisted, ("these tests include internal headers; use the public ones, or list the "
                          f"test with its reason in INTERNAL_HEADERS_ALLOWED: {unlisted}")
    stale = sorted(f for f in INTERNAL_HEADERS_ALLOWED if not reached.get(f))
    assert not stale, f"listed as needing internal headers but include none (remove them): {stale}"


def test_support_headers_are_public_only():
    support = os.path.join(ROOT, "tests", "support")
    bad = {f: sorted(internal_includes(os.path.join(support, f)))
           for f in sorted(os.listdir(support)) if f.endswith(".hpp")}
    bad = {f: inc for f, inc in bad.items() if inc}
    assert not bad, f"test support must include public headers only: {bad}"
