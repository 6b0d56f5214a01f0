"""The ostrel command: each input format end to end, the demo, and the error
paths (exit status 2, one line on stderr, no traceback, no output file)."""

import os
import re
import signal
import subprocess
import sys
import time

import numpy as np
import pytest

import corvane.ostrel as ostrel
from corvane.ostrel._cli import main

ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
FAST = ["--n-neighbors", "8", "--n-epochs", "30", "--seed", "5", "--threads", "2"]


def _default_stop_signals():
    """For a child: Ctrl-C, SIGTERM and SIGHUP as a terminal's foreground job
    gets them, also when these tests run with some ignored (a script's
    background job ignores SIGINT, nohup SIGHUP), which the child inherits."""
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, signal.SIG_DFL)


def run(*args):
    return subprocess.run([sys.executable, "-m", "corvane.ostrel", *args], capture_output=True, text=True, env=ENV)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    c = rng.standard_normal((3, 6)) * 6
    return (c[rng.integers(0, 3, 120)] + rng.standard_normal((120, 6))).astype(np.float32)


@pytest.fixture(scope="module")
def expected(data):
    return ostrel.UMAP(n_neighbors=8, n_epochs=30, random_state=5, n_jobs=2).fit_transform(data)


def write_input(tmp_path, data, kind):
    path = tmp_path / f"in.{kind}"
    if kind == "npy":
        np.save(path, data)
    elif kind == "csv":
        np.savetxt(path, data, delimiter=",", header=",".join(f"g{i}" for i in range(6)), comments="", fmt="%.9g")
    elif kind == "tsv":
        np.savetxt(path, data, delimiter="\t", fmt="%.9g")
    else:
        anndata = pytest.importorskip("anndata")
        anndata.AnnData(obsm={"X_pca": data}, obs={"cluster": list("abc" * 40)}).write_h5ad(path)
    return path


@pytest.mark.parametrize("kind", ["npy", "csv", "tsv", "h5ad"])
@pytest.mark.parametrize("out_kind", ["npy", "csv"])
def test_embed_each_format(tmp_path, data, expected, kind, out_kind, capsys):
    src = write_input(tmp_path, data, kind)
    out = tmp_path / f"emb.{out_kind}"
    assert main(["embed", str(src), "-o", str(out), *FAST]) == 0
    Y = np.load(out) if out_kind == "npy" else np.loadtxt(out, delimiter=",", skiprows=1, dtype=np.float32)
    # Text round trips keep 9 significant digits, which is exact for float32.
    assert Y.tobytes() == expected.tobytes()
    err = capsys.readouterr().err
    assert "[ostrel] layout" in err and "elapsed" in err


