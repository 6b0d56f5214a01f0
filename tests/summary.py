"""The last lines of `make test`: what passed and failed in each stage, then in all.

    python tests/summary.py LOG_DIR STAGE...

reads LOG_DIR/STAGE.log (the stage's output) and LOG_DIR/STAGE.status (its
exit status) for each stage, counts the closing lines of ctest and pytest in
it, prints one line per stage and then one line for all of them,

    total: N passed, N failed, N skipped

and exits 1 when anything failed. A stage that exited non-zero with no
failure in its runners' counts (a build that broke, a sanitizer that stopped
the run) counts as one failure, so a broken stage can never add up to
"0 failed"; one whose runners report failures exited for those, and adds
none of its own. A stage with no runner at all (the docs build) is one test,
passed or failed by its exit status.
"""

import os
import re
import sys

# ctest's closing line; recent versions leave out ", 0 tests failed".
CTEST = re.compile(r"\d+% tests passed(?:, (\d+) tests? failed)? out of (\d+)")
CTEST_SKIPPED = re.compile(r"^\s*\d+ - .* \((?:Disabled|Not Run|Skipped)\)\s*$")
# pytest's closing line, with or without -q: "3 failed, 10 passed, 2 skipped in 4.20s".
PYTEST = re.compile(r"^=*\s*((?:\d+ [a-z]+(?:, )?)+) in [\d.]+s\b")
PYTEST_COUNT = re.compile(r"(\d+) ([a-z]+)")


def count(text):
    passed = failed = skipped = 0
    for line in text.splitlines():
        m = CTEST.search(line)
        if m:
            f, total = int(m.group(1) or 0), int(m.group(2))
            failed += f
            passed += total - f
            continue
        if CTEST_SKIPPED.match(line):
            skipped += 1
            passed -= 1  # ctest counts a skipped test as passed
            continue
        m = PYTEST.match(line.strip())
        if m:
            for n, word in PYTEST_COUNT.findall(m.group(1)):
                if word == "passed" or word == "xpassed":
                    passed += int(n)
                elif word in ("failed", "error", "errors"):
                    failed += int(n)
                elif word in ("skipped", "xfailed", "deselected"):
                    skipped += int(n)
    return passed, failed, skipped


def main(argv):
    log_dir, stages = argv[1], argv[2:]
    totals = [0, 0, 0]
    for stage in stages:
        try:
            with open(os.path.join(log_dir, f"{stage}.log"), errors="replace") as f:
                text = f.read()
        except OSError:
            text = ""
        try:
            with open(os.path.join(log_dir, f"{stage}.status")) as f:
                status = int(f.read().strip() or 1)
        except (OSError, ValueError):
            status = 1
        passed, failed, skipped = count(text)
        note = ""
        if status != 0 and failed == 0:
            failed = 1
            note = f" (the stage itself exited with status {status})"
        elif status == 0 and passed + failed + skipped == 0:
            passed = 1
        print(f"== {stage}: {passed} passed, {failed} failed, {skipped} skipped{note}")
        totals = [t + c for t, c in zip(totals, (passed, failed, skipped))]
    print(f"total: {totals[0]} passed, {totals[1]} failed, {totals[2]} skipped")
    return 1 if totals[1] else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
