"""Pictures: the static scatter (what its legend, colours and order show), the
HTML page's content, the command-line options, and the page itself in a real
headless Chromium (skipped when no browser can be had)."""

import base64
import json
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

from corvane.ostrel import plot
from corvane.ostrel._cli import main

HOSTILE = '</script><script>window.pwned=1</script><img src=x onerror="window.pwned=2">&amp;\u2028'


def blobs(n=300, groups=3, seed=0):
    """Distinct float coordinates around `groups` centres, and each row's group."""
    rng = np.random.default_rng(seed)
    g = rng.integers(0, groups, n)
    Y = rng.standard_normal((groups, 2))[g] * 8 + rng.standard_normal((n, 2))
    return Y.astype(np.float32), g


def read_page(page):
    """The page's metadata and its base64 arrays, decoded as the page decodes them."""
    meta = json.loads(re.search(r'<script type="application/json" id="meta">(.*?)</script>', page, re.S).group(1))
    blobs = {name: base64.b64decode(text)
             for name, text in re.findall(r'<script type="text/plain" id="b64-(\w+)">([^<]*)</script>', page)}
    return meta, blobs


# ---------------------------------------------------------------- static plots

@pytest.fixture
def mpl():
    mpl = pytest.importorskip("matplotlib")
    import matplotlib.backends.backend_agg  # noqa: F401

    return mpl


def legend_texts(fig):
    leg = fig.axes[0].get_legend()
    return None if leg is None else [t.get_text() for t in leg.get_texts()]


@pytest.mark.parametrize(
    "labels, expected",
    [
        (["cluster_10", "cluster_2", "b", "cluster_1"] * 5, ["b", "cluster_1", "cluster_2", "cluster_10"]),
        ([10, 3, 2, 3] * 5, ["2", "3", "10"]),
        ([True, False] * 10, ["False", "True"]),
        (["x", None, "y", float("nan")] * 5, ["x", "y", "NA"]),
        ("categorical", ["late", "early", "mid"]),
    ],
    ids=["natural-order", "integers", "booleans", "missing-last", "category-order"],
)
def test_legend_lists_groups_in_their_order(mpl, labels, expected):
    if labels == "categorical":
        pd = pytest.importorskip("pandas")
        labels = pd.Categorical(["mid", "early", "late", "early"] * 5, categories=["late", "unused", "early", "mid"])
    Y, _ = blobs(20)
    fig = plot.scatter(Y, labels)
    assert legend_texts(fig) == expected
    renderer = mpl.backends.backend_agg.FigureCanvasAgg(fig).get_renderer()
    ax = fig.axes[0]
    assert ax.get_legend().get_window_extent(renderer).x0 > ax.get_window_extent(renderer).x1  # beside, not over


def test_each_point_has_its_groups_colour_in_a_seeded_mixed_order(mpl):
    Y, g = blobs()
    names = np.array(["a", "b", "c"])[g]
    colors = {"a": "#ff0000", "b": "#00ff00", "c": "#0000ff"}
    fig = plot.scatter(Y, names, colors=colors, seed=1)
    coll = fig.axes[0].collections[0]
    drawn = coll.get_offsets()
    group_of = {tuple(row): grp for row, grp in zip(Y.astype(np.float64).tolist(), names)}
    drawn_groups = [group_of[tuple(row)] for row in np.asarray(drawn).tolist()]
    assert sorted(drawn_groups) == sorted(names.tolist())  # every row drawn once
    expected = mpl.colors.to_rgba_array([colors[x] for x in drawn_groups])
    assert np.allclose(coll.get_facecolors()[:, :3], expected[:, :3])
    changes = sum(a != b for a, b in zip(drawn_groups, drawn_groups[1:]))
    assert changes > len(Y) / 3  # interleaved, not drawn group after group
    again = plot.scatter(Y, names, colors=colors, seed=1).axes[0].collections[0].get_offsets()
    other = plot.scatter(Y, names, colors=colors, seed=2).axes[0].collections[0].get_offsets()
    assert np.array_equal(drawn, again) and not np.array_equal(drawn, other)
    legend_colors = [mpl.colors.to_hex(h.get_color()) for h in fig.axes[0].get_legend().legend_handles]
    assert legend_colors == ["#ff0000", "#00ff00", "#0000ff"]


