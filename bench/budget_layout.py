"""The layout's instructions per edge sample, by part, from valgrind's callgrind.

Runs epochs [W, W + E) of a 200-epoch layout of the real 100k graph
(bench_layout's, 2.1 million edges, dim 2) through trovak_umap_layout_epochs_f32
with T = 4 logical workers on one thread, once per SIMD level asked for
(OSTREL_SIMD), under callgrind with an instruction-level dump. Every counted instruction is
traced through the inline chain of the kernels' debug information (addr2line)
to the innermost function of this project, and the functions are grouped into
the parts of an edge sample: schedule, draws, row reads and distances, powers,
coefficients and clipping, gradient writes, reduction. The count is exact and
repeatable for a given build, so a change to the edge loop shows up here
whatever the machine is doing.

The kernels are built with -g (the same code: -g changes no instruction) into
build/budget as a shared library, called through ctypes. Epochs [0, W) run
first outside callgrind, their state and embedding kept for the counted runs:
the first epochs sample few edges and would not be typical.

    python bench/budget_layout.py                       # portable and avx2, epochs [100, 104)
    python bench/budget_layout.py --levels avx2 --epochs 2 --functions
"""

import argparse
import collections
import ctypes
import os
import re
import subprocess
import sys
import tempfile

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, HERE)
import results  # noqa: E402

N_EPOCHS, WORKERS = 200, 4

# Functions (innermost in the project's own files) -> part. Any other
# function of the kernels is "other" (the phases, the barriers, the set-up).
PARTS = [
    ("schedule", r"list_due|process_run|run_edges|advance_sample|first_due_epoch|negative_count|advance$"
                 r"|prepare_edge|trovak_umap_share|run_task"),
    ("draws", r"seed_rng|splitmix64|draw_targets|tau_rand|_mod$|pad_targets|prepare_negatives|nth_target"),
    ("row reads and distances", r"load_row|rdist|batch_distances|stage_"),
    ("powers", r"powf|lanes|split$|pick16|normal_x|load_halves|recompute|eval8|batch_powers"),
    ("coefficients and clipping", r"coeff|_from_pow|attractive_|repulsive_|clip|batch_add"),
    ("gradient writes", r"compute_edge|store_row2|mark_row"),
    ("reduction", r"reduce|spill"),
]


def part_of(fn):
    for part, pattern in PARTS:
        if re.search(pattern, fn):
            return part
    return "other"


def build_library():
    build = os.path.join(ROOT, "build", "budget")
    cmake = [os.path.join(os.path.dirname(sys.executable), "cmake")]
    if not os.path.exists(cmake[0]):
        cmake = ["cmake"]
    subprocess.run([*cmake, "-S", ROOT, "-B", build, "-DOSTREL_BUILD_PYTHON=OFF", "-DCMAKE_BUILD_TYPE=Release",
                    "-DCMAKE_CXX_FLAGS=-g"], check=True, capture_output=True)
    subprocess.run([*cmake, "--build", build, "--target", "ostrel_kernels"], check=True, capture_output=True)
    return os.path.join(build, "libostrel_kernels.so")


def run_epochs(lib_path, lo, hi, saved):
    """Epochs [lo, hi) from the state saved in `saved` (lo > 0) or from the
    start; the state and embedding after them written back to `saved`."""
    from bench_layout import load_graph

    emb, head, tail, eps, a, b = load_graph("real", N_EPOCHS, 15)
    lib = ctypes.CDLL(lib_path)
    lib.trovak_umap_layout_state_bytes.restype = ctypes.c_int64
    lib.trovak_umap_layout_state_bytes.argtypes = [ctypes.c_int64]
    n_edges = head.size
    nbytes = lib.trovak_umap_layout_state_bytes(n_edges)
    state = np.zeros(nbytes + 64, np.uint8)
    st = state[(-state.ctypes.data) % 64:][:nbytes]
    p = ctypes.c_void_p
    head = np.ascontiguousarray(head, np.int32)
    tail = np.ascontiguousarray(tail, np.int32)
    eps = np.ascontiguousarray(eps, np.float32)
    lib.trovak_umap_layout_state_init_f32.argtypes = [p, ctypes.c_int64, ctypes.c_int, p, p, ctypes.c_int64, p,
                                                      ctypes.c_float, ctypes.c_int, ctypes.c_int]
    if lo == 0:
        rc = lib.trovak_umap_layout_state_init_f32(st.ctypes.data, nbytes, emb.shape[0], head.ctypes.data,
                                                   tail.ctypes.data, n_edges, eps.ctypes.data, 5.0, WORKERS, 0)
        assert rc == 0
    else:
        z = np.load(saved)
        st[:] = z["state"]
        emb = z["emb"]
    f, i = ctypes.c_float, ctypes.c_int
    lib.trovak_umap_layout_epochs_f32.argtypes = [p, i, i, p, ctypes.c_int64, i, i, i, f, f, f, f,
                                                  ctypes.c_uint64, i]
    emb = np.ascontiguousarray(emb, np.float32)
    rc = lib.trovak_umap_layout_epochs_f32(emb.ctypes.data, emb.shape[0], 2, st.ctypes.data, nbytes, N_EPOCHS, lo,
                                           hi, a, b, 1.0, 1.0, 42, 1)
    assert rc == 0
    if lo == 0:
        np.savez(saved, state=st, emb=emb)


