"""New lines placed in a fitted space, and results saved and loaded back."""

import json
import warnings

import numpy as np
import pandas as pd
import pytest

import tolva
from tolva.io import saved

CODES = ["A", "B", "C", "D", "E"]
TABLES = ["units", "networks", "points", "loadings", "nodes", "fit", "codes", "trajectories", "following"]
TABLES += ["group_tests", "group_omnibus", "connection_tests", "difference_shown", "examples"]


def talk(seed, n_conversations=12, shift=0.0):
    """Conversations of three or four speakers in two conditions; `shift`
    makes B more frequent in condition y (the post-test's change)."""
    rng = np.random.default_rng(seed)
    rows = []
    for c in range(n_conversations):
        cond = ["x", "y"][c % 2]
        for t in range(int(rng.integers(30, 60))):
            who = f"s{rng.integers(1, 4 + c % 2)}"
            p = np.array([0.4, 0.3 + (shift if cond == "y" else 0.0), 0.3, 0.2, 0.25])
            rows.append([f"k{c}", who, cond, float(t), f"{who} at {t}", *(rng.random(5) < p).astype(int)])
    return pd.DataFrame(rows, columns=["conv", "who", "cond", "t", "said", *CODES])


OPTIONS = {"conversation": "conv", "speaker": "who", "group": "cond", "time": "t", "text": "said"}


@pytest.fixture(scope="module")
def fit():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tolva.TolvaWarning)
        return tolva.analyze(talk(1), CODES, dimensions=3, **OPTIONS)


def normalized(networks):
    norms = np.linalg.norm(networks, axis=1, keepdims=True)
    return np.divide(networks, norms, out=np.zeros_like(networks), where=norms > 0)


@pytest.mark.parametrize("options", [{"dimensions": 3}, {"rotation": ("x", "y")}, {"units": ["cond", "who"]}])
def test_the_fitting_lines_placed_in_their_own_space_land_on_their_points(options):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", tolva.TolvaWarning)
        r = tolva.analyze(talk(1), CODES, **{**OPTIONS, **options})
        again = r.project(talk(1))
    np.testing.assert_allclose(again.points.to_numpy(), r.points.to_numpy(), rtol=0, atol=1e-10)
    for name in ["loadings", "explained", "nodes"]:
        pd.testing.assert_frame_equal(pd.DataFrame(getattr(again, name)), pd.DataFrame(getattr(r, name)))
    pd.testing.assert_frame_equal(again.fit, r.fit, rtol=0, atol=1e-10)
    pd.testing.assert_frame_equal(again.group_tests, r.group_tests, rtol=0, atol=1e-9)


def test_new_lines_are_placed_by_the_fit_means_and_axes(fit):
    """The post-test's points, by NumPy: its networks normalised, less the
    fitted networks' column means, on the fitted axes; a code that never
    occurs in the new lines stays a column of zeros."""
    post = talk(2, n_conversations=6, shift=0.3).assign(D=0)
    with pytest.warns(tolva.TolvaWarning, match="code 'D' never occurs in these lines"):
        placed = fit.project(post)
    assert list(placed.networks.columns) == list(fit.networks.columns)
    assert (placed.networks.filter(like="D").to_numpy() == 0).all()
    fitted_means = normalized(fit.networks.to_numpy()).mean(axis=0)
    want = (normalized(placed.networks.to_numpy()) - fitted_means) @ fit.loadings.to_numpy()
    np.testing.assert_allclose(placed.points.to_numpy(), want, rtol=0, atol=1e-12)
    assert len(placed.units) == 21 and set(placed.group_tests["dimension"]) == {1, 2, 3}


@pytest.mark.parametrize(
    "change, options, message",
    [
        ("drop C", {}, "no code column 'C' in the data frame"),
        (None, {"speaker": "nobody"}, "no speaker column 'nobody'"),
        (None, {"window": 3}, "unexpected keyword argument 'window'"),
    ],
)
def test_mistakes_in_placing_new_lines(fit, change, options, message):
    post = talk(2).drop(columns=["C"]) if change == "drop C" else talk(2)
    with pytest.raises((tolva.InputError, TypeError), match=message):
        fit.project(post, **options)