def test_many_distinct_numbers_get_a_colour_bar(mpl):
    Y, _ = blobs(400)
    values = np.linspace(-2.5, 7.5, 400)
    values[::50] = np.nan
    fig = plot.scatter(Y, values, title="score")
    assert legend_texts(fig) is None and len(fig.axes) == 2  # the plot and its colour bar
    lo, hi = fig.axes[0].collections[-1].get_clim()
    assert (lo, hi) == (np.nanmin(values), np.nanmax(values))
    assert fig.axes[0].get_title() == "score"


def on_data_names(fig):
    """(text, its box in pixels) of each name drawn on the data, once drawn."""
    from matplotlib.backends.backend_agg import FigureCanvasAgg

    renderer = FigureCanvasAgg(fig).get_renderer()
    fig.draw(renderer)
    ax = fig.axes[0]
    return [(t.get_text(), t.get_window_extent(renderer)) for t in ax.texts], ax.get_window_extent(renderer)


def test_on_data_names_each_separate_cluster_of_a_group_on_its_points(mpl):
    """"a" lies in two places far apart and gets a name in each; the few "a"
    among "b"'s points get none; each name lies over its own group's points."""
    rng = np.random.default_rng(0)
    centres = {"a": [(0, 0), (40, 40)], "b": [(40, 0)], "c": [(0, 40)]}
    Y, names = [], []
    for name, places in centres.items():
        for place in places:
            Y.append(place + rng.standard_normal((100, 2)))
            names += [name] * 100
    Y.append((40, 0) + rng.standard_normal((6, 2)))  # strays of "a" among "b"
    names += ["a"] * 6
    Y, names = np.concatenate(Y), np.array(names)
    fig = plot.scatter(Y, names, legend="on-data")
    assert fig.axes[0].get_legend() is None
    placed = sorted((t.get_text(), tuple(np.round(t.get_position()).astype(int))) for t in fig.axes[0].texts)
    assert [name for name, _ in placed] == ["a", "a", "b", "c"]
    for name, (x, y) in placed:  # within a few units of one of its group's centres
        assert min(np.hypot(x - cx, y - cy) for cx, cy in centres[name]) < 4, (name, x, y)


def test_on_data_names_stay_apart_and_inside_the_axes(mpl):
    """Six long names for one mixed cluster, one at the axes' very edge:
    drawn where none overlaps another and none runs past the axes."""
    rng = np.random.default_rng(1)
    Y = np.concatenate([rng.standard_normal((600, 2)), [[30.0, 0.0]] + rng.standard_normal((50, 2)) * 0.1])
    long_names = [f"CD{i}+/CD45RA+/CD25- Naive T" for i in range(6)]
    names = np.array(long_names * 100 + ["CD14+ Monocyte with a long name at the edge"] * 50)
    boxes, frame = on_data_names(plot.scatter(Y, names, legend="on-data"))
    assert sorted(t for t, _ in boxes) == sorted(set(names))
    for i, (_, b) in enumerate(boxes):
        assert frame.x0 <= b.x0 and b.x1 <= frame.x1 and frame.y0 <= b.y0 and b.y1 <= frame.y1
        for _, other in boxes[i + 1:]:
            assert not b.overlaps(other)


@pytest.mark.parametrize("legend", ["right", "on-data"])
def test_dollar_signs_are_text_not_mathematics(mpl, tmp_path, legend):
    """Labels and titles are drawn as written: "$5 and $6" is no formula,
    "$$" and "$x^$" (no formula matplotlib could parse) draw at all."""
    Y, g = blobs(60)
    labels = np.array(["$5 and $6", "$$", "$x^$"])[g]
    fig = plot.scatter(Y, labels, legend=legend, title="price $$ x", path=tmp_path / "p.png")
    ax = fig.axes[0]
    texts = [ax.title] + (ax.get_legend().get_texts() if legend == "right" else ax.texts)
    shown = [t._preprocess_math(t.get_text()) for t in texts]
    assert sorted(shown) == sorted([("price $$ x", False)] + [(name, False) for name in set(labels)])
    assert (tmp_path / "p.png").stat().st_size > 0


