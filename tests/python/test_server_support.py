"""The test launcher itself: where it finds nats-server, and what a failed start leaves."""
from __future__ import annotations

import os
import stat
import tempfile

import pytest

import natsserver
from natsserver import NatsServer


def test_a_server_that_cannot_start_leaves_no_folder(monkeypatch, tmp_path):
    monkeypatch.setenv("QV_NATS_SERVER", str(tmp_path / "no-such-server"))
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))
    with pytest.raises(OSError):
        NatsServer()
    assert list(tmp_path.glob("qvtest-nats-*")) == []


def test_debian_sbin_is_found_without_it_on_path(monkeypatch, tmp_path):
    monkeypatch.delenv("QV_NATS_SERVER", raising=False)
    monkeypatch.setenv("PATH", str(tmp_path))  # a normal user's PATH has no /usr/sbin
    found = natsserver.nats_server_binary()
    if os.access("/usr/sbin/nats-server", os.X_OK):
        assert found == "/usr/sbin/nats-server"
    fake = tmp_path / "nats-server"
    fake.write_text("#!/bin/sh\n")
    fake.chmod(fake.stat().st_mode | stat.S_IXUSR)
    assert natsserver.nats_server_binary() == str(fake)  # PATH first
