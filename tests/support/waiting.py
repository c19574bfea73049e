"""Bounded waits for the tests."""
import time


def until(pred, bound_s: float):
    """pred() until it is truthy or bound_s passed; its last value."""
    end = time.monotonic() + bound_s
    while True:
        v = pred()
        if v or time.monotonic() >= end:
            return v
        time.sleep(0.05)
