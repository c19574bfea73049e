"""The sibling module that owns the process-wide interrupt record."""
import ctypes

import pytest

from quorvel.interrupt import interrupt as qvi

CAPSULE_NAME = b"quorvel.qv_interrupt_guard._wz_procglobal"


class InterruptState(ctypes.Structure):
    _fields_ = [("flag", ctypes.c_int32), ("latency_ms", ctypes.c_uint32)]


def record():
    get = ctypes.pythonapi.PyCapsule_GetPointer
    get.restype = ctypes.c_void_p
    get.argtypes = [ctypes.py_object, ctypes.c_char_p]
    return InterruptState.from_address(get(qvi._wz_pg_qv_interrupt_guard, CAPSULE_NAME))


@pytest.fixture(autouse=True)
def clean_state():
    qvi.resume()
    qvi.set_latency_ms(100)
    yield
    qvi.resume()
    qvi.set_latency_ms(100)


def test_fresh_state_and_flag_round_trip():
    assert qvi.interrupted() is False
    assert qvi.latency_ms() == 100
    qvi.interrupt()
    qvi.interrupt()
    assert qvi.interrupted() is True
    qvi.resume()  # no counting: one resume clears two interrupts
    assert qvi.interrupted() is False


@pytest.mark.parametrize("ms, stored", [(0, 100), (1, 1), (250, 250), (2**32 - 1, 2**32 - 1)])
def test_latency_setter(ms, stored):
    qvi.set_latency_ms(ms)
    assert qvi.latency_ms() == stored


@pytest.mark.parametrize("bad, exc", [(-1, OverflowError), (2**32, OverflowError), ("5", TypeError)])
def test_latency_setter_refuses_bad_values(bad, exc):
    with pytest.raises(exc):
        qvi.set_latency_ms(bad)
    assert qvi.latency_ms() == 100


def test_capsule_points_at_the_record_the_functions_use():
    rec = record()
    qvi.interrupt()
    qvi.set_latency_ms(42)
    assert (rec.flag, rec.latency_ms) == (1, 42)
    rec.flag = 7  # any nonzero value written by another module counts as set
    assert qvi.interrupted() is True
    qvi.resume()
    assert rec.flag == 0


def test_capsule_name_and_identity_are_stable():
    import importlib

    cap = qvi._wz_pg_qv_interrupt_guard
    assert type(cap).__name__ == "PyCapsule"
    assert importlib.import_module("quorvel.interrupt.interrupt") is qvi
    valid = ctypes.pythonapi.PyCapsule_IsValid
    valid.restype = ctypes.c_int
    valid.argtypes = [ctypes.py_object, ctypes.c_char_p]
    assert valid(cap, CAPSULE_NAME) == 1
    assert valid(cap, b"other.name") == 0
