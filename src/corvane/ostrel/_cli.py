"""The ``ostrel`` command: embed a file, or run the demo on scikit-learn's digits."""

import argparse
import contextlib
import importlib
import importlib.util
import io
import math
import os
import re
import sys
import secrets
import signal
import time
import warnings
import zipfile

import numpy as np

from . import _memory
from ._common import MAX_THREADS, check_data, resolve_n_jobs
from ._metrics import METRIC_NAMES, check_sparse, is_sparse
from ._neighbors import check_magnitude

INPUT_KINDS = (".npy", ".npz", ".csv", ".tsv", ".h5ad")
OUTPUT_KINDS = (".npy", ".csv", ".h5ad")


class CliError(Exception):
    """Bad input or arguments: reported on one line, exit status 2."""


# The library's names of parameters that are also the command's options, as
# its messages and warnings write them ("n_neighbors=15").
_PARAMETER = re.compile(r"\b(n_neighbors|n_components|min_dist|n_epochs|local_connectivity|set_op_mix_ratio|"
                        r"disconnection_distance|target_weight|dens_lambda)=")


def in_flag_terms(text):
    """A library message in the command's words: "n_neighbors=15" becomes "--n-neighbors 15"."""
    return _PARAMETER.sub(lambda m: "--" + m.group(1).replace("_", "-") + " ", text)


class _InputErrors:
    """The library's checks of input and options raise ValueError: within
    this block that is the user's input, a CliError. Elsewhere a ValueError
    is a fault of this package and keeps its traceback."""

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        if kind is not None and issubclass(kind, ValueError):
            raise CliError(in_flag_terms(str(value))) from None
        return False


input_errors = _InputErrors()


def _ext(path):
    return os.path.splitext(path)[1].lower()


def _say(args, msg, whole=False):
    """A progress line; whole (a result's path) is never cut to the terminal."""
    if not args.quiet:
        from ._progress import say

        say(msg, whole=whole)


# Text files are read as UTF-8; "utf-8-sig" also drops the byte-order mark
# that some editors and spreadsheet programs write first, which would
# otherwise make the first line look like a header.
TEXT_ENCODING = "utf-8-sig"


def _data_lines(path, delimiter, skip):
    """(file line number from 1, fields) of each data line of a table, as
    loadtxt reads it: after the skip lines, without comments and blank lines."""
    with open(path, encoding=TEXT_ENCODING) as f:
        for line_no, line in enumerate(f, 1):
            text = line.split("#", 1)[0].strip()  # loadtxt's comments and blank lines
            if line_no > skip and text:
                yield line_no, text.split(delimiter)


def _table_error(path, delimiter, skip):
    """Where a table that NumPy refused goes wrong, by file line number."""
    width = None
    for line_no, fields in _data_lines(path, delimiter, skip):
        width = width or len(fields)
        if len(fields) != width:
            return f"line {line_no} has {len(fields)} values, the first data line {width}"
        for col, v in enumerate(fields, 1):
            try:
                float(v)
            except ValueError:
                return f"line {line_no}, column {col}: {v.strip()!r} is not a number"
    return None


def _read_table(path, delimiter):
    with open(path, encoding=TEXT_ENCODING, errors="strict") as f:
        first = f.readline()
    if not first.strip():
        raise CliError(f"{path}: no data")
    try:
        [float(v) for v in first.strip().split(delimiter)]
        skip = 0
    except ValueError:
        skip = 1  # a header line
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)  # "input contained no data": told below
            with open(path, encoding=TEXT_ENCODING) as f:
                X = np.loadtxt(f, delimiter=delimiter, skiprows=skip, ndmin=2, dtype=np.float64)
    except ValueError as e:
        # NumPy counts rows from the first data line; people count file lines.
        where = _table_error(path, delimiter, skip) or str(e).splitlines()[0]
        raise CliError(f"{path}: not a numeric table ({where})") from None
    if X.size == 0:
        raise CliError(f"{path}: no data rows")
    # Told here, by file line and column as the messages above count them,
    # rather than by the array's row and column from 0.
    bad = ~(np.abs(X) <= np.finfo(np.float32).max)
    if bad.any():
        row, col = (int(i) for i in np.argwhere(bad)[0])
        line_no, fields = next(line for r, line in enumerate(_data_lines(path, delimiter, skip)) if r == row)
        raise CliError(f"{path}: line {line_no}, column {col + 1}: {fields[col].strip()!r} is not a finite "
                       f"float32 number")
    return X, None


def _maps_as_is(path):
    """True when the file holds a C-ordered float32 array of exactly the size
    its header gives: the steps can then read it from the page cache, with no
    copy of a matrix that may be gigabytes."""
    fmt = np.lib.format
    try:
        with open(path, "rb") as f:
            version = fmt.read_magic(f)
            read_header = fmt.read_array_header_1_0 if version == (1, 0) else fmt.read_array_header_2_0
            shape, fortran, dtype = read_header(f)
            offset = f.tell()
    except (ValueError, OSError, EOFError):
        return False  # np.load below reports what is wrong
    n_bytes = dtype.itemsize * int(np.prod(shape, dtype=np.int64))
    return (dtype == np.dtype("<f4") and not fortran and len(shape) == 2 and n_bytes > 0
            and os.path.getsize(path) == offset + n_bytes)


