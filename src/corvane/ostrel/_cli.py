"""The ``ostrel`` command: embed a file, or run the demo on scikit-learn's digits."""

import argparse
import os
import sys
import secrets
import time

import numpy as np

from ._common import check_data

INPUT_KINDS = (".npy", ".csv", ".tsv", ".h5ad")
OUTPUT_KINDS = (".npy", ".csv")


class CliError(Exception):
    """Bad input or arguments: reported on one line, exit status 2."""


def _ext(path):
    return os.path.splitext(path)[1].lower()


def _say(args, msg):
    if not args.quiet:
        print(f"[ostrel] {msg}", file=sys.stderr, flush=True)


def _read_table(path, delimiter):
    with open(path, encoding="utf-8", errors="strict") as f:
        first = f.readline()
    if not first.strip():
        raise CliError(f"{path}: no data")
    try:
        [float(v) for v in first.strip().split(delimiter)]
        skip = 0
    except ValueError:
        skip = 1  # a header line
    try:
        X = np.loadtxt(path, delimiter=delimiter, skiprows=skip, ndmin=2, dtype=np.float64)
    except ValueError as e:
        raise CliError(f"{path}: not a numeric table ({str(e).splitlines()[0]})") from None
    if X.size == 0:
        raise CliError(f"{path}: no data rows")
    return X, None


def _read_h5ad(path, use_rep):
    try:
        import anndata
    except ImportError:
        raise CliError("reading .h5ad needs anndata: pip install 'corvane-ostrel[anndata]'") from None
    try:
        adata = anndata.read_h5ad(path)
    except Exception as e:  # h5py and anndata raise many kinds for a damaged file
        raise CliError(f"{path}: cannot read as .h5ad ({type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''})") from None
    rep = use_rep or ("X_pca" if "X_pca" in adata.obsm else "X")
    if rep == "X":
        X = adata.X
        if hasattr(X, "toarray"):
            X = X.toarray()
    elif rep in adata.obsm:
        X = adata.obsm[rep]
    else:
        raise CliError(f"{path}: obsm has no {rep!r}")
    return np.asarray(X), adata


def read_input(path, use_rep=None):
    """(data, AnnData or None) from .npy, .csv/.tsv (numeric, optional header) or .h5ad."""
    kind = _ext(path)
    if kind not in INPUT_KINDS:
        raise CliError(f"{path}: unknown input type {kind or '(none)'}; use one of {', '.join(INPUT_KINDS)}")
    if not os.path.isfile(path):
        raise CliError(f"{path}: no such file")
    try:
        if kind == ".npy":
            try:
                X = np.load(path, allow_pickle=False)
            except ValueError as e:
                raise CliError(f"{path}: not a numeric .npy array ({str(e).splitlines()[0]})") from None
            return X, None
        if kind == ".h5ad":
            return _read_h5ad(path, use_rep)
        return _read_table(path, "," if kind == ".csv" else "\t")
    except UnicodeDecodeError:
        raise CliError(f"{path}: not a text table") from None
    except OSError as e:
        raise CliError(f"{path}: cannot read ({e.strerror or e})") from None


def read_labels(source, n, adata):
    if os.path.isfile(source):
        if _ext(source) == ".npy":
            labels = np.load(source, allow_pickle=False)
        else:
            with open(source, encoding="utf-8") as f:
                labels = np.array([line.strip() for line in f if line.strip()])
    elif adata is not None and source in adata.obs:
        labels = np.asarray(adata.obs[source])
    else:
        raise CliError(f"--labels {source}: no such file" + (" or obs column" if adata is not None else ""))
    labels = np.ravel(labels)
    if len(labels) != n:
        raise CliError(f"--labels {source}: {len(labels)} labels for {n} rows")
    return labels


def _atomic_write(path, write):
    """Write through a temporary file in the same folder, so that a failure
    leaves no partial output behind. Opened by name rather than with mkstemp
    so that the file gets the usual permissions of the user's umask."""
    folder = os.path.dirname(os.path.abspath(path))
    tmp = os.path.join(folder, f".ostrel-{os.getpid()}-{secrets.token_hex(4)}{_ext(path)}")
    try:
        with open(tmp, "xb") as f:
            write(f)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def write_embedding(path, Y):
    if _ext(path) == ".npy":
        _atomic_write(path, lambda f: np.save(f, Y))
    else:
        header = ",".join(f"umap{i + 1}" for i in range(Y.shape[1]))
        _atomic_write(path, lambda f: np.savetxt(f, Y, delimiter=",", header=header, comments="", fmt="%.9g"))


def _load_matplotlib():
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise CliError("--plot needs matplotlib: pip install 'corvane-ostrel[plot]'") from None
    return Figure


def write_plot(path, Y, labels=None, title=None, **style):
    """style: legend, colors, categories and the rest of plot.scatter's options."""
    _load_matplotlib()
    from .plot import scatter

    scatter(Y, labels, title=title, path=path, **style)


def _check_output_path(path, kinds, flag):
    if _ext(path) not in kinds:
        raise CliError(f"{flag} {path}: use one of {', '.join(kinds)}")
    folder = os.path.dirname(os.path.abspath(path))
    if not os.path.isdir(folder):
        raise CliError(f"{flag} {path}: no such folder {folder}")


def _model(args, n_components=2, verbose=True):
    from ._umap import UMAP

    return UMAP(
        n_neighbors=args.n_neighbors, n_components=n_components, metric=args.metric,
        min_dist=args.min_dist, n_epochs=args.n_epochs, init=args.init,
        random_state=args.seed, n_jobs=args.threads, verbose=verbose and not args.quiet,
    )


