"""The sample-type names Python sees come from stream/sample_types.def: the tuples quorvel.stream
exports and the names the waveform sink accepts are read from the table the library is built
from, and the type stubs, which spell the names out, are held to them so that neither can drift
from the other."""
from __future__ import annotations

import ast
import os
import re

import numpy as np
import pytest

from quorvel.stream import Subscriber, _stream
from quorvel.wfm import wfm_sink

REPO = os.path.join(os.path.dirname(__file__), "..", "..")
PACKAGE = os.path.join(REPO, "python", "quorvel")


def table_rows() -> list[dict[str, str]]:
    """Every row of stream/sample_types.def by column name, the names read from its parameter
    list as documented in its comment."""
    with open(os.path.join(REPO, "stream", "sample_types.def")) as f:
        text = f.read()
    params = re.search(r"#define QV_SAMPLE_TYPE\(([^)]*)\)", text).group(1)
    names = [p.strip(" \\\n") for p in params.replace("\\\n", " ").split(",")]
    rows = []
    for args in re.findall(r"^QV_SAMPLE_TYPE\((.*)\)\s*$", text, re.M):
        cells = [c.strip().strip('"') for c in args.split(",")]
        assert len(cells) == len(names), args
        rows.append(dict(zip(names, cells)))
    return rows


def stub_literals(path: str) -> dict[str, list[str]]:
    """The Literal[...] aliases of a stub file, by alias name, in the order written."""
    with open(path) as f:
        tree = ast.parse(f.read())
    out = {}
    for node in tree.body:
        if (isinstance(node, ast.Assign) and isinstance(node.value, ast.Subscript)
                and isinstance(node.value.value, ast.Name) and node.value.value.id == "Literal"):
            elts = node.value.slice.elts if isinstance(node.value.slice, ast.Tuple) \
                else [node.value.slice]
            out[node.targets[0].id] = [e.value for e in elts]
    return out


def sink_choices() -> tuple[str, ...]:
    """The names the waveform sink accepts, in wire type index order, as its refusal of any
    other name lists them (the module exports nothing but StreamSink)."""
    with pytest.raises(ValueError) as e:
        wfm_sink.StreamSink("nats://127.0.0.1:1/x", "i16")
    return tuple(re.search(r"\(choices: ([^)]*)\)", str(e.value)).group(1).split(", "))


ROWS = table_rows()
STREAM_STUB = stub_literals(os.path.join(PACKAGE, "stream", "_stream.pyi"))
WFM_STUB = stub_literals(os.path.join(PACKAGE, "wfm", "wfm_sink.pyi"))
SINK_TYPES = sink_choices()


@pytest.mark.parametrize("runtime,want", [
    (_stream.SAMPLE_TYPES, [r["PYNAME"] for r in ROWS]),
    (_stream.SEND_TYPES, [r["PYNAME"] for r in ROWS if r["NCOMP"] == "2"]),
    (SINK_TYPES, [r["PYNAME"] for r in sorted(
        (r for r in ROWS if int(r["WFM_WIRE"]) >= 0), key=lambda r: int(r["WFM_WIRE"]))]),
], ids=["stream-all", "stream-send", "wfm-wire"])
def test_the_runtime_names_are_the_tables(runtime, want):
    assert isinstance(runtime, tuple)
    assert list(runtime) == want


@pytest.mark.parametrize("literal,runtime,extra", [
    # Frame.sample_type also says 'tlm' for telemetry frames and 'unknown' for a code outside
    # the table; neither is a sample type of the table.
    (STREAM_STUB["_SampleType"], _stream.SAMPLE_TYPES, ["tlm", "unknown"]),
    (STREAM_STUB["_SendType"], _stream.SEND_TYPES, []),
    (WFM_STUB["_SampleType"], SINK_TYPES, []),
], ids=["stream-frame", "stream-send", "wfm-sink"])
def test_the_stubs_literals_are_the_runtime_tuples(literal, runtime, extra):
    assert literal == [*runtime, *extra]


def test_each_wire_name_opens_a_sink_of_its_type(nats_server, unique_name):
    """The sink sends the type of the name it was opened with: its index into the Python list
    and into the library's list of wire types agree."""
    for i, name in enumerate(SINK_TYPES):
        endpoint = nats_server.endpoint(f"{unique_name}-{i}")
        with Subscriber(endpoint, timeout_ms=10000) as sub, \
                wfm_sink.StreamSink(endpoint, name) as sink:
            assert sink.send(np.zeros(4, np.complex64), 1e3, 0.0) == 0
            assert sub.recv().sample_type == name