def parse_costs(path, lib_path):
    """Self costs (a call's inclusive line skipped): (address in the library
    -> Ir, Ir elsewhere). Callgrind gives a shared object's addresses
    relative to its own start."""
    costs, elsewhere = collections.Counter(), 0
    addr, in_lib, skip_next, objects = 0, False, False, {}
    lib_path = os.path.realpath(lib_path)
    with open(path) as f:
        for line in f:
            if line.startswith(("ob=", "cob=")):
                # ob= and cob= share one table of compressed names.
                m = re.match(r"c?ob=\((\d+)\)\s*(.*)", line.rstrip("\n"))
                if m.group(2):
                    objects[m.group(1)] = m.group(2)
                if line[0] == "o":
                    in_lib = objects.get(m.group(1)) == lib_path
                continue
            if not line or not (line[0].isdigit() or line[0] in "+-*"):
                skip_next = skip_next or line.startswith("calls=")
                continue
            fields = line.split()
            a = fields[0]
            if a.startswith("0x"):
                addr = int(a, 16)
            elif a[0] in "+-":
                step = int(a[1:], 16) if a[1:].startswith("0x") else int(a[1:])
                addr += step if a[0] == "+" else -step
            if skip_next:
                skip_next = False
                continue
            cost = int(fields[2]) if len(fields) >= 3 else 0
            if in_lib:
                costs[addr] += cost
            else:
                elsewhere += cost
    return costs, elsewhere


def innermost_own(lib_path, offsets):
    """For each offset: the innermost inlined function whose source is this project's."""
    native = os.path.join(ROOT, "src", "_native_ostrel_src")
    out = subprocess.run(["addr2line", "-e", lib_path, "-f", "-i", "-C", "-a", *[hex(o) for o in offsets]],
                         capture_output=True, text=True, check=True).stdout.splitlines()
    names, frames, current = {}, [], None

    def close():
        if current is not None:
            own = [fn for fn, loc in frames if loc.startswith(native)]
            names[current] = own[0] if own else (frames[0][0] if frames else "?")

    k = 0
    while k < len(out):
        if out[k].startswith("0x"):
            close()
            current, frames = int(out[k], 16), []
            k += 1
            continue
        frames.append((out[k], out[k + 1] if k + 1 < len(out) else ""))
        k += 2
    close()
    return names


def short(fn):
    fn = re.sub(r"\(.*$", "", fn)
    fn = re.sub(r"<.*>", "", fn)
    return fn.split("::")[-1]


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--levels", nargs="+", default=["portable", "avx2"])
    ap.add_argument("--warm", type=int, default=100, help="epochs run first, not counted")
    ap.add_argument("--epochs", type=int, default=4, help="epochs counted")
    ap.add_argument("--lib", help="a kernels library built with -g (default: build it in build/budget)")
    ap.add_argument("--functions", action="store_true", help="also list the 25 costliest functions")
    ap.add_argument("--cycles", action="store_true",
                    help="instead of instructions under callgrind, where the time goes: perf's samples of a plain "
                         "run, traced to the parts the same way (processor time, not a count: it varies)")
    ap.add_argument("--inner", nargs=2, help=argparse.SUPPRESS)
    results.add_json_option(ap)
    a = ap.parse_args()
    if a.inner:
        lo = a.warm
        return run_epochs(a.inner[0], lo, lo + a.epochs, a.inner[1])
    lib = a.lib or build_library()
    from bench_layout import load_graph, sample_counts

    _, head, _, eps, _, _ = load_graph("real", N_EPOCHS, 15)
    lo, hi = a.warm, a.warm + a.epochs
    # Samples of epochs [lo, hi): the schedule's own count.
    edge_hi, negative_hi = sample_counts(eps, hi)
    edge_lo, negative_lo = sample_counts(eps, lo)
    edge_samples, negative_samples = edge_hi - edge_lo, negative_hi - negative_lo
    print(f"real 100k graph, {head.size:,} edges, epochs [{lo}, {hi}) of {N_EPOCHS}: "
          f"{edge_samples:,} edge samples, {negative_samples:,} negative samples", flush=True)
    record, rows = results.Run("budget"), {}
    with tempfile.TemporaryDirectory() as keep:
        saved = os.path.join(keep, "warm.npz")
        run_epochs(lib, 0, lo, saved)
        for level in a.levels:
            if a.cycles:
                own, elsewhere = perf_samples(lib, level, lo, a.epochs, saved)
                report(a, level, lib, own, elsewhere, edge_samples, negative_samples, rows, "samples")
                continue
            out = os.path.join(keep, f"callgrind-{level}.out")
            env = dict(os.environ, OSTREL_SIMD=level, PYTHONPATH=HERE)
            # The engine itself: the exported kernel only jumps to it.
            subprocess.run(["valgrind", "--tool=callgrind", "--dump-instr=yes", "--toggle-collect=*run_engine*",
                            f"--callgrind-out-file={out}", sys.executable, __file__, "--warm", str(lo), "--epochs",
                            str(a.epochs), "--inner", lib, saved], check=True, capture_output=True, env=env)
            own, elsewhere = parse_costs(out, lib)
            report(a, level, lib, own, elsewhere, edge_samples, negative_samples, rows, "instructions")
    # One row a part, a column a level.
    record.write(a.json, list(rows.values()))