def cmd_embed(args):
    _check_output_path(args.output, OUTPUT_KINDS, "-o")
    if args.plot:
        _check_output_path(args.plot, (".png", ".pdf", ".svg"), "--plot")
        _load_matplotlib()
        if args.n_components < 2:
            raise CliError("--plot needs --n-components of at least 2")
        if args.n_components > 3:
            raise CliError("--plot draws at most 3 components (a 3-D view); use --n-components 2 or 3")
    if args.html:
        _check_output_path(args.html, (".html", ".htm"), "--html")
        if args.n_components != 2:
            raise CliError("--html shows 2 components; use --n-components 2")
    t0 = time.perf_counter()
    X, adata = read_input(args.input, args.use_rep)
    model = _model(args, args.n_components)
    model._check_params()
    X = check_data(X, args.n_neighbors, name=args.input)
    labels = read_labels(args.labels, len(X), adata) if args.labels else None
    _say(args, f"read {args.input}: {X.shape[0]} rows x {X.shape[1]} columns ({time.perf_counter() - t0:.2f} s)")
    Y = model.fit_transform(X)
    write_embedding(args.output, Y)
    _say(args, f"wrote {args.output}")
    style = {"title": os.path.basename(args.input)}
    if args.labels and os.path.isfile(args.labels):
        style = {"title": os.path.splitext(os.path.basename(args.labels))[0]}
    elif args.labels:  # an obs column: its name, its category order and scanpy's stored colours
        from .plot import anndata_style

        style = anndata_style(adata, args.labels)
    if args.plot:
        write_plot(args.plot, Y, labels, legend=args.legend, **style)
        _say(args, f"wrote {args.plot}")
    if args.html:
        from .plot import to_html

        to_html(Y, labels, path=args.html, **style)
        _say(args, f"wrote {args.html}")
    return 0


def cmd_demo(args):
    from sklearn.datasets import load_digits
    from sklearn.manifold import trustworthiness

    if args.plot:
        _check_output_path(args.plot, (".png", ".pdf", ".svg"), "--plot")
        _load_matplotlib()
    digits = load_digits()
    X, y = digits.data.astype(np.float32), digits.target
    # The demo prints its own table of phase times.
    model = _model(args, verbose=False)
    Y = model.fit_transform(X)
    print(f"digits: {X.shape[0]} rows x {X.shape[1]} columns, {model.n_threads_} threads, seed {args.seed}")
    for phase, secs in model.timings_.items():
        print(f"  {phase:<10} {secs:7.3f} s")
    print(f"  {'total':<10} {sum(model.timings_.values()):7.3f} s")
    print(f"trustworthiness (15 neighbours): {trustworthiness(X, Y, n_neighbors=15):.4f}")
    if args.plot:
        write_plot(args.plot, Y, y, title="scikit-learn digits, coloured by digit")
        print(f"wrote {args.plot}")
    return 0


def _common_options(p, seed_default):
    p.add_argument("--n-neighbors", type=int, default=15, metavar="K")
    p.add_argument("--min-dist", type=float, default=0.1)
    p.add_argument("--metric", choices=("euclidean", "cosine"), default="euclidean")
    p.add_argument("--n-epochs", type=int, default=None, help="default: 500 up to 10,000 rows, 200 above")
    p.add_argument("--init", choices=("spectral", "pca", "random"), default="spectral")
    p.add_argument("--seed", type=int, default=seed_default,
                   help="random seed; the same seed and --threads give the same embedding")
    p.add_argument("--threads", type=int, default=-1, help="threads (-1: every online processor)")
    p.add_argument("--quiet", "-q", action="store_true", help="no progress on stderr")


def parser():
    p = argparse.ArgumentParser(prog="ostrel", description="UMAP embeddings with the corvane.ostrel kernels.")
    sub = p.add_subparsers(dest="command", required=True)
    e = sub.add_parser("embed", help="embed the rows of a .npy, .csv/.tsv or .h5ad file")
    e.add_argument("input", metavar="INPUT", help=".npy, .csv/.tsv (numeric, optional header) or .h5ad")
    e.add_argument("-o", "--output", required=True, metavar="OUTPUT", help=".npy or .csv")
    e.add_argument("--n-components", type=int, default=2)
    e.add_argument("--use-rep", default=None, help=".h5ad: obsm key to embed (default X_pca if present, else X)")
    e.add_argument("--plot", metavar="PNG", help="also write a scatter plot (.png, .pdf or .svg)")
    e.add_argument("--legend", choices=("right", "on-data"), default="right",
                   help="--plot: groups listed right of the plot, or named at their centres")
    e.add_argument("--html", metavar="PATH", help="also write an interactive view: one self-contained .html file")
    e.add_argument("--labels", metavar="FILE|COLUMN",
                   help="labels to colour the plot: a .npy or text file (one per line), or an obs column of the .h5ad")
    _common_options(e, None)
    d = sub.add_parser("demo", help="embed scikit-learn's digits, print phase times and trustworthiness")
    d.add_argument("--plot", metavar="PNG", help="write a scatter plot coloured by digit")
    _common_options(d, 42)
    return p


def main(argv=None):
    args = parser().parse_args(argv)
    try:
        return cmd_embed(args) if args.command == "embed" else cmd_demo(args)
    except (CliError, ValueError, MemoryError) as e:
        msg = " ".join(str(e).split()) or type(e).__name__
        print(f"ostrel: error: {msg}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("ostrel: interrupted", file=sys.stderr)
        return 130