def _load_npy(path, matrix=False):
    """A numeric array from a .npy file, with messages about the file rather
    than about NumPy's loader options. A float32 matrix (matrix=True) is
    memory-mapped read-only when its layout allows."""
    with open(path, "rb") as f:
        magic = f.read(6)
    if not magic:
        raise CliError(f"{path}: empty file")
    if magic != b"\x93NUMPY":
        raise CliError(f"{path}: not a .npy array")
    try:
        if matrix and _maps_as_is(path):
            return np.load(path, mmap_mode="r")
        X = np.load(path, allow_pickle=False)
    except ValueError as e:
        if "allow_pickle" in str(e):
            raise CliError(f"{path}: holds Python objects, not numbers") from None
        raise CliError(f"{path}: damaged .npy array ({str(e).splitlines()[0]})") from None
    except EOFError:
        raise CliError(f"{path}: damaged .npy array (shorter than its header says)") from None
    return X


def _install_hint(extra):
    """Both ways to add an extra: from a package index, and from a checkout
    (where the first finds nothing until the package is published)."""
    return f"pip install 'corvane-ostrel[{extra}]' (from a source checkout: pip install '.[{extra}]')"


def _need(module, why, extra):
    """Refuses a run whose optional module is missing, before importing it."""
    if importlib.util.find_spec(module) is None:
        raise CliError(f"{why} needs {module}: {_install_hint(extra)}")


def _load_anndata(why):
    try:
        import anndata
    except ImportError:
        raise CliError(f"{why} needs anndata: {_install_hint('anndata')}") from None
    return anndata


def _h5ad_rep(adata, use_rep):
    return use_rep or ("X_pca" if "X_pca" in adata.obsm else "X")


def _read_h5ad(path, use_rep):
    anndata = _load_anndata("reading .h5ad")
    try:
        adata = anndata.read_h5ad(path)
    except Exception as e:  # h5py and anndata raise many kinds for a damaged file
        raise CliError(f"{path}: cannot read as .h5ad ({type(e).__name__}: {str(e).splitlines()[0] if str(e) else ''})") from None
    rep = _h5ad_rep(adata, use_rep)
    if rep == "X":
        X = adata.X
        if hasattr(X, "toarray") and hasattr(X, "nnz"):
            return X, adata  # searched as it is, never densified
    elif rep in adata.obsm:
        X = adata.obsm[rep]
    else:
        raise CliError(f"{path}: obsm has no {rep!r}")
    return np.asarray(X), adata


def _read_npz(path):
    """A SciPy sparse matrix saved by scipy.sparse.save_npz."""
    from scipy import sparse

    try:
        return sparse.load_npz(path)
    except (ValueError, KeyError, zipfile.BadZipFile) as e:
        raise CliError(f"{path}: not a SciPy sparse matrix (.npz from scipy.sparse.save_npz): {e}") from None


def read_input(path, use_rep=None):
    """(data, AnnData or None) from .npy, .npz (SciPy sparse), .csv/.tsv
    (numeric, optional header) or .h5ad."""
    kind = _ext(path)
    if kind not in INPUT_KINDS:
        raise CliError(f"{path}: unknown input type {kind or '(none)'}; use one of {', '.join(INPUT_KINDS)}")
    if os.path.isdir(path):
        raise CliError(f"{path}: is a folder, not a file")
    if not os.path.isfile(path):
        raise CliError(f"{path}: no such file")
    try:
        if kind == ".npy":
            return _load_npy(path, matrix=True), None
        if kind == ".h5ad":
            return _read_h5ad(path, use_rep)
        if kind == ".npz":
            return _read_npz(path), None
        return _read_table(path, "," if kind == ".csv" else "\t")
    except UnicodeDecodeError:
        raise CliError(f"{path}: not a text table") from None
    except OSError as e:
        raise CliError(f"{path}: cannot read ({e.strerror or e})") from None


def read_labels(source, n, adata):
    if os.path.isdir(source) and not (adata is not None and source in adata.obs):
        raise CliError(f"--labels {source}: is a folder, not a file")
    if os.path.isfile(source):
        try:
            if _ext(source) == ".npy":
                labels = _load_npy(source)
            else:
                with open(source, encoding=TEXT_ENCODING) as f:
                    labels = np.array([line.strip() for line in f if line.strip()])
        except UnicodeDecodeError:
            raise CliError(f"--labels {source}: not a text file") from None
        except OSError as e:
            raise CliError(f"--labels {source}: cannot read ({e.strerror or e})") from None
    elif adata is not None and source in adata.obs:
        labels = np.asarray(adata.obs[source])
    else:
        raise CliError(f"--labels {source}: no such file" + (" or obs column" if adata is not None else ""))
    labels = np.ravel(labels)
    if len(labels) != n:
        raise CliError(f"--labels {source}: {len(labels)} labels for {n} rows")
    return labels


