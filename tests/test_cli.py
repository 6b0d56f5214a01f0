"""The ostrel command: each input format end to end, the demo, and the error
paths (exit status 2, one line on stderr, no traceback, no output file)."""

import os
import subprocess
import sys

import numpy as np
import pytest

import corvane.ostrel as ostrel
from corvane.ostrel._cli import main

ENV = {**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)}
FAST = ["--n-neighbors", "8", "--n-epochs", "30", "--seed", "5", "--threads", "2"]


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


def test_embed_with_correlation_metric(tmp_path, data):
    src = write_input(tmp_path, data, "npy")
    assert main(["embed", str(src), "-o", str(tmp_path / "e.npy"), "--metric", "correlation", "--quiet", *FAST]) == 0
    ref = ostrel.UMAP(n_neighbors=8, n_epochs=30, random_state=5, n_jobs=2, metric="correlation").fit_transform(data)
    assert np.load(tmp_path / "e.npy").tobytes() == ref.tobytes()


def test_console_entry_and_demo(tmp_path):
    pytest.importorskip("matplotlib")
    r = run("demo", "--plot", str(tmp_path / "digits.png"), "--threads", "2")
    assert r.returncode == 0, r.stderr
    for phase in ("neighbors", "graph", "init", "layout"):
        assert phase in r.stdout
    trust = float(r.stdout.split("trustworthiness (15 neighbours):")[1].split()[0])
    assert trust >= 0.97
    assert (tmp_path / "digits.png").stat().st_size > 10_000


@pytest.mark.parametrize(
    "setup, extra, message",
    [
        ("missing.npy", [], "no such file"),
        ("words.csv", [], "not a numeric table"),
        ("empty.csv", [], "no data"),
        ("text.npy", [], "not a numeric .npy"),
        ("few.npy", [], "fewer than n_neighbors=15"),
        ("nan.npy", [], "NaN"),
        ("ok.npy", ["--labels", "nolabels.txt"], "no such file"),
        ("data.parquet", [], "unknown input type"),
        ("ok.npy", ["-o", "out.txt"], "use one of .npy, .csv"),
        ("ok.npy", ["-o", "nofolder/out.npy"], "no such folder"),
    ],
)
def test_bad_input_exits_2_with_one_line(tmp_path, setup, extra, message):
    src = tmp_path / setup
    if setup == "words.csv":
        src.write_text("a,b\n1,x\n2,y\n")
    elif setup == "empty.csv":
        src.write_text("")
    elif setup == "text.npy":
        src.write_text("not an array")
    elif setup == "few.npy":
        np.save(src, np.zeros((5, 3), np.float32))
    elif setup == "nan.npy":
        np.save(src, np.full((30, 3), np.nan))
    elif setup in ("ok.npy", "data.parquet"):
        np.save(tmp_path / "ok.npy", np.random.default_rng(0).standard_normal((40, 3)))
        if setup == "data.parquet":
            src.write_bytes(b"PAR1")
    out = tmp_path / "out.npy"
    args = ["embed", str(src), "-o", str(out), "--threads", "1", "--n-epochs", "5"]
    args += [str(tmp_path / a) if a.endswith((".txt", ".npy")) else a for a in extra]
    before = set(os.listdir(tmp_path))
    r = run(*args)
    assert r.returncode == 2
    assert r.stdout == ""
    lines = r.stderr.strip().splitlines()
    assert len(lines) == 1 and lines[0].startswith("ostrel: error:") and message in lines[0]
    assert set(os.listdir(tmp_path)) == before  # no output, no temporary left behind
