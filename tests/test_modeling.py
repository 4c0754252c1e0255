"""modeling: centring, mean confidence intervals, outlier intervals, two-group tests.

Oracles: numpy (mean, std with ddof=1, median, percentile) and scipy.stats
(t.ppf, ttest_ind with equal_var=False, mannwhitneyu with the asymptotic
method and continuity correction, which equal R's t.test and
wilcox.test(exact=FALSE, correct=TRUE)). Tolerances: statistics built from
sums agree to rtol 1e-12; p-values, which go through the incomplete beta
function or erfc, to rtol 1e-10 (the observed gap is below 1e-12). The t
quantile stops its Newton iteration on a step below 1e-13 relative to x =
df/(df + t^2); as x nears 1 with many degrees of freedom that leaves relative
errors in t that grow from about 1e-11 at 300 df to about 1e-9 at 1e4 df, so
interval bounds are checked to 1e-10 up to 500 units and to 3e-9 beyond.
"""

import warnings

import numpy as np
import pytest
from scipy import stats

from _tolva import modeling as mod

IN2 = "ndarray[dtype=float64, shape=(*, *), order='C', device='cpu']"
OUT2 = "numpy.ndarray[dtype=float64, shape=(*, *)]"
INF = np.inf
NAN = np.nan


def col(*values):
    """One dimension of unit points: a column vector."""
    return np.array(values, dtype=float)[:, None]


# --- registration -----------------------------------------------------------------

MEAN_CI_DOC = """t-based confidence interval for the mean of a group of MERIX unit points.

For each dimension computes: mean ± t(α/2, n-1) × (SD / sqrt(n))
where α = 1 - conf_level.

Parameters
----------
points     : ndarray (n_units × n_dims)  — one row per unit in the group
conf_level : float  confidence level, e.g. 0.95 (default)

Returns (n_dims × 3) array: columns are [mean, ci_lower, ci_upper].
When n_units == 1 the CI bounds are ±inf."""

OUTLIER_CI_DOC = """Outlier interval based on IQR (Tukey fence) for a group of MERIX unit points.

For each dimension d:
  lower[d] = -iqr_factor * IQR(points[:, d])
  upper[d] = +iqr_factor * IQR(points[:, d])

  oi = IQR(each dim) * iqr_factor
  result = matrix([[−oi], [+oi]])

IQR uses type-7 / Hyndman-Fan #7 quantile (R default,
identical to numpy's percentile(method='linear')).

Parameters
----------
points     : ndarray (n_units × n_dims)  — one row per unit
iqr_factor : float  multiplier applied to IQR (default 1.5)

Returns (n_dims × 2) array: columns are [lower, upper].
All entries are NaN when n_units == 0."""

GROUP_STATS_DOC = """Per-dimension two-group comparison statistics.

Computes Welch t-test (t, df, p-value, Cohen's d, means, SDs) and
Wilcoxon rank-sum test (U, p-value, rank-biserial effect, medians)
for each dimension independently.

Parameters
----------
g1 : ndarray (n1 × n_dims)  — unit points for group 1
g2 : ndarray (n2 × n_dims)  — unit points for group 2

Returns GroupStatsResult.

Notes
-----
Parametric entries are NaN when n < 2 for either group.
Wilcoxon p-values use the normal approximation (tie + continuity
correction), matching R's wilcox.test(..., exact=FALSE, correct=TRUE)."""

RESULT_DOC = """Two-group comparison statistics returned by group_stats().

Attributes
----------
n1, n2       : int  — sample sizes
Parametric (Welch t-test):
  t          : ndarray (n_dims,)  — t-statistics
  df         : ndarray (n_dims,)  — Welch–Satterthwaite degrees of freedom
  pvalue_t   : ndarray (n_dims,)  — two-tailed p-values
  cohens_d   : ndarray (n_dims,)  — Cohen's d (pooled SD)
  means      : ndarray (2 × n_dims)  — row 0 = group1, row 1 = group2
  sds        : ndarray (2 × n_dims)  — sample standard deviations
Non-parametric (Wilcoxon rank-sum):
  U          : ndarray (n_dims,)  — U for group 1 (= R's W statistic)
  pvalue_u   : ndarray (n_dims,)  — two-tailed p-values (normal approx)
  effect_r   : ndarray (n_dims,)  — rank-biserial: 1 − 2·U / (n1·n2)
  medians    : ndarray (2 × n_dims)  — row 0 = group1, row 1 = group2"""

