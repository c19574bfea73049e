"""A SoapySDR application as the tests need one: Debian's python3 with python3-soapysdr, driving
the quorvel module through SoapySDR's own Python bindings (not the project's venv, which has no
SoapySDR). Run as `python3 soapy_client.py CASE ARGS_JSON ...`; it prints "ready" once its stream
is active, then one JSON line with what it saw.

Cases:
  read FORMAT COUNT READ_SIZE OUT.npy   after a line on stdin, read until COUNT samples,
                                         END_BURST or 20 s ("got N" after each read); every
                                         readStream result goes into the JSON, the samples into
                                         OUT.npy (complex, or (n, 2) integers)
  write FORMAT IN.npy CHUNK TIME_NS END JUMP
                                         after a line on stdin, write IN.npy in chunks, each
                                         with HAS_TIME (TIME_NS onwards at 250 kHz, 1 s later
                                         from sample JUMP on when JUMP > 0); END is "burst"
                                         (END_BURST on the last write), "deactivate" or "close"
                                         (neither: the module terminates the stream itself)
  wake deactivate|interrupt LIBQVSTREAM  a read blocked with a 10 s timeout, woken from another
                                         thread by deactivateStream or the library's interrupt
  idle                                   reads of a receive stream before activation and after
                                         deactivation (0.3 s timeout), and an activation made
                                         while another thread reads the inactive stream with a
                                         10 s timeout; results and durations into the JSON
  activate CALLS_JSON                    on a receive and a transmit stream in turn, each call of
                                         CALLS_JSON ([["activate"|"deactivate", flags, time_ns,
                                         count], ...]); every return value into the JSON
  stall SECONDS CHUNK                    a CS16 transmit stream (default frame: 16384 samples)
                                         writes CHUNK samples (a ramp going on where the samples
                                         taken so far end) with a 200 ms timeout: after a line
                                         on stdin (the test paused the server) for SECONDS, then
                                         "stalled";
                                         after another line (the server resumed) until a write
                                         takes samples again, then deactivates; every write's
                                         [ret, seconds] into the JSON
  settings WRITES_JSON COUNT             the settings (getSettingInfo, readSetting), then each
                                         writeSetting of WRITES_JSON ([[key, value], ...]; its
                                         error text, or null), the settings again; then, after a
                                         line on stdin, a CS16 transmit stream set up without
                                         arguments writes COUNT samples ending the burst
"""
import ctypes
import json
import sys
import threading
import time

import numpy as np
import SoapySDR
from SoapySDR import SOAPY_SDR_END_BURST, SOAPY_SDR_HAS_TIME, SOAPY_SDR_RX, SOAPY_SDR_TX

DTYPES = {"CF32": np.complex64, "CF64": np.complex128, "CS16": np.int16, "CS8": np.int8,
          "CS32": np.int32}
FORMATS = {"CF32": SoapySDR.SOAPY_SDR_CF32, "CF64": SoapySDR.SOAPY_SDR_CF64,
           "CS16": SoapySDR.SOAPY_SDR_CS16, "CS8": SoapySDR.SOAPY_SDR_CS8,
           "CS32": SoapySDR.SOAPY_SDR_CS32}


def buffer(fmt, n):
    dt = DTYPES[fmt]
    return np.zeros(n, dt) if fmt.startswith("CF") else np.zeros((n, 2), dt)


def ready():
    print("ready", flush=True)


def case_read(dev, fmt, count, read_size, out_path):
    rx = dev.setupStream(SOAPY_SDR_RX, FORMATS[fmt], [0], {})
    dev.activateStream(rx)
    ready()
    sys.stdin.readline()  # the test has published what it publishes before the reads
    buf = buffer(fmt, int(read_size))
    chunks, results, got = [], [], 0
    deadline = time.monotonic() + 20
    while got < int(count) and time.monotonic() < deadline:
        sr = dev.readStream(rx, [buf], len(buf), timeoutUs=200000)
        results.append([sr.ret, sr.flags, sr.timeNs])
        if sr.ret > 0:
            chunks.append(buf[:sr.ret].copy())
            got += sr.ret
            print(f"got {got}", flush=True)
        if sr.flags & SOAPY_SDR_END_BURST:
            break
    info = {"results": results, "rate": dev.getSampleRate(SOAPY_SDR_RX, 0),
            "fc": dev.getFrequency(SOAPY_SDR_RX, 0), "mtu": dev.getStreamMTU(rx)}
    dev.deactivateStream(rx)
    dev.closeStream(rx)
    np.save(out_path, np.concatenate(chunks) if chunks else buffer(fmt, 0))
    print(json.dumps(info), flush=True)