def test_embed_plot_with_labels_and_quiet(tmp_path, data, capsys):
    pytest.importorskip("matplotlib")
    src = write_input(tmp_path, data, "npy")
    labels = tmp_path / "labels.txt"
    labels.write_text("\n".join("abc"[i % 3] for i in range(120)))
    args = ["embed", str(src), "-o", str(tmp_path / "e.npy"), "--plot", str(tmp_path / "p.png"),
            "--labels", str(labels), "--quiet", *FAST]
    assert main(args) == 0
    assert (tmp_path / "p.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert capsys.readouterr().err == ""


@pytest.mark.parametrize("kind, out_kind", [("npy", "npy"), ("h5ad", "h5ad")])
def test_embed_supervised_is_the_estimators_fit_with_labels(tmp_path, data, kind, out_kind):
    src = write_input(tmp_path, data, kind)
    names = np.array(list("abc" * 40), dtype=object)
    names[::7] = None
    if kind == "h5ad":  # an obs column with missing values
        anndata = pytest.importorskip("anndata")
        adata = anndata.read_h5ad(src)
        adata.obs["part"] = names
        adata.write_h5ad(src)
        source = "part"
    else:  # a text file, "-1" for an unlabelled row
        source = tmp_path / "labels.txt"
        source.write_text("\n".join("-1" if v is None else v for v in names))
    out = tmp_path / f"emb.{out_kind}"
    assert main(["embed", str(src), "-o", str(out), "--labels", str(source), "--supervised",
                 "--target-weight", "0.9", *FAST, "-q"]) == 0
    Y = np.load(out) if out_kind == "npy" else anndata.read_h5ad(out).obsm["X_umap"]
    y = np.array([-1 if v is None else "abc".index(v) for v in names])
    ref = ostrel.UMAP(n_neighbors=8, n_epochs=30, random_state=5, n_jobs=2, target_weight=0.9,
                      min_dist=0.1).fit(data, y).embedding_
    assert Y.tobytes() == ref.tobytes()


def test_embed_a_precomputed_distance_matrix(tmp_path, data):
    from scipy.spatial.distance import cdist

    D = cdist(data, data, "cityblock").astype(np.float32)
    np.save(tmp_path / "d.npy", D)
    assert main(["embed", str(tmp_path / "d.npy"), "-o", str(tmp_path / "e.npy"), "--metric", "precomputed",
                 *FAST, "-q"]) == 0
    ref = ostrel.UMAP(n_neighbors=8, n_epochs=30, random_state=5, n_jobs=2, metric="precomputed").fit(D)
    assert np.load(tmp_path / "e.npy").tobytes() == ref.embedding_.tobytes()
    D[3, 4] += 1
    np.save(tmp_path / "d.npy", D)
    r = run("embed", str(tmp_path / "d.npy"), "-o", str(tmp_path / "f.npy"), "--metric", "precomputed", *FAST)
    assert r.returncode == 2 and "d.npy must be symmetric" in r.stderr and not (tmp_path / "f.npy").exists()


def test_embed_with_correlation_metric(tmp_path, data):
    src = write_input(tmp_path, data, "npy")
    assert main(["embed", str(src), "-o", str(tmp_path / "e.npy"), "--metric", "correlation", "--quiet", *FAST]) == 0
    ref = ostrel.UMAP(n_neighbors=8, n_epochs=30, random_state=5, n_jobs=2, metric="correlation").fit_transform(data)
    assert np.load(tmp_path / "e.npy").tobytes() == ref.tobytes()


PHASES = ["neighbors", "graph", "curve", "init", "edges", "layout"]


def test_embed_phase_lines_are_the_same_for_every_input_and_output(tmp_path, data, capsys):
    """.h5ad in or out, the run reports the phases of a .npy run: the same
    names in the same order, each with its time and one clock's elapsed time
    that never restarts (it covers the phases before it), and no other step
    line."""
    pytest.importorskip("anndata")
    phase_line = re.compile(r"^\[ostrel\] (\w+) +(\d+\.\d\d) s   \(elapsed (\d+\.\d\d) s\)$")
    for kind, out_kind in [("npy", "npy"), ("h5ad", "npy"), ("npy", "h5ad"), ("h5ad", "h5ad")]:
        src = write_input(tmp_path, data, kind)
        out = tmp_path / f"out-{kind}.{out_kind}"
        assert main(["embed", str(src), "-o", str(out), *FAST]) == 0
        lines = capsys.readouterr().err.splitlines()
        steps = [line for line in lines if not line.startswith(("[ostrel] import ", "[ostrel] read ", "[ostrel] wrote "))
                 and not re.match(r"\[ostrel\] layout +\d+/\d+ epochs", line)]
        parsed = [phase_line.match(line) for line in steps]
        assert all(parsed), (kind, out_kind, steps)
        assert [m.group(1) for m in parsed] == PHASES, (kind, out_kind)
        seconds = [float(m.group(2)) for m in parsed]
        elapsed = [float(m.group(3)) for m in parsed]
        # Each is rounded to 0.01 s: allow that much per phase summed.
        assert all(e >= sum(seconds[: i + 1]) - 0.01 * (i + 1) for i, e in enumerate(elapsed)), (kind, out_kind)
        assert elapsed == sorted(elapsed)

def _same_sparse(a, b):
    a, b = a.tocsr(), b.tocsr()
    return (a.format, a.dtype, a.shape) == (b.format, b.dtype, b.shape) and all(
        np.array_equal(getattr(a, f), getattr(b, f)) for f in ("data", "indices", "indptr"))


@pytest.mark.parametrize("kind", ["h5ad", "npy"])
def test_embed_to_h5ad_holds_what_the_anndata_functions_store(tmp_path, data, expected, kind):
    """The written AnnData keeps everything the input had, and its scanpy-style
    entries are those of neighbors_anndata + umap_anndata for the same options,
    bit for bit; its embedding is the one -o .npy writes."""
    anndata = pytest.importorskip("anndata")
    src = write_input(tmp_path, data, kind)
    if kind == "h5ad":  # more for the round trip to keep: X, a layer, raw, var names, uns
        a = anndata.AnnData(X=data * 2, obsm={"X_pca": data}, obs={"cluster": list("abc" * 40)},
                            layers={"counts": data + 1}, uns={"note": "kept"})
        a.var_names = [f"g{i}" for i in range(6)]
        a.raw = a.copy()
        a.write_h5ad(src)
    out = tmp_path / "out.h5ad"
    assert main(["embed", str(src), "-o", str(out), *FAST, "-q"]) == 0
    got = anndata.read_h5ad(out)
    ref = anndata.read_h5ad(src) if kind == "h5ad" else anndata.AnnData(X=data)
    rep = "X_pca" if kind == "h5ad" else "X"
    ostrel.neighbors_anndata(ref, 8, use_rep=rep, random_state=5, n_jobs=2)
    ostrel.umap_anndata(ref, min_dist=0.1, maxiter=30, random_state=5, n_jobs=2)

    assert got.obsm["X_umap"].tobytes() == expected.tobytes() == ref.obsm["X_umap"].tobytes()
    for key in ("connectivities", "distances"):
        assert _same_sparse(got.obsp[key], ref.obsp[key])
    assert got.uns["neighbors"] == ref.uns["neighbors"]
    assert got.uns["neighbors"]["params"]["use_rep"] == rep and got.uns["umap"]["params"]["random_state"] == 5
    assert set(got.uns["umap"]["params"]) == set(ref.uns["umap"]["params"])
    assert all(got.uns["umap"]["params"][k] == ref.uns["umap"]["params"][k] for k in ("a", "b"))
    if kind == "h5ad":
        assert list(got.obs["cluster"]) == list("abc" * 40) and got.uns["note"] == "kept"
        assert got.obsm["X_pca"].tobytes() == data.tobytes()
        assert list(got.var_names) == list(got.raw.var_names) == [f"g{i}" for i in range(6)]
        for get in (lambda a: a.X, lambda a: a.layers["counts"], lambda a: a.raw.X):
            assert np.asarray(get(got)).tobytes() == np.asarray(get(ref)).tobytes()
    else:
        assert np.asarray(got.X).tobytes() == data.tobytes()
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([src.name, out.name])


def test_run_without_seed_reports_one_that_repeats_it(tmp_path, data, capsys):
    src = write_input(tmp_path, data, "npy")
    fast = [a for a in FAST if a not in ("--seed", "5")]
    assert main(["embed", str(src), "-o", str(tmp_path / "a.npy"), *fast]) == 0
    seed = capsys.readouterr().err.split("give --seed ")[1].split()[0]
    assert main(["embed", str(src), "-o", str(tmp_path / "b.npy"), *fast, "--seed", seed, "-q"]) == 0
    assert (tmp_path / "a.npy").read_bytes() == (tmp_path / "b.npy").read_bytes()


@pytest.mark.parametrize("command", ["embed", "demo"])
def test_help_gives_every_option_a_line_and_its_default(command, capsys):
    from corvane.ostrel._cli import parser

    sub = next(a for a in parser()._actions if a.dest == "command").choices[command]
    for action in sub._actions:
        assert action.help, action.option_strings
        if action.default not in (None, False, "==SUPPRESS=="):
            assert "%(default)" in sub.formatter_class(command)._get_help_string(action)
    with pytest.raises(SystemExit) as stop:
        main([command, "--help"])
    assert stop.value.code == 0
    text = " ".join(capsys.readouterr().out.split())
    assert ("the same seed, --knn-workers and --layout-workers give the same bytes on any machine (x86-64 or "
            "aarch64, any c library, any numpy and scipy), whatever --threads is") in text.lower()
    assert ("Runs without --seed differ" in text) == (command == "embed")
    assert "--min-dist D how closely points may pack in the embedding, 0 to 1 (scanpy uses 0.5) (default: 0.1)" in text


@pytest.mark.parametrize("kind, out, extra, loaded", [
    ("npy", "e.npy", [], set()),
    ("csv", "e.h5ad", [], {"anndata"}),
    ("h5ad", "e.csv", ["--plot", "p.png"], {"anndata", "matplotlib"}),
])
def test_embed_imports_only_what_its_input_output_and_plot_need(tmp_path, data, kind, out, extra, loaded):
    pytest.importorskip("anndata")
    pytest.importorskip("matplotlib")
    src = write_input(tmp_path, data, kind)
    argv = ["embed", str(src), "-o", str(tmp_path / out), *[str(tmp_path / a) if "." in a else a for a in extra],
            *FAST, "-q"]
    code = ("import sys; from corvane.ostrel._cli import main; assert main(sys.argv[1:]) == 0; "
            "print(' '.join(m for m in ('sklearn', 'pandas', 'anndata', 'matplotlib') if m in sys.modules))")
    r = subprocess.run([sys.executable, "-c", code, *argv], capture_output=True, text=True, env=ENV)
    assert r.returncode == 0, r.stderr
    # anndata brings pandas with it; scikit-learn is never needed.
    assert set(r.stdout.split()) == loaded | ({"pandas"} if "anndata" in loaded else set())


def test_command_defaults_are_the_estimators():
    from corvane.ostrel._pipeline import DEFAULTS

    assert ostrel.UMAP().get_params() == DEFAULTS


def test_version_is_the_package_version():
    from importlib.metadata import version

    r = run("--version")
    assert r.returncode == 0 and r.stdout.strip() == f"ostrel {version('corvane-ostrel')}"


def test_demo_quiet_prints_only_trustworthiness():
    r = run("demo", "-q", "--threads", "2")
    assert r.returncode == 0 and r.stderr == ""
    assert r.stdout.startswith("trustworthiness (15 neighbours): ") and len(r.stdout.splitlines()) == 1


def test_console_entry_and_demo(tmp_path):
    pytest.importorskip("matplotlib")
    r = run("demo", "--plot", str(tmp_path / "digits.png"), "--threads", "2")
    assert r.returncode == 0, r.stderr
    for phase in ("neighbors", "graph", "init", "layout"):
        assert phase in r.stdout
    trust = float(r.stdout.split("trustworthiness (15 neighbours):")[1].split()[0])
    assert trust >= 0.97
    assert (tmp_path / "digits.png").stat().st_size > 10_000


SETUPS = {
    "words.csv": "a,b\n1,x\n2,y\n",
    "badcell.csv": "g0,g1\n1,2\n\n# a comment\n3,x\n",  # the bad cell is on line 5
    "ragged.tsv": "1\t2\n3\t4\n5\n",
    "empty.csv": "",
    "header.csv": "g0,g1,g2\n",
    "text.npy": "not an array",
    "empty.npy": "",
    "nan.csv": "g0,g1\n1,2\n\n# a comment\n3,nan\n4,5\n",  # line 5 again; the array's row 1
}


@pytest.mark.parametrize(
    "array, mapped",
    [
        (np.arange(60, dtype=np.float32).reshape(20, 3), True),
        (np.arange(60, dtype=np.float64).reshape(20, 3), False),  # converted: a copy anyway
        (np.asfortranarray(np.arange(60, dtype=np.float32).reshape(20, 3)), False),
        (np.arange(60, dtype=">f4").reshape(20, 3), False),
    ],
)
def test_a_float32_matrix_is_read_in_place(tmp_path, array, mapped):
    from corvane.ostrel._cli import _load_npy

    np.save(tmp_path / "x.npy", array)
    X = _load_npy(str(tmp_path / "x.npy"), matrix=True)
    assert isinstance(X, np.memmap) == mapped and not (mapped and X.flags.writeable)
    assert np.array_equal(X, array)


@pytest.mark.parametrize(
    "setup, extra, message",
    [
        ("missing.npy", [], "no such file"),
        ("words.csv", [], "not a numeric table (line 2, column 2: 'x' is not a number)"),
        ("badcell.csv", [], "(line 5, column 2: 'x' is not a number)"),
        ("ragged.tsv", [], "(line 3 has 1 values, the first data line 2)"),
        ("empty.csv", [], "no data"),
        ("header.csv", [], "no data rows"),
        ("text.npy", [], "text.npy: not a .npy array"),
        ("empty.npy", [], "empty.npy: empty file"),
        ("few.npy", [], "has 5 rows, fewer than --n-neighbors 15"),
        ("one.npy", [], "has 1 row, fewer than --n-neighbors 15"),
        ("ok.npy", ["--use-rep", "X_pca"], "--use-rep X_pca: names an obsm key of an .h5ad input"),
        ("short.npy", [], "short.npy: damaged .npy array (Failed to read all data"),
        ("nan.npy", [], "NaN or infinite values (or values too large for float32); the first at row 2, column 1"),
        ("ok.npy", ["--labels", "nolabels.txt"], "no such file"),
        ("ok.npy", ["--labels", "text.npy"], "not a .npy array"),
        ("ok.npy", ["--supervised"], "--supervised fits with the --labels: give --labels FILE|COLUMN"),
        ("ok.npy", ["--target-weight", "0.2"], "--target-weight applies to a --supervised fit"),
        ("ok.npy", ["--labels", "labels.txt", "--supervised", "--target-weight", "1.5"],
         "--target-weight must lie in [0, 1], got 1.5"),
        ("data.parquet", [], "unknown input type"),
        ("ok.npy", ["-o", "out.txt"], "use one of .npy, .csv"),
        ("ok.npy", ["-o", "nofolder/out.npy"], "no such folder"),
        ("ok.npy", ["-o", "ok.npy"], "ok.npy: is the input file"),
        ("ok.npy", ["--threads", "100000"], "--threads must be at most 4096"),
        ("ok.npy", ["--threads", "0"], "--threads must not be 0"),
        ("ok.npy", ["--seed", "-1"], "--seed must be a non-negative integer, got -1"),
        ("ok.npy", ["--layout-workers", "0"], "--layout-workers must lie in [1, 4096], got 0"),
        ("ok.npy", ["--knn-workers", "5000"], "--knn-workers must lie in [1, 4096], got 5000"),
        ("ok.npy", ["--n-epochs", "0"], "--n-epochs must be at least 1, got 0"),
        ("ok.npy", ["--threads", "abc"], "argument --threads: invalid int value: 'abc' (see ostrel embed --help)"),
        ("ok.npy", ["--metric", "mahalanobis"], "argument --metric: invalid choice: 'mahalanobis'"),
        ("ok.npy", ["--min-dist"], "argument --min-dist: expected one argument"),
        ("ok.npy", ["--metric", "precomputed"], "ok.npy must be a square distance matrix (n x n)"),
        ("ok.npy", ["--metric", "precomputed", "-o", "e.h5ad"], "--metric precomputed reads a distance matrix"),
        ("ok.npy", ["--metric", "precomputed", "--init", "pca"], 'init="pca" needs the data'),
        ("ok.npy", ["--metric", "precomputed", "--unique"], "--unique compares the rows of the data; --metric precomputed"),
        # Every position in a table counted one way: file lines and columns from 1.
        ("nan.csv", [], "nan.csv: line 5, column 2: 'nan' is not a finite float32 number"),
        ("repeats.npy", ["--unique"], "--unique leaves 5 distinct rows of"),
        # The real error first, not the memory such a run would need.
        ("ok.npy", ["--n-neighbors", "100000000"], "ok.npy has 40 rows, fewer than --n-neighbors 100000000"),
        # The folder as the system resolves it: nofolder/.. does not exist.
        ("ok.npy", ["-o", "nofolder/../late.npy"], "late.npy: no such folder"),
        ("adir.npy", [], "adir.npy: is a folder, not a file"),
        ("sparse.npz", ["--unique"], "--unique compares dense rows; "),
        # The library's words for the command's options are the options' own.
        ("dist.npz", ["--metric", "precomputed", "--n-neighbors", "5"], "fewer than the 4 --n-neighbors 5 needs"),
        ("ok.npy", ["--labels", "adir.npy"], "adir.npy: is a folder, not a file"),
        ("ok.npy", ["--metric-p", "3"], "--metric-p is the order of --metric minkowski; --metric euclidean takes none"),
        ("ok.npy", ["--metric", "minkowski", "--metric-p", "0.5"], "--metric-p must be at least 1"),
    ],
)
def test_bad_input_exits_2_with_one_line(tmp_path, setup, extra, message):
    src = tmp_path / setup
    for name, text in SETUPS.items():
        if name == setup or name in extra:
            (tmp_path / name).write_text(text)
    if setup in ("few.npy", "one.npy"):
        np.save(src, np.zeros((5 if setup == "few.npy" else 1, 3), np.float32))
    elif setup == "short.npy":  # a copy cut short: the float32 matrix that would be memory-mapped
        np.save(src, np.zeros((40, 3), np.float32))
        src.write_bytes(src.read_bytes()[:-4])
    elif setup == "nan.npy":
        bad = np.zeros((30, 3))
        bad[2, 1], bad[5, 0] = np.nan, np.inf
        np.save(src, bad)
    elif setup == "sparse.npz":
        from scipy import sparse

        sparse.save_npz(src, sparse.random(40, 6, density=0.5, format="csr", random_state=0))
    elif setup == "dist.npz":  # symmetric distances, too few stored in some rows
        from scipy import sparse

        D = sparse.random(40, 40, density=0.05, format="csr", random_state=0)
        D = (D + D.T).tocsr()
        D.setdiag(0)
        D.eliminate_zeros()
        sparse.save_npz(src, D)
    elif setup == "repeats.npy":  # 500 rows, 5 of them distinct
        np.save(src, np.repeat(np.random.default_rng(0).standard_normal((5, 3)), 100, axis=0))
    elif setup == "adir.npy" or "adir.npy" in extra:
        (tmp_path / "adir.npy").mkdir()
    if setup in ("ok.npy", "data.parquet"):
        np.save(tmp_path / "ok.npy", np.random.default_rng(0).standard_normal((40, 3)))
        if setup == "data.parquet":
            src.write_bytes(b"PAR1")
    out = tmp_path / "out.npy"
    args = ["embed", str(src), "-o", str(out), "--threads", "1", "--n-epochs", "5"]
    args += [str(tmp_path / a) if a.endswith((".txt", ".npy")) else a for a in extra]
    before = {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()}
    r = run(*args)
    assert r.returncode == 2
    assert r.stdout == ""
    lines = r.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("ostrel: error:") and message in lines[0], r.stderr
    assert "allow_pickle" not in lines[0] and "n_jobs" not in lines[0] and "random_state" not in lines[0]
    # no output, no temporary left behind, the input untouched
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir() if p.is_file()} == before


