"""quorvel: streaming of complex baseband (IQ) samples over NATS.

``quorvel.stream`` sends and receives stream frames as NumPy arrays, ``quorvel.wfm`` converts
complex blocks to a wire type on the way out, ``quorvel.scope`` draws a stream's spectrum and
waterfall, ``quorvel.interrupt`` holds the interrupt flag every blocking call obeys.
"""
from ._version import __version__

__all__ = ["__version__"]
