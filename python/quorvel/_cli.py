"""The `qvstream` command of an installed package: pip puts this console script on the PATH,
and it hands the process over to the native program shipped in quorvel/_bin (with the shared
library it links beside it), so signals, exit codes and output are the program's own."""
from __future__ import annotations

import os
import sys


def main() -> None:
    exe = os.path.join(os.path.dirname(os.path.abspath(__file__)), "_bin", "qvstream")
    if not os.access(exe, os.X_OK):
        sys.stderr.write(f"qvstream: {exe} is missing: this quorvel package was not built with "
                         "the command (pip install builds it; a source tree has it in "
                         "build/tools/qvstream)\n")
        sys.exit(2)
    os.execv(exe, ["qvstream", *sys.argv[1:]])


if __name__ == "__main__":
    main()