def test_a_saved_result_loads_with_equal_tables_and_works(fit, tmp_path):
    folder = fit.save(tmp_path / "kept")
    assert sorted(p.name for p in folder.iterdir()) == sorted({*saved.FILES, "tolva-manifest.json"})
    back = tolva.load(folder)
    for name in TABLES:
        pd.testing.assert_frame_equal(getattr(back, name), getattr(fit, name))
    pd.testing.assert_series_equal(back.explained, fit.explained)
    assert back.results() == fit.results() and back.warnings == fit.warnings
    post = talk(2, shift=0.3)
    pd.testing.assert_frame_equal(back.project(post).points, fit.project(post).points)
    page = back.report(tmp_path / "report")
    # The report folder holds the saved form too, and loads as well.
    again = tolva.load(page.parent)
    for name in TABLES:
        pd.testing.assert_frame_equal(getattr(again, name), getattr(fit, name))


def _edit_state(folder, edit):
    path = folder / saved.STATE
    doc = json.loads(path.read_text())
    edit(doc)
    path.write_text(json.dumps(doc))


@pytest.mark.parametrize(
    "edit, message",
    [
        (lambda doc: doc.update(format=99), "holds a result saved in format 99; this tolva (0.1.0) reads format 1"),
        (
            lambda doc: doc["state"]["made_of"]["settings"].update(type="os.system"),
            "names the unknown type 'os.system'",
        ),
        (lambda doc: doc["state"]["made_of"].update(points={"$": "eval", "x": "1"}), "unknown kind 'eval'"),
        (lambda doc: doc["state"]["made_of"].update(points={"$": "array", "row": 10**6}), "does not read"),
    ],
)
def test_a_folder_of_another_format_or_tampered_with_is_refused(fit, tmp_path, edit, message):
    folder = fit.save(tmp_path / "kept")
    _edit_state(folder, edit)
    with pytest.raises(tolva.InputError, match=message.replace("(", r"\(").replace(")", r"\)")):
        tolva.load(folder)


def test_nothing_but_plain_values_is_read(fit, tmp_path):
    """An array's type is one of a few numeric ones, its bytes fit its shape."""
    import pyarrow as pa
    import pyarrow.parquet as pq

    folder = fit.save(tmp_path / "kept")
    table = pq.read_table(folder / saved.ARRAYS)
    for column, value, message in [
        ("dtype", "object", "an array of type 'object'"),
        ("shape", [3, 3], "bytes do not fit"),
    ]:
        values = table.column(column).to_pylist()
        values[0] = value
        kind = pa.list_(pa.int64()) if column == "shape" else pa.string()
        pq.write_table(
            table.set_column(table.schema.get_field_index(column), column, pa.array(values, kind)),
            folder / saved.ARRAYS,
        )
        with pytest.raises(tolva.InputError, match=message):
            tolva.load(folder)


def test_saving_never_writes_over_files_it_did_not_write(fit, tmp_path):
    mine = tmp_path / "mine"
    mine.mkdir()
    (mine / "notes.txt").write_text("keep")
    with pytest.raises(tolva.InputError):
        fit.save(mine)
    assert [p.name for p in mine.iterdir()] == ["notes.txt"]
    with pytest.raises(tolva.InputError, match="is not a saved tolva result: it holds no tolva-result.json"):
        tolva.load(mine)


def test_what_a_result_shows_is_what_users_may_rely_on(fit):
    assert dir(fit) == sorted(type(fit).PUBLIC)
    for name in type(fit).PUBLIC:
        getattr(fit, name)
    # and every table a result holds is saved
    assert set(saved.TABLES) <= set(type(fit).PUBLIC)
