"""A real nats-server for the Python tests, benchmarks and tools: 127.0.0.1, a free port,
JetStream on a temporary store, stopped by pid. The binary is found by nats_server_binary().

Run as a program (bench/run.sh does), it starts one server, prints "URL PID" on one line and
keeps it until its standard input closes or it is terminated; then it stops the server and
removes the store."""
from __future__ import annotations

import glob
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time


def nats_server_binary() -> str:
    """$QV_NATS_SERVER, else nats-server on PATH, else Debian's /usr/sbin and /usr/local/sbin
    (not on a normal user's PATH): the rule of tools/qvstream/nats_server_path.hpp."""
    if os.environ.get("QV_NATS_SERVER"):
        return os.environ["QV_NATS_SERVER"]
    found = shutil.which("nats-server")
    if found:
        return found
    for candidate in ("/usr/sbin/nats-server", "/usr/local/sbin/nats-server"):
        if os.access(candidate, os.X_OK):
            return candidate
    return "nats-server"


class NatsServer:
    def __init__(self, max_payload: int = 0, jetstream: bool = True, config: str = "",
                 host: str = "127.0.0.1"):
        self.host = host  # a loopback address: 127.0.0.1, or ::1 for IPv6
        self.max_payload = max_payload
        self.jetstream = jetstream
        self.config = config  # more server configuration (authorization, tls, ...)
        self.dir = tempfile.mkdtemp(prefix="qvtest-nats-")
        self.port = 0
        self.proc: subprocess.Popen | None = None
        try:
            self.start()
        except BaseException:
            self.close()  # a server that did not start leaves no folder behind
            raise

    @property
    def url(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"nats://{host}:{self.port}"

    def endpoint(self, name: str) -> str:
        return f"{self.url}/{name}"

    @property
    def pid(self) -> int:
        return self.proc.pid if self.proc else -1

    def start(self) -> None:
        if self.proc:
            return
        binary = nats_server_binary()
        args = [binary, "-a", self.host, "-p", str(self.port or -1), "--ports_file_dir", self.dir]
        if self.jetstream:
            args += ["-js", "-sd", os.path.join(self.dir, "js")]
        if self.max_payload or self.config:
            conf = os.path.join(self.dir, "server.conf")
            with open(conf, "w") as f:
                if self.max_payload:
                    f.write(f"max_payload: {self.max_payload}\n")
                f.write(self.config + "\n")
            args += ["-c", conf]
        for f in glob.glob(os.path.join(self.dir, "*.ports")):
            os.unlink(f)
        # The server's log (its stderr) is kept beside the store, for tests that look for the
        # errors it reports about its clients (log()).
        with open(os.path.join(self.dir, "server.log"), "ab") as log:
            self.proc = subprocess.Popen(args, stdin=subprocess.DEVNULL,
                                         stdout=subprocess.DEVNULL, stderr=log)
        deadline = time.monotonic() + 10
        while not self.port:
            if self.proc.poll() is not None:
                raise RuntimeError("nats-server exited at start")
            for f in glob.glob(os.path.join(self.dir, "*.ports")):
                try:
                    with open(f) as fh:
                        self.port = int(json.load(fh)["nats"][0].rsplit(":", 1)[1])
                except (ValueError, KeyError, IndexError):
                    pass
            if time.monotonic() > deadline:
                raise RuntimeError("nats-server did not report its port")
            time.sleep(0.01)
        while True:
            try:
                socket.create_connection((self.host, self.port), timeout=0.2).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    raise RuntimeError("nats-server exited at start")
                if time.monotonic() > deadline:
                    raise RuntimeError("nats-server did not accept connections")
                time.sleep(0.01)

    def log(self) -> str:
        """What the server has logged so far, every start of it included."""
        try:
            with open(os.path.join(self.dir, "server.log"), errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def stop(self) -> None:
        if not self.proc:
            return
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc = None

    def restart(self) -> None:
        self.stop()
        self.start()

    def pause(self) -> None:
        """Stops the server (SIGSTOP) and returns once every thread of it has stopped: the stop
        takes effect asynchronously, and on a loaded machine a thread still running could answer
        one more PING."""
        self.proc.send_signal(signal.SIGSTOP)
        deadline = time.monotonic() + 10
        while not self._all_threads_stopped():
            if time.monotonic() > deadline:
                raise RuntimeError("nats-server did not stop")
            time.sleep(0.01)

    def resume(self) -> None:
        self.proc.send_signal(signal.SIGCONT)

    def _all_threads_stopped(self) -> bool:
        for t in os.listdir(f"/proc/{self.pid}/task"):
            try:
                with open(f"/proc/{self.pid}/task/{t}/stat") as f:
                    if f.read().rsplit(")", 1)[1].split()[0] != "T":
                        return False
            except FileNotFoundError:  # a thread that ended meanwhile
                continue
        return True

    def close(self) -> None:
        self.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self) -> "NatsServer":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def serve() -> None:
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    with NatsServer() as server:
        print(server.url, server.pid, flush=True)
        try:
            sys.stdin.read()  # until the caller closes its end
        except KeyboardInterrupt:
            pass


if __name__ == "__main__":
    serve()
