#!/usr/bin/python3
"""Runs a command with its standard input on a terminal of its own (a new pseudo-terminal),
as a console program started from a terminal has: under wine, that is what gives a Windows
program a console. Its output passes through; the exit status is the command's.

  with_terminal.py COMMAND [ARG...]
"""
import os
import pty
import subprocess
import sys


def main(command):
    if not command:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    master, slave = pty.openpty()
    try:
        return subprocess.run(command, stdin=slave, check=False).returncode
    finally:
        os.close(slave)
        os.close(master)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