@pytest.fixture
def unwritable_folder(tmp_path):
    """A folder this process cannot create files in: one without write
    permission, or where permissions do not bind (root), sysfs, which takes no
    new files from anyone. None when neither works here."""
    folder = tmp_path / "locked"
    folder.mkdir()
    folder.chmod(0o555)
    found = None
    for candidate in (folder, "/sys"):
        probe = os.path.join(candidate, ".ostrel-probe")
        try:
            open(probe, "xb").close()
        except OSError:
            found = str(candidate)
            break
        os.unlink(probe)
    yield found
    folder.chmod(0o755)


def _file_size_limit(limit):
    """Writes past `limit` bytes fail (EFBIG), as on a full disk; Python
    ignores the SIGXFSZ that would otherwise end the process."""
    import resource

    return lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))


@pytest.mark.parametrize(
    "case, outputs, message",
    [
        ("locked folder", ["-o", "LOCKED/e.npy"], "cannot write in"),
        ("plot into locked folder", ["-o", "e.npy", "--plot", "LOCKED/p.png"], "cannot write in"),
        ("full disk", ["-o", "e.npy"], "e.npy: cannot write"),
        ("full disk", ["-o", "e.csv"], "e.csv: cannot write"),
        ("full disk", ["-o", "e.h5ad"], "e.h5ad: cannot write"),
        ("full disk while plotting", ["-o", "e.npy", "--plot", "p.png"], "p.png: cannot write"),
    ],
)
def test_output_failures_leave_nothing_behind(tmp_path, unwritable_folder, data, case, outputs, message):
    """One line, exit 2, no output at all: an unwritable folder is found before
    any computing, and a failed write removes every output of the run."""
    pytest.importorskip("matplotlib.font_manager")  # its font cache exists before writes are limited
    src = tmp_path / "in" / "x.npy"
    src.parent.mkdir()
    np.save(src, data)
    limit = None
    if "locked" in case:
        if unwritable_folder is None:
            pytest.skip("no folder here refuses new files")
        outputs = [o.replace("LOCKED", unwritable_folder) for o in outputs]
    else:
        # The .npy (1,088 bytes) fits below 2,048, the .csv and the plot do not.
        limit = 2048 if "--plot" in outputs else 512
    outputs = [o if o.startswith("-") or o.startswith("/") else str(tmp_path / o) for o in outputs]
    r = subprocess.run([sys.executable, "-m", "corvane.ostrel", "embed", str(src), *outputs, *FAST],
                       capture_output=True, text=True, env=ENV,
                       preexec_fn=_file_size_limit(limit) if limit else None)
    assert r.returncode == 2
    lines = r.stderr.strip().splitlines()
    computed = any(line.startswith("[ostrel] neighbors") for line in lines)
    assert computed == (limit is not None)
    assert lines[-1].startswith("ostrel: error:") and message in lines[-1], r.stderr
    assert sum(line.startswith("ostrel: error:") for line in lines) == 1
    assert "Traceback" not in r.stderr
    left = [p.name for p in tmp_path.rglob("*") if p.is_file() and p != src]
    assert left == []


