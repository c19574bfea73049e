"""Module initialisation fails cleanly, with the interpreter's own exception, when NumPy or the
sibling module's interrupt capsule is not what it must be; the half-made module is not kept."""
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

from quorvel.wfm import wfm_sink

CAPSULE = "quorvel.qv_interrupt_guard._wz_procglobal"

MAKE_CAPSULE = """
import ctypes
_new = ctypes.pythonapi.PyCapsule_New
_new.restype = ctypes.py_object
_new.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
_record = ctypes.create_string_buffer(8)
_name = ctypes.create_string_buffer(NAME)  # the capsule keeps a pointer to its name
_wz_pg_qv_interrupt_guard = _new(ctypes.addressof(_record), ctypes.addressof(_name), None)
"""


def sibling(body):
    return textwrap.dedent(body)


CASES = {
    "good capsule": (sibling(MAKE_CAPSULE.replace("NAME", repr(CAPSULE.encode()))), None, None),
    "no sibling module": (None, "ModuleNotFoundError", "quorvel.interrupt"),
    "no attribute": ("x = 1\n", "AttributeError", "_wz_pg_qv_interrupt_guard"),
    "not a capsule": ("_wz_pg_qv_interrupt_guard = 42\n", "ValueError", "PyCapsule"),
    "capsule of another name": (sibling(MAKE_CAPSULE.replace("NAME", "b'other.name'")),
                                "ValueError", "PyCapsule"),
    "sibling raises": ("raise KeyError('boom')\n", "KeyError", "boom"),
}

PROBE = """
import sys
try:
    import quorvel.wfm.wfm_sink as m
except BaseException as e:
    assert "quorvel.wfm.wfm_sink" not in sys.modules
    print("FAIL", type(e).__name__, e)
else:
    import ctypes
    import quorvel.interrupt.interrupt as sibling
    lib = ctypes.CDLL(m.__file__)
    lib.qv_interrupt_guard_state_ptr.restype = ctypes.c_void_p
    adopted = lib.qv_interrupt_guard_state_ptr() == ctypes.addressof(sibling._record)
    print("OK", m.StreamSink.__name__, adopted)
"""


def package(tmp_path, sibling_source):
    """A package tree with the built extension and a sibling module of our making."""
    root = tmp_path / "pkg"
    (root / "quorvel" / "wfm").mkdir(parents=True)
    (root / "quorvel" / "__init__.py").write_text("")
    (root / "quorvel" / "wfm" / "__init__.py").write_text("")
    shutil.copy(wfm_sink.__file__, root / "quorvel" / "wfm")
    if sibling_source is not None:
        (root / "quorvel" / "interrupt").mkdir()
        (root / "quorvel" / "interrupt" / "__init__.py").write_text("")
        (root / "quorvel" / "interrupt" / "interrupt.py").write_text(sibling_source)
    return root


def probe(root, extra_path=()):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(root), *extra_path]))
    r = subprocess.run([sys.executable, "-c", PROBE], env=env, capture_output=True, text=True,
                       timeout=60)
    assert r.returncode == 0, r.stderr
    return r.stdout.strip(), r.stderr


@pytest.mark.parametrize("case", list(CASES))
def test_interrupt_capsule_is_required(tmp_path, case):
    source, exc, text = CASES[case]
    out, _ = probe(package(tmp_path, source))
    if exc is None:
        assert out == "OK StreamSink True"  # and the library uses the sibling's record
    else:
        assert out.startswith(f"FAIL {exc} ") and text in out, out


def test_unusable_numpy_fails_with_numpy_import_error(tmp_path):
    root = package(tmp_path, sibling(MAKE_CAPSULE.replace("NAME", repr(CAPSULE.encode()))))
    (root / "numpy").mkdir()
    (root / "numpy" / "__init__.py").write_text("")  # a NumPy without its core
    out, err = probe(root)
    assert out == "FAIL ImportError numpy._core.multiarray failed to import", out
    assert "ModuleNotFoundError" in err  # the pending error is printed first
