"""Load and frame time of the interactive HTML view in headless Chromium.

    python bench/bench_view.py [--n 1000000] [--groups 25] [--frames 10] [--json PATH]

Writes the page for n points in `groups` blobs, opens it in Debian's headless
Chromium (selenium + chromedriver) and reports: the time to write the file,
its size, the time from the request until the page has drawn every point
(wall clock, and the page's own clock from navigation start), and the time of
one whole frame (every point) and of one frame while panning or zooming (a
sample: the first points of the shuffled order, as many as the page expects to
draw in 20 ms, at least 200,000), each the median of --frames.
"""

import argparse
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import results  # noqa: E402
from corvane.ostrel.plot import to_html  # noqa: E402


def browser():
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or shutil.which("google-chrome")
    for arg in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                "--window-size=1280,900", "--force-device-scale-factor=1"):
        options.add_argument(arg)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(options=options, service=Service(shutil.which("chromedriver")))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--groups", type=int, default=25)
    ap.add_argument("--frames", type=int, default=10)
    results.add_json_option(ap)
    args = ap.parse_args()
    record = results.Run("view")
    if not (shutil.which("chromium") or shutil.which("google-chrome")) or not shutil.which("chromedriver"):
        sys.exit("needs Chromium and chromedriver (make browser)")

    rng = np.random.default_rng(0)
    g = rng.integers(0, args.groups, args.n)
    Y = (rng.standard_normal((args.groups, 2)) * 10)[g] + rng.standard_normal((args.n, 2))
    labels = np.array([f"cluster_{i}" for i in range(args.groups)])[g]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "view.html")
        t = time.perf_counter()
        to_html(Y, labels, path=path, title="bench")
        write_s = time.perf_counter() - t
        size_mb = os.path.getsize(path) / 1e6
        drv = browser()
        try:
            t = time.perf_counter()
            drv.get("file://" + path)
            while drv.execute_script("return document.body.dataset.ready") != "1":
                time.sleep(0.02)
            load_s = time.perf_counter() - t
            state = drv.execute_script("return window.ostrelView.state")
            drawn = int(drv.execute_script("return document.body.dataset.pointsDrawn"))
            sample = min(args.n, drv.execute_script("return window.ostrelView.state.lod"))
            frames = drv.execute_script(
                "const v = window.ostrelView, out = [[], []];"
                "for (let r = 0; r < arguments[0]; r++) for (const full of [true, false]) {"
                "  const t = performance.now(); v.draw(full); out[full ? 0 : 1].push(performance.now() - t); }"
                "return out;", args.frames)
            errors = [e["message"] for e in drv.get_log("browser") if e["level"] == "SEVERE"]
        finally:
            drv.quit()
    print(f"{args.n:,} points, {args.groups} groups: page {size_mb:.1f} MB written in {write_s:.2f} s")
    print(f"  load until every point drawn: {load_s:.2f} s wall clock, {state['readyMs'] / 1000:.2f} s by the page "
          f"(its script {state['scriptMs'] / 1000:.2f} s); {drawn:,} drawn")
    print(f"  frame, every point: {statistics.median(frames[0]):.1f} ms; while moving ({sample:,} points): "
          f"{statistics.median(frames[1]):.1f} ms (medians of {args.frames})")
    if errors:
        print("  console errors:", *errors, sep="\n    ")
    record.write(args.json, [{"points": args.n, "groups": args.groups, "page_mb": round(size_mb, 1),
                              "write_s": round(write_s, 2), "load_s": round(load_s, 2),
                              "frame_full_ms": round(statistics.median(frames[0]), 1),
                              "frame_moving_ms": round(statistics.median(frames[1]), 1),
                              "moving_points": sample, "console_errors": len(errors)}])


if __name__ == "__main__":
    main()
