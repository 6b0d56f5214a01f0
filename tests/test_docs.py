"""The README and docs/ against the code: every example runs, and the tables
that restate the code (memory formulas, parameters and defaults, options,
the extension's methods and kernels, benchmark tables) say what the code does.

Runs without Sphinx: the pages are read as Markdown text.
"""

import argparse
import ast
import glob
import importlib.util
import inspect
import json
import os
import re
import shlex
import subprocess
import sys

import numpy as np
import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NATIVE = os.path.join(ROOT, "src", "_native_ostrel_src")
PAGES = ["README.md"] + sorted(os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, "docs", "*.md")))

FENCE = re.compile(r"^```([^\n`]*)\n(.*?)^```\s*$", re.S | re.M)


def read(page):
    with open(os.path.join(ROOT, page), encoding="utf-8") as f:
        return f.read()


def blocks(page, language):
    """(line number of the first code line, code) of each fenced block in that language."""
    text = read(page)
    return [(text.count("\n", 0, m.start(2)) + 1, m.group(2)) for m in FENCE.finditer(text)
            if m.group(1).strip() == language]


def section(text, heading):
    """The text under a Markdown heading, up to the next heading of its level or above."""
    m = re.search(rf"^(#+) {re.escape(heading)}\s*$", text, re.M)
    assert m, f"no heading {heading!r}"
    level = len(m.group(1))
    end = re.compile(rf"^#{{1,{level}}} ", re.M).search(text, m.end())
    return text[m.end():end.start() if end else len(text)]


def table_rows(text):
    """Cells of each body row of the Markdown tables in text (escaped pipes kept as |)."""
    rows = []
    for line in text.splitlines():
        line = line.strip()
        if not line.startswith("|") or set(line) <= set("|-: "):
            continue
        cells = [c.strip().replace("\\|", "|") for c in re.split(r"(?<!\\)\|", line)[1:-1]]
        rows.append(cells)
    return rows[1:] if rows else rows  # the first row is the header


def code_names(cell):
    return re.findall(r"`([^`]+)`", cell)


# --- every example runs ---------------------------------------------------------------------------


@pytest.fixture
def example_dir(tmp_path, monkeypatch):
    """A working folder with the files the command-line examples name: small
    stand-ins for a user's data."""
    pytest.importorskip("matplotlib")
    monkeypatch.setenv("MPLBACKEND", "Agg")
    monkeypatch.chdir(tmp_path)
    rng = np.random.default_rng(0)
    centres = rng.standard_normal((4, 10)) * 6
    groups = rng.integers(0, 4, 300)
    X = (centres[groups] + rng.standard_normal((300, 10))).astype(np.float32)
    names = np.array(["B", "CD4+ T", "CD14+ Mono", "NK"])[groups]
    np.save("X.npy", X)
    np.save("X_pca.npy", X)
    np.savetxt("table.csv", X, delimiter=",", header=",".join(f"c{i}" for i in range(10)), comments="")
    with open("bulk_labels.txt", "w") as f:
        f.write("\n".join(names) + "\n")
    anndata = pytest.importorskip("anndata")
    import pandas as pd

    adata = anndata.AnnData(X=X, obs=pd.DataFrame({"bulk_labels": pd.Categorical(names)},
                                                  index=[f"cell{i}" for i in range(300)]))
    adata.obsm["X_pca"] = X
    adata.write_h5ad("cells.h5ad")
    return tmp_path


@pytest.mark.parametrize("page", [p for p in PAGES if blocks(p, "python")])
def test_python_examples_run(page, example_dir):
    """The page's Python blocks run in order in one namespace, as a reader would
    paste them; tracebacks point at the page's own lines."""
    import matplotlib

    matplotlib.use("Agg")
    namespace = {"__name__": "__docs_example__"}
    for line, code in blocks(page, "python"):
        exec(compile("\n" * (line - 1) + code, os.path.join(ROOT, page), "exec"), namespace)


