#!/usr/bin/env python3
"""make test-readme: every command of README.md, and of CONTRIBUTING.md's daily routine, run as
written, in order, in a clean clone of this checkout, with what each prints checked.

How "as written" is kept where a machine cannot give what a reader's would:
  - The clone is `git clone` of the checkout's last commit (uncommitted changes are not in it:
    the script says so). Its .venv is made here from the base interpreter of this checkout's
    .venv, seeing that venv's packages through a .pth file, so set-up finds NumPy, pytest and
    the rest without downloading them (QV_README_FRESH_VENV=1: set-up makes the venv itself).
  - HOME is an empty folder of the run (so `make install PREFIX=$HOME/.local` and the nats tools'
    ~/.config stay inside it), and "/tmp/" in a command is the run's own temporary folder.
  - The examples talk to 127.0.0.1:4222; the run starts its own nats-server (JetStream, a free
    port) and puts its address in place of 127.0.0.1:4222 in every command and example, and in
    NATS_URL. The README's own `nats-server &` line is therefore not run.
  - A command left running with `&` is waited for until the server sees it (a connection that
    has published or subscribed to a stream) before the next one, as a reader would; what a
    block leaves running is stopped at the end of the block. A receiving example is started,
    waited for in the same way, and then fed by the sender named in its entry below.
  - Blocks that need hardware, a remote cluster, root on this machine or a long run are listed
    below as skipped, each with its reason. A block of either file that the table below does not
    name fails the run, so a new command cannot go unchecked.

Exit status 0 when every command that ran gave what the table expects.
"""
from __future__ import annotations

import dataclasses
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request
import uuid

REPO = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(REPO, "tests", "support"))
from natsserver import NatsServer  # noqa: E402  (the tests' own server launcher)

README_HOST = "127.0.0.1:4222"


# ---- The blocks of a Markdown file ----

@dataclasses.dataclass
class Block:
    file: str
    line: int
    lang: str  # "sh", "c", "python", ... for fenced blocks; "indented" for 4-space blocks
    text: str


def blocks(path: str) -> list[Block]:
    name = os.path.basename(path)
    lines = open(path, encoding="utf-8").read().splitlines()
    out: list[Block] = []
    i = 0
    while i < len(lines):
        m = re.match(r"^```(\w*)\s*$", lines[i])
        if m:
            j = i + 1
            while not lines[j].startswith("```"):
                j += 1
            out.append(Block(name, i + 1, m.group(1), "\n".join(lines[i + 1:j]) + "\n"))
            i = j + 1
            continue
        if lines[i].startswith("    ") and (i == 0 or not lines[i - 1].strip()):
            j = i
            while j < len(lines) and (lines[j].startswith("    ") or not lines[j].strip()):
                j += 1
            body = [ln[4:] for ln in lines[i:j]]
            while body and not body[-1].strip():
                body.pop()
            out.append(Block(name, i + 1, "indented", "\n".join(body) + "\n"))
            i = j
            continue
        i += 1
    return out


def commands(text: str) -> list[tuple[str, list[str]]]:
    """Shell commands of a block, with continuation lines joined, each with the output lines the
    block shows after it. In a block of `$ ` prompts only those lines are commands."""
    prompts = any(ln.startswith("$ ") for ln in text.splitlines())
    out: list[tuple[str, list[str]]] = []
    pending = ""
    for ln in text.splitlines():
        if pending:
            pending += "\n" + ln
            if not ln.rstrip().endswith("\\"):
                out.append((pending, []))
                pending = ""
            continue
        if prompts and not ln.startswith("$ "):
            if out and ln.strip():
                out[-1][1].append(ln)
            continue
        cmd = ln[2:] if prompts else ln
        if not cmd.strip() or cmd.lstrip().startswith("#"):
            if out and cmd.strip():
                out[-1][1].append(cmd)
            continue
        if cmd.rstrip().endswith("\\"):
            pending = cmd
        else:
            out.append((cmd, []))
    return out


# ---- What each block is, and what it must print ----

