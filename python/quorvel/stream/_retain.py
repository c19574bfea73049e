"""Retention: the server keeps the last part of a stream (``retain``, ``retention``)."""
from __future__ import annotations

import datetime
from typing import Any

from ._stream import _retain_info, _retain_remove, _retain_set

_STORAGE = {"file": 0, "memory": 1}


def retain(endpoint: str, max_age: float | datetime.timedelta | None = None,
           max_bytes: int | None = None, replicas: int = 1, storage: str = "file",
           remove: bool = False) -> None:
    """Make or update (``max_age``) or end (``remove=True``) the retention of a stream.

    The server keeps the frames published on the endpoint's name in the JetStream stream
    ``QV_RETAIN_<name>`` (subjects ``iq.<name>.*``): at most ``max_age`` seconds (a number or a
    ``timedelta``) and, when given, at most ``max_bytes`` bytes, the oldest going first, in
    ``replicas`` copies on a cluster, on disk (``storage="file"``) or in memory. Publishers
    change nothing. An update sets every limit anew. A stream of that name made by someone
    else is used as it is when it captures the stream's subjects; otherwise ``StreamError``
    says why. Ending it drops what it holds; ending none is no failure. A server without
    JetStream raises ``StreamError`` naming the fix.
    """
    if remove:
        if max_age is not None or max_bytes is not None:
            raise ValueError("retain: remove=True takes no max_age or max_bytes")
        _retain_remove(endpoint)
        return
    if max_age is None:
        raise ValueError("retain: give max_age (seconds), or remove=True")
    if isinstance(max_age, datetime.timedelta):
        max_age = max_age.total_seconds()
    if storage not in _STORAGE:
        raise ValueError(f"retain: storage must be 'file' or 'memory', not {storage!r}")
    if max_bytes is not None and max_bytes < 0:
        raise ValueError("retain: max_bytes must be >= 0")
    _retain_set(endpoint, float(max_age), int(max_bytes or 0), int(replicas), _STORAGE[storage])


def retention(endpoint: str) -> dict[str, Any]:
    """What the server keeps of the endpoint's stream.

    ``{"retained": False, "stream": name}`` when nothing; else also ``foreign`` (made by
    someone else, used as it is), ``max_age_s``, ``max_bytes`` (0: no bound), ``storage``,
    ``replicas``, ``messages`` (a fragmented frame counts its fragments), ``bytes``,
    ``first_seq``, ``oldest_ns`` (when the server stored the oldest message) and
    ``oldest_frame_ns`` (that message's own frame timestamp); 0 for these when empty.
    """
    return _retain_info(endpoint)