PROPERTIES = ["n1", "n2", "t", "df", "pvalue_t", "cohens_d", "means", "sds", "U", "pvalue_u",
              "effect_r", "medians"]  # fmt: skip


def test_modeling_entries_in_catalogue_order():
    names = [k for k in vars(mod) if not k.startswith("__")]
    assert names == ["center_points", "mean_ci", "outlier_ci", "GroupStatsResult", "group_stats"]


@pytest.mark.parametrize(
    ("fn", "signature", "doc"),
    [
        (mod.center_points, f"center_points(values: {IN2}) -> {OUT2}",
         "Subtract column means (center each column to zero)."),
        (mod.mean_ci, f"mean_ci(points: {IN2}, conf_level: float = 0.95) -> {OUT2}", MEAN_CI_DOC),
        (mod.outlier_ci, f"outlier_ci(points: {IN2}, iqr_factor: float = 1.5) -> {OUT2}",
         OUTLIER_CI_DOC),
        (mod.group_stats,
         f"group_stats(g1: {IN2}, g2: {IN2}) -> _tolva.modeling.GroupStatsResult", GROUP_STATS_DOC),
    ],
    ids=["center_points", "mean_ci", "outlier_ci", "group_stats"],
)  # fmt: skip
def test_signature_and_docstring(fn, signature, doc):
    assert fn.__doc__ == f"{signature}\n\n{doc}"


def test_group_stats_result_class_surface():
    cls = mod.GroupStatsResult
    assert cls.__doc__ == RESULT_DOC
    assert [k for k in vars(cls) if k in PROPERTIES or k == "__repr__"] == [*PROPERTIES, "__repr__"]
    for name in PROPERTIES:
        prop = vars(cls)[name]
        assert prop.fset is None
        result = "int" if name in ("n1", "n2") else "object"
        assert prop.fget.__nb_signature__[0][0] == f"def (self) -> {result}"
    assert cls.__repr__.__nb_signature__[0][0] == "def __repr__(self) -> str"
    with pytest.raises(TypeError):
        cls()


@pytest.mark.parametrize(
    "call",
    [
        lambda: mod.center_points([[1.0, 2.0]]),
        lambda: mod.mean_ci(np.ones(3)),
        lambda: mod.outlier_ci(np.ones((2, 2)), "1.5"),
        lambda: mod.group_stats(np.ones((2, 2)), None),
        lambda: mod.mean_ci(np.ones((2, 2), dtype=complex)),
    ],
    ids=["list", "1-D", "str-factor", "none", "complex"],
)
def test_refused_arguments_raise_type_error(call):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        call()


# --- center_points -------------------------------------------------------------------


def test_center_points_matches_numpy(rng):
    x = rng.normal(5.0, 3.0, size=(17, 4))
    before = x.copy()
    got = mod.center_points(x)
    np.testing.assert_allclose(got, x - x.mean(axis=0), rtol=0, atol=1e-13)
    np.testing.assert_allclose(got.mean(axis=0), 0, atol=1e-14)
    np.testing.assert_array_equal(x, before)
    # Other dtypes and layouts are converted, with the same result.
    for other in (np.asfortranarray(x), x.T.copy().T, x.astype(np.float32).astype(np.float64)):
        np.testing.assert_allclose(mod.center_points(other), other - other.mean(axis=0), atol=1e-13)
    ints = rng.integers(-50, 50, size=(6, 3))
    np.testing.assert_allclose(mod.center_points(ints), ints - ints.mean(axis=0), atol=1e-13)