@dataclasses.dataclass
class Entry:
    file: str
    match: str              # a regular expression found in the block's text
    kind: str               # "shell", "c", "python", "skip", "output"
    reason: str = ""        # for "skip" and "output": why it does not run
    skip: dict = dataclasses.field(default_factory=dict)    # command regex -> reason
    expect: dict = dataclasses.field(default_factory=dict)  # command regex -> output regex
    python: str = ".venv/bin/python"
    receiver: bool = False  # started first, then fed by `feeder`
    feeder: str = ""        # a shell command, or "block:REGEX" for an earlier Python block
    after: str = ""         # appended to a Python block to print what it leaves unprinted
    verify: str = ""        # a method of Run that checks what the block left behind
    used: int = 0


TONE_FEED = "qvstream tone nats://127.0.0.1:4222/rx1 --type ci16 --count 100"

TABLE = [
    Entry("README.md", r"^make demo", "shell",
          skip={r"^make test\b": "the whole suite: CI's make test runs it just before"},
          expect={r"^make demo": r"(?s)(summary: frames.*){4}"}),
    Entry("README.md", r"^summary: frames", "output",
          reason="the tap summary that make demo prints (checked there)"),
    Entry("README.md", r"export PATH=\$PWD/build/tools", "shell",
          skip={r"nats-server": "this run's own server stands in for it"},
          expect={r"^qvstream --help": r"^usage: qvstream",
                  r"quorvel.scope --help": r"usage: .*scope"}),
    Entry("README.md", r"^make install\s", "shell",
          skip={r"^make install +#": "writes into this machine's /usr/local; the staged install "
                                     "below puts the same files under /usr"},
          expect={r"PREFIX=\$HOME/.local": r"Installing: .*/\.local/bin/qvstream",
                  r"DESTDIR=": r"Installing: .*/stage/usr/lib/x86_64-linux-gnu/libqvstream\.so"},
          verify="verify_install"),
    Entry("README.md", r"^/\* example.c \*/", "c"),
    Entry("README.md", r"^cc example.c -o example -Iinclude", "shell",
          skip={r"pkg-config --cflags --libs qvstream\) -lm$":
                "for an install into /usr/local (skipped above); the next block builds it with "
                "pkg-config from $HOME/.local"},
          expect={r"^\./example": r"(?s)^seq 0: 1024 samples, -6\.0 dBFS\n.*seq 3: .*"
                                  r"\nEnd of stream: the sender has finished\n"}),
    Entry("README.md", r"^export PKG_CONFIG_PATH", "shell",
          expect={r"^\./example": r"(?s)^seq 0: 1024 samples, -6\.0 dBFS\n.*seq 3: .*"
                                  r"\nEnd of stream: the sender has finished\n"}),
    Entry("README.md", r"export NATS_CREDS=/etc/qv", "skip",
          reason="needs a TLS cluster n1/n2.example with credentials "
                 "(tests/python/test_qvstream_secured.py runs it against local servers)"),
    Entry("README.md", r"with Publisher\(", "python"),
    Entry("README.md", r"^relay\.send", "skip",
          reason="a fragment: relay and frame are the reader's own objects"),
    Entry("README.md", r"with StreamSink\(", "python",
          expect={"": r"^-6\.0\d* False\n$"}),
    Entry("README.md", r"with Subscriber\(", "python", receiver=True,
          feeder=r"block:with StreamSink\(",
          expect={"": r"(?s)^seq 0: 8192 \w+ samples, -6\.02 dBFS\n.*"
                      r"RecvStats\(frames=100, samples=819200, .*lost=0, .*eos=1"}),
    Entry("README.md", r"-m quorvel.scope nats://", "shell", receiver=True, feeder=TONE_FEED,
          expect={r"quorvel.scope": r"wrote rx1.png: rx1 +\| +ci16, 1 MS/s at 100 MHz +\| +"
                                    r"100 frames, 0 lost"}),
    Entry("README.md", r"^qvstream tap +nats://127.0.0.1:4222/rx1 \[", "skip",
          reason="the synopsis of every command: its options are placeholders"),
    Entry("README.md", r"^\$ qvstream tone .*rx1 -t ci16 -s 2.4M -f 433.92M", "shell"),
    Entry("README.md", r"^\$ qvstream retain ", "shell"),
    Entry("README.md", r"^export NATS_URL=nats://n1.example", "skip",
          reason="names example hosts and a context of the reader's; bare names, NATS_URL and "
                 "contexts are tested in tests/python/test_endpoint_conventions.py and "
                 "tests/native/test_endpoint_context.cpp"),
    Entry("README.md", r"^qvstream record nats://127.0.0.1:4222/rx1 /tmp/cap", "shell",
          expect={r"sigmf\.sigmffile": r"^[1-9][0-9]*$"}),
    Entry("README.md", r"^export SOAPY_SDR_PLUGIN_PATH", "shell",
          expect={r"--find": r"driver = quorvel", r"--probe": r"driver=quorvel"}),
    Entry("README.md", r"import numpy as np, SoapySDR", "python", python="/usr/bin/python3",
          receiver=True, feeder="qvstream tone nats://127.0.0.1:4222/rx1 --type ci16 --seconds 3",
          after="print(sr.ret)\n", expect={"": r"^[1-9][0-9]*$"}),
    Entry("README.md", r"from gnuradio import", "skip",
          reason="GNU Radio is about 500 MB: make test-gnuradio runs flowgraphs like it"),
    Entry("README.md", r"^qvstream rx --device", "skip",
          reason="needs a radio (an RTL-SDR, a HackRF)"),
    Entry("CONTRIBUTING.md", r"^make build +# set-up", "shell"),
    Entry("CONTRIBUTING.md", r"^make build CMAKE_ARGS=", "skip",
          reason="full rebuilds with other flags; CI's make test builds with QV_WERROR=ON"),
    Entry("CONTRIBUTING.md", r"^make test +#", "skip",
          reason="the whole native and Python suites: CI's make test runs them just before"),
    Entry("CONTRIBUTING.md", r"^cd build && ctest -R '\^test_signals'", "shell",
          expect={r"ctest -R '\^test_signals'": r"100% tests passed",
                  r"gtest_filter": r"\[  PASSED  \]",
                  r"gtest_list_tests": r"SignalForwarding\."}),
    Entry("CONTRIBUTING.md", r"pytest tests/python/test_stream_recv.py -k", "shell",
          expect={r"pytest": r"[1-9][0-9]* passed"}),
    Entry("CONTRIBUTING.md", r"^make bench", "skip",
          reason="an optimised build of its own and minutes of measuring (bench/README.md)"),
    Entry("CONTRIBUTING.md", r"^make format +#", "shell",
          skip={r"clang-format -i FILE": "FILE is a placeholder (make format runs it on every "
                                         "source)"}),
]