@pytest.mark.parametrize("out_kind", ["npy", "h5ad"])
def test_output_is_the_same_whatever_threads(tmp_path, data, monkeypatch, out_kind):
    """--threads only bounds the OS threads; here even this small run gets
    several (the size thresholds lowered), and the bytes stay."""
    if out_kind == "h5ad":
        pytest.importorskip("anndata")
    from corvane.ostrel import _layout

    monkeypatch.setattr(_layout, "MIN_THREAD_SUBSTEP_EDGES", 1)
    monkeypatch.setattr(_layout, "MIN_EDGE_ORDER_THREAD_EDGES", 1)
    src = write_input(tmp_path, data, "npy")
    outputs = []
    for threads in ("1", "2", "3", "8"):
        out = tmp_path / f"emb-{threads}.{out_kind}"
        argv = ["embed", str(src), "-o", str(out), "--n-neighbors", "8", "--n-epochs", "30", "--seed", "5",
                "--layout-workers", "3", "--knn-workers", "2", "--threads", threads, "-q"]
        assert main(argv) == 0
        if out_kind == "npy":
            outputs.append(np.load(out).tobytes())
        else:
            import anndata

            outputs.append(anndata.read_h5ad(out).obsm["X_umap"].tobytes())
    assert outputs == outputs[:1] * 4