def case_write(dev, fmt, in_path, chunk, time_ns, end, jump):
    data = np.load(in_path)
    dev.setSampleRate(SOAPY_SDR_TX, 0, 250000.0)
    dev.setFrequency(SOAPY_SDR_TX, 0, 433.92e6)
    tx = dev.setupStream(SOAPY_SDR_TX, FORMATS[fmt], [0], {"frame": "1000"})
    dev.activateStream(tx)
    ready()
    sys.stdin.readline()  # the test's subscriber is in place
    rets, i, chunk = [], 0, int(chunk)
    while i < len(data):
        part = data[i:i + chunk]
        # Every write carries its time (as GNU Radio's sink does after a tag); times that
        # continue the samples before keep the frames whole.
        flags = SOAPY_SDR_HAS_TIME
        time_i = int(time_ns) + i * 4000  # 250 kHz: 4 us a sample
        if 0 < int(jump) <= i:
            time_i += 10**9
        if end == "burst" and i + chunk >= len(data):
            flags |= SOAPY_SDR_END_BURST
        sr = dev.writeStream(tx, [part], len(part), flags, time_i, 1000000)
        rets.append(sr.ret)
        i += chunk
    status = []
    if end == "burst":
        st = dev.readStreamStatus(tx, 1000000)
        status.append([st.ret, st.flags])
    if end in ("burst", "deactivate"):
        dev.deactivateStream(tx)
    dev.closeStream(tx)
    print(json.dumps({"rets": rets, "status": status}), flush=True)


def case_wake(dev, how, lib_path):
    rx = dev.setupStream(SOAPY_SDR_RX, SoapySDR.SOAPY_SDR_CF32, [0], {})
    dev.activateStream(rx)
    lib = ctypes.CDLL(lib_path) if how == "interrupt" else None
    ready()
    buf = buffer("CF32", 1024)
    result = {}

    def reader():
        result["ret"] = dev.readStream(rx, [buf], len(buf), timeoutUs=10000000).ret
        result["at"] = time.monotonic()

    t = threading.Thread(target=reader)
    start = time.monotonic()
    t.start()
    time.sleep(0.3)
    woken = time.monotonic()
    if how == "deactivate":
        dev.deactivateStream(rx)
    else:
        lib.qv_interrupt()
    t.join(8)
    result["returned"] = not t.is_alive()
    result["after_wake_s"] = result.get("at", 0) - woken
    result["before_wake_s"] = woken - start
    if lib:
        lib.qv_resume()
    if how != "deactivate":
        dev.deactivateStream(rx)
    dev.closeStream(rx)
    print(json.dumps(result), flush=True)


def case_idle(dev):
    rx = dev.setupStream(SOAPY_SDR_RX, SoapySDR.SOAPY_SDR_CF32, [0], {})
    ready()
    buf = buffer("CF32", 64)
    result = {"reads": []}

    def timed_read(timeout_us):
        start = time.monotonic()
        ret = dev.readStream(rx, [buf], len(buf), timeoutUs=timeout_us).ret
        return [ret, time.monotonic() - start]

    result["reads"].append(timed_read(300000))  # before activation
    dev.activateStream(rx)
    dev.deactivateStream(rx)
    result["reads"].append(timed_read(300000))  # after deactivation
    reader = threading.Thread(target=lambda: result.__setitem__("long", timed_read(10000000)))
    reader.start()
    time.sleep(0.3)
    start = time.monotonic()
    result["activate"] = dev.activateStream(rx)
    result["activate_s"] = time.monotonic() - start
    reader.join(15)
    dev.deactivateStream(rx)
    dev.closeStream(rx)
    print(json.dumps(result), flush=True)