def classify(block: Block) -> Entry:
    found = [e for e in TABLE if e.file == block.file and re.search(e.match, block.text, re.M)]
    if len(found) != 1:
        raise SystemExit(f"readme-commands: {block.file}:{block.line}: the block matches "
                         f"{len(found)} entries of the table in {__file__}; give it exactly one:\n"
                         f"{block.text}")
    found[0].used += 1
    return found[0]


# ---- A shell that keeps its environment from one command to the next ----

class Shell:
    def __init__(self, cwd: str, env: dict):
        self.cwd = cwd
        self.proc = subprocess.Popen(["bash", "--norc", "--noprofile"], cwd=cwd, env=env,
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, start_new_session=True)

    def run(self, cmd: str, timeout: float) -> tuple[int, str]:
        marker = f"__readme_{uuid.uuid4().hex}__"
        # stdin from /dev/null: a command must not read the rest of this script.
        # Every command runs from the clone's root, as both files' commands are written.
        script = f"cd {self.cwd}\n{{\n{cmd}\n}} </dev/null\nprintf '\\n{marker} %d\\n' $?\n"
        self.proc.stdin.write(script.encode())
        self.proc.stdin.flush()
        buf = b""
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while True:
            m = re.search(rb"\n" + marker.encode() + rb" (\d+)\n", buf)
            if m:
                return int(m.group(1)), buf[:m.start()].decode(errors="replace")
            left = deadline - time.monotonic()
            if left <= 0 or self.proc.poll() is not None:
                return -1, buf.decode(errors="replace") + f"\n[no end after {timeout:.0f} s]"
            if select.select([fd], [], [], min(left, 1.0))[0]:
                chunk = os.read(fd, 65536)
                if not chunk:
                    continue
                buf += chunk

    def close(self) -> None:
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)  # the shell's own group: what it started
        except ProcessLookupError:
            pass
        self.proc.wait(timeout=30)


# ---- The run ----