class Outputs:
    """The files a run writes, all or none.

    Each is reserved up front as a temporary file in its folder, so that a
    folder that cannot be written is found before any computing starts. The
    results go into the temporary files and are renamed into place together
    at the end; any failure before that removes every one of them. Opened by
    name rather than with mkstemp so that the files get the usual permissions
    of the user's umask."""

    def __init__(self):
        self._files = {}  # final path -> (flag, temporary path, open file)

    def __enter__(self):
        return self

    def __exit__(self, kind, value, tb):
        for _, tmp, f in self._files.values():
            f.close()
            if os.path.exists(tmp):
                os.unlink(tmp)
        self._files.clear()

    def reserve(self, path, flag):
        folder = _folder(path)
        tmp = os.path.join(folder, f".ostrel-{os.getpid()}-{secrets.token_hex(4)}{_ext(path)}")
        try:
            self._files[path] = (flag, tmp, open(tmp, "xb"))
        except OSError as e:
            raise CliError(f"{flag} {path}: cannot write in {os.path.abspath(folder)} ({e.strerror or e})") from None

    def write(self, path, render):
        """Writes what render(file) puts into a file. It goes through memory
        first: NumPy writes arrays to a real file past Python's checks, and
        a short write (full disk) would pass unseen."""
        flag, tmp, f = self._files[path]
        data = io.BytesIO()
        render(data)
        try:
            with f:  # closing flushes: a full disk may only show here
                f.write(data.getbuffer())
                f.flush()
                os.fsync(f.fileno())  # on disk before it replaces a file that was
        except OSError as e:
            raise CliError(f"{flag} {path}: cannot write ({e.strerror or e})") from None

    def commit(self):
        """Renames every output into place. A file it replaces is first moved
        aside, and put back if a later rename fails, so that a failure leaves
        the user's previous files as they were; they are removed only once
        every new file is in place."""
        with _stop_signals_held():
            self._replace_all()
        for folder in {_folder(p) for p in self._files}:
            _fsync_folder(folder)

    def _replace_all(self):
        aside = []  # (path, where its previous file went, or None)
        try:
            for path, (flag, tmp, _) in self._files.items():
                old = None
                if os.path.lexists(path):
                    old = tmp + ".old"
                    os.replace(path, old)
                aside.append((path, old))
                os.replace(tmp, path)
        except OSError as e:
            for done, old in reversed(aside):
                try:
                    if old is None:
                        os.unlink(done)  # also the one that failed, when it got there after all
                    else:
                        os.replace(old, done)
                except FileNotFoundError:
                    pass
            raise CliError(f"{flag} {path}: cannot write ({e.strerror or e})") from None
        for path, old in aside:
            if old is not None:
                os.unlink(old)


@contextlib.contextmanager
def _stop_signals_held():
    """Ctrl-C, SIGTERM and SIGHUP wait until the renames are done: cut in
    half, they would leave the user's previous files under temporary names.
    A held signal is raised again right after, with every output in place.
    (Python runs handlers in the main thread whichever thread the system
    picks, so the handlers are swapped rather than the thread's mask.)"""
    pending = []
    previous = {}
    try:
        for name in ("SIGINT", "SIGTERM", "SIGHUP"):
            signum = getattr(signal, name, None)
            if signum is not None and signal.getsignal(signum) not in (signal.SIG_IGN, None):
                previous[signum] = signal.signal(signum, lambda n, frame: pending.append(n))
    except ValueError:  # not the main thread: nothing can arrive here
        pass
    try:
        yield
    finally:
        for signum, handler in previous.items():
            signal.signal(signum, handler)
        if pending:
            signal.raise_signal(pending[0])


def _fsync_folder(folder):
    """Makes the folder's renames durable (where the system allows)."""
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return
    try:
        os.fsync(fd)
    except OSError:
        pass  # some file systems refuse fsync on a folder
    finally:
        os.close(fd)


def write_embedding(outputs, path, Y):
    if _ext(path) == ".npy":
        outputs.write(path, lambda f: np.save(f, Y))
    else:
        header = ",".join(f"umap{i}" for i in range(Y.shape[1]))  # UMAP.get_feature_names_out()'s names
        outputs.write(path, lambda f: np.savetxt(f, Y, delimiter=",", header=header, comments="", fmt="%.9g"))


def write_h5ad(adata, f):
    """adata as .h5ad into f, a file in memory. HDF5 writing to disk itself
    crashes the process at exit after a failed write (a full disk), leaving
    its temporary file behind."""
    import h5py

    try:
        from anndata.io import write_elem
    except ImportError:  # anndata before 0.11
        from anndata.experimental import write_elem
    # What anndata's write_h5ad does first.
    adata.strings_to_categoricals()
    if adata.raw is not None:
        adata.strings_to_categoricals(adata.raw.var)
    with h5py.File(f, "w") as h5:
        write_elem(h5, "/", adata)


def _load_matplotlib():
    try:
        from matplotlib.figure import Figure
    except ImportError:
        raise CliError(f"--plot needs matplotlib: {_install_hint('plot')}") from None
    return Figure


def write_plot(outputs, path, Y, labels=None, title=None, **style):
    """style: legend, colors, categories and the rest of plot.scatter's options."""
    _load_matplotlib()
    from .plot import scatter

    fig = scatter(Y, labels, title=title, **style)
    fmt = _ext(path).lstrip(".") or "png"
    outputs.write(path, lambda f: fig.savefig(f, format=fmt, bbox_inches="tight"))


def _folder(path):
    """The folder a path's file goes in, as given: not normalised, since
    "nodir/../f.npy" is no file the system can create while nodir does not
    exist, though "f.npy" is."""
    return os.path.dirname(path) or os.curdir