@pytest.mark.parametrize("flags, bar", [([], False), (["--progress"], True), (["-q"], None)])
def test_layout_progress_on_stderr(tmp_path, data, flags, bar):
    """A log file (stderr not a terminal) gets plain lines unless the bar is asked for."""
    src = write_input(tmp_path, data, "npy")
    r = subprocess.run([sys.executable, "-m", "corvane.ostrel", "embed", str(src), "-o", str(tmp_path / "e.npy"),
                        *FAST, *flags], capture_output=True, env=ENV)  # bytes: text mode would turn \r into \n
    err = r.stderr.decode()
    assert r.returncode == 0, err
    if bar is None:
        assert err == ""
        return
    assert ("\r" in err) == bar
    assert "[ostrel] layout" in err and "30/30 epochs" in err and "epochs/s" in err


def test_ctrl_c_during_the_layout_exits_130_within_seconds_leaving_nothing(tmp_path):
    """SIGINT to a real run, once its layout has begun: exit 130 soon after,
    no output, no temporary file."""
    rng = np.random.default_rng(1)
    centres = rng.standard_normal((20, 10)) * 5
    X = (centres[rng.integers(0, 20, 20_000)] + rng.standard_normal((20_000, 10))).astype(np.float32)
    np.save(tmp_path / "x.npy", X)
    cmd = [sys.executable, "-m", "corvane.ostrel", "embed", str(tmp_path / "x.npy"), "-o", str(tmp_path / "e.npy"),
           "--n-epochs", "3000", "--seed", "0", "--progress"]
    proc = subprocess.Popen(cmd, stderr=subprocess.PIPE, env=ENV, preexec_fn=_default_stop_signals)
    try:
        seen = b""
        while b"\r[ostrel] layout" not in seen:  # the first range of the layout is done
            chunk = proc.stderr.read1(4096)
            assert chunk, f"the run ended before its layout began: {seen.decode()}"
            seen += chunk
        proc.send_signal(signal.SIGINT)
        t0 = time.monotonic()
        rest = proc.communicate(timeout=60)[1]
        stopped_after = time.monotonic() - t0
    finally:
        proc.kill()
        proc.wait()
    assert proc.returncode == 130, (seen + rest).decode()
    assert stopped_after < 5.0
    assert (seen + rest).decode().rstrip().endswith("ostrel: interrupted")
    assert sorted(p.name for p in tmp_path.iterdir()) == ["x.npy"]


# ---------------------------------------------------------------- the memory check


@pytest.mark.parametrize(
    "kind, room, extra, refused",
    [
        ("npy", 0, [], False),  # fits exactly: the mapped input is the estimate's float32 matrix
        ("npy", -1, [], True),
        ("csv", -1, [], True),  # read as float64 and already resident; the float32 copy is the estimate's
        ("h5ad", 0, [], False),  # read as float32: already resident, and the very matrix the steps use
        ("h5ad", -1, [], True),
        ("npy", None, [], False),  # available memory unknown: no refusal
        ("npy", -1, ["--no-memory-check"], False),
    ],
)
def test_a_run_that_cannot_fit_is_refused_before_it_starts(tmp_path, monkeypatch, capsys, data, kind, room,
                                                           extra, refused):
    from corvane.ostrel import _memory

    # -o .npy: the command lets go of the kNN arrays and the graph before the layout
    need = (ostrel.estimate_memory(len(data), data.shape[1], 8, 2, 2, keep_graph=False)
            - (data.nbytes if kind == "h5ad" else 0))
    available = None if room is None else need + room
    monkeypatch.setattr(_memory, "available_memory", lambda: available)
    src = write_input(tmp_path, data, kind)
    out = tmp_path / "e.npy"
    rc = main(["embed", str(src), "-o", str(out), "--plot", str(tmp_path / "p.png"), *FAST, *extra])
    err = capsys.readouterr().err
    if not refused:
        assert rc == 0 and out.exists(), err
        return
    assert rc == 2
    assert err.splitlines() == [f"ostrel: error: this run needs about {need / 2**30:.2f} GiB of memory (estimated) "
                                f"but {available / 2**30:.2f} GiB is available; free some, or pass "
                                "--no-memory-check to run anyway"]
    assert [p.name for p in tmp_path.iterdir()] == [src.name]  # nothing reserved, nothing written