def shell_lines(page):
    for line, code in blocks(page, "sh"):
        for i, text in enumerate(code.splitlines()):
            text = text.split(" #")[0].strip()
            if text and not text.startswith("#"):
                yield line + i, text


def make_targets():
    return set(re.findall(r"^([A-Za-z][\w-]*):", read("Makefile"), re.M))


@pytest.mark.parametrize("page", [p for p in PAGES if list(shell_lines(p))])
def test_shell_examples_run(page, example_dir):
    """ostrel commands run on stand-in data; make targets, pip extras and CMake
    options named in an example exist (those commands build and install,
    which make test itself does)."""
    for line, text in shell_lines(page):
        where = f"{page}:{line}: {text}"
        for command in text.split("&&"):
            words = shlex.split(command)
            if words[0] == "ostrel" or words[:3] == ["python", "-m", "corvane.ostrel"]:
                args = words[1:] if words[0] == "ostrel" else words[3:]
                r = subprocess.run([sys.executable, "-m", "corvane.ostrel", *args], capture_output=True, text=True,
                                   timeout=600)
                assert r.returncode == 0, f"{where}\n{r.stderr}"
            elif words[0] == "make":
                assert set(words[1:]) <= make_targets(), where
            elif words[0] == "cmake":
                for option in re.findall(r"-D(\w+)=", command):
                    assert option in read("CMakeLists.txt"), where
            elif words[:2] == ["pip", "install"]:
                extras = re.findall(r"\[([\w,-]+)\]", command)
                pyproject = read("pyproject.toml")
                for extra in filter(None, ",".join(extras).split(",")):
                    assert re.search(rf"^{extra} = \[", pyproject, re.M), where
                # Anything not a path (a checkout, a built wheel) is the project's own name.
                for target in words[2:]:
                    if not target.startswith((".", "-", "build/")):
                        assert re.search(rf'^name = "{re.escape(target.split("[")[0])}"$', pyproject, re.M), where
            else:
                pytest.fail(f"{where}: the tests do not know how to check this command")


def test_included_files_and_links_exist():
    """literalinclude targets, images and relative links of every page."""
    for page in PAGES:
        text = read(page)
        folder = os.path.dirname(os.path.join(ROOT, page))
        targets = re.findall(r"```\{literalinclude\} (\S+)", text)
        targets += [t for t in re.findall(r"\]\(([^)\s]+)\)", text) if "://" not in t]
        for target in targets:
            path, _, anchor = target.partition("#")
            assert os.path.exists(os.path.join(folder, path)), f"{page}: {target}"
            if anchor:
                assert anchor in anchors(os.path.relpath(os.path.join(folder, path), ROOT)), f"{page}: {target}"


def test_readme_is_a_short_tour():
    text = read("README.md")
    assert text.count("\n") <= 400
    # History belongs to git, not the README.
    for phrase in ("session", "the build before", "load average", "earlier build"):
        assert phrase not in text