def test_center_points_degenerate_shapes():
    assert mod.center_points(np.zeros((3, 0))).shape == (3, 0)
    np.testing.assert_array_equal(mod.center_points(np.array([[4.0, -2.0, 1e300]])), [[0, 0, 0]])
    got = mod.center_points(np.array([[1.0, 2.0], [NAN, 4.0], [3.0, 9.0]]))
    assert np.isnan(got[:, 0]).all()
    np.testing.assert_array_equal(got[:, 1], [-3, -1, 4])


@pytest.mark.parametrize(
    ("shape", "message"),
    [
        ((0, 2), "each_row(): incompatible size; expected 1x2, got 0x2"),
        ((0, 3), "each_row(): incompatible size; expected 1x3, got 0x3"),
        ((0, 0), "each_row(): incompatible size; expected 1x0, got 0x0"),
    ],
)
def test_center_points_without_rows_is_refused(shape, message):
    with pytest.raises(RuntimeError) as err:
        mod.center_points(np.zeros(shape))
    assert str(err.value) == message


# --- mean_ci -----------------------------------------------------------------------------

WORKED_POINTS = np.array([[1, 2, 0.5], [2, 2, -1.5], [3, 2, 2], [4, 2, 1], [5, 2, 3]], dtype=float)


def test_mean_ci_worked_example():
    # mean -+ scipy.stats.t.ppf(0.975 or 0.995, 4) * std(ddof=1) / sqrt(5), to the digits given
    got = mod.mean_ci(WORKED_POINTS)
    expected = [[3, 1.03675683852, 4.96324316148], [2, 2, 2], [1, -1.10534374100, 3.10534374100]]
    np.testing.assert_allclose(got, expected, rtol=5e-12)
    assert got.shape == (3, 3) and got.dtype == np.float64 and got.flags.c_contiguous
    np.testing.assert_allclose(
        mod.mean_ci(WORKED_POINTS, 0.99)[0], [3, -0.255586704758, 6.25558670476], rtol=5e-12
    )
    np.testing.assert_array_equal(mod.mean_ci(WORKED_POINTS, conf_level=0.95), got)


@pytest.mark.parametrize("n", [2, 3, 7, 40, 500, 20000])
@pytest.mark.parametrize("conf_level", [0.5, 0.8, 0.95, 0.99, 0.9999])
def test_mean_ci_matches_scipy_t(rng, n, conf_level):
    x = rng.normal(-2.0, 4.0, size=(n, 3))
    mean = x.mean(axis=0)
    half = stats.t.ppf(1 - (1 - conf_level) / 2, n - 1) * x.std(axis=0, ddof=1) / np.sqrt(n)
    got = mod.mean_ci(x, conf_level)
    np.testing.assert_allclose(got[:, 0], mean, rtol=1e-12, atol=1e-14)
    rtol = 1e-10 if n <= 500 else 3e-9  # see the module docstring
    np.testing.assert_allclose(got[:, 2] - got[:, 0], half, rtol=rtol)
    np.testing.assert_allclose(got[:, 0] - got[:, 1], half, rtol=rtol)


MEAN_CI_EDGES = [
    # (points, conf_level, expected rows)
    (np.zeros((0, 4)), 0.95, [[NAN, NAN, NAN]] * 4),
    (np.array([[1.5, -7.0]]), 0.95, [[1.5, -INF, INF], [-7.0, -INF, INF]]),
    (col(4, 4, 4), 0.95, [[4, 4, 4]]),
    (col(1, 3), 0.95, [[2, -10.7062047362, 14.7062047362]]),  # sd 1: tcrit = scipy t.ppf(0.975, 1)
    (col(1, 2, 3, 4, 5), 0.0, [[3, 3, 3]]),
    (col(1, 2, 3, 4, 5), 1.0, [[3, -INF, INF]]),
    (col(2, 2, 2), 1.5, [[2, NAN, NAN]]),  # infinite tcrit times a zero sd
    (col(1, 2, 3, 4, 5), -1.0, [[3, INF, -INF]]),
    (col(1, 2, 3, 4, 5), NAN, [[3, NAN, NAN]]),
    (col(1, NAN, 3), 0.95, [[NAN, NAN, NAN]]),
    (col(1, INF, 3), 0.95, [[INF, NAN, NAN]]),
]