def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Run:
    def __init__(self, tmp: str):
        self.tmp = tmp
        self.clone = os.path.join(tmp, "clone")
        self.http = free_port()
        self.server = NatsServer(config=f'http: "127.0.0.1:{self.http}"')
        self.host = f"127.0.0.1:{self.server.port}"
        self.results: list[tuple[str, str, str]] = []  # (status, where, detail)
        self.python_files: dict[str, str] = {}  # entry match -> file of that Python block
        home = os.path.join(tmp, "home")
        os.makedirs(home)
        env = {k: v for k, v in os.environ.items()
               if not k.startswith(("PYTHON", "VIRTUAL_ENV", "NATS_", "QV_", "SOAPY_"))}
        env.update(HOME=home, NATS_URL=f"nats://{self.host}", JOBS=os.environ.get("JOBS", "6"))
        if os.environ.get("QV_NATS_SERVER"):
            env["QV_NATS_SERVER"] = os.environ["QV_NATS_SERVER"]
        self.env = env
        self.shell: Shell | None = None

    def subst(self, text: str) -> str:
        return text.replace(README_HOST, self.host).replace("/tmp/", self.tmp + "/")

    def clients(self) -> list[dict]:
        url = f"http://127.0.0.1:{self.http}/connz?subs=1"
        with urllib.request.urlopen(url, timeout=5) as r:
            return json.load(r).get("connections") or []

    def wait_for_new_client(self, before: set, bound: float = 30) -> bool:
        """Until a connection that was not there before has published, or subscribed to a
        stream: a sender or receiver that has started, as the next command may assume."""
        deadline = time.monotonic() + bound
        while time.monotonic() < deadline:
            for c in self.clients():
                subs = c.get("subscriptions_list") or []
                if c["cid"] not in before and (c.get("in_msgs", 0) > 0 or any(
                        s.startswith(("iq.", "work.")) for s in subs)):
                    return True
            time.sleep(0.05)
        return False

    def cids(self) -> set:
        return {c["cid"] for c in self.clients()}

    def record(self, ok: bool, where: str, detail: str) -> bool:
        self.results.append(("ok" if ok else "FAIL", where, detail))
        print(f"readme-commands: {'ok  ' if ok else 'FAIL'} {where}: {detail.splitlines()[0]}",
              flush=True)
        return ok

    def step(self, where: str, cmd: str, expect: str | None, timeout: float = 600) -> bool:
        assert self.shell
        t0 = time.monotonic()
        background = cmd.rstrip().endswith("&")
        before = self.cids() if background else set()
        rc, out = self.shell.run(cmd, timeout)
        took = time.monotonic() - t0
        ok = rc == 0 and (expect is None or re.search(expect, out, re.M) is not None)
        if ok and background and not self.wait_for_new_client(before):
            ok, out = False, out + "\n[the server never saw it start]"
        detail = f"{cmd.splitlines()[0]}  ({took:.1f} s)"
        if not ok:
            detail += f"\n  exit {rc}, expected output {expect!r}; it printed:\n" + \
                "\n".join("    " + ln for ln in out.splitlines()[-40:])
        return self.record(ok, where, detail)

    def expected_for(self, entry: Entry, cmd: str, shown: list[str]) -> str | None:
        for pat, rx in entry.expect.items():
            if re.search(pat, cmd):
                return rx
        # What a `$` block shows after a command: each line's first three words, in order
        # (numbers, host names and ages differ from one machine and run to the next).
        lines = [ln for ln in shown if not ln.lstrip().startswith("#")]
        if not lines:
            return None
        return r"(?s)" + r".*".join(r"^\s*" + r"\s+".join(map(re.escape, ln.split()[:3]))
                                     for ln in lines)

    def run_shell_block(self, block: Block, entry: Entry) -> None:
        where = f"{block.file}:{block.line}"
        for cmd, shown in commands(block.text):
            reason = next((r for p, r in entry.skip.items() if re.search(p, cmd)), None)
            if reason:
                self.results.append(("skip", where, f"{cmd.splitlines()[0]}: {reason}"))
                continue
            if entry.receiver and not cmd.rstrip().endswith("&"):
                self.receive(where, self.subst(cmd), entry)
                continue
            self.step(where, self.subst(cmd), self.expected_for(entry, cmd, shown))
        self.shell.run("kill $(jobs -p) 2>/dev/null; wait", 60)
        if entry.verify:
            getattr(self, entry.verify)(where)

    def verify_install(self, where: str) -> None:
        """The staged /usr tree has every file where Debian looks for it, the SoapySDR module in
        a directory SoapySDR itself searches, and the qvstream installed under $HOME/.local runs
        without LD_LIBRARY_PATH from the library installed beside it."""
        stage = os.path.join(self.tmp, "stage")
        libdir = "usr/lib/x86_64-linux-gnu"
        wanted = ["usr/bin/qvstream", f"{libdir}/libqvstream.so.0", f"{libdir}/libqvstream.so",
                  "usr/include/qv/qvstream.h", "usr/include/qv/transport.h",
                  f"{libdir}/pkgconfig/qvstream.pc", f"{libdir}/cmake/qvstream/qvstreamConfig.cmake"]
        soapy = shutil.which("SoapySDRUtil")
        if soapy:
            info = subprocess.run([soapy, "--info"], capture_output=True, text=True).stdout
            paths = re.findall(r"Search path:\s+(\S+)", info)
            module = f"{libdir}/SoapySDR/modules0.8/libquorvelSupport.so"
            wanted.append(module)
            self.record("/" + os.path.dirname(module) in paths, where,
                        f"the SoapySDR module's directory /{os.path.dirname(module)} is on "
                        f"SoapySDR's search path {paths}")
        missing = [w for w in wanted if not os.path.exists(os.path.join(stage, w))]
        self.record(not missing, where, f"make install DESTDIR= PREFIX=/usr: {len(wanted)} files "
                    f"where they belong" + (f"; missing {missing}" if missing else ""))
        exe = os.path.join(self.env["HOME"], ".local", "bin", "qvstream")
        env = {k: v for k, v in self.env.items() if k != "LD_LIBRARY_PATH"}
        r = subprocess.run([exe, "--help"], capture_output=True, text=True, env=env)
        ldd = subprocess.run(["ldd", exe], capture_output=True, text=True, env=env).stdout
        mine = os.path.join(self.env["HOME"], ".local", "lib", "libqvstream.so.0")
        found = re.search(r"libqvstream\.so\.0 => (\S+)", ldd)
        loaded = os.path.realpath(found.group(1)) if found else ""
        self.record(r.returncode == 0 and r.stdout.startswith("usage: qvstream") and
                    loaded == os.path.realpath(mine),
                    where, f"the installed {exe} runs with {mine}" +
                    ("" if loaded == os.path.realpath(mine) else f"\n  ldd: {ldd}"))

    def receive(self, where: str, cmd: str, entry: Entry) -> None:
        """A receiving example: started in the background, fed once the server sees it."""
        out = os.path.join(self.tmp, f"recv-{uuid.uuid4().hex}.out")
        before = self.cids()
        self.shell.run(f"{cmd} >{out} 2>&1 &\nQV_RECEIVER=$!", 30)
        if not self.wait_for_new_client(before):
            self.record(False, where, f"{cmd}: the server never saw it subscribe")
            self.shell.run("kill $QV_RECEIVER; wait", 60)
            return
        feeder = self.subst(entry.feeder)
        if feeder.startswith("block:"):
            feeder = f".venv/bin/python {self.python_files[feeder[6:]]}"
        if not self.step(where, f"{feeder}  # feeding the example", None):
            self.shell.run("kill $QV_RECEIVER; wait", 60)
            return
        rc, _ = self.shell.run("wait $QV_RECEIVER", 120)
        text = open(out, encoding="utf-8", errors="replace").read()
        rx = next(iter(entry.expect.values()), None)
        ok = rc == 0 and (rx is None or re.search(rx, text, re.M) is not None)
        detail = cmd.splitlines()[0] if "\n" in cmd else cmd
        if not ok:
            detail += f"\n  exit {rc}, expected {rx!r}; it printed:\n" + \
                "\n".join("    " + ln for ln in text.splitlines()[-40:])
        self.record(ok, where, detail)

    def run_python_block(self, block: Block, entry: Entry) -> None:
        path = os.path.join(self.tmp, f"readme-{block.line}.py")
        with open(path, "w") as f:
            f.write(self.subst(block.text) + entry.after)
        self.python_files[entry.match] = path
        cmd = f"{entry.python} {path}"
        where = f"{block.file}:{block.line}"
        if entry.receiver:
            self.receive(where, cmd, entry)
        else:
            self.step(where, cmd, entry.expect.get(""))

    def run_block(self, block: Block) -> None:
        entry = classify(block)
        where = f"{block.file}:{block.line}"
        if entry.kind in ("skip", "output"):
            self.results.append(("skip" if entry.kind == "skip" else "shown", where,
                                 f"{block.text.splitlines()[0]}: {entry.reason}"))
        elif entry.kind == "c":
            name = re.search(r"/\* (\S+\.c) \*/", block.text).group(1)
            with open(os.path.join(self.clone, name), "w") as f:
                f.write(self.subst(block.text))
        elif entry.kind == "python":
            self.run_python_block(block, entry)
        else:
            self.run_shell_block(block, entry)

    def prepare(self) -> None:
        subprocess.run(["git", "clone", "-q", "--no-local", REPO, self.clone], check=True)
        branches = subprocess.run(["git", "-C", self.clone, "branch", "-r"], check=True,
                                  capture_output=True, text=True).stdout.split()
        if "origin/main" in branches:  # as in a clone of the project, where main is a branch
            subprocess.run(["git", "-C", self.clone, "branch", "-q", "main", "origin/main"],
                           check=False)
        dirty = subprocess.run(["git", "-C", REPO, "status", "--porcelain", "-uno"],
                               capture_output=True, text=True).stdout
        if dirty.strip():
            print("readme-commands: the checkout has uncommitted changes; the clone has the "
                  "last commit only", flush=True)
        venv_py = os.path.join(REPO, ".venv", "bin", "python")
        if os.environ.get("QV_README_FRESH_VENV") != "1" and os.access(venv_py, os.X_OK):
            target = os.path.join(self.clone, ".venv")
            subprocess.run([venv_py, "-m", "venv", "--without-pip", target], check=True)
            theirs = subprocess.run([venv_py, "-c", "import sysconfig; print(sysconfig."
                                     "get_paths()['purelib'])"], check=True,
                                    capture_output=True, text=True).stdout.strip()
            ours = subprocess.run([os.path.join(target, "bin", "python"), "-c",
                                   "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
                                  check=True, capture_output=True, text=True).stdout.strip()
            with open(os.path.join(ours, "readme-seed.pth"), "w") as f:
                f.write(theirs + "\n")
            # Their console scripts too (pytest, clang-format): pip sees the packages installed
            # and would not write them again.
            bin_theirs = os.path.join(os.path.dirname(venv_py))
            for name in os.listdir(bin_theirs):
                mine = os.path.join(target, "bin", name)
                if not os.path.lexists(mine) and not name.startswith(("python", "activate", "pip")):
                    os.symlink(os.path.join(bin_theirs, name), mine)
        self.shell = Shell(self.clone, self.env)

    def main(self) -> int:
        t0 = time.monotonic()
        self.prepare()
        for md in ("README.md", "CONTRIBUTING.md"):
            for block in blocks(os.path.join(self.clone, md)):
                self.run_block(block)
        unused = [e for e in TABLE if not e.used]
        for e in unused:
            self.record(False, e.file, f"no block matches {e.match!r} any more: update the table")
        print(f"\nreadme-commands: {time.monotonic() - t0:.0f} s", flush=True)
        for status, where, detail in self.results:
            if status in ("skip", "shown"):
                print(f"  {status:5} {where}: {detail}")
        failed = [r for r in self.results if r[0] == "FAIL"]
        ran = [r for r in self.results if r[0] == "ok"]
        print(f"readme-commands: {len(ran)} ran as written, {len(failed)} failed, "
              f"{sum(r[0] == 'skip' for r in self.results)} skipped")
        for _, where, detail in failed:
            print(f"  FAIL {where}: {detail}")
        return 1 if failed else 0

    def close(self) -> None:
        if self.shell:
            self.shell.close()
        self.server.close()


def main() -> int:
    keep = os.environ.get("QV_README_KEEP") == "1"
    tmp = tempfile.mkdtemp(prefix="qvreadme-")
    run = Run(tmp)
    try:
        return run.main()
    finally:
        run.close()
        if keep:
            print(f"readme-commands: kept {tmp}")
        else:
            shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
