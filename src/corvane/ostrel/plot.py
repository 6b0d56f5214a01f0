"""Pictures of an embedding: ``scatter`` (a static plot with matplotlib) and
``to_html`` (one self-contained interactive page; needs numpy only).

Labels are read the same way by both. A pandas Categorical (or a Series of
that dtype) keeps its category order; booleans and whole numbers with at most
``MAX_NUMERIC_GROUPS`` distinct values are groups in numeric order; other
numbers are continuous and get a colour scale; anything else is text, its
groups in natural order (``cluster_2`` before ``cluster_10``). Missing
values (None, NaN, a categorical's code -1) are drawn in grey beneath the rest.
"""

import base64
import colorsys
import html
import json
import os
import re
import secrets
import warnings

import numpy as np

MAX_NUMERIC_GROUPS = 100
# Beyond this many groups a static legend stops being readable; the interactive
# view still lists them all.
MAX_LEGEND_GROUPS = 200
MISSING_COLOR = "#d3d3d3"
MISSING_NAME = "NA"

_TAB10 = ["#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd",
          "#8c564b", "#e377c2", "#7f7f7f", "#bcbd22", "#17becf"]
_TAB20 = ["#1f77b4", "#aec7e8", "#ff7f0e", "#ffbb78", "#2ca02c", "#98df8a", "#d62728", "#ff9896",
          "#9467bd", "#c5b0d5", "#8c564b", "#c49c94", "#e377c2", "#f7b6d2", "#7f7f7f", "#c7c7c7",
          "#bcbd22", "#dbdb8d", "#17becf", "#9edae5"]
# Ten evenly spaced stops of viridis; the page interpolates between them.
_VIRIDIS = ["#440154", "#482878", "#3e4989", "#31688e", "#26828e",
            "#1f9e89", "#35b779", "#6ece58", "#b5de2b", "#fde725"]
_HEX = re.compile(r"#?([0-9a-fA-F]{6})([0-9a-fA-F]{2})?|#?([0-9a-fA-F]{3})")


class _Labels:
    """Labels resolved once: kind is "none", "groups" or "continuous"."""

    def __init__(self, kind, codes=None, names=(), colors=(), values=None):
        self.kind, self.codes, self.names, self.colors, self.values = kind, codes, list(names), list(colors), values


