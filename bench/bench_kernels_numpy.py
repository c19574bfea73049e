"""Conversion and mean power against NumPy, measured in the same run.

Ours: the conversion figures come from `bench_kernels --ours` (the same kernels the sink uses,
gain, peak and clip tracking on); the mean power is `qv_mean_power` of libqvstream.so called
through ctypes (per-call overhead included). NumPy: `np.clip(x * g, -1, 1) * F` then `astype`,
and `np.vdot` (cf32) or a float64 dot product of the scaled components (ci16, ci8).
Rows: case | ours | reference | ratio, in million complex samples per second.
"""
import ctypes
import os
import statistics
import subprocess
import sys
import time

# One core, like our kernels: OpenBLAS would otherwise spread the dot products over threads.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

HOT = 1 << 16
COLD = 1 << 20
COLD_BUFFERS = 16
GAIN = np.float32(0.8)


def median_rate(n, fn, reps, inner):
    fn(0)
    times = []
    for _ in range(reps):
        t = time.perf_counter()
        for i in range(inner):
            fn(i)
        times.append((time.perf_counter() - t) / inner)
    return n / statistics.median(times) / 1e6


def blocks(n, count, seed=1):
    rng = np.random.default_rng(seed)
    return [rng.uniform(-1.3, 1.3, 2 * n).astype(np.float32) for _ in range(count)]


def row(name, ours, ref, ref_name):
    print(f"{name:<44} | {ours:9.0f} | {ref:9.0f} {ref_name:<26} | {ours / ref:6.2f}x")


def main():
    build = os.environ.get("QV_BUILD_DIR", "build-bench")
    exe = os.path.join(build, "bench", "bench_kernels")
    lib = ctypes.CDLL(os.path.join(build, "libqvstream.so"))
    lib.qv_mean_power.restype = ctypes.c_double
    lib.qv_mean_power.argtypes = [ctypes.c_uint32, ctypes.c_void_p, ctypes.c_size_t]

    ours = {}
    out = subprocess.run([exe, "--ours"], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 2:
            ours[parts[0]] = float(parts[1])

    print(f"{'case':<44} | {'ours':>9} | {'reference':>9} {'':<26} | ratio")
    for typ, dtype, full in (("ci16", np.int16, 32767), ("ci8", np.int8, 127), ("ci32", np.int32, 2147483647)):
        for label, n, count in (("hot 64Ki", HOT, 1), ("cold 1Mi", COLD, COLD_BUFFERS)):
            data = blocks(n, count)
            reps, inner = (31, 20) if count == 1 else (5, count)

            # ci32 needs the product in float64: 1.0 * 2147483647 in float32 is 2^31 and overflows.
            scale = np.float64(full) if typ == "ci32" else full

            def numpy_convert(i, data=data, dtype=dtype, scale=scale):
                return (np.clip(data[i % len(data)] * GAIN, -1, 1) * scale).astype(dtype)

            ref = median_rate(n, numpy_convert, reps, inner)
            row(f"cf32->{typ} {label}, gain+peak+clip", ours[f"convert_{typ}_{label.split()[0]}"], ref,
                "numpy clip*F astype")

    codes = {"cf32": 0x4643, "ci16": 0x4943, "ci8": 0x4243}
    rng = np.random.default_rng(2)
    for typ in ("cf32", "ci16", "ci8"):
        for label, n, count in (("hot 64Ki", HOT, 1), ("cold 1Mi", COLD, COLD_BUFFERS)):
            if typ == "cf32":
                data = [rng.uniform(-1, 1, 2 * n).astype(np.float32) for _ in range(count)]
                as_complex = [d.view(np.complex64) for d in data]

                def numpy_power(i, z=as_complex):
                    v = z[i % len(z)]
                    return np.vdot(v, v).real / len(v)
            else:
                dt = np.int16 if typ == "ci16" else np.int8
                info = np.iinfo(dt)
                data = [rng.integers(info.min, info.max, 2 * n, endpoint=True, dtype=dt) for _ in range(count)]
                scale = 1.0 / info.max

                def numpy_power(i, d=data, scale=scale):
                    v = d[i % len(d)] * scale
                    return np.dot(v, v) / (len(v) // 2)

            ptrs = [d.ctypes.data for d in data]
            code = codes[typ]

            def ours_power(i, ptrs=ptrs, code=code, n=n):
                return lib.qv_mean_power(code, ptrs[i % len(ptrs)], n)

            reps, inner = (31, 20) if count == 1 else (5, count)
            o = median_rate(n, ours_power, reps, inner)
            ref = median_rate(n, numpy_power, reps, inner)
            row(f"mean power {typ} {label}", o, ref, "numpy vdot" if typ == "cf32" else "numpy float64 dot")
    return 0


if __name__ == "__main__":
    sys.exit(main())
