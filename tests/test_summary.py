"""make test's closing line, from the stages' own output."""

import importlib.util
import os
import re

import pytest

found = importlib.util.spec_from_file_location("summary", os.path.join(os.path.dirname(__file__), "summary.py"))
summary = importlib.util.module_from_spec(found)
found.loader.exec_module(summary)

CTEST_OK = "100% tests passed, 0 tests failed out of 14\n"
CTEST_OK_NEW = "100% tests passed out of 14\n"
CTEST_BAD = "86% tests passed, 2 tests failed out of 14\n"
CTEST_SKIP = "100% tests passed, 0 tests failed out of 3\nThe following tests did not run:\n\t  2 - qemu_arm (Skipped)\n"
PYTEST = "======= 800 passed, 7 skipped, 2 warnings in 301.20s (0:05:01) =======\n"
PYTEST_Q = "3 failed, 120 passed, 1 skipped, 1 error in 12.50s\n"


@pytest.mark.parametrize("stages, expected, status", [
    ({"ctest": (CTEST_OK * 2 + CTEST_OK_NEW, 0), "pytest": (PYTEST, 0)}, (842, 0, 7), 0),
    # Runners that report failures exit for them: the stage adds none of its own.
    ({"ctest": (CTEST_OK + CTEST_BAD, 2), "pytest": (PYTEST_Q, 1)}, (14 + 12 + 120, 2 + 4, 1), 1),
    ({"pytest": ("1 failed, 1024 passed in 300.00s\n", 1)}, (1024, 1, 0), 1),
    ({"ctest": (CTEST_SKIP, 0)}, (2, 0, 1), 0),
    # A stage that broke before its runner reported (a failed build) still counts.
    ({"ctest": ("ninja: build stopped\n", 1), "pytest": (PYTEST, 0)}, (800, 1, 7), 1),
    # A sanitizer that stopped the run after pytest's counts.
    ({"pysan": ("10 passed in 1.00s\n==ERROR: AddressSanitizer\n", 1)}, (10, 1, 0), 1),
    # A stage with no runner (the docs build) is one test, passed or failed by its status.
    ({"pytest": (PYTEST, 0), "docs": ("", 0)}, (801, 0, 7), 0),
    ({"pytest": (PYTEST, 0), "docs": ("api.md:3: WARNING: undefined label\n", 2)}, (800, 1, 7), 1),
])
def test_closing_line_counts_every_stage(tmp_path, capsys, stages, expected, status):
    for stage, (log, code) in stages.items():
        (tmp_path / f"{stage}.log").write_text(log)
        (tmp_path / f"{stage}.status").write_text(f"{code}\n")
    assert summary.main(["summary.py", str(tmp_path), *stages]) == status
    last = capsys.readouterr().out.splitlines()[-1]
    # The form CI and people read: "total: N passed, N failed, N skipped".
    assert re.fullmatch(r"total: \d+ passed, \d+ failed, \d+ skipped", last)
    assert last == "total: {} passed, {} failed, {} skipped".format(*expected)


def test_a_stage_without_its_files_is_a_failure(tmp_path, capsys):
    assert summary.main(["summary.py", str(tmp_path), "ctest"]) == 1
    assert capsys.readouterr().out.splitlines()[-1] == "total: 0 passed, 1 failed, 0 skipped"