def test_a_run_far_too_large_is_refused_without_reading_its_data(tmp_path):
    """Through the command itself, on the memory this machine has: a sparse
    .npy of 100 million rows x 50 is mapped, not read, and refused at once."""
    from corvane.ostrel._memory import available_memory

    n, d = 100_000_000, 50
    need = ostrel.estimate_memory(n, d, 15, 1, keep_graph=False)
    available = available_memory()
    if available is None or available >= need:
        pytest.skip("available memory unknown here, or enough for the run")
    src = tmp_path / "huge.npy"
    with open(src, "wb") as f:
        np.lib.format.write_array_header_1_0(f, {"descr": "<f4", "fortran_order": False, "shape": (n, d)})
        try:
            f.truncate(f.tell() + 4 * n * d)  # a hole: no disk used
        except OSError:
            pytest.skip("this file system takes no 20 GB sparse file")
    r = run("embed", str(src), "-o", str(tmp_path / "e.npy"), "--threads", "1", "--seed", "0")
    assert r.returncode == 2 and r.stdout == ""
    assert r.stderr.startswith(f"ostrel: error: this run needs about {need / 2**30:.2f} GiB of memory")
    assert "--no-memory-check" in r.stderr and len(r.stderr.splitlines()) == 1
    assert sorted(p.name for p in tmp_path.iterdir()) == ["huge.npy"]


@pytest.mark.parametrize(
    "flags, options",
    [
        (["--densmap"], dict(densmap=True)),
        (["--supervised"], dict(supervised="categorical")),
        (["--unique"], dict(unique=True)),
        (["--metric", "precomputed"], dict(metric="precomputed")),
    ],
)
def test_memory_check_counts_the_runs_options(tmp_path, monkeypatch, capsys, data, flags, options):
    """The check counts the run with its options: the density inputs, the
    labels' graphs, the distinct rows, the distance matrix read by blocks
    (the mapped .npy input is not resident: nothing is taken off)."""
    from corvane.ostrel import _memory

    if options.get("metric") == "precomputed":
        diff = data[:, None, :] - data[None, :, :]
        data = np.sqrt((diff * diff).sum(-1)).astype(np.float32)
        data = np.minimum(data, data.T)
        np.fill_diagonal(data, 0)
    n, d = data.shape
    need = ostrel.estimate_memory(n, d, 8, 2, 2, keep_graph=False, **options)
    assert need > ostrel.estimate_memory(n, d, 8, 2, 2, keep_graph=False)
    src = write_input(tmp_path, data, "npy")
    labels = tmp_path / "labels.txt"
    labels.write_text("\n".join("abc"[i % 3] for i in range(n)))
    extra = ["--labels", str(labels)] if "--supervised" in flags else []
    # Refused one byte short of the estimate, run with exactly it: the command's need is the estimate.
    for room, rc in ((-1, 2), (0, 0)):
        monkeypatch.setattr(_memory, "available_memory", lambda: need + room)
        out = tmp_path / "e.npy"
        assert main(["embed", str(src), "-o", str(out), *flags, *extra, *FAST]) == rc, capsys.readouterr().err
        assert out.exists() == (rc == 0)
        capsys.readouterr()


@pytest.mark.parametrize(
    "cgroup, files, room",
    [
        ("0::/a/b\n", {"a/b/memory.max": "max", "a/b/memory.current": "7"}, None),  # v2 without a limit
        ("0::/a/b\n", {"a/b/memory.max": "1000", "a/b/memory.current": "300"}, 700),
        # the tighter limit of a parent cgroup
        ("0::/a/b\n", {"a/b/memory.max": "1000", "a/b/memory.current": "300", "a/memory.max": "500",
                       "a/memory.current": "450"}, 50),
        ("0::/\n", {"memory.max": "2048", "memory.current": "4096"}, 0),  # over its limit already
        # v1: the memory controller's own hierarchy, and "no limit" as a number near 2^63
        ("4:memory:/job\n0::/\n", {"memory/job/memory.limit_in_bytes": "9223372036854771712",
                                    "memory/job/memory.usage_in_bytes": "10"}, None),
        ("5:cpu,memory:/job\n", {"memory/job/memory.limit_in_bytes": "4096",
                                  "memory/job/memory.usage_in_bytes": "1024"}, 3072),
        ("0::/gone\n", {}, None),  # files unreadable
    ],
)
def test_cgroup_memory_room(tmp_path, cgroup, files, room):
    from corvane.ostrel._memory import _cgroup_room

    (tmp_path / "cgroup").write_text(cgroup)
    for name, text in files.items():
        path = tmp_path / "sys" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text + "\n")
    assert _cgroup_room(str(tmp_path / "cgroup"), str(tmp_path / "sys")) == room


def test_available_memory_is_the_smaller_of_meminfo_and_cgroup(tmp_path, monkeypatch):
    from corvane.ostrel import _memory

    info = tmp_path / "meminfo"
    info.write_text("MemTotal:       24000000 kB\nMemFree:  100 kB\nMemAvailable:   2000 kB\n")
    assert _memory._meminfo_available(str(info)) == 2000 * 1024
    for meminfo, room, want in [(2048000, None, 2048000), (2048000, 1000, 1000), (None, 1000, 1000),
                                (None, None, None)]:
        monkeypatch.setattr(_memory, "_meminfo_available", lambda: meminfo)
        monkeypatch.setattr(_memory, "_cgroup_room", lambda: room)
        assert _memory.available_memory() == want


# ---------------------------------------------------------------- signals, files, faults