def palette(n):
    """n distinct colours as #rrggbb: tab10, tab20, then ceil(n / 3) evenly
    spaced hues at three lightness levels, shuffled so that neighbours in the
    legend differ in both hue and lightness."""
    if n <= 10:
        return _TAB10[:n]
    if n <= 20:
        return _TAB20[:n]
    hues = -(-n // 3)
    step = next(p for p in range(max(1, round(hues * 0.38)), hues + 1) if np.gcd(p, hues) == 1)
    out = []
    for i in range(n):
        level, j = i % 3, i // 3
        light, sat = ((0.47, 0.80), (0.30, 0.75), (0.70, 0.75))[level]
        hue = ((j * step) % hues + level / 3) / hues
        r, g, b = colorsys.hls_to_rgb(hue, light, sat)
        out.append(f"#{round(r * 255):02x}{round(g * 255):02x}{round(b * 255):02x}")
    return out


def _to_hex(color):
    if isinstance(color, str):
        m = _HEX.fullmatch(color.strip())
        if m and m.group(3):
            return "#" + "".join(c * 2 for c in m.group(3)).lower()
        if m:
            return "#" + m.group(1).lower()
    elif isinstance(color, (tuple, list, np.ndarray)) and len(color) in (3, 4):
        rgb = np.asarray(color, dtype=float)[:3]
        if np.all((rgb >= 0) & (rgb <= 1)):
            return "#" + "".join(f"{round(v * 255):02x}" for v in rgb)
    try:  # a colour name: matplotlib knows them, when it is installed
        from matplotlib.colors import to_hex

        return to_hex(color)
    except (ImportError, ValueError):
        raise ValueError(f"colors: cannot read {color!r} as a colour") from None


def _natural_key(name):
    # re.split with a group puts the digit runs at odd positions, so keys compare part by part.
    parts = re.split(r"(\d+)", name)
    return tuple(int(p) if i % 2 else p.casefold() for i, p in enumerate(parts)), name


def _is_missing(v):
    return v is None or (isinstance(v, (float, np.floating)) and v != v) or type(v).__name__ in ("NAType", "NaTType")


def _as_categorical(labels):
    """(category names, codes) of a pandas Categorical or categorical Series, else None."""
    if str(getattr(labels, "dtype", "")) == "category" and not hasattr(labels, "codes"):
        labels = labels.values
    if hasattr(labels, "categories") and hasattr(labels, "codes"):
        return [str(c) for c in labels.categories], np.asarray(labels.codes, dtype=np.int64)
    return None


def _group_codes(labels, categories):
    """(names, codes with -1 for missing) of grouped labels, or None if they are continuous."""
    cat = _as_categorical(labels)
    if cat is not None and categories is None:
        return cat
    arr = np.asarray(labels)
    if arr.dtype.kind in "biuf" and categories is None:
        values = arr.astype(np.float64)
        finite = np.isfinite(values)
        uniq = np.unique(values[finite])
        if arr.dtype.kind != "b" and (len(uniq) > MAX_NUMERIC_GROUPS or np.any(uniq != np.round(uniq))):
            return None
        names = ["True" if v else "False" for v in uniq] if arr.dtype.kind == "b" else [str(int(v)) for v in uniq]
        codes = np.full(len(values), -1, dtype=np.int64)
        codes[finite] = np.searchsorted(uniq, values[finite])
        return names, codes
    # Plain Python sets and dicts: several times faster than sorting a million strings.
    keys = [v if isinstance(v, str) else None if _is_missing(v) else str(v) for v in arr.tolist()]
    present = set(keys)
    present.discard(None)
    if categories is None:
        names = sorted(present, key=_natural_key)
    else:
        names = [str(c) for c in categories]
        unknown = sorted(present - set(names))
        if unknown:
            raise ValueError(f"labels: {unknown[0]!r} is not one of the given categories")
    rank = {name: i for i, name in enumerate(names)}
    rank[None] = -1
    return names, np.fromiter(map(rank.__getitem__, keys), dtype=np.int64, count=len(keys))


def _resolve_labels(labels, n, categories=None, colors=None):
    if labels is None:
        return _Labels("none")
    if np.ndim(labels) != 1 or len(labels) != n:
        raise ValueError(f"labels: need one label per row ({n}), got shape {np.shape(labels)}")
    grouped = _group_codes(labels, categories)
    if grouped is None:
        if colors is not None:
            raise ValueError("colors: the labels are continuous (a colour scale), not groups")
        return _Labels("continuous", values=np.asarray(labels, dtype=np.float64))
    names, codes = grouped
    if colors is None:
        hexes = palette(len(names))
    elif isinstance(colors, dict):
        missing = [nm for nm in names if nm not in colors]
        if missing:
            raise ValueError(f"colors: no colour for group {missing[0]!r}")
        hexes = [_to_hex(colors[nm]) for nm in names]
    else:
        colors = list(colors)
        if len(colors) < len(names):
            raise ValueError(f"colors: {len(colors)} colours for {len(names)} groups")
        hexes = [_to_hex(c) for c in colors[: len(names)]]
    return _Labels("groups", codes=codes, names=names, colors=hexes)


def anndata_style(adata, column):
    """Keyword arguments for ``scatter``/``to_html`` from an AnnData obs column:
    its name as title, its categories in order and the colours that scanpy
    stores in ``uns["<column>_colors"]`` when they match the categories."""
    style = {"title": column}
    values = adata.obs[column]
    cat = _as_categorical(values)
    if cat is not None:
        style["categories"] = cat[0]
        stored = adata.uns.get(f"{column}_colors") if hasattr(adata, "uns") else None
        if stored is not None and len(stored) == len(cat[0]):
            style["colors"] = list(stored)
    return style


def _check_embedding(embedding, dims):
    Y = np.asarray(embedding)
    if Y.ndim != 2 or Y.shape[0] == 0 or Y.dtype.kind not in "iuf":
        raise ValueError(f"embedding: need a numeric (rows, components) array, got shape {Y.shape}")
    if Y.shape[1] not in dims:
        want = " or ".join(str(d) for d in dims)
        raise ValueError(f"embedding has {Y.shape[1]} components; this picture draws {want}")
    return Y


def _atomic_write(path, write):
    """Write through a temporary file in the target's folder and rename it, so
    that a failure leaves no partial file behind."""
    path = os.fspath(path)
    folder = os.path.dirname(path) or os.curdir  # as the system resolves it: "nodir/.." is no folder
    tmp = os.path.join(folder, f".ostrel-{os.getpid()}-{secrets.token_hex(4)}{os.path.splitext(path)[1]}")
    try:
        with open(tmp, "xb") as f:
            write(f)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def _plain(text):
    """Text as matplotlib draws it literally: each "$" escaped, so that no
    pair of them starts mathtext (a label "$5 and $6", a file "price $$ x")."""
    return str(text).replace("$", r"\$")


# On-data labels: the grid that finds a group's separate clusters, the least
# share of the group's points, and the fewest points, a cluster needs for a
# label of its own (beside the group's largest), and the rounds of pushing
# overlapping labels apart.
LABEL_GRID = 48
LABEL_MIN_SHARE = 0.1
LABEL_MIN_POINTS = 10
LABEL_ROUNDS = 400


def _grid_cells(P, extent):
    """Each 2-D point's cell (row, column) of the LABEL_GRID grid over extent."""
    (x0, x1), (y0, y1) = extent
    cell = np.array([(x1 - x0) / LABEL_GRID or 1.0, (y1 - y0) / LABEL_GRID or 1.0])
    return np.clip(((P - [x0, y0]) / cell).astype(np.int64), 0, LABEL_GRID - 1)


def _cluster_spots(P, extent, everyone):
    """Where to name a group of 2-D points P: one spot for its largest
    spatially separate cluster, and one for each other cluster holding at
    least LABEL_MIN_SHARE of the group's points (and LABEL_MIN_POINTS:
    an outlier or two of a small group are no cluster) where the group is the
    greater part of all points (everyone: their count per grid cell), so that
    a few strays among another group's points get no name of their own. Each
    spot is the cluster's point nearest the cluster's median: the name lies
    on the points it names. Clusters are the connected parts of the grid
    cells P occupies, cells one empty cell apart counted as joined.
    Returns (spot, the cluster's points) pairs."""
    from scipy import ndimage

    ij = _grid_cells(P, extent)
    occupied = np.zeros((LABEL_GRID, LABEL_GRID), bool)
    occupied[ij[:, 0], ij[:, 1]] = True
    joined, _ = ndimage.label(ndimage.binary_dilation(occupied, np.ones((3, 3), bool)), np.ones((3, 3), int))
    part = joined[ij[:, 0], ij[:, 1]]
    sizes = np.bincount(part)
    region = joined > 0  # the group's cells and a ring around them: strays at another group's edge are among it
    around = np.bincount(joined[region], weights=everyone[region], minlength=len(sizes))
    keep = [c for c in np.argsort(-sizes, kind="stable") if sizes[c] > 0
            and (c == np.argmax(sizes) or (sizes[c] >= max(LABEL_MIN_SHARE * len(P), LABEL_MIN_POINTS)
                                           and 2 * sizes[c] > around[c]))]
    spots = []
    for c in keep:
        Q = P[part == c]
        spots.append((Q[np.argmin(np.sum((Q - np.median(Q, axis=0)) ** 2, axis=1))], Q))
    return spots


def _repel(centres, sizes, area):
    """Centres (m, 2) of boxes of sizes (m, 2), all in pixels, moved so that
    the boxes stay inside area (x0, y0, x1, y1) and, where the room allows,
    do not overlap: each overlapping pair is pushed apart along the axis
    where it overlaps least. Deterministic: ties part by index."""
    m = len(centres)
    half = sizes / 2
    lo = np.array(area[:2], float) + half
    hi = np.maximum(np.array(area[2:], float) - half, lo)  # wider than the area: at its edge
    c = np.clip(np.asarray(centres, float), lo, hi)
    index = np.arange(m)
    tie = np.sign(index[:, None] - index[None, :]).astype(float)
    for _ in range(LABEL_ROUNDS):
        d = c[:, None, :] - c[None, :, :]
        gap = half[:, None, :] + half[None, :, :] - np.abs(d) + 1.0  # a pixel apart at least
        over = (gap[..., 0] > 0) & (gap[..., 1] > 0)
        np.fill_diagonal(over, False)
        if not over.any():
            break
        along = np.argmin(gap, axis=2)
        push = np.zeros_like(c)
        for k in (0, 1):
            sign = np.where(d[..., k] == 0, tie, np.sign(d[..., k]))
            push[:, k] = np.sum(np.where(over & (along == k), sign * gap[..., k] / 2, 0.0), axis=1)
        c = np.clip(c + 0.5 * push, lo, hi)
    return c


def _label_on_data(fig, ax, Y, lab, present, font, effects):
    """Each group's name on its points, once per separate cluster of them,
    the names kept inside the axes and apart; a name pushed far from where
    it was meant to go gets a thin line back to its spot."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    ax.autoscale_view()
    extent = (ax.get_xlim(), ax.get_ylim())
    ax.set_xlim(*extent[0])  # the names must not move the axes they were placed in
    ax.set_ylim(*extent[1])
    Y = Y.astype(np.float64)
    everyone = np.zeros((LABEL_GRID, LABEL_GRID))
    np.add.at(everyone, tuple(_grid_cells(Y, extent).T), 1.0)
    texts, spots, tops = [], [], []
    to_pixels = ax.transData
    for i in np.flatnonzero(present):
        for spot, Q in _cluster_spots(Y[lab.codes == i], extent, everyone):
            texts.append(ax.text(*spot, _plain(lab.names[i]), fontsize=font + 1, weight="bold", ha="center",
                                 va="center", zorder=4,
                                 path_effects=[effects.withStroke(linewidth=2.5, foreground="white")]))
            spots.append(spot)
            Qp = to_pixels.transform(Q)
            tops.append((np.ptp(Qp[:, 0]), np.ptp(Qp[:, 1]), Qp[:, 1].max()))
    if not texts:
        return
    renderer = (fig.canvas if hasattr(fig.canvas, "get_renderer") else FigureCanvasAgg(fig)).get_renderer()
    boxes = [t.get_window_extent(renderer) for t in texts]
    sizes = np.array([[b.width + 4, b.height + 2] for b in boxes])
    start = to_pixels.transform(np.array(spots))
    wanted = start.copy()
    for j, (width, height, top) in enumerate(tops):
        if width < sizes[j, 0] and height < 2 * sizes[j, 1]:
            wanted[j, 1] = top + sizes[j, 1] / 2  # a cluster smaller than its name: named just above it
    frame = ax.get_window_extent(renderer)
    placed = _repel(wanted, sizes, (frame.x0, frame.y0, frame.x1, frame.y1))
    at = to_pixels.inverted().transform(placed)
    for t, spot, p, q, size in zip(texts, spots, at, placed - wanted, sizes):
        t.set_position(p)
        if np.hypot(*q) > size[1]:
            ax.plot([spot[0], p[0]], [spot[1], p[1]], color="#444444", linewidth=0.6, zorder=3)


def default_point_style(n):
    """(marker area in pt², alpha) for n points: big dots for a few hundred,
    fine translucent ones for a million, so dense groups keep their shape."""
    size = float(np.clip(120_000 / n, 0.3, 20.0))
    alpha = float(np.clip(1.0 - 0.25 * np.log10(max(n, 1) / 20_000), 0.5, 1.0))
    return size, alpha


def _draw_order(codes, n, seed):
    """A seeded random order, missing values first so they lie beneath."""
    order = np.random.default_rng(seed).permutation(n)
    if codes is not None:
        order = np.concatenate([order[codes[order] < 0], order[codes[order] >= 0]])
    return order


def scatter(embedding, labels=None, *, title=None, colors=None, categories=None, legend="right",
            point_size=None, alpha=None, seed=0, path=None, dpi=150):
    """Draw a 2-D (or 3-D) embedding, coloured by labels; return the matplotlib Figure.

    legend: "right" (outside the axes, in the groups' order, several columns
    when there are many) or "on-data" (each group's name on its points, once
    per spatially separate cluster of them, the names kept apart and inside
    the axes; in 3-D once, at the group's median). Labels and the title are
    drawn as text: "$" never starts mathtext.
    colors: one colour per group in category order, or a dict name -> colour.
    categories: the groups' order when labels are plain values.
    path: also save there (format from the extension), written atomically.
    """
    try:
        from matplotlib.colors import to_rgba_array
        from matplotlib.figure import Figure
        from matplotlib.lines import Line2D
        import matplotlib.patheffects as effects
    except ImportError:
        raise ImportError("plots need matplotlib: pip install 'corvane-ostrel[plot]' "
                          "(from a source checkout: pip install '.[plot]')") from None
    if legend not in ("right", "on-data"):
        raise ValueError(f"legend must be 'right' or 'on-data', got {legend!r}")
    Y = _check_embedding(embedding, (2, 3))
    n, dim = Y.shape
    lab = _resolve_labels(labels, n, categories, colors)
    size, a = default_point_style(n)
    size = size if point_size is None else point_size
    a = a if alpha is None else alpha
    order = _draw_order(lab.codes, n, seed)
    Yo = Y[order].astype(np.float64)

    fig = Figure(figsize=(6.0, 6.0), dpi=dpi)
    ax = fig.add_subplot(projection="3d" if dim == 3 else None)
    xyz = [Yo[:, i] for i in range(dim)]
    common = dict(s=size, alpha=a, linewidths=0, rasterized=n > 20_000)
    if dim == 3:
        common["depthshade"] = False
    if lab.kind == "groups":
        codes = lab.codes[order]
        table = to_rgba_array(lab.colors + [MISSING_COLOR])
        ax.scatter(*xyz, c=table[np.where(codes < 0, len(lab.colors), codes)], **common)
    elif lab.kind == "continuous":
        vals = lab.values[order]
        bad = ~np.isfinite(vals)
        if bad.any():
            ax.scatter(*[v[bad] for v in xyz], c=MISSING_COLOR, **common)
        sc = ax.scatter(*[v[~bad] for v in xyz], c=vals[~bad], cmap="viridis", **common)
        fig.colorbar(sc, ax=ax, shrink=0.6, pad=0.02 if dim == 2 else 0.1, aspect=30)
    else:
        ax.scatter(*xyz, c="#3b6ea5", **common)

    if lab.kind == "groups":
        k = len(lab.names)
        present = np.bincount(lab.codes[lab.codes >= 0], minlength=k) > 0
        font = 9 if k <= 30 else 8 if k <= 60 else 7
        if legend == "on-data" and dim == 2:
            _label_on_data(fig, ax, Y, lab, present, font, effects)
        elif legend == "on-data":
            for i in np.flatnonzero(present):
                centre = np.median(Y[lab.codes == i], axis=0)
                ax.text(*centre, _plain(lab.names[i]), fontsize=font + 1, weight="bold", ha="center",
                        va="center", path_effects=[effects.withStroke(linewidth=2.5, foreground="white")])
        elif k > MAX_LEGEND_GROUPS:
            warnings.warn(f"{k} groups: too many for a legend, none drawn", UserWarning, stacklevel=2)
        else:
            # Groups with no point (unused categories) are left out, as in the page.
            names = [_plain(lab.names[i]) for i in np.flatnonzero(present)] + \
                ([MISSING_NAME] if np.any(lab.codes < 0) else [])
            cols = [lab.colors[i] for i in np.flatnonzero(present)] + [MISSING_COLOR]
            handles = [Line2D([], [], marker="o", linestyle="", markersize=font * 0.7, markeredgewidth=0,
                              color=cols[i]) for i in range(len(names))]
            ax.legend(handles, names, loc="upper left", bbox_to_anchor=(1.02 if dim == 2 else 1.08, 1.0),
                      ncol=int(np.ceil(len(names) / 25)), fontsize=font, frameon=False,
                      handletextpad=0.2, columnspacing=0.8, borderaxespad=0.0)

    for i, setter in enumerate((ax.set_xlabel, ax.set_ylabel, getattr(ax, "set_zlabel", None))[:dim]):
        setter(f"UMAP {i + 1}")
    ax.set_xticks([])
    ax.set_yticks([])
    if dim == 3:
        ax.set_zticks([])
    else:
        for side in ("top", "right"):
            ax.spines[side].set_visible(False)
    if title:
        ax.set_title(_plain(title))
    if path is not None:
        fmt = os.path.splitext(os.fspath(path))[1].lstrip(".").lower() or "png"
        _atomic_write(path, lambda f: fig.savefig(f, format=fmt, bbox_inches="tight"))
    return fig


_SURROGATE = re.compile("[\ud800-\udfff]")


def _json_for_script(obj):
    # With <, > and & escaped no "</script>" or "<!--" can end the script early;
    # U+2028 and U+2029 end a line in older JavaScript parsers.
    text = json.dumps(obj, ensure_ascii=False, allow_nan=False)
    for ch, esc in (("&", "\\u0026"), ("<", "\\u003c"), (">", "\\u003e"),
                    ("\u2028", "\\u2028"), ("\u2029", "\\u2029")):
        text = text.replace(ch, esc)
    # A lone surrogate (from text decoded with errors="surrogateescape", say)
    # has no UTF-8 form: as an escape it still reaches the script's strings.
    return _SURROGATE.sub(lambda m: f"\\u{ord(m.group()):04x}", text)


def _b64(array):
    return base64.b64encode(np.ascontiguousarray(array).tobytes()).decode("ascii")


def _hover_lines(hover, n):
    """One text per row: a sequence, or a mapping (e.g. a DataFrame) of named columns."""
    if hover is None:
        return None
    if hasattr(hover, "items"):
        cols = [(str(name), list(values)) for name, values in hover.items()]
        for name, values in cols:
            if len(values) != n:
                raise ValueError(f"hover[{name!r}]: {len(values)} values for {n} rows")
        return ["\n".join(f"{name}: {values[i]}" for name, values in cols) for i in range(n)]
    values = list(hover)
    if len(values) != n:
        raise ValueError(f"hover: {len(values)} values for {n} rows")
    return [str(v) for v in values]


def to_html(embedding, labels=None, hover=None, path=None, *, title=None, colors=None, categories=None, seed=0):
    """One self-contained HTML page (no network, all script inline) showing a
    2-D embedding: drag to pan, wheel to zoom, double-click to reset; hovering
    a point shows its row index, its label and its hover text; a click on a
    legend entry hides or shows that group (shift-click shows it alone).

    Coordinates travel as base64 float32, group codes as uint8/uint16. Every
    label, title and hover text is escaped for the page. Returns the page as a
    string, or writes it atomically to path and returns None.
    """
    Y = _check_embedding(embedding, (2,)).astype(np.float32)
    n = len(Y)
    if not np.all(np.isfinite(Y)):
        raise ValueError("embedding: has NaN or infinite values")
    lab = _resolve_labels(labels, n, categories, colors)
    meta = {"n": n, "seed": int(seed) & 0xFFFFFFFF, "title": "" if title is None else str(title),
            "kind": lab.kind, "hover": _hover_lines(hover, n)}
    blobs = {"xy": _b64(Y.astype("<f4"))}
    if lab.kind == "groups":
        k = len(lab.names)
        if k + 1 > 65536:
            raise ValueError(f"labels: {k} groups; the view colours at most 65535 (pass per-row text as hover)")
        dtype = "<u1" if k + 1 <= 256 else "<u2"
        codes = np.where(lab.codes < 0, k, lab.codes)
        meta.update(names=lab.names + [MISSING_NAME], colors=lab.colors + [MISSING_COLOR],
                    codeBytes=np.dtype(dtype).itemsize,
                    counts=np.bincount(codes, minlength=k + 1).tolist())
        blobs["codes"] = _b64(codes.astype(dtype))
    elif lab.kind == "continuous":
        vals = lab.values.astype(np.float32)
        finite = np.isfinite(vals)
        lo, hi = (float(vals[finite].min()), float(vals[finite].max())) if finite.any() else (0.0, 1.0)
        meta.update(range=[lo, hi], stops=_VIRIDIS, missingColor=MISSING_COLOR)
        blobs["values"] = _b64(vals.astype("<f4"))
    from importlib import resources

    template = resources.files(__package__).joinpath("_view.html").read_text(encoding="utf-8")
    data = "\n".join(f'<script type="text/plain" id="b64-{name}">{text}</script>' for name, text in blobs.items())
    # HTML text has no escape for a lone surrogate: the title shows U+FFFD there.
    title_text = _SURROGATE.sub("\ufffd", html.escape(meta["title"] or "embedding"))
    parts = {"TITLE": title_text, "META": _json_for_script(meta), "DATA": data}
    # One pass, so that text filled in is never searched for placeholders again.
    page = re.sub(r"\{\{(TITLE|META|DATA)\}\}", lambda m: parts[m.group(1)], template)
    if path is None:
        return page
    _atomic_write(path, lambda f: f.write(page.encode("utf-8")))
    return None
