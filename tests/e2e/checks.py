"""What the run checkers share: the escape sequences to strip from a
transcript, and the list of what was found wrong, printed at the end."""
import re
import sys

CSI = re.compile(r"\x1b\[[0-9;?]*[A-Za-z]")
failures = []


def check(ok, what):
    """Notes `what` as a failure unless `ok`."""
    if not ok:
        failures.append(what)


def finish(label):
    """Prints every failure under "FAILED (label):" and exits 1; returns
    when there was none."""
    if failures:
        print("FAILED (%s):" % label)
        for f in failures:
            print("  - " + f)
        sys.exit(1)
