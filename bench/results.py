"""Results files: what a benchmark measured, with where and when.

Every benchmark takes --json PATH and writes one file:

    {"benchmark": name, "commit": ..., "machine": {...}, "date": ...,
     "command": ..., "load_average": [start, end], "transcribed": false,
     "notes": ..., "rows": [{...}, ...]}

The files kept under bench/results/ feed the tables of docs/benchmarks.md
(bench/tables.py turns them into Markdown). A file whose numbers were copied
from an earlier record rather than measured by the command says so in
"transcribed" (the source and its date) instead of false.
"""

import datetime
import json
import os
import platform
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
REQUIRED = ("benchmark", "commit", "machine", "date", "command", "load_average", "transcribed", "rows")


def add_json_option(parser):
    parser.add_argument("--json", metavar="PATH", help="also write the results, with commit, machine, date and "
                        "command, as JSON (bench/results/*.json feed docs/benchmarks.md)")


def commit():
    """Short hash of HEAD, with "+changes" when the sources that are measured
    (the package, the native code, the build) differ from it in the work tree."""
    def git(*args):
        return subprocess.run(["git", *args], cwd=os.path.dirname(HERE), capture_output=True, text=True).stdout.strip()

    head = git("rev-parse", "--short=7", "HEAD")
    if not head:
        return "unknown"
    changed = git("status", "--porcelain", "--untracked-files=no", "--", "src", "CMakeLists.txt", "pyproject.toml")
    return head + ("+changes" if changed else "")


def machine():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as f:
            cpu = next((line.split(":", 1)[1].strip() for line in f if line.startswith("model name")), cpu)
    except OSError:
        pass
    return {"cpu": cpu, "cores": os.cpu_count(), "arch": platform.machine(), "system": platform.system(),
            "python": platform.python_version()}


def load_average():
    try:
        return round(os.getloadavg()[0], 2)
    except OSError:
        return None


class Run:
    """Made when a benchmark starts (the load then), written when it ends."""

    def __init__(self, benchmark, argv=None):
        self.benchmark = benchmark
        self.argv = list(sys.argv if argv is None else argv)
        self.load_start = load_average()

    def command(self):
        script = os.path.relpath(os.path.abspath(self.argv[0]), os.path.dirname(HERE))
        args = list(self.argv[1:])
        # The results path says nothing about what was measured.
        for i, a in enumerate(args):
            if a == "--json" and i + 1 < len(args):
                del args[i:i + 2]
                break
            if a.startswith("--json="):
                del args[i]
                break
        return " ".join(["python", script, *args])

    def write(self, path, rows, notes=""):
        if not path:
            return
        record = {
            "benchmark": self.benchmark,
            "commit": commit(),
            "machine": machine(),
            "date": datetime.datetime.now().astimezone().isoformat(timespec="seconds"),
            "command": self.command(),
            "load_average": [self.load_start, load_average()],
            "transcribed": False,
            "notes": notes,
            "rows": rows,
        }
        write_file(path, record)


def write_file(path, record):
    missing = [k for k in REQUIRED if k not in record]
    if missing:
        raise ValueError(f"results record lacks {', '.join(missing)}")
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w") as f:
        json.dump(record, f, indent=1, ensure_ascii=False)
        f.write("\n")
    os.replace(tmp, path)


def read(path):
    with open(path) as f:
        record = json.load(f)
    missing = [k for k in REQUIRED if k not in record]
    if missing:
        raise ValueError(f"{path}: results record lacks {', '.join(missing)}")
    return record