@pytest.mark.parametrize(("points", "conf_level", "expected"), MEAN_CI_EDGES)
def test_mean_ci_degenerate_input(points, conf_level, expected):
    got = mod.mean_ci(points, conf_level)
    np.testing.assert_allclose(got, np.array(expected, dtype=float), rtol=5e-12)


def test_mean_ci_negative_level_reverses_bounds():
    lo, hi = mod.mean_ci(col(1, 2, 3, 4, 5), -0.5)[0, 1:]
    assert lo > 3 > hi


def test_mean_ci_no_dimensions():
    assert mod.mean_ci(np.zeros((5, 0))).shape == (0, 3)


# --- outlier_ci ----------------------------------------------------------------------------

OUTLIER_WORKED = [
    # (column, default-factor interval)
    ((1, 2, 3, 4, 5), [-3, 3]),
    ((1, 2, 3, 4), [-2.25, 2.25]),
    ((10, 0, 5), [-7.5, 7.5]),
    ((5, 10, 0), [-7.5, 7.5]),
]


@pytest.mark.parametrize(("values", "expected"), OUTLIER_WORKED)
def test_outlier_ci_worked_examples(values, expected):
    got = mod.outlier_ci(col(*values))
    np.testing.assert_array_equal(got, [expected])
    assert got.shape == (1, 2) and got.dtype == np.float64


@pytest.mark.parametrize("n", [1, 2, 3, 4, 5, 8, 31, 200])
@pytest.mark.parametrize("ties", [False, True], ids=["continuous", "ties"])
def test_outlier_ci_matches_numpy_percentile(rng, n, ties):
    x = rng.integers(0, 6, size=(n, 3)).astype(float) if ties else rng.normal(size=(n, 3))
    for factor in (1.5, 3.0, 0.7):
        q25, q75 = np.percentile(x, [25, 75], axis=0, method="linear")
        b = (q75 - q25) * factor
        got = mod.outlier_ci(x, factor)
        np.testing.assert_allclose(got, np.column_stack([-b, b]), rtol=1e-12, atol=1e-14)
        np.testing.assert_array_equal(got[:, 0], -got[:, 1])  # exactly symmetric


def sorted_iqr(x):
    """The interquartile range of each column from a full sort, with the
    type-7 interpolation written out in the same floating-point operations."""
    s = np.sort(x, axis=0)
    n = len(s)

    def quantile(p):
        h = (n - 1) * p
        j = int(np.floor(h))
        f = h - j
        return (1 - f) * s[j] + f * s[j + 1]

    with np.errstate(over="ignore", invalid="ignore"):  # infinite quartiles
        return quantile(0.75) - quantile(0.25)


# Large columns are searched by the leading bits of their values rather than
# sorted: values sharing them, few distinct values and infinities take the
# longer paths of that search.
LARGE_COLUMNS = {
    "normal": lambda rng, n: rng.normal(size=n),
    "rounded": lambda rng, n: np.round(rng.normal(size=n), 2),
    "few values": lambda rng, n: rng.integers(0, 4, size=n).astype(float),
    "narrow": lambda rng, n: 1 + rng.random(n) * 1e-9,
    "infinities": lambda rng, n: np.where(rng.random(n) < 0.3, INF, rng.normal(size=n)),
    "both infinities": lambda rng, n: rng.choice([-INF, INF, -1.7e308, 1.7e308, 0.0], size=n),
    "wide": lambda rng, n: rng.standard_cauchy(size=n) * 1e300,
    "subnormal": lambda rng, n: rng.integers(-500, 500, size=n) * 5e-324,
    "signed zeros": lambda rng, n: np.where(rng.random(n) < 0.5, -0.0, 0.0) + (rng.random(n) < 0.1),
}