def test_three_components_draw_a_3d_view_and_more_are_refused(mpl):
    Y = np.random.default_rng(0).standard_normal((50, 4))
    assert plot.scatter(Y[:, :3], np.arange(50) % 2).axes[0].name == "3d"
    with pytest.raises(ValueError, match="4 components"):
        plot.scatter(Y)


def test_point_size_and_alpha_shrink_as_points_grow():
    styles = [plot.default_point_style(n) for n in (100, 10_000, 100_000, 1_000_000, 10_000_000)]
    sizes, alphas = zip(*styles)
    assert list(sizes) == sorted(sizes, reverse=True) and sizes[0] > sizes[-1] > 0
    assert list(alphas) == sorted(alphas, reverse=True) and alphas[0] == 1 and alphas[-1] >= 0.5


@pytest.mark.parametrize(
    "kwargs, message",
    [
        ({"labels": ["a"] * 7}, "one label per row"),
        ({"labels": ["a", "b"] * 10, "colors": ["#ff0000"]}, "1 colours for 2 groups"),
        ({"labels": ["a", "b"] * 10, "colors": ["no-such-colour", "red"]}, "cannot read"),
        ({"labels": ["a", "b"] * 10, "categories": ["a"]}, "'b' is not one of"),
        ({"legend": "left"}, "legend must be"),
    ],
)
def test_bad_arguments_are_refused(mpl, kwargs, message):
    Y, _ = blobs(20)
    with pytest.raises(ValueError, match=message):
        plot.scatter(Y, **kwargs)


def test_a_failed_save_leaves_no_file(mpl, tmp_path):
    Y, _ = blobs(20)
    with pytest.raises(ValueError):  # matplotlib knows no such format
        plot.scatter(Y, path=tmp_path / "p.nosuchformat")
    assert os.listdir(tmp_path) == []
    plot.scatter(Y, path=tmp_path / "p.png")
    assert os.listdir(tmp_path) == ["p.png"]


# ---------------------------------------------------------------- the page's content


def test_page_carries_exact_coordinates_codes_and_escaped_text():
    Y, g = blobs(500, groups=4)
    names = np.array(["cluster_10", "cluster_2", HOSTILE, None], dtype=object)[g]
    page = plot.to_html(Y, names, hover=[f"cell {i} <b>" for i in range(500)], title=HOSTILE)
    meta, data = read_page(page)
    assert np.frombuffer(data["xy"], "<f4").reshape(-1, 2).tobytes() == Y.tobytes()
    assert meta["names"] == [HOSTILE, "cluster_2", "cluster_10", "NA"]
    codes = np.frombuffer(data["codes"], "<u1")
    assert [meta["names"][c] for c in codes] == [x if x is not None else "NA" for x in names]
    assert meta["counts"] == np.bincount(codes, minlength=4).tolist()
    assert meta["hover"][7] == "cell 7 <b>" and meta["title"] == HOSTILE
    # the hostile text never appears raw: only the page's own script tags are there
    assert page.count("<script") == 4 and HOSTILE not in page and "<img" not in page
    assert "<title>&lt;/script&gt;" in page


def test_lone_surrogates_in_text_reach_the_page_escaped(tmp_path):
    # Text decoded with errors="surrogateescape" (a file name, a byte label) holds lone surrogates.
    Y, g = blobs(20, groups=2)
    names = np.array(["a\udcff", "b"], dtype=object)[g]
    plot.to_html(Y, names, hover=[f"cell {i} \ud800" for i in range(20)], title="t\udc80",
                 path=tmp_path / "v.html")
    page = (tmp_path / "v.html").read_bytes().decode("utf-8")  # strict: valid UTF-8 throughout
    meta, _ = read_page(page)
    assert meta["hover"][3] == "cell 3 \ud800" and "a\udcff" in meta["names"] and meta["title"] == "t\udc80"
    assert "<title>t\ufffd</title>" in page