def _check_output_path(path, kinds, flag):
    if _ext(path) not in kinds:
        raise CliError(f"{flag} {path}: use one of {', '.join(kinds)}")
    if os.path.isdir(path):
        raise CliError(f"{flag} {path}: is a folder")
    folder = _folder(path)
    if not os.path.isdir(folder):
        raise CliError(f"{flag} {path}: no such folder {folder}")


def _same_file(a, b):
    try:
        return os.path.samefile(a, b)
    except OSError:  # one of them does not exist yet
        return os.path.realpath(a) == os.path.realpath(b)


def _check_options(args):
    """Options checked here, so that messages name the command's flags."""
    resolve_n_jobs(args.threads, "--threads")
    for flag in ("knn_workers", "layout_workers"):
        value = getattr(args, flag)
        if value is not None and not 1 <= value <= MAX_THREADS:
            raise CliError(f"--{flag.replace('_', '-')} must lie in [1, {MAX_THREADS}], got {value}")
    if args.seed is not None and args.seed < 0:
        raise CliError(f"--seed must be a non-negative integer, got {args.seed}")
    if args.n_neighbors < 2:
        raise CliError(f"--n-neighbors must be at least 2, got {args.n_neighbors}")
    if not 0 <= args.min_dist <= 1:  # spread is 1
        raise CliError(f"--min-dist must lie in [0, 1], got {args.min_dist}")
    if args.n_epochs is not None and args.n_epochs < 1:
        raise CliError(f"--n-epochs must be at least 1, got {args.n_epochs}")
    if getattr(args, "n_components", 2) < 1:
        raise CliError(f"--n-components must be at least 1, got {args.n_components}")
    lam = getattr(args, "dens_lambda", None)
    if lam is not None and not args.densmap:
        raise CliError("--dens-lambda applies to the density-preserving layout; add --densmap")
    if lam is not None and not 0 <= lam < float("inf"):
        raise CliError(f"--dens-lambda must be a non-negative number, got {lam}")
    if getattr(args, "supervised", False) and not args.labels:
        raise CliError("--supervised fits with the --labels: give --labels FILE|COLUMN")
    target_weight = getattr(args, "target_weight", None)
    if target_weight is not None:
        if not args.supervised:
            raise CliError("--target-weight applies to a --supervised fit")
        if not 0 <= target_weight <= 1:
            raise CliError(f"--target-weight must lie in [0, 1], got {target_weight}")
    lc, mix = getattr(args, "local_connectivity", 1.0), getattr(args, "set_op_mix_ratio", 1.0)
    if not 0 <= lc < math.inf:
        raise CliError(f"--local-connectivity must be a finite non-negative number, got {lc}")
    if not 0 <= mix <= 1:
        raise CliError(f"--set-op-mix-ratio must lie in [0, 1], got {mix}")
    cut = getattr(args, "disconnection_distance", None)
    if cut is not None and not cut > 0:
        raise CliError(f"--disconnection-distance must be positive (inf: none), got {cut}")
    if args.metric_p is not None:
        if args.metric != "minkowski":
            raise CliError(f"--metric-p is the order of --metric minkowski; --metric {args.metric} takes none")
        if not args.metric_p >= 1:
            raise CliError(f"--metric-p must be at least 1 (inf: chebyshev), got {args.metric_p}")


def _fit_labels(labels):
    """Labels as the fit takes them: in a text file "-1" marks an unlabelled row."""
    if labels.dtype.kind in "US":
        out = labels.astype(object)
        out[labels == "-1"] = None
        return out
    return labels


# What the steps import when they first run: imported up front, and timed as
# a phase of their own, so that "read" and the steps time only their work.
STEP_MODULES = ("threadpoolctl", "scipy.sparse")


def _import(names, detail=False):
    """Imports names; returns the line that reports it (said once the input
    has been read, so that bad input still gives one line alone), with the
    modules' names when detail is set (--progress)."""
    t0 = time.perf_counter()
    for name in names:
        try:
            importlib.import_module(name)
        except ImportError as e:  # installed, but broken
            raise CliError(f"cannot import {name} ({e})") from None
    line = f"import     {time.perf_counter() - t0:8.2f} s"
    return f"{line}   ({', '.join(names)})" if detail else line


def _params(args, seed):
    from ._pipeline import params

    return params(n_neighbors=args.n_neighbors, n_components=args.n_components, metric=args.metric,
                  metric_kwds=_metric_kwds(args),
                  min_dist=args.min_dist, n_epochs=args.n_epochs, init=args.init, random_state=seed,
                  n_jobs=args.threads, verbose=_verbose(args), knn_workers=args.knn_workers,
                  layout_workers=args.layout_workers,
                  target_weight=0.5 if args.target_weight is None else args.target_weight,
                  local_connectivity=args.local_connectivity, set_op_mix_ratio=args.set_op_mix_ratio,
                  disconnection_distance=args.disconnection_distance, unique=args.unique, **_densmap_params(args))


def _densmap_params(args):
    if not args.densmap:
        return {}
    return {"densmap": True, **({} if args.dens_lambda is None else {"dens_lambda": args.dens_lambda})}


def _metric_kwds(args):
    p = getattr(args, "metric_p", None)
    return None if p is None else {"p": p}


def _verbose(args):
    return False if args.quiet else "bar" if args.progress else True


