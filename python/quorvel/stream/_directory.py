"""The stream directory: which streams the senders on a server announce (``list_streams``)."""
from __future__ import annotations

import json
from dataclasses import dataclass, field
from typing import Any

from ._stream import _list_streams


@dataclass(frozen=True)
class StreamInfo:
    """One announced stream, as a listing saw it (``list_streams``).

    ``sample_rate`` and ``center_freq`` are those of the last frame sent, ``measured_rate`` the
    samples per second over the sender's last announcement period, ``age_s`` how long ago the
    sender announced (by the two hosts' clocks). ``meta`` holds what the sender set, under
    SigMF's global field names where one exists (``core:description``, ``core:hw``, ...).
    Every text is as announced: valid UTF-8 without control characters (the library refuses
    announcements holding any), but otherwise the sender's own; escape it where it matters.
    """

    name: str
    id: str
    pattern: str
    sample_type: str
    sample_rate: float
    center_freq: float
    frames: int
    samples: int
    measured_rate: float
    host: str
    pid: int
    version: str
    start_ns: int
    time_ns: int
    age_s: float
    meta: dict[str, str] = field(default_factory=dict)

    @classmethod
    def from_json(cls, text: str) -> "StreamInfo":
        d = json.loads(text)
        return cls(
            name=d["name"], id=d["id"], pattern=d["pattern"], sample_type=d["type"],
            sample_rate=float(d["fs"] or 0.0), center_freq=float(d["fc"] or 0.0),
            frames=int(d["frames"]), samples=int(d["samples"]),
            measured_rate=float(d["rate"] or 0.0), host=d["host"], pid=int(d["pid"]),
            version=d["version"], start_ns=int(d["start_ns"]), time_ns=int(d["time_ns"]),
            age_s=float(d["age_s"] or 0.0), meta=dict(d["meta"]))

    def as_dict(self) -> dict[str, Any]:
        """The announcement's fields under the names of its JSON form."""
        return {
            "name": self.name, "id": self.id, "pattern": self.pattern, "type": self.sample_type,
            "fs": self.sample_rate, "fc": self.center_freq, "frames": self.frames,
            "samples": self.samples, "rate": self.measured_rate, "host": self.host,
            "pid": self.pid, "version": self.version, "start_ns": self.start_ns,
            "time_ns": self.time_ns, "age_s": self.age_s, "meta": dict(self.meta),
        }


def list_streams(url: str, wait_ms: int = -1, *, report: bool = False):
    """The streams announced on the server of ``url``, sorted by name.

    ``url`` is ``nats://host:port``, or ``nats://host:port/name`` for that name's streams
    only. The server's last-value bucket is read where there is one; then the announcement
    subject is listened to for ``wait_ms`` (negative: 0 when a bucket fit for the directory was
    read and nothing of it was left out as stale or for room, else 2.2 s).
    The interpreter lock is released meanwhile. Returns a list of ``StreamInfo``; with
    ``report=True`` a pair ``(streams, report)`` where ``report`` counts the announcements
    ``received``, ``skipped`` (refused as malformed, oversized or inconsistent, or naming a
    stream no create accepts) and ``gone``, says whether a bucket fit for the directory was
    read (``last_values``), and tells how complete the listing is: ``truncated`` counts
    announcements of streams it had no room for (at most 4096 streams, 1024 of one announced
    host and process; nonzero means streams are missing: list one name to find it),
    ``stale`` the bucket entries dropped as older than five of their sender's periods, and
    ``bucket_unfit`` is true when the server's bucket cannot stand for the directory (made by
    someone else with values too small or no time to live). Raises ``OSError`` when the server
    cannot be reached, ``StreamConnectionError`` (an ``OSError`` too; ``status`` -3, the reason
    in ``reason``) when the server refuses this user the announcement subject,
    ``InterruptedError`` on an interrupt (``quorvel.interrupt``).
    """
    texts, rep = _list_streams(url, wait_ms)
    streams = [StreamInfo.from_json(t) for t in texts]
    return (streams, rep) if report else streams