@pytest.mark.parametrize("n", [4096, 70001])
def test_outlier_ci_large_columns_match_sorting(rng, n):
    x = np.column_stack([make(rng, n) for make in LARGE_COLUMNS.values()])
    b = sorted_iqr(x) * 1.5
    expected = np.column_stack([-b, b])
    for form in (x, np.asfortranarray(x), x[:, ::-1][:, ::-1]):
        np.testing.assert_array_equal(mod.outlier_ci(form), expected)
    x[n // 3, 2] = NAN
    got = mod.outlier_ci(x)
    assert np.isnan(got[2]).all()
    np.testing.assert_array_equal(np.delete(got, 2, axis=0), np.delete(expected, 2, axis=0))


def test_outlier_ci_ignores_row_order(rng):
    x = rng.normal(size=(23, 4))
    np.testing.assert_array_equal(mod.outlier_ci(x), mod.outlier_ci(x[rng.permutation(23)]))


OUTLIER_EDGES = [
    # (points, iqr_factor, expected)
    (np.zeros((0, 3)), 1.5, [[NAN, NAN]] * 3),
    (np.array([[2.5, -1.0]]), 1.5, [[-0.0, 0.0], [-0.0, 0.0]]),  # single unit: IQR 0
    (col(7, 7, 7, 7), 1.5, [[-0.0, 0.0]]),
    (col(1, 2, 3, 4, 5), 0.0, [[-0.0, 0.0]]),
    (col(1, 2, 3, 4, 5), -1.0, [[2.0, -2.0]]),
    (col(1, 2, 3, 4, 5), NAN, [[NAN, NAN]]),
    (col(7, 7, 7), INF, [[NAN, NAN]]),  # 0 * inf
    (col(-INF, 1, 2, INF), 1.0, [[-INF, INF]]),
    (col(INF, INF, INF), 1.0, [[NAN, NAN]]),  # inf - inf
    # a quartile exactly on the value next to an infinity: 0 * inf, as numpy.percentile
    (col(1, 2, 3, 4, INF), 1.0, [[NAN, NAN]]),
]


@pytest.mark.parametrize(("points", "iqr_factor", "expected"), OUTLIER_EDGES)
def test_outlier_ci_degenerate_input(points, iqr_factor, expected):
    got = mod.outlier_ci(points, iqr_factor)
    expected = np.array(expected, dtype=float)
    np.testing.assert_array_equal(got, expected)
    signed = ~np.isnan(expected)  # -0.0 and 0.0 compare equal: check the signs too
    np.testing.assert_array_equal(np.signbit(got[signed]), np.signbit(expected[signed]))


def test_outlier_ci_no_dimensions():
    assert mod.outlier_ci(np.zeros((4, 0))).shape == (0, 2)


@pytest.mark.parametrize("where", [0, 2, 4])
def test_outlier_ci_nan_column_has_nan_bounds(rng, where):
    # NaN is unordered: wherever it sits, its column has no quartiles, and
    # the other columns keep their intervals.
    x = rng.normal(size=(5, 3))
    clean = mod.outlier_ci(x)
    x[where, 1] = NAN
    got = mod.outlier_ci(x)
    assert np.isnan(got[1]).all()
    np.testing.assert_array_equal(got[[0, 2]], clean[[0, 2]])


# --- group_stats -------------------------------------------------------------------------------


def scipy_group_stats(g1, g2):
    """The same statistics, dimension by dimension, from scipy and numpy."""
    n1, n2 = len(g1), len(g2)
    out = {k: [] for k in ("t", "df", "pvalue_t", "cohens_d", "U", "pvalue_u", "effect_r")}
    for x, y in zip(g1.T, g2.T, strict=False):
        with warnings.catch_warnings():
            # scipy warns about a constant group, where the test is still defined.
            warnings.filterwarnings("ignore", "Precision loss", RuntimeWarning)
            welch = stats.ttest_ind(x, y, equal_var=False)
        rank = stats.mannwhitneyu(
            x, y, alternative="two-sided", method="asymptotic", use_continuity=True
        )
        s1, s2 = x.std(ddof=1), y.std(ddof=1)
        pooled = np.sqrt(((n1 - 1) * s1**2 + (n2 - 1) * s2**2) / (n1 + n2 - 2))
        out["t"].append(welch.statistic)
        out["df"].append(welch.df)
        out["pvalue_t"].append(welch.pvalue)
        out["cohens_d"].append((x.mean() - y.mean()) / pooled)
        out["U"].append(rank.statistic)
        out["pvalue_u"].append(rank.pvalue)
        out["effect_r"].append(1 - 2 * rank.statistic / (n1 * n2))
    out = {k: np.array(v) for k, v in out.items()}
    out["means"] = np.vstack([g1.mean(axis=0), g2.mean(axis=0)])
    out["sds"] = np.vstack([g1.std(axis=0, ddof=1), g2.std(axis=0, ddof=1)])
    out["medians"] = np.vstack([np.median(g1, axis=0), np.median(g2, axis=0)])
    return out


RTOL = {"pvalue_t": 1e-10, "pvalue_u": 1e-10}  # through the special functions; 1e-12 otherwise


def assert_matches_scipy(r, g1, g2):
    expected = scipy_group_stats(g1, g2)
    for name, want in expected.items():
        np.testing.assert_allclose(
            getattr(r, name), want, rtol=RTOL.get(name, 1e-12), atol=1e-300, err_msg=name
        )


@pytest.mark.parametrize(("n1", "n2"), [(2, 2), (2, 9), (5, 7), (12, 3), (30, 45), (200, 150)])
@pytest.mark.parametrize("ties", [False, True], ids=["continuous", "ties"])
def test_group_stats_matches_scipy(rng, n1, n2, ties):
    if ties:
        g1 = rng.integers(0, 5, size=(n1, 4)).astype(float)
        g2 = rng.integers(1, 6, size=(n2, 4)).astype(float)
        g1[:2] = [[0.0], [4.0]]  # never two constant columns: Welch needs some spread
    else:
        g1 = rng.normal(0.0, 1.0, size=(n1, 4))
        g2 = rng.normal(0.6, 2.0, size=(n2, 4))
    r = mod.group_stats(g1, g2)
    assert (r.n1, r.n2) == (n1, n2)
    assert_matches_scipy(r, g1, g2)


# Groups of more than a few hundred units are ranked by sorting each group and
# merging the two.
LARGE_GROUPS = {
    "continuous": lambda rng, n: rng.normal(size=(n, 3)),
    "rounded": lambda rng, n: np.round(rng.normal(size=(n, 3)), 1),
    "integers": lambda rng, n: rng.integers(-2, 3, size=(n, 3)).astype(float),
    "signed zeros": lambda rng, n: np.where(rng.random((n, 3)) < 0.5, -0.0, 1.0)
    * rng.integers(0, 3, size=(n, 3)),
}


@pytest.mark.parametrize("kind", LARGE_GROUPS)
def test_group_stats_large_groups_match_scipy(rng, kind):
    g1, g2 = LARGE_GROUPS[kind](rng, 700), LARGE_GROUPS[kind](rng, 1300)
    r = mod.group_stats(g1, g2)
    assert_matches_scipy(r, g1, g2)
    u = [stats.mannwhitneyu(x, y, method="asymptotic").statistic for x, y in zip(g1.T, g2.T)]
    np.testing.assert_array_equal(r.U, u)  # rank sums of halves are exact


# Values of the worked examples: scipy.stats.ttest_ind(equal_var=False) for t and
# its p-value, the Welch-Satterthwaite formula for df, mannwhitneyu(method=
# "asymptotic") for U and its p-value, and the pooled-SD formula for d, to the
# digits given (SciPy 1.18.1).


def test_group_stats_worked_example():
    g1, g2 = col(1, 2, 3, 4, 5), col(6, 7, 8, 9, 10)
    r = mod.group_stats(g1, g2)
    assert repr(r) == "<GroupStatsResult n1=5 n2=5>"
    expected = {
        "means": [[3], [8]], "sds": [[1.5811388300841898], [1.5811388300841898]], "t": [-5],
        "df": [8], "pvalue_t": [0.00105282579337], "cohens_d": [-3.16227766016838], "U": [0],
        "pvalue_u": [0.0121857803553], "effect_r": [1], "medians": [[3], [8]],
    }  # fmt: skip
    for name, want in expected.items():
        np.testing.assert_allclose(getattr(r, name), want, rtol=1e-11, err_msg=name)
    assert_matches_scipy(r, g1, g2)


def test_group_stats_worked_example_with_ties():
    g1, g2 = col(1, 2, 2, 3), col(2, 3, 3, 4, 5)
    r = mod.group_stats(g1, g2)
    expected = {
        "U": [3], "pvalue_u": [0.0993422478535], "effect_r": [0.7], "t": [-2.14330352494],
        "df": [6.95908254283], "pvalue_t": [0.0695243694991], "cohens_d": [-1.38041861606],
        "medians": [[2], [3]],
    }  # fmt: skip
    for name, want in expected.items():
        np.testing.assert_allclose(getattr(r, name), want, rtol=1e-11, err_msg=name)
    assert_matches_scipy(r, g1, g2)


GROUP_EDGES = [
    # (g1, g2, expected entries); p-values from scipy.stats.mannwhitneyu(method="asymptotic")
    (col(4), col(1, 2, 3), {
        "sds": [[NAN], [1]], "t": [NAN], "df": [NAN], "pvalue_t": [NAN], "cohens_d": [NAN],
        "means": [[4], [2]], "medians": [[4], [2]], "U": [3], "pvalue_u": [0.371093369523],
        "effect_r": [-1]}),
    # Both constant, different means: no standard error and no spread, so t and
    # d are undefined; the rank test still sees complete separation.
    (col(2, 2), col(3, 3), {
        "t": [NAN], "df": [NAN], "pvalue_t": [NAN], "cohens_d": [NAN], "sds": [[0], [0]],
        "U": [0], "pvalue_u": [0.193930852282], "effect_r": [1]}),
    # All values equal: nothing differs, d = 0, the rank variance is 0 with U = mu.
    (col(5, 5, 5), col(5, 5), {
        "t": [NAN], "cohens_d": [0], "U": [3], "pvalue_u": [1], "effect_r": [0]}),
    # The same constant in groups of other sizes: their rounded means differ in
    # the last bit (0.001 and 0.0010000000000000002), the values do not.
    (col(*[0.001] * 7), col(*[0.001] * 19), {"t": [NAN], "cohens_d": [0]}),
    (col(*[0.1] * 8), col(*[0.1] * 28), {"t": [NAN], "cohens_d": [0]}),
    (col(-0.0, -0.0), col(0.0, 0.0, 0.0), {"cohens_d": [0]}),  # -0 equals +0
    # Different constants, however close: an unbounded effect.
    (col(*[0.001] * 7), col(*[np.nextafter(0.001, 1)] * 19), {"t": [NAN], "cohens_d": [NAN]}),
    (col(1, 2, 3), col(1, 2, 3), {
        "t": [0], "pvalue_t": [1], "cohens_d": [0], "U": [4.5], "pvalue_u": [1], "effect_r": [0]}),
    # Infinities are ordered values for the medians and the rank test.
    (col(1, 2, INF), col(-INF, 0, 0.5), {
        "means": [[INF], [-INF]], "sds": [[NAN], [NAN]], "t": [NAN], "cohens_d": [NAN],
        "medians": [[2], [0]], "U": [9], "effect_r": [-1]}),
    (col(-0.0, 1), col(0.0, 2), {"U": [1.5], "medians": [[0.5], [1]]}),  # -0 ties +0
]  # fmt: skip


@pytest.mark.parametrize(("g1", "g2", "expected"), GROUP_EDGES)
def test_group_stats_degenerate_groups(g1, g2, expected):
    r = mod.group_stats(g1, g2)
    for name, want in expected.items():
        np.testing.assert_allclose(getattr(r, name), want, rtol=1e-11, err_msg=name)


@pytest.mark.parametrize(
    ("g1", "g2"),
    [(np.zeros((0, 3)), np.full((4, 3), NAN)), (np.full((4, 3), NAN), np.zeros((0, 1)))],
    ids=["n1=0", "n2=0"],
)
def test_group_stats_empty_group_gives_all_nan(g1, g2):
    r = mod.group_stats(g1, g2)
    assert (r.n1, r.n2) == (len(g1), len(g2))
    for name in PROPERTIES[2:]:
        value = getattr(r, name)
        assert value.shape == ((2, 3) if name in ("means", "sds", "medians") else (3,))
        assert np.isnan(value).all()


def test_group_stats_no_dimensions():
    r = mod.group_stats(np.zeros((3, 0)), np.zeros((2, 0)))
    assert r.t.shape == (0,) and r.means.shape == (2, 0) and r.medians.shape == (2, 0)


@pytest.mark.parametrize("swap_sizes", [False, True])
def test_group_stats_swapping_groups(rng, swap_sizes):
    g1 = rng.normal(size=(9, 3))
    g2 = np.round(rng.normal(0.5, 1.5, size=(14, 3)), 1)
    g1[:3] = g2[:3]  # ties across the groups
    if swap_sizes:
        g1, g2 = g2, g1
    a, b = mod.group_stats(g1, g2), mod.group_stats(g2, g1)
    # Every quantity below is built from commutative sums and products of the
    # same terms, so the swap is exact, not approximate.
    np.testing.assert_array_equal(b.t, -a.t)
    np.testing.assert_array_equal(b.cohens_d, -a.cohens_d)
    np.testing.assert_array_equal(b.df, a.df)
    np.testing.assert_array_equal(b.pvalue_t, a.pvalue_t)
    np.testing.assert_array_equal(b.pvalue_u, a.pvalue_u)
    np.testing.assert_array_equal(b.U, len(g1) * len(g2) - a.U)
    np.testing.assert_allclose(b.effect_r, -a.effect_r, rtol=0, atol=1e-15)
    np.testing.assert_array_equal(b.means, a.means[::-1])
    np.testing.assert_array_equal(b.medians, a.medians[::-1])


def test_group_stats_nan_is_refused():
    with pytest.raises(RuntimeError) as err:
        mod.group_stats(np.array([[1.0, 2.0], [3.0, NAN]]), np.ones((3, 2)))
    assert str(err.value) == "median(): detected NaN"


def test_group_stats_g2_with_fewer_columns():
    with pytest.raises(IndexError) as err:
        mod.group_stats(np.ones((3, 3)), np.ones((3, 2)))
    assert str(err.value) == "Mat::col(): index out of bounds"


def test_group_stats_ignores_extra_columns_of_g2(rng):
    g1, g2 = rng.normal(size=(6, 2)), rng.normal(size=(5, 4))
    a, b = mod.group_stats(g1, g2), mod.group_stats(g1, g2[:, :2])
    for name in PROPERTIES:
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name))


def test_group_stats_result_object(rng):
    r = mod.group_stats(rng.normal(size=(5, 3)), rng.normal(size=(7, 3)))
    assert type(r) is mod.GroupStatsResult
    assert repr(r) == "<GroupStatsResult n1=5 n2=7>"
    assert type(r.n1) is int
    for name in PROPERTIES[2:]:
        value = getattr(r, name)
        assert value is getattr(r, name)
        assert value.dtype == np.float64 and value.flags.c_contiguous and value.flags.writeable
    assert not np.shares_memory(r.t, r.df)
    r.t[0] = 123.0  # the stored array itself: the write stays visible
    assert r.t[0] == 123.0
    for name in ("n1", "t", "means"):
        with pytest.raises(AttributeError):
            setattr(r, name, 3)


def test_group_stats_converts_other_dtypes(rng):
    g1 = rng.integers(0, 9, size=(6, 2))
    g2 = np.asfortranarray(rng.normal(size=(5, 2)))
    a = mod.group_stats(g1, g2)
    b = mod.group_stats(g1.astype(float), np.ascontiguousarray(g2))
    for name in PROPERTIES:
        np.testing.assert_array_equal(getattr(a, name), getattr(b, name))