def _demo_model(args):
    from ._umap import UMAP

    return UMAP(n_neighbors=args.n_neighbors, metric=args.metric, metric_kwds=_metric_kwds(args),
                min_dist=args.min_dist, n_epochs=args.n_epochs,
                init=args.init, random_state=args.seed, n_jobs=args.threads, knn_workers=args.knn_workers,
                layout_workers=args.layout_workers)


def _embed_anndata(args, X, adata, seed, labels=None):
    """The run through neighbors_anndata and umap_anndata, so that the .h5ad
    holds what they store; a new AnnData object (X the input) for a table."""
    from ._anndata import neighbors_anndata, umap_anndata
    from ._pipeline import Phases

    if adata is None:
        # Its own copy: the input may be memory-mapped.
        adata = _load_anndata("-o .h5ad").AnnData(X=X.copy() if is_sparse(X) else np.array(X))
        rep = "X"
    else:
        rep = _h5ad_rep(adata, args.use_rep)
    # One clock for both steps, and the phases of the other outputs: neighbors,
    # graph, curve, init, edges, layout, the heap trimmed after each.
    phases = Phases(_verbose(args), trim=True)
    neighbors_anndata.timed(adata, args.n_neighbors, use_rep=rep, metric=args.metric,
                            metric_kwds=_metric_kwds(args), random_state=seed, n_jobs=args.threads,
                            knn_workers=args.knn_workers, local_connectivity=args.local_connectivity,
                            set_op_mix_ratio=args.set_op_mix_ratio,
                            disconnection_distance=args.disconnection_distance, _phases=phases)
    umap_anndata.timed(adata, min_dist=args.min_dist, n_components=args.n_components, maxiter=args.n_epochs,
                       init_pos=args.init, random_state=seed, n_jobs=args.threads,
                       layout_workers=args.layout_workers, verbose=_verbose(args), _phases=phases,
                       **_densmap_params(args), **_supervision(args, labels))
    return adata


def _supervision(args, labels):
    """umap_anndata's arguments for a --supervised run."""
    if not args.supervised:
        return {}
    return {"labels": _fit_labels(labels), "target_weight": 0.5 if args.target_weight is None else args.target_weight}


def memory_needed(args, X, adata):
    """Bytes the run on the input X (as read) will add to what the process
    already holds, at its peak: estimate_memory, which counts a float32
    matrix of the data, less that matrix when it is X itself, already in
    memory, plus what an .h5ad output keeps beside the run."""
    n, d = X.shape
    h5ad = _ext(args.output) == ".h5ad"
    # Writing only the embedding, the command lets go of the kNN arrays and
    # the graph before the layout; an .h5ad keeps them as obsp.
    need = _memory.estimate_memory(n, d, args.n_neighbors, resolve_n_jobs(args.threads, "--threads"),
                                   args.n_components, init=args.init, knn_workers=args.knn_workers,
                                   layout_workers=args.layout_workers, keep_graph=h5ad, metric=args.metric,
                                   nnz_per_row=X.nnz / max(1, n) if is_sparse(X) else None,
                                   densmap=args.densmap, supervised="categorical" if args.supervised else None,
                                   unique=args.unique)
    # A memory-mapped input is not resident yet: its pages are the estimate's
    # float32 matrix. A distance matrix has no such copy in the estimate.
    if not is_sparse(X) and not isinstance(X, np.memmap) and X.dtype == np.float32 and X.flags.c_contiguous \
            and args.metric != "precomputed":
        need -= X.nbytes
    if h5ad:
        if adata is None:
            # The new AnnData object's copy of the input.
            need += X.data.nbytes + X.indices.nbytes + X.indptr.nbytes if is_sparse(X) else X.nbytes
        need += 12 * n * args.n_neighbors + 8 * n  # obsp["distances"] (float64, int32), beside the graph
    return need


def check_memory(args, X, adata):
    """CliError when the run needs more memory than the system has free for
    it; nothing when either is unknown."""
    if getattr(X, "ndim", None) != 2 or 0 in X.shape:
        return  # check_data says what is wrong with it
    if args.metric == "precomputed" and X.shape[0] != X.shape[1]:
        return  # and check_distance_matrix what is wrong with this one
    available = _memory.available_memory()
    if available is None:
        return
    need = memory_needed(args, X, adata)
    if need > available:
        raise CliError(f"this run needs about {need / 2**30:.2f} GiB of memory (estimated) but "
                       f"{available / 2**30:.2f} GiB is available; free some, or pass --no-memory-check "
                       f"to run anyway")


def cmd_embed(args, outputs):
    with input_errors:
        p, X, adata, data, labels, seed = _prepare_embed(args, outputs)
    if _ext(args.output) == ".h5ad":
        adata = _embed_anndata(args, X, adata, seed, labels)
        Y = adata.obsm["X_umap"]
        outputs.write(args.output, lambda f: write_h5ad(adata, f))
    else:
        from ._pipeline import fit

        y = _fit_labels(labels) if args.supervised else None
        Y = fit(p, data, keep=False, y=y).embedding  # only the embedding is written
        write_embedding(outputs, args.output, Y)
    style = {"title": os.path.basename(args.input)}
    if args.labels and os.path.isfile(args.labels):
        style = {"title": os.path.splitext(os.path.basename(args.labels))[0]}
    elif args.labels:  # an obs column: its name, its category order and scanpy's stored colours
        from .plot import anndata_style

        style = anndata_style(adata, args.labels)
    if args.plot:
        write_plot(outputs, args.plot, Y, labels, legend=args.legend, **style)
    if args.html:
        from .plot import to_html

        page = to_html(Y, labels, **style)
        outputs.write(args.html, lambda f: f.write(page.encode("utf-8")))
    outputs.commit()
    for path in (args.output, args.plot, args.html):
        if path:
            _say(args, f"wrote {path}", whole=True)
    return 0


