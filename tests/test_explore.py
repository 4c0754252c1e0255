"""The space to explore, driven in Debian's Chromium: hovering, clicking, the
legend and the menus do what the page says, offline, and labels stay text."""

import shutil

import numpy as np
import pytest

import tolva
from tolva.io import synthetic
from tolva.report.explore import explore_page

sync_api = pytest.importorskip("playwright.sync_api")  # the test extra: installed wherever the tests run
CHROMIUM = shutil.which("chromium") or "/usr/bin/chromium"
HOSTILE = "<img src=x onerror=window.owned=1>"


@pytest.fixture(scope="module")
def page_file(tmp_path_factory):
    table = synthetic.demo_table()
    table["speaker"] = table["speaker"].replace({"S1": HOSTILE})
    r = tolva.analyze(table, **synthetic.OPTIONS, dimensions=3)
    path = tmp_path_factory.mktemp("explore") / "explore.html"
    path.write_text(explore_page(r), encoding="utf-8")
    return r, path


@pytest.fixture(scope="module")
def browser():
    with sync_api.sync_playwright() as p:
        # Offline: the page must need nothing from the network.
        b = p.chromium.launch(executable_path=CHROMIUM, args=["--no-sandbox", "--disable-gpu"])
        yield b
        b.close()


@pytest.fixture
def page(browser, page_file):
    _, path = page_file
    context = browser.new_context(viewport={"width": 1200, "height": 1000}, offline=True)
    page = context.new_page()
    errors = []
    page.on("pageerror", lambda e: errors.append(str(e)))
    page.goto(path.as_uri())
    page.wait_for_function(
        "document.getElementById('tolva-space') && document.getElementById('tolva-space')._fullLayout"
    )
    yield page
    assert errors == []
    assert page.evaluate("window.owned === undefined")
    context.close()


def screen_position(page, trace, point):
    """Where point `point` of trace `trace` is drawn, in the page's pixels."""
    return page.evaluate(
        """([t, i]) => {
            const div = document.getElementById('tolva-space'), L = div._fullLayout, box = div.getBoundingClientRect();
            const d = div.data[t];
            return [box.left + L._size.l + L.xaxis.l2p(d.x[i]), box.top + L._size.t + L.yaxis.l2p(d.y[i])];
        }""",
        [trace, point],
    )


def apart(r, group):
    """The point of a group farthest from every code's square, so that the
    mouse finds the point and not a code beside it."""
    units = np.flatnonzero(r.unit_group == group)
    points = r.points[["dim1", "dim2"]].to_numpy()[units]
    nodes = r.nodes[["dim1", "dim2"]].to_numpy()
    gaps = np.linalg.norm(points[:, None, :] - nodes[None, :, :], axis=2).min(axis=1)
    return int(np.argmax(gaps)), int(units[np.argmax(gaps)])


def test_hovering_a_point_names_its_unit(page, page_file):
    r, _ = page_file
    i, k = apart(r, 0)
    x, y = screen_position(page, 0, i)
    page.mouse.move(x, y)
    page.wait_for_selector(".hoverlayer .hovertext", timeout=5000)
    text = page.text_content(".hoverlayer")
    unit = r.units.iloc[k]
    assert f"{unit['conversation']} · {unit['speaker']}" in text
    assert f"group {r.groups[0]}" in text and f"{unit['lines']} lines" in text


def test_clicking_a_point_draws_its_network(page, page_file):
    r, _ = page_file
    assert page.evaluate("(document.getElementById('tolva-space').layout.shapes || []).length") == 0
    i, k = apart(r, 1)
    x, y = screen_position(page, 1, i)
    page.mouse.click(x, y)
    page.wait_for_function("(document.getElementById('tolva-space').layout.shapes || []).length > 0", timeout=5000)
    strongest = int((r.networks.iloc[k] > 0).sum())
    assert page.evaluate("document.getElementById('tolva-space').layout.shapes.length") == min(40, strongest)
    assert "strongest connections" in page.inner_text("#tolva-network")


def test_the_legend_hides_a_group_and_the_menus_pick_the_dimensions(page, page_file):
    r, _ = page_file
    page.click(".legend .traces >> nth=0")
    page.wait_for_function("document.getElementById('tolva-space').data[0].visible === 'legendonly'", timeout=5000)
    page.select_option("#tolva-y", "2")
    shown = page.evaluate("document.getElementById('tolva-space').data[1].y")
    units = np.flatnonzero(r.unit_group == 1)
    np.testing.assert_allclose(shown, r.points["dim3"].to_numpy()[units], atol=1e-6)
    assert page.evaluate("document.getElementById('tolva-space').layout.yaxis.title.text") == "dim3"


def test_a_hostile_label_is_shown_as_text(page, page_file):
    r, _ = page_file
    k = int(np.flatnonzero(r.units["speaker"] == HOSTILE)[0])
    g = int(r.unit_group[k])
    i = int(np.flatnonzero(np.flatnonzero(r.unit_group == g) == k)[0])
    x, y = screen_position(page, g, i)
    page.mouse.move(x, y)
    page.wait_for_selector(".hoverlayer .hovertext", timeout=5000)
    assert HOSTILE in page.text_content(".hoverlayer")