def _slow_input(tmp_path):
    rng = np.random.default_rng(1)
    X = rng.standard_normal((20_000, 10)).astype(np.float32)
    np.save(tmp_path / "x.npy", X)
    return [str(tmp_path / "x.npy"), "-o", str(tmp_path / "e.npy"), "--n-epochs", "3000", "--seed", "0", "--progress"]


def _wait_until_caught(pid, signum, timeout=60.0):
    """Until process pid has a handler for signum (Linux: /proc's SigCgt)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/status") as f:
                caught = next(int(line.split()[1], 16) for line in f if line.startswith("SigCgt:"))
        except (OSError, StopIteration):
            return
        if caught >> (signum - 1) & 1:
            return
        time.sleep(0.002)


@pytest.mark.parametrize("signame, status, line, when", [
    ("SIGTERM", 143, "ostrel: terminated", "layout"),
    ("SIGHUP", 129, "ostrel: hung up", "layout"),
    ("SIGTERM", 143, "ostrel: terminated", 0.0),   # as soon as it is caught: while importing
    ("SIGINT", 130, "ostrel: interrupted", 0.0),   # before the package is imported
    ("SIGINT", 130, "ostrel: interrupted", 0.5),
])
def test_a_signal_at_any_moment_exits_with_one_line_and_leaves_nothing(tmp_path, signame, status, line, when):
    """What timeout, batch schedulers, a dropped ssh session and Ctrl-C send:
    one line, the shell's status, no output file and no temporary file."""
    args = _slow_input(tmp_path)
    # The installed command, as users run it (python -m adds runpy's own
    # handling of an interrupted start); the module where it is not installed.
    script = os.path.join(os.path.dirname(sys.executable), "ostrel")
    command = [script] if os.path.exists(script) else [sys.executable, "-m", "corvane._ostrel_command"]
    proc = subprocess.Popen([*command, "embed", *args], stderr=subprocess.PIPE, env=ENV,
                            preexec_fn=_default_stop_signals)
    try:
        seen = b""
        if when == "layout":
            while b"\r[ostrel] layout" not in seen:
                chunk = proc.stderr.read1(4096)
                assert chunk, seen.decode()
                seen += chunk
        else:
            # The interpreter's own start-up is beyond any program's reach:
            # the clock starts when the launcher runs (it catches SIGTERM first).
            _wait_until_caught(proc.pid, signal.SIGTERM)
            time.sleep(when)
        proc.send_signal(getattr(signal, signame))
        rest = proc.communicate(timeout=60)[1]
    finally:
        proc.kill()
        proc.wait()
    err = (seen + rest).decode()
    assert proc.returncode == status, err
    assert "Traceback" not in err and err.rstrip().splitlines()[-1] == line
    assert sorted(p.name for p in tmp_path.iterdir()) == ["x.npy"]


@pytest.mark.parametrize("fail_at", [0, 1, 2])
def test_a_failed_commit_keeps_the_previous_files(tmp_path, monkeypatch, fail_at):
    """Renaming the second output into place fails: the first output, which
    had already replaced the user's file, is taken back, and both previous
    files are as they were."""
    from corvane.ostrel import _cli

    old = {name: f"old {name}".encode() for name in ("a.npy", "b.png", "c.html")}
    for name, content in old.items():
        (tmp_path / name).write_bytes(content)
    real_replace, calls = os.replace, []

    def replace(src, dst):
        if ".ostrel-" in os.path.basename(str(src)) and not str(src).endswith(".old"):
            calls.append(dst)
            if len(calls) == fail_at + 1:
                raise OSError(28, "No space left on device")
        return real_replace(src, dst)

    monkeypatch.setattr(_cli.os, "replace", replace)
    with pytest.raises(_cli.CliError, match="No space left"):
        with _cli.Outputs() as outputs:
            for name in old:
                outputs.reserve(str(tmp_path / name), "-o")
                outputs.write(str(tmp_path / name), lambda f: f.write(b"new"))
            outputs.commit()
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == old
    monkeypatch.setattr(_cli.os, "replace", real_replace)
    with _cli.Outputs() as outputs:
        for name in old:
            outputs.reserve(str(tmp_path / name), "-o")
            outputs.write(str(tmp_path / name), lambda f: f.write(b"new"))
        outputs.commit()
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == {name: b"new" for name in old}


def test_a_signal_during_the_renames_waits_until_every_output_is_in_place(tmp_path, monkeypatch):
    """SIGTERM between two renames: it takes effect after the last one, so no
    previous file is left hidden under a temporary name."""
    from corvane._ostrel_command import Stopped, install
    from corvane.ostrel import _cli

    for name in ("a.npy", "b.png"):
        (tmp_path / name).write_bytes(b"old")
    real_replace = os.replace

    def replace(src, dst):
        real_replace(src, dst)
        if str(dst).endswith("a.npy"):
            os.kill(os.getpid(), signal.SIGTERM)

    previous = signal.getsignal(signal.SIGTERM)
    install()
    try:
        monkeypatch.setattr(_cli.os, "replace", replace)
        with pytest.raises(Stopped):
            with _cli.Outputs() as outputs:
                for name in ("a.npy", "b.png"):
                    outputs.reserve(str(tmp_path / name), "-o")
                    outputs.write(str(tmp_path / name), lambda f: f.write(b"new"))
                outputs.commit()
    finally:
        signal.signal(signal.SIGTERM, previous)
    assert {p.name: p.read_bytes() for p in tmp_path.iterdir()} == {"a.npy": b"new", "b.png": b"new"}


def test_a_fault_of_the_package_keeps_its_traceback(tmp_path, data, monkeypatch, capsys):
    """Only input errors become one line and exit 2; a ValueError from our own
    code is a bug to report, not bad input."""
    from corvane.ostrel import _pipeline

    def broken(*a, **k):
        raise ValueError("an internal inconsistency")

    monkeypatch.setattr(_pipeline, "fit", broken)
    src = write_input(tmp_path, data, "npy")
    assert main(["embed", str(src), "-o", str(tmp_path / "e.npy"), *FAST, "-q"]) == 1
    err = capsys.readouterr().err
    assert "Traceback" in err and "ValueError: an internal inconsistency" in err and "please report" in err
    assert sorted(p.name for p in tmp_path.iterdir()) == ["in.npy"]