def _prepare_embed(args, outputs):
    """Every check of the options and the input, the input read, the outputs
    reserved: all before any computing."""
    _check_options(args)
    _check_output_path(args.output, OUTPUT_KINDS, "-o")
    if _same_file(args.output, args.input):
        raise CliError(f"-o {args.output}: is the input file; choose another name")
    if args.use_rep is not None and _ext(args.input) != ".h5ad":
        raise CliError(f"--use-rep {args.use_rep}: names an obsm key of an .h5ad input; {args.input} is not one")
    h5ad = ".h5ad" in (_ext(args.input), _ext(args.output))
    if args.metric == "precomputed" and h5ad:
        raise CliError("--metric precomputed reads a distance matrix from .npy, .csv or .tsv and writes .npy or .csv")
    if args.unique and args.metric == "precomputed":
        raise CliError("--unique compares the rows of the data; --metric precomputed gives distances only")
    if args.unique and _ext(args.output) == ".h5ad":
        raise CliError("--unique cannot write -o .h5ad: its graph and distances need a row for every cell; "
                       "write .npy or .csv")
    if h5ad:
        _need("anndata", "reading .h5ad" if _ext(args.input) == ".h5ad" else "-o .h5ad", "anndata")
    if args.plot:
        _check_output_path(args.plot, (".png", ".pdf", ".svg"), "--plot")
        if _same_file(args.plot, args.output) or _same_file(args.plot, args.input):
            raise CliError(f"--plot {args.plot}: names the input or the -o file; choose another name")
        _need("matplotlib", "--plot", "plot")
        if args.n_components < 2:
            raise CliError("--plot needs --n-components of at least 2")
        if args.n_components > 3:
            raise CliError("--plot draws at most 3 components (a 3-D view); use --n-components 2 or 3")
    if args.html:
        _check_output_path(args.html, (".html", ".htm"), "--html")
        if any(_same_file(args.html, other) for other in (args.input, args.output, args.plot) if other):
            raise CliError(f"--html {args.html}: names the input, the -o or the --plot file; choose another name")
        if args.n_components != 2:
            raise CliError("--html shows 2 components; use --n-components 2")
    # Without --seed a fresh seed, said in the progress and stored in a
    # .h5ad, so that a run worth keeping can be repeated.
    seed = secrets.randbits(31) if args.seed is None else args.seed
    imported = _import((("anndata", "h5py") if h5ad else ()) + STEP_MODULES + (("matplotlib.figure",) if args.plot else ()),
                       detail=args.progress)
    from ._pipeline import check_params

    p = _params(args, seed)
    check_params(p)
    t0 = time.perf_counter()
    X, adata = read_input(args.input, args.use_rep)
    if getattr(X, "ndim", None) == 2:
        _check_rows(args, X.shape[0])  # the real error before any about memory
    if args.unique and is_sparse(X):
        raise CliError(f"--unique compares dense rows; {args.input} is a sparse matrix")
    if not args.no_memory_check:
        check_memory(args, X, adata)
    data = check_sparse(X, name=args.input) if is_sparse(X) else check_data(X, name=args.input)
    if args.metric != "precomputed":
        check_magnitude(data, args.metric, name=args.input)
    if is_sparse(data) and args.init == "pca":
        raise CliError(f"{args.input}: --init pca does not take sparse data; use --init spectral or random")
    _check_rows(args, data.shape[0])
    if args.unique:
        _check_distinct_rows(args, data)
    if args.metric == "precomputed":
        from ._precomputed import check_distance_matrix

        check_distance_matrix(data, args.n_neighbors, name=args.input)
    labels = read_labels(args.labels, data.shape[0], adata) if args.labels else None
    # Reserved once the run is known to be worth starting, before any computing.
    outputs.reserve(args.output, "-o")
    if args.plot:
        outputs.reserve(args.plot, "--plot")
    if args.html:
        outputs.reserve(args.html, "--html")
    _say(args, imported)
    _say(args, f"read {args.input}: {data.shape[0]} rows x {data.shape[1]} columns ({time.perf_counter() - t0:.2f} s)")
    if args.seed is None:
        _say(args, f"seed {seed} (give --seed {seed} to repeat this run)")
    return p, X, adata, data, labels, seed


def _rows(n):
    return f"{n} row" + ("" if n == 1 else "s")


def _check_rows(args, n):
    if n < args.n_neighbors:
        raise CliError(f"{args.input} has {_rows(n)}, fewer than --n-neighbors {args.n_neighbors}")


def _count_distinct(rows):
    """Distinct rows of a float32 matrix, equal when their bytes are (as --unique compares them)."""
    rows = np.ascontiguousarray(rows)
    return len(np.unique(rows.view(np.dtype((np.void, rows.dtype.itemsize * rows.shape[1]))).ravel()))


