"""quorvel: streaming of complex baseband (IQ) samples over NATS."""