def perf_samples(lib, level, lo, epochs, saved):
    """perf's samples (processor clock) of epochs [lo, lo + epochs): (offset in
    the library -> samples, samples elsewhere)."""
    with tempfile.TemporaryDirectory() as tmp:
        data = os.path.join(tmp, "perf.data")
        env = dict(os.environ, OSTREL_SIMD=level, PYTHONPATH=HERE)
        subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-o", data, sys.executable, __file__, "--warm",
                        str(lo), "--epochs", str(epochs), "--inner", lib, saved], check=True, capture_output=True,
                       env=env)
        script = subprocess.run(["perf", "script", "-i", data, "-F", "ip,dso", "--show-mmap-events"],
                                capture_output=True, text=True, check=True).stdout.splitlines()
    maps, own, elsewhere = [], collections.Counter(), 0
    real = os.path.realpath(lib)
    for line in script:
        m = re.search(r"\[0x([0-9a-f]+)\(0x([0-9a-f]+)\) @ 0x([0-9a-f]+) .*\]: r-xp (\S+)", line)
        if m and os.path.realpath(m.group(4)) == real:
            maps.append(tuple(int(m.group(k), 16) for k in (1, 2, 3)))
            continue
        f = line.split()
        if len(f) < 2 or "PERF_RECORD" in line:
            continue
        ip = int(f[0], 16)
        hit = next(((ip - start + pgoff) for start, size, pgoff in maps if start <= ip < start + size), None)
        if hit is None:
            elsewhere += 1
        else:
            own[hit] += 1
    return own, elsewhere


def report(a, level, lib, own, elsewhere, edge_samples, negative_samples, rows, unit):
    """Prints the parts of one level's counts (own: offset in the library ->
    count, elsewhere: the rest) and adds them to rows, a row a part."""
    total = sum(own.values()) + elsewhere
    names = innermost_own(lib, sorted(own))
    by_fn, by_part = collections.Counter(), collections.Counter()
    for off, c in own.items():
        fn = short(names.get(off, "?"))
        by_fn[fn] += c
        by_part[part_of(fn)] += c
    by_part["outside the kernels (libc, libm)"] += elsewhere
    if unit == "samples":
        print(f"\n{level}: {total:,} samples of the processor clock; share of each part")
        for part, c in sorted(by_part.items(), key=lambda kv: -kv[1]):
            print(f"  {part:34s} {100 * c / total:5.1f}%")
            rows.setdefault(part, {"part": part, "unit": "share of time"})[level] = round(c / total, 4)
        if a.functions:
            for fn, c in by_fn.most_common(25):
                print(f"    {fn:40s} {100 * c / total:5.1f}%  [{part_of(fn)}]")
        return
    print(f"\n{level}: {total:,} instructions, {total / edge_samples:.0f} per edge sample")
    for part, c in sorted(by_part.items(), key=lambda kv: -kv[1]):
        print(f"  {part:34s} {c / edge_samples:7.1f}  ({100 * c / total:4.1f}%)")
        rows.setdefault(part, {"part": part, "unit": "instructions per edge sample"})[level] = round(c / edge_samples, 1)
    rows.setdefault("total", {"part": "total", "unit": "instructions per edge sample", "edge_samples": edge_samples,
                              "negative_samples": negative_samples, "epochs": [a.warm, a.warm + a.epochs]})
    rows["total"][level] = round(total / edge_samples, 1)
    if a.functions:
        for fn, c in by_fn.most_common(25):
            print(f"    {fn:40s} {c / edge_samples:7.1f}  [{part_of(fn)}]")


if __name__ == "__main__":
    main()