def test_page_codes_widen_past_255_groups_and_bad_input_writes_nothing(tmp_path):
    Y = np.random.default_rng(0).standard_normal((600, 2))
    meta, data = read_page(plot.to_html(Y, [f"g{i % 300}" for i in range(600)]))
    assert meta["codeBytes"] == 2 and np.frombuffer(data["codes"], "<u2")[299] == 299
    bad = Y.copy()
    bad[3, 1] = np.nan
    for args, message in [((bad,), "NaN"), ((Y[:, :1],), "1 components"), ((Y, ["a"]), "one label per row")]:
        with pytest.raises(ValueError, match=message):
            plot.to_html(*args, path=tmp_path / "v.html")
    assert os.listdir(tmp_path) == []


def test_the_page_needs_neither_matplotlib_nor_pandas():
    code = ("import sys, corvane.ostrel as o; o.plot.to_html([[0, 1], [2, 3]], ['a', 'b']); "
            "print(sorted(m for m in ('matplotlib', 'pandas', 'scipy', 'sklearn') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert out.stdout.strip() == "[]"


# ---------------------------------------------------------------- the command line


def test_cli_plot_and_page_from_an_obs_column_keep_its_order_and_stored_colours(mpl, tmp_path):
    anndata = pytest.importorskip("anndata")
    pd = pytest.importorskip("pandas")
    X, g = blobs(150)
    order = ["late", "early", "mid"]
    column = pd.Categorical(np.array(order)[g], categories=order)
    adata = anndata.AnnData(obsm={"X_pca": X}, obs=pd.DataFrame({"stage": column}, index=[str(i) for i in range(150)]))
    adata.uns["stage_colors"] = ["#aa0000", "#00aa00", "#0000aa"]
    src = tmp_path / "in.h5ad"
    adata.write_h5ad(src)
    args = ["embed", str(src), "-o", str(tmp_path / "e.npy"), "--labels", "stage", "--plot", str(tmp_path / "p.png"),
            "--legend", "on-data", "--html", str(tmp_path / "v.html"), "--n-neighbors", "8", "--n-epochs", "20",
            "--seed", "1", "--threads", "2", "-q"]
    assert main(args) == 0
    meta, data = read_page((tmp_path / "v.html").read_text(encoding="utf-8"))
    assert meta["names"][:3] == order and meta["colors"][:3] == adata.uns["stage_colors"]
    assert meta["title"] == "stage"
    assert np.frombuffer(data["xy"], "<f4").tobytes() == np.load(tmp_path / "e.npy").tobytes()
    assert (tmp_path / "p.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_cli_plots_labels_and_file_names_with_dollar_signs(mpl, tmp_path, capsys):
    X, g = blobs(90)
    np.save(tmp_path / "in.npy", X)
    (tmp_path / "price $$ x.txt").write_text("".join(f"{['$$', '$x^$', '$5 and $6'][i]}\n" for i in g))
    for legend in ("right", "on-data"):
        args = ["embed", str(tmp_path / "in.npy"), "-o", str(tmp_path / "e.npy"), "--labels",
                str(tmp_path / "price $$ x.txt"), "--plot", str(tmp_path / "p $$.png"), "--legend", legend,
                "--n-neighbors", "8", "--n-epochs", "20", "--seed", "1", "--threads", "2", "-q"]
        assert main(args) == 0, capsys.readouterr().err
        assert (tmp_path / "p $$.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize(
    "extra, message",
    [
        (["--n-components", "4", "--plot", "p.png"], "--plot draws at most 3 components"),
        (["--n-components", "3", "--html", "v.html"], "--html shows 2 components"),
        (["--html", "v.txt"], "--html"),
    ],
)
def test_cli_refuses_pictures_it_cannot_draw_before_any_work(tmp_path, extra, message, capsys):
    src = tmp_path / "in.npy"
    np.save(src, blobs(60)[0])
    extra = [str(tmp_path / a) if a.endswith((".png", ".html", ".txt")) else a for a in extra]
    assert main(["embed", str(src), "-o", str(tmp_path / "e.npy"), *extra]) == 2
    assert message in capsys.readouterr().err
    assert os.listdir(tmp_path) == ["in.npy"]


# ---------------------------------------------------------------- the page in a real browser


def _chromium():
    for name in ("chromium", "chromium-browser", "google-chrome"):
        if shutil.which(name):
            return shutil.which(name)
    return None


@pytest.fixture(scope="module")
def browser():
    webdriver = pytest.importorskip("selenium.webdriver")
    from selenium.webdriver.chrome.service import Service

    binary, driver = _chromium(), shutil.which("chromedriver")
    if not binary or not driver:
        pytest.skip("no Chromium with chromedriver on this machine")
    options = webdriver.ChromeOptions()
    options.binary_location = binary
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1000,700", "--force-device-scale-factor=1"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    try:
        drv = webdriver.Chrome(options=options, service=Service(driver))
    except Exception as e:  # a browser that cannot start here is no browser
        pytest.skip(f"Chromium did not start: {e}")
    yield drv
    drv.quit()


def open_page(browser, path):
    from selenium.webdriver.support.ui import WebDriverWait

    browser.get_log("browser")  # drop what earlier pages logged
    browser.get(path.as_uri())
    WebDriverWait(browser, 60).until(lambda d: d.execute_script("return document.body.dataset.ready === '1'"))
    return browser.find_element("id", "canvas")


def hover(browser, canvas, x, y):
    """Move the pointer to (x, y) CSS pixels from the canvas's top left; return the tooltip's data."""
    from selenium.webdriver.common.action_chains import ActionChains

    ActionChains(browser).move_to_element_with_offset(canvas, round(x - canvas.size["width"] / 2),
                                                       round(y - canvas.size["height"] / 2)).perform()
    browser.execute_script("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
    return browser.execute_script(
        "const t = document.getElementById('tip');"
        "return t.style.display === 'block' ? [t.dataset.index, t.dataset.label, t.textContent] : null;")


def drawn(browser):
    browser.execute_script("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
    return int(browser.execute_script("return document.body.dataset.pointsDrawn"))


def test_browser_draws_every_point_hovers_and_hides_groups(browser, tmp_path):
    Y, g = blobs(3000, groups=3)
    Y[123] = Y.max(axis=0) + 5  # a lone point, far from every other
    groups = ["cluster_10", "cluster_2", HOSTILE]
    legend_order = [HOSTILE, "cluster_2", "cluster_10"]  # natural order
    names = np.array(groups, dtype=object)[g]
    path = tmp_path / "view.html"
    plot.to_html(Y, names, hover=[f"barcode-{i}" for i in range(len(Y))], path=path, title=HOSTILE)
    canvas = open_page(browser, path)
    errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
    assert errors == []
    assert browser.execute_script("return window.pwned") is None
    assert drawn(browser) == len(Y)
    assert browser.find_element("id", "title").get_property("textContent") == HOSTILE
    entries = browser.find_elements("css selector", "#legend .entry")
    assert [e.find_element("class name", "name").get_property("textContent") for e in entries] == legend_order

    x, y = browser.execute_script("return window.ostrelView.toScreen(123)")
    index, label, text = hover(browser, canvas, x, y)
    assert (index, label) == ("123", names[123])
    assert text == f"#123  {names[123]}\nbarcode-123"  # what the reader sees
    # the pixel under the lone point has its group's colour
    pixel = browser.execute_script(
        "const c = document.getElementById('canvas');"
        "return Array.from(c.getContext('2d').getImageData(arguments[0], arguments[1], 1, 1).data);", int(x), int(y))
    shown_as = legend_order.index(names[123])
    colour = read_page(path.read_text(encoding="utf-8"))[0]["colors"][shown_as]
    assert pixel[:3] == [int(colour[i:i + 2], 16) for i in (1, 3, 5)]

    entry = entries[shown_as]
    entry.click()
    assert drawn(browser) == len(Y) - np.sum(g == g[123])
    assert hover(browser, canvas, x, y) is None  # a hidden point shows nothing
    entry.click()
    assert drawn(browser) == len(Y)
    assert hover(browser, canvas, x, y)[0] == "123"


def test_browser_zooms_about_the_pointer_and_pans_by_the_drag(browser, tmp_path):
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.actions.wheel_input import ScrollOrigin

    Y, _ = blobs(2000)
    values = Y[:, 0] * 3.0 + 0.25  # continuous: a colour scale, hover shows the value
    path = tmp_path / "view.html"
    plot.to_html(Y, values, hover={"score": np.arange(2000) * 2}, path=path)
    canvas = open_page(browser, path)
    assert [e for e in browser.get_log("browser") if e["level"] == "SEVERE"] == []
    assert drawn(browser) == 2000
    where = lambda i: browser.execute_script(f"return window.ostrelView.toScreen({i})")  # noqa: E731
    gaps = np.hypot(*(Y[:, None, :] - Y[None, :, :]).transpose(2, 0, 1)) + np.eye(len(Y)) * 1e9
    lone = int(np.argmax(gaps.min(axis=1)))  # the point farthest from its nearest neighbour
    x, y = where(lone)
    w, h = canvas.size["width"], canvas.size["height"]
    ActionChains(browser).scroll_from_origin(ScrollOrigin.from_element(canvas, round(x - w / 2), round(y - h / 2)),
                                             0, -300).perform()
    x2, y2 = where(lone)
    assert abs(x2 - round(x)) < 1.5 and abs(y2 - round(y)) < 1.5  # the point under the pointer stays
    assert browser.execute_script("return window.ostrelView.view.scale / window.ostrelView.view.fitScale") > 1.5
    index, label, text = hover(browser, canvas, x2, y2)
    assert index == str(lone) and float(label) == pytest.approx(values[lone], rel=1e-4)
    assert text == f"#{lone}  {label}\nscore: {2 * lone}"

    ActionChains(browser).move_to_element_with_offset(canvas, 0, 0).click_and_hold().move_by_offset(60, -40) \
        .release().perform()
    x3, y3 = where(lone)
    assert (round(x3 - x2), round(y3 - y2)) == (60, -40)


def test_browser_legend_names_break_between_words_or_after_a_slash_only(browser, tmp_path):
    names = ["CD4+/CD45RA+/CD25- Naive T", "CD8+/CD45RA+/CD127-/HLA-DR+/CD57+ Naive Cytotoxic",
             "averyveryverylongname/another_long_part/and_a_third_one", "B"]
    Y, g = blobs(400, groups=len(names))
    path = tmp_path / "view.html"
    plot.to_html(Y, np.array(names, dtype=object)[g], path=path)
    open_page(browser, path)
    lines = browser.execute_script("""
        const out = [];
        document.querySelectorAll('#legend .name').forEach(function (el) {
          const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT), range = document.createRange();
          const starts = [];
          let node, pos = 0, top = null;
          while ((node = walker.nextNode())) {
            for (let i = 0; i < node.length; i++) {
              range.setStart(node, i); range.setEnd(node, i + 1);
              const rect = range.getClientRects()[0];
              if (!rect || !rect.width) continue;  // a collapsed space at a line's end
              if (top !== null && rect.top > top + 1) starts.push(pos + i);
              top = rect.top;
            }
            pos += node.length;
          }
          out.push([el.textContent, starts]);
        });
        return out;""")
    assert [text for text, _ in lines] == sorted(names, key=plot._natural_key)
    assert sum(len(starts) for _, starts in lines) >= 3  # the panel is narrow enough to break these
    for text, starts in lines:
        assert all(text[i - 1] in "/ " for i in starts), (text, [text[:i] for i in starts])