def _check_distinct_rows(args, data):
    """--unique must leave at least --n-neighbors distinct rows. Their count
    among the first rows settles it for nearly every input; all of them are
    counted only when those repeat."""
    k = args.n_neighbors
    if _count_distinct(data[: max(8 * k, 4096)]) >= k:
        return
    count = _count_distinct(data)
    if count < k:
        raise CliError(f"--unique leaves {count} distinct row{'' if count == 1 else 's'} of {args.input}, "
                       f"fewer than --n-neighbors {k}")


def cmd_demo(args, outputs):
    from sklearn.datasets import load_digits
    from sklearn.manifold import trustworthiness

    with input_errors:
        _check_options(args)
    if args.plot:
        _check_output_path(args.plot, (".png", ".pdf", ".svg"), "--plot")
        _load_matplotlib()
        outputs.reserve(args.plot, "--plot")
    digits = load_digits()
    X, y = digits.data.astype(np.float32), digits.target
    # The demo prints its own table of phase times.
    model = _demo_model(args)
    Y = model.fit_transform(X)
    if not args.quiet:
        print(f"digits: {X.shape[0]} rows x {X.shape[1]} columns, {model.n_threads_} threads, seed {args.seed}")
        for phase, secs in model.timings_.items():
            print(f"  {phase:<10} {secs:7.3f} s")
        print(f"  {'total':<10} {sum(model.timings_.values()):7.3f} s")
    print(f"trustworthiness (15 neighbours): {trustworthiness(X, Y, n_neighbors=15):.4f}")
    if args.plot:
        write_plot(outputs, args.plot, Y, y, title="scikit-learn digits, coloured by digit")
        outputs.commit()
        if not args.quiet:
            print(f"wrote {args.plot}")
    return 0


class _Parser(argparse.ArgumentParser):
    def error(self, message):
        # One line and exit status 2, like the command's other errors, rather than the usage block.
        self.exit(2, f"ostrel: error: {' '.join(message.split())} (see {self.prog} --help)\n")


class _Help(argparse.ArgumentDefaultsHelpFormatter):
    """Shows each option's default where it has one worth showing."""

    def _get_help_string(self, action):
        if action.default in (None, False) or action.default is argparse.SUPPRESS:
            return action.help
        return super()._get_help_string(action)


SAME_BYTES = ("the same seed, --knn-workers and --layout-workers give the same bytes on any machine "
              "(x86-64 or aarch64, any C library, any NumPy and SciPy), whatever --threads is.")
SEED_RULE = "Runs without --seed differ (each draws a fresh seed and reports it); " + SAME_BYTES


def _version():
    from importlib.metadata import PackageNotFoundError, version

    try:
        return version("corvane-ostrel")
    except PackageNotFoundError:  # run from a source tree
        return "unknown"


def _common_options(p, seed_help, quiet_help, precomputed=False):
    p.add_argument("--n-neighbors", type=int, default=15, metavar="K",
                   help="neighbours of each row, the row itself included")
    p.add_argument("--min-dist", type=float, default=0.1, metavar="D",
                   help="how closely points may pack in the embedding, 0 to 1 (scanpy uses 0.5)")
    names = METRIC_NAMES + (("precomputed",) if precomputed else ())
    p.add_argument("--metric", choices=names, default="euclidean", metavar="NAME",
                   help="distance between rows: " + ", ".join(METRIC_NAMES)
                        + " (SciPy's cdist names, manhattan for cityblock, and hellinger and haversine)"
                        + ("; or precomputed: INPUT is then a symmetric n x n distance matrix" if precomputed
                           else ""))
    p.add_argument("--metric-p", type=float, metavar="P",
                   help="order of the minkowski metric, at least 1 (default 2)")
    p.add_argument("--n-epochs", type=int, default=None, metavar="N",
                   help="layout epochs (default: 500 up to 10,000 rows, 200 above)")
    p.add_argument("--init", choices=("spectral", "pca", "random"), default="spectral",
                   help="starting positions of the layout")
    p.add_argument("--seed", type=int, metavar="N", help=seed_help)
    p.add_argument("--threads", type=int, default=-1, metavar="N",
                   help=f"most OS threads, at most {MAX_THREADS} (-1: every processor this process may use, "
                        "-2: all but one); the output does not depend on it")
    p.add_argument("--knn-workers", type=int, metavar="W",
                   help="logical workers of the neighbour search (default: none, the forest by trees)")
    p.add_argument("--layout-workers", type=int, metavar="T",
                   help="logical workers of the layout, 1 the sequential optimiser (default: from the data's size)")
    p.add_argument("--quiet", "-q", action="store_true", help=quiet_help)