def case_activate(dev, calls):
    ready()
    rets = {}
    for name, direction in (("rx", SOAPY_SDR_RX), ("tx", SOAPY_SDR_TX)):
        stream = dev.setupStream(direction, SoapySDR.SOAPY_SDR_CF32, [0], {})
        out = []
        for what, flags, time_ns, count in json.loads(calls):
            if what == "activate":
                out.append(dev.activateStream(stream, flags, time_ns, count))
            else:
                out.append(dev.deactivateStream(stream, flags, time_ns))
        dev.closeStream(stream)
        rets[name] = out
    print(json.dumps(rets), flush=True)


def case_stall(dev, seconds, chunk):
    tx = dev.setupStream(SOAPY_SDR_TX, SoapySDR.SOAPY_SDR_CS16, [0], {})
    dev.activateStream(tx)
    taken = 0

    def write():
        nonlocal taken
        k = (np.arange(taken, taken + int(chunk)) % 30000).astype(np.int16)
        data = np.ascontiguousarray(np.stack([k, -k], axis=1))
        t0 = time.monotonic()
        ret = dev.writeStream(tx, [data], len(data), 0, 0, 200000).ret
        taken += max(ret, 0)
        return [ret, time.monotonic() - t0]

    ready()
    sys.stdin.readline()  # the server is paused
    stalled, end = [], time.monotonic() + float(seconds)
    while time.monotonic() < end:
        stalled.append(write())
    print("stalled", flush=True)
    sys.stdin.readline()  # the server is back
    resumed, end = [], time.monotonic() + 30
    while time.monotonic() < end:
        resumed.append(write())
        if resumed[-1][0] > 0 and len(resumed) > 1:
            break
    t0 = time.monotonic()
    deactivate = dev.deactivateStream(tx)
    deactivate_s = time.monotonic() - t0
    dev.closeStream(tx)
    print(json.dumps({"stalled": stalled, "resumed": resumed, "deactivate": deactivate,
                      "deactivate_s": deactivate_s}), flush=True)


def settings(dev):
    return {"info": {a.key: [a.value, list(a.options)] for a in dev.getSettingInfo()},
            "read": {a.key: dev.readSetting(a.key) for a in dev.getSettingInfo()}}


def case_settings(dev, writes, count):
    before = settings(dev)
    errors = []
    for key, value in json.loads(writes):
        try:
            dev.writeSetting(key, value)
            errors.append(None)
        except Exception as e:  # the bindings raise RuntimeError with the module's text
            errors.append(str(e))
    after = settings(dev)
    ready()
    sys.stdin.readline()  # the test's subscriber is in place
    tx = dev.setupStream(SOAPY_SDR_TX, SoapySDR.SOAPY_SDR_CS16, [0], {})
    args = {a.key: a.value for a in dev.getStreamArgsInfo(SOAPY_SDR_TX, 0)}
    dev.activateStream(tx)
    data = np.zeros((int(count), 2), np.int16)
    ret = dev.writeStream(tx, [data], len(data), SOAPY_SDR_END_BURST).ret
    dev.deactivateStream(tx)
    dev.closeStream(tx)
    print(json.dumps({"before": before, "errors": errors, "after": after, "stream_args": args,
                      "ret": ret}), flush=True)


def main():
    case, args = sys.argv[1], json.loads(sys.argv[2])
    # A Kwargs rather than a dict: Debian 13's bindings take a dict for a list of device
    # arguments (each key on its own) and find no device.
    dev = SoapySDR.Device(SoapySDR.SoapySDRKwargs(args))
    {"read": case_read, "write": case_write, "wake": case_wake,
     "idle": case_idle, "activate": case_activate, "stall": case_stall,
     "settings": case_settings}[case](dev, *sys.argv[3:])


if __name__ == "__main__":
    main()
