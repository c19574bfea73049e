"""GNU Radio 3.10 flowgraphs with its own soapy blocks on the quorvel module, run by Debian's
python3 (where GNU Radio lives): `python3 flowgraph.py source|sink URL STREAM N OUT.npy`.

source: soapy.source -> head(N) -> vector_sink (fc32), set up as GNU Radio Companion sets a
        radio up (rate, bandwidth, antenna, frequency, gain); writes the samples to OUT.npy and
        prints one JSON line (the block's rate and frequency after reading, rx_time tags seen).
sink:   sig_source_c (a 100 kHz tone at 1 MHz, amplitude 0.5) -> head(N) -> soapy.sink (fc32
        into a cf32 stream), beside a vector_sink of the same samples, written to OUT.npy. The
        flowgraph ends when head is done; stopping it terminates the stream.
"""
import json
import sys

import numpy as np
import pmt
from gnuradio import analog, blocks, gr, soapy


def radio_settings(block, fc):
    block.set_sample_rate(0, 1e6)
    block.set_bandwidth(0, 0.0)
    block.set_antenna(0, "RX" if isinstance(block, soapy.source) else "TX")
    block.set_frequency(0, fc)
    block.set_gain(0, 10)


def main():
    how, url, stream, n, out = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), sys.argv[5]
    dev_args = f"url={url},stream={stream}"
    tb = gr.top_block()
    if how == "source":
        src = soapy.source("driver=quorvel", "fc32", 1, dev_args, "", [""], [""])
        radio_settings(src, 100e6)
        head = blocks.head(gr.sizeof_gr_complex, n)
        vec = blocks.vector_sink_c()
        tb.connect(src, head, vec)
        print("ready", flush=True)
        tb.run()
        np.save(out, np.array(vec.data(), np.complex64))
        tags = [t for t in vec.tags() if pmt.symbol_to_string(t.key) == "rx_time"]
        print(json.dumps({"rate": src.get_sample_rate(0), "fc": src.get_frequency(0),
                          "rx_time_tags": len(tags)}), flush=True)
    else:
        sig = analog.sig_source_c(1e6, analog.GR_COS_WAVE, 1e5, 0.5, 0)
        head = blocks.head(gr.sizeof_gr_complex, n)
        snk = soapy.sink("driver=quorvel", "fc32", 1, dev_args + ",type=cf32", "", [""], [""])
        radio_settings(snk, 433e6)
        vec = blocks.vector_sink_c()
        tb.connect(sig, head, snk)
        tb.connect(head, vec)
        print("ready", flush=True)
        sys.stdin.readline()  # the test's subscriber is in place
        tb.run()
        np.save(out, np.array(vec.data(), np.complex64))
        print(json.dumps({"sent": len(vec.data())}), flush=True)


if __name__ == "__main__":
    main()