def anchors(page):
    """GitHub's and MyST's anchors of the page's headings."""
    out = set()
    for heading in re.findall(r"^#+ (.+)$", read(page), re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")
        out.add(slug)
    return out


# --- memory formulas ----------------------------------------------------------------------------

TOKEN = re.compile(r"\s*(max|min|\d+(?:\^\d+)?|[A-Za-z](?:_t)?|²|[()+\-·,/])")


def formula_to_python(formula):
    """The documentation's notation (4nd + (18 + 9W)·nk, 2^20/d, d²) as a
    Python expression; adjacent factors multiply, divisions round down."""
    out, prev, pos = [], None, 0
    formula = formula.strip()
    while pos < len(formula):
        m = TOKEN.match(formula, pos)
        assert m, f"cannot read {formula[pos:]!r}"
        tok, pos = m.group(1), m.end()
        kind = "func" if tok in ("max", "min") else "num" if tok[0] in "0123456789" else "var" if tok[0].isalpha() else tok
        if prev in ("num", "var", ")", "²") and kind in ("num", "var", "func", "("):
            out.append("*")
        if kind == "num":
            tok = tok.replace("^", "**")
        out.append({"²": "**2", "·": "*", "/": "//"}.get(tok, tok))
        prev = kind
    return " ".join(out)


def test_formula_reader_on_hand_computed_values():
    cases = [("4nd + 8n", dict(n=3, d=5), 4 * 3 * 5 + 24),
             ("(18 + 9W)·nk", dict(W=2, n=10, k=14), 36 * 140),
             ("T·(4nc + n/8 + 8)", dict(T=4, n=20, c=2), 4 * (160 + 2 + 8)),
             ("max(2c + 3, 20) + 40d² + 2^20/d", dict(c=2, d=3), 20 + 360 + 2**20 // 3),
             ("8nd_t + 8V_t·(2d_t + 3)", dict(n=5, d_t=2, V_t=7), 80 + 8 * 7 * 7)]
    for formula, sizes, expected in cases:
        assert eval(formula_to_python(formula), {"max": max, "min": min}, sizes) == expected, formula


SIZES = [  # n, d, K, n_components, n_jobs, init, knn_workers, layout_workers, n_trees
    (50, 5, 5, 2, 1, "spectral", None, None, None),
    (700, 50, 15, 2, 2, "spectral", None, None, None),
    (10_000, 784, 15, 3, 2, "pca", 3, 8, None),
    (100_000, 50, 30, 2, -1, "random", None, 16, 12),
    (20_000, 3000, 15, 2, 4, "spectral", 1, 1, 40),
    (3_000_000, 50, 15, 2, 2, "spectral", None, None, None),
]


def documented_phases(rows):
    """{(phase, init kind, keep_graph): formula} from the guide's memory table."""
    out = {}
    for label, formula in rows:
        kind = "pca" if '"pca"' in label else "spectral"
        keep = "keep_graph=False" not in label
        out[label.split()[0], kind, keep] = formula
    return out


def docstring_phases():
    from corvane.ostrel import estimate_memory

    found = re.findall(r"^\s+(kNN|graph|init|pca|layout)\s{2,}(\S.*)$", inspect.getdoc(estimate_memory), re.M)
    out, layouts = {}, 0
    for name, formula in found:
        if name == "layout":
            out["layout", "spectral", layouts == 0] = formula
            layouts += 1
        else:
            out["init" if name == "pca" else name, "pca" if name == "pca" else "spectral", True] = formula
    return out


@pytest.mark.parametrize("where", ["docs/guide.md", "estimate_memory's docstring"])
def test_memory_formulas_are_the_code(where):
    from corvane.ostrel._memory import _phases

    if where == "docs/guide.md":
        table = documented_phases((r[0], r[1]) for r in table_rows(section(read(where), "Memory"))
                                  if not OPTION_ROW.match(r[0]) and r[1] != "bytes")
    else:
        table = docstring_phases()
    assert set(table) == {("kNN", "spectral", True), ("graph", "spectral", True), ("init", "spectral", True),
                          ("init", "pca", True), ("layout", "spectral", True), ("layout", "spectral", False)}
    for n, d, K, c, jobs, init, W, T, trees in SIZES:
        for keep in (True, False):
            phases, sizes = _phases(n, d, K, jobs, c, trees, init, knn_workers=W, layout_workers=T, keep_graph=keep)
            pca = init == "pca"
            expected = {"kNN": phases["kNN"], "graph": phases["graph"], "layout": phases["layout"],
                        "init": phases["init"] + (0 if keep else 8 * n * K)}  # keep_graph=False drops 8nK
            for phase, value in expected.items():
                key = (phase, "pca" if phase == "init" and pca else "spectral", keep if phase == "layout" else True)
                got = eval(formula_to_python(table[key]), {"max": max, "min": min}, dict(sizes))
                assert got == value, f"{where}: {phase} at n={n}, d={d}, init={init}, keep_graph={keep}"


OPTION_ROW = re.compile(r"^(\+ )?(\w+) \(([\w, ]+)\)$")


def option_rows(where):
    """{(added, phase, option): formula} of the rows for estimate_memory's options."""
    if where == "docs/guide.md":
        rows = [(OPTION_ROW.match(r[0]), r[1]) for r in table_rows(section(read(where), "Memory"))]
        return {(bool(m.group(1)), m.group(2), m.group(3)): formula for m, formula in rows if m}
    from corvane.ostrel import estimate_memory

    found = re.findall(r"^\s+(\+ )?(\w+) \(([\w, ]+)\)\s{2,}(\S.*)$", inspect.getdoc(estimate_memory), re.M)
    return {(bool(plus), phase, option): formula for plus, phase, option, formula in found}


@pytest.mark.parametrize("where", ["docs/guide.md", "estimate_memory's docstring"])
def test_memory_formulas_of_the_options_are_the_code(where):
    """Each option's row against _phases with that option; the terms the
    prose adds to other phases (D, H, U, F for E) against the difference
    the option makes."""
    from corvane.ostrel._memory import _phases

    table = option_rows(where)
    cases = {  # (added, phase, option): the options it is read with
        (False, "density", "densmap"): dict(densmap=True),
        (True, "layout", "densmap"): dict(densmap=True),
        (False, "radii", "densmap"): dict(densmap=True, supervised="l2", target_n_neighbors=7),
        (False, "supervised", "categorical"): dict(supervised="categorical", densmap=True),
        (False, "supervised", "numeric"): dict(supervised="l1", target_n_neighbors=20, target_columns=3),
        (False, "unique", "unique"): dict(unique=True),
        (False, "kNN", "precomputed"): dict(metric="precomputed"),
        (False, "kNN", "precomputed, sparse"): dict(metric="precomputed", nnz_per_row=30),
    }
    assert set(table) == set(cases)
    env = {"max": max, "min": min}
    for n, d, K, c, jobs, init, W, T, trees in SIZES[:5]:
        init = "spectral" if init == "pca" else init
        for key, options in cases.items():
            added, phase, _ = key
            columns = n if options.get("metric") == "precomputed" else d
            for keep in (True, False):
                args = (n, columns, K, jobs, c, trees, init)
                kw = dict(knn_workers=W, layout_workers=T, keep_graph=keep)
                phases, sizes = _phases(*args, **kw, **options)
                plain, plain_sizes = _phases(*args, **kw, metric=options.get("metric", "euclidean"),
                                             nnz_per_row=options.get("nnz_per_row"))
                got = eval(formula_to_python(table[key]), env, dict(sizes))
                if added:  # on top of the plain phase and the D the prose adds
                    assert phases[phase] - plain[phase] - sizes["D"] == got, (where, key, n)
                elif phase == "radii" and not keep:  # without 8nK + 8F + 4n (H is 0 then)
                    assert phases[phase] == got - (8 * n * K + 8 * sizes["F"] + 4 * n), (where, key, n)
                else:
                    assert phases[phase] == got, (where, key, n)
                if options == dict(unique=True):
                    assert all(phases[p] - plain[p] == sizes["U"] == 4 * n * d + 16 * n for p in plain)
                if options == dict(densmap=True):
                    assert phases["init"] - plain["init"] == sizes["D"] + sizes["H"] == 24 * sizes["E"] + 17 * n \
                        + sizes["H"]
    # A numeric target: F = E + E_t stands for E in the init and layout rows
    # (and T and G), H beside them with keep_graph.
    for n, d, K, c, jobs, init, W, T, trees in SIZES[:5]:
        phases, sizes = _phases(n, d, K, jobs, c, trees, init, knn_workers=W, layout_workers=None,
                                supervised="l2", target_n_neighbors=2 * K)
        assert sizes["F"] == sizes["E"] + 2 * n * (2 * K - 1) and sizes["H"] == 8 * sizes["E"] + 4 * n
        base = dict(docstring_phases())
        as_f = {**sizes, "E": sizes["F"]}
        pca = init == "pca"
        for phase in ("init", "layout"):
            formula = base[phase, "pca" if pca and phase == "init" else "spectral", True]
            assert phases[phase] == eval(formula_to_python(formula), env, as_f) + sizes["H"], (phase, n)


# --- parameters, defaults and options ----------------------------------------------------------


def literal(cell):
    return ast.literal_eval(code_names(cell)[0])


def test_umap_parameter_table_is_the_signature():
    from corvane.ostrel import UMAP

    text = section(read("docs/guide.md"), "Parameters and their defaults")
    # One table: a paragraph between its rows would end it, and Markdown would
    # show the rows after it as plain text.
    lines = [i for i, line in enumerate(text.splitlines()) if line.startswith("|")]
    assert lines == list(range(lines[0], lines[0] + len(lines)))
    rows = table_rows(text)
    documented = {code_names(r[0])[0]: literal(r[1]) for r in rows if r[0].startswith("`")}
    actual = {name: p.default for name, p in inspect.signature(UMAP).parameters.items()}
    assert documented == actual


def test_scanpy_defaults_are_the_signatures():
    from corvane.ostrel import neighbors_anndata, umap_anndata

    calls = {"neighbors_anndata": neighbors_anndata, "umap_anndata": umap_anndata}
    rows = table_rows(section(read("docs/scanpy.md"), "Defaults"))
    assert {code_names(r[0])[0] for r in rows} == set(calls)
    for call, param, default in rows:
        name = code_names(call)[0]
        signature = inspect.signature(calls[name]).parameters
        assert signature[code_names(param)[0]].default == literal(default), f"{name} {param}"


def embed_options():
    from corvane.ostrel import _cli

    sub = next(a for a in _cli.parser()._actions if isinstance(a, argparse._SubParsersAction))
    return {s: a for a in sub.choices["embed"]._actions for s in a.option_strings if s not in ("-h", "--help")}


def test_command_line_options_are_the_parser():
    options = embed_options()
    rows = table_rows(section(read("docs/cli.md"), "`ostrel embed INPUT -o OUTPUT [options]`"))
    documented = {}
    for row in rows:
        for flag in re.findall(r"(?<![\w-])(--?[a-z][a-z-]*)", row[0]):
            documented[flag] = row[1]
    assert set(documented) == set(options)
    for flag, cell in documented.items():
        default = options[flag].default
        if default not in (None, False, argparse.SUPPRESS):
            assert str(default) in cell, f"{flag}: documented default {cell!r}, parser {default!r}"
    readme = section(read("README.md"), "Command line")
    listed = set(re.findall(r"(?<![\w-])(--[a-z][a-z-]*)", readme.split("`ostrel demo")[0].split("Its options")[1])) - {"--help"}
    assert listed == {f for f in options if f.startswith("--") and f != "--output"}


# --- the extension's methods and the C kernels --------------------------------------------------


def header_kernels():
    with open(os.path.join(NATIVE, "ostrel_kernels.h")) as f:
        return set(re.findall(r"TROVAK_API\s+[\w\s*]+?\b(trovak_\w+)\s*\(", f.read()))


def binding_source():
    paths = glob.glob(os.path.join(NATIVE, "**", "module.cpp"), recursive=True)
    assert len(paths) == 1, paths
    with open(paths[0]) as f:
        return f.read()


def package_calls():
    """Names of the extension's methods the package's modules call."""
    calls = set()
    for path in glob.glob(os.path.join(ROOT, "src", "corvane", "ostrel", "*.py")):
        with open(path) as f:
            calls |= set(re.findall(r"\b(?:native|_native_ostrel)\.(\w+)\(", f.read()))
    return calls


def arity(method):
    """(fewest, most) positional arguments, from the argument parser's own refusals."""
    try:
        method()
        least = 0  # a method without arguments ran
    except TypeError as e:
        m = re.search(r"takes (?:exactly|at least) (\d+) arguments?", str(e))
        assert m, str(e)
        least = int(m.group(1))
    with pytest.raises(TypeError) as e:
        method(*[None] * 64)
    m = re.search(r"takes (?:(?:exactly|at most) (\d+) arguments?|no arguments)", str(e.value))
    assert m, str(e.value)
    return least, int(m.group(1) or 0)


def documented_arity(cell):
    """(fewest, most) arguments of a table cell such as "x, n[, keys, m]" or "(none)"."""
    required, _, optional = cell.partition("[")
    count = lambda text: len([a for a in text.strip(" ,]").split(", ") if a and a != "(none)"])
    return count(required), count(required) + count(optional)


def test_kernel_table_is_the_header():
    rows = table_rows(section(read("docs/c-api.md"), "The kernels"))
    assert {code_names(r[0])[0] for r in rows} == header_kernels()


def test_method_table_is_the_extension():
    from corvane.ostrel import _native_ostrel as native

    rows = table_rows(section(read("docs/c-api.md"), "The Python extension's methods").split("\n\nBuffers")[0])
    methods = {name for name in dir(native) if not name.startswith("_")}
    assert {code_names(r[0])[0] for r in rows} == methods
    kernels, binding, used = header_kernels(), binding_source(), package_calls()
    for name_cell, args, kernel_cell, used_cell in rows:
        name = code_names(name_cell)[0]
        assert documented_arity(args) == arity(getattr(native, name)), name
        assert (used_cell == "yes") == (name in used), name
        for kernel in code_names(kernel_cell):
            assert kernel in kernels and kernel in binding, f"{name}: {kernel}"


# --- benchmark tables ---------------------------------------------------------------------------


def test_benchmark_page_is_its_results_files():
    found = importlib.util.spec_from_file_location("bench_tables", os.path.join(ROOT, "bench", "tables.py"))
    tables = importlib.util.module_from_spec(found)
    found.loader.exec_module(tables)
    page = read("docs/benchmarks.md")
    rendered, unplaced = tables.render(page, os.path.join(ROOT, "bench", "results"))
    assert unplaced == []
    assert rendered == page, "docs/benchmarks.md is out of date: run python bench/tables.py"


def test_readme_picture_is_drawn_by_make_pictures():
    """The command printed under the README's picture is the one `make pictures`
    runs (data paths aside): the same options with the same values."""
    recipe = re.search(r"^pictures:.*\n((?:\t.*\n?)+)", read("Makefile"), re.M)
    if not recipe:
        pytest.skip("no pictures target in the Makefile")
    text = read("README.md")
    shown = next(code for _, code in blocks("README.md", "sh") if "--plot pbmc68k.png" in code)

    def options(command):
        words = shlex.split(command.replace("\\\n", " "))
        words = words[words.index("embed") + 1:]
        return {w: os.path.basename(v) for w, v in zip(words, words[1:] + [""]) if w.startswith("--")}

    made = [line for line in re.sub(r"\\\n\t?", " ", recipe.group(1)).splitlines() if "ostrel embed" in line]
    assert "docs/pbmc68k.png" in text and made
    wanted = {k: v for k, v in options(shown).items() if "$" not in v}
    got = options(made[0])
    assert set(got) == set(options(shown))
    assert all(got[k] == v or "$" in got[k] for k, v in wanted.items())


def test_readme_projection_is_its_results_files():
    """The README's many-core table: each speed-up as the projection's
    results file has it."""
    projection = section(read("README.md"), "Many cores").split("<!-- projection -->")[1].split("\n\n")[0]
    rows = table_rows(projection)
    assert rows
    header = [c for c in projection.splitlines() if c.startswith("| part")][0]
    cores = [int(c.strip().split()[0]) for c in header.split("|")[3:-1]]
    for part, rows_cell, *speedups in rows:
        n = int(rows_cell.replace(",", ""))
        label = f"{n // 1_000_000}m" if n % 1_000_000 == 0 else f"{n // 1000}k"
        record = json.loads(read(f"bench/results/manycore-{part.lower()}-{label}.json"))
        got = {r["cores"]: r["speedup"] for r in record["rows"]}
        assert [f"{got[p]:.1f}×" for p in cores] == speedups, f"{part} at {rows_cell} rows"