def parser():
    p = _Parser(prog="ostrel", description="UMAP embeddings with the corvane.ostrel kernels.", formatter_class=_Help)
    p.add_argument("--version", action="version", version=f"%(prog)s {_version()}")
    sub = p.add_subparsers(dest="command", required=True, metavar="{embed,demo}")
    e = sub.add_parser(
        "embed", help="embed the rows of a .npy, .npz, .csv/.tsv or .h5ad file", formatter_class=_Help,
        description="Embed the rows of INPUT and write the embedding to OUTPUT. " + SEED_RULE,
        epilog="-o OUT.h5ad writes the input's AnnData (a new one, X the input, for .npy/.csv/.tsv) with "
               "obsm['X_umap'], obsp['connectivities'], obsp['distances'], uns['neighbors'] and uns['umap'] "
               "as neighbors_anndata and umap_anndata store them. The defaults are this command's for every "
               "output, so .npy and .h5ad hold the same embedding; scanpy's are --min-dist 0.5 --seed 0.")
    e.add_argument("input", metavar="INPUT",
                   help=".npy, .npz (a SciPy sparse matrix), .csv/.tsv (numeric, optional header) or .h5ad")
    e.add_argument("-o", "--output", required=True, metavar="OUTPUT",
                   help=".npy, .csv or .h5ad (the AnnData with the embedding and the neighbour graph)")
    e.add_argument("--n-components", type=int, default=2, metavar="N", help="dimensions of the embedding")
    e.add_argument("--use-rep", default=None, metavar="KEY",
                   help=".h5ad: obsm key to embed, or X (default: X_pca if present, else X)")
    e.add_argument("--plot", metavar="PNG", help="also write a scatter plot (.png, .pdf or .svg)")
    e.add_argument("--legend", choices=("right", "on-data"), default="right",
                   help="--plot: groups listed right of the plot, or named on their points (once per separate "
                        "cluster of a group)")
    e.add_argument("--html", metavar="PATH", help="also write an interactive view: one self-contained .html file")
    e.add_argument("--labels", metavar="FILE|COLUMN",
                   help="labels to colour the plot: a .npy or text file (one per line), or an obs column of the .h5ad")
    e.add_argument("--supervised", action="store_true",
                   help="fit with the --labels (\"-1\", or a missing value, marks an unlabelled row): rows of "
                        "one label are drawn together")
    e.add_argument("--target-weight", type=float, metavar="W",
                   help="--supervised: how far the labels pull, 0 (not at all) to 1 (no edge between labels); "
                        "default 0.5")
    e.add_argument("--no-memory-check", action="store_true",
                   help="run even when the memory estimate exceeds the memory available (by default such a "
                        "run is refused before it starts)")
    e.add_argument("--densmap", action="store_true",
                   help="density-preserving layout: over the last 30%% of the epochs each point's local radius "
                        "in the embedding is pulled towards its radius in the data")
    e.add_argument("--dens-lambda", type=float, default=None, metavar="L",
                   help="--densmap: weight of the density term (default 2.0)")
    _common_options(e, "random seed (default: a fresh one, reported on stderr)", "no progress on stderr",
                    precomputed=True)
    e.add_argument("--progress", action="store_true",
                   help="draw the layout's progress bar even when stderr is not a terminal (there, by default, "
                        "a line per tenth of the epochs, at most one a second) and list the modules the import "
                        "line times")
    g = e.add_argument_group("graph options")
    g.add_argument("--local-connectivity", type=float, default=1.0, metavar="L",
                   help="nearest neighbours each row is fully connected to (fractions interpolate)")
    g.add_argument("--set-op-mix-ratio", type=float, default=1.0, metavar="R",
                   help="1: an edge either end chose is kept (fuzzy union); 0: only edges both ends chose "
                        "(intersection); between: a mix")
    g.add_argument("--disconnection-distance", type=float, default=None, metavar="D",
                   help="neighbours this far apart or farther get no edge (default: none; for a metric with a "
                        "largest distance, that one: 2 for cosine, correlation and yule, pi for haversine, "
                        "1 for hellinger and the binary metrics)")
    g.add_argument("--unique", action="store_true",
                   help="embed identical rows once and place each duplicate on its first occurrence "
                        "(not with -o .h5ad)")
    d = sub.add_parser("demo", help="embed scikit-learn's digits, print phase times and trustworthiness",
                       formatter_class=_Help, description="Embed scikit-learn's digits and print phase times "
                       "and trustworthiness. The" + SAME_BYTES[len("the"):])
    d.add_argument("--plot", metavar="PNG", help="write a scatter plot coloured by digit")
    _common_options(d, "random seed", "print only the trustworthiness line")
    d.set_defaults(seed=42)
    return p


def _note(message, category, filename, lineno, file=None, line=None):
    """A warning as the command's own line: what it says, not where in the
    package it was raised (shown also with --quiet, which silences progress)."""
    try:
        print(f"ostrel: note: {in_flag_terms(' '.join(str(message).split()))}", file=sys.stderr, flush=True)
    except (OSError, ValueError):  # the terminal is gone
        pass


def main(argv=None):
    """The command; SIGTERM and SIGHUP are the launcher's (corvane._ostrel_command),
    which ends the run with one line once the outputs' temporary files are gone."""
    args = parser().parse_args(argv)
    try:
        with Outputs() as outputs, warnings.catch_warnings():
            warnings.showwarning = _note
            return cmd_embed(args, outputs) if args.command == "embed" else cmd_demo(args, outputs)
    except (CliError, MemoryError) as e:
        msg = " ".join(str(e).split()) or type(e).__name__
        print(f"ostrel: error: {msg}", file=sys.stderr)
        return 2
    except KeyboardInterrupt:
        print("ostrel: interrupted", file=sys.stderr)
        return 130
    except Exception:
        # Not the input's fault: the traceback is what a report needs.
        import traceback

        traceback.print_exc()
        print(f"ostrel: internal error (corvane-ostrel {_version()}): please report it with the traceback above",
              file=sys.stderr)
        return 1