def test_csv_columns_are_named_as_the_estimator_names_them(tmp_path, data):
    src = write_input(tmp_path, data, "npy")
    assert main(["embed", str(src), "-o", str(tmp_path / "e.csv"), *FAST, "--n-components", "3", "-q"]) == 0
    header = (tmp_path / "e.csv").read_text().splitlines()[0]
    model = ostrel.UMAP(n_components=3, n_epochs=5, random_state=0).fit(data)
    assert header.split(",") == list(model.get_feature_names_out())


def test_a_missing_extra_names_both_ways_to_install_it(tmp_path, data, monkeypatch, capsys):
    import importlib.util

    real = importlib.util.find_spec
    monkeypatch.setattr(importlib.util, "find_spec", lambda name, *a: None if name == "anndata" else real(name, *a))
    src = write_input(tmp_path, data, "npy")
    assert main(["embed", str(src), "-o", str(tmp_path / "e.h5ad"), *FAST]) == 2
    err = capsys.readouterr().err
    assert "pip install 'corvane-ostrel[anndata]'" in err and "pip install '.[anndata]'" in err


def test_only_the_command_trims_the_heap(data, monkeypatch):
    # malloc_trim acts on the whole process: a library call must not do it.
    from corvane.ostrel import _pipeline

    calls = []
    monkeypatch.setattr(_pipeline, "release_free_memory", lambda: calls.append(1))
    ostrel.UMAP(n_neighbors=8, n_epochs=5, random_state=0, n_jobs=2).fit(data)
    assert calls == []
    _pipeline.fit(_pipeline.params(n_neighbors=8, n_epochs=5, random_state=0, n_jobs=2), data, keep=False)
    assert calls


def test_a_byte_order_mark_is_not_a_header(tmp_path, data):
    """Spreadsheet programs write UTF-8 with a byte-order mark first: the
    first row is data all the same, and labels read as they are written."""
    from corvane.ostrel._cli import read_input, read_labels

    plain, marked = tmp_path / "plain.csv", tmp_path / "marked.csv"
    np.savetxt(plain, data, delimiter=",", fmt="%.9g")
    marked.write_bytes(b"\xef\xbb\xbf" + plain.read_bytes())
    assert read_input(str(marked))[0].tobytes() == read_input(str(plain))[0].tobytes()
    np.savetxt(marked, data, delimiter="\t", fmt="%.9g", header="a\tb\tc\td\te\tf", comments="", encoding="utf-8-sig")
    marked.rename(tmp_path / "marked.tsv")
    assert read_input(str(tmp_path / "marked.tsv"))[0].shape == data.shape
    (tmp_path / "labels.txt").write_text("b\na\nb\n", encoding="utf-8-sig")
    assert read_labels(str(tmp_path / "labels.txt"), 3, None).tolist() == ["b", "a", "b"]


def test_warnings_are_the_commands_own_lines(tmp_path, data):
    """A warning on the command line is one line of its own, also with
    --quiet: no file path of the package, no source line."""
    src = write_input(tmp_path, data, "npy")
    r = run("embed", str(src), "-o", str(tmp_path / "e.npy"), *FAST, "-q", "--disconnection-distance", "1e-3")
    assert r.returncode == 0, r.stderr
    assert r.stderr.splitlines() == ["ostrel: note: 120 point(s) have no edge in the fuzzy graph "
                                     "(--disconnection-distance 0.001, --set-op-mix-ratio 1): they keep their "
                                     "initial positions"]


@pytest.mark.parametrize("call", ["fit", "initialize"])
def test_a_warning_points_at_the_callers_line(data, call):
    """In Python a warning names the line that called the package, however
    deep in it the warning is raised."""
    from corvane.ostrel import _layout

    with pytest.warns(UserWarning) as caught:
        if call == "fit":
            line = sys._getframe().f_lineno + 1
            ostrel.UMAP(n_neighbors=8, n_epochs=5, random_state=0, disconnection_distance=1e-3).fit(data)
        else:
            from scipy import sparse

            # A path of four rows: too few for three spectral components.
            graph = sparse.csr_matrix(np.eye(4, k=1) + np.eye(4, k=-1))
            line = sys._getframe().f_lineno + 1
            _layout.initialize(graph, 3, "spectral", random_state=0)
    assert [(w.filename, w.lineno) for w in caught] == [(__file__, line)]


def test_progress_lines_are_one_a_second_at_most_and_always_the_last(monkeypatch):
    """Off a terminal, a layout done in a blink gives one line, not one a
    tenth; a slow one a line a tenth."""
    import io

    from corvane.ostrel import _progress

    now = [0.0]
    monkeypatch.setattr(_progress.time, "perf_counter", lambda: now[0])
    for step, expected in [(0.01, ["100/100"]), (0.6, ["20/100", "40/100", "60/100", "80/100", "100/100"]),
                           (2.0, [f"{e}/100" for e in range(10, 101, 10)])]:
        now[0] = 0.0
        out = io.StringIO()
        progress = _progress.LayoutProgress(out, bar=False)
        for epoch in range(10, 101, 10):
            now[0] += step
            progress(epoch, 100)
        assert [line.split()[2] for line in out.getvalue().splitlines()] == expected, step


def test_results_are_never_cut_and_the_import_line_lists_modules_only_with_progress(tmp_path, data, monkeypatch,
                                                                                      capsys):
    from corvane.ostrel import _progress

    monkeypatch.setattr(_progress, "_is_terminal", lambda stream: True)
    monkeypatch.setenv("COLUMNS", "80")
    folder = tmp_path / ("a_long_folder_name_" * 4)
    folder.mkdir()
    src = write_input(tmp_path, data, "npy")
    for flags, listed in [([], False), (["--progress"], True)]:
        out = folder / "and_another_long_name_for_the_embedding.npy"
        assert main(["embed", str(src), "-o", str(out), *FAST, *flags]) == 0
        err = capsys.readouterr().err.splitlines()
        assert f"[ostrel] wrote {out}" in err
        assert all(len(line) < 80 for line in err if not line.startswith("[ostrel] wrote"))
        imported = [line for line in err if line.startswith("[ostrel] import")]
        assert len(imported) == 1 and ("threadpoolctl" in imported[0]) == listed
