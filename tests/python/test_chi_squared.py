"""util::chiSquared95 against SciPy's chi-squared quantiles."""
import os
import subprocess
from pathlib import Path

import numpy as np
from scipy.stats import chi2


def _dump_table():
    build = Path(os.environ.get("QUORVANE_BUILD_DIR", "build"))
    program = build / "tests" / "util" / "chi_squared_dump"
    assert program.exists(), f"{program} is missing: build the project first"
    out = subprocess.run([str(program)], check=True, capture_output=True, text=True).stdout
    rows = [line.split() for line in out.splitlines()]
    assert [int(k) for k, _ in rows] == list(range(201))
    return np.array([float(v) for _, v in rows])


def test_table_matches_scipy_to_double_precision():
    table = _dump_table()
    assert table[0] == 0.0
    k = np.arange(1, 201)
    reference = chi2.ppf(0.95, k)
    relative = np.abs(table[1:] - reference) / reference
    worst = int(np.argmax(relative)) + 1
    assert relative.max() < 1e-14, f"k = {worst}: {table[worst]!r} vs {reference[worst - 1]!r}"


def test_sampled_entries_are_correctly_rounded():
    """A few entries against a 40-digit root of the regularised incomplete gamma."""
    import mpmath as mp

    mp.mp.dps = 40
    table = _dump_table()
    for k in (1, 2, 3, 7, 10, 50, 99, 150, 200):
        root = mp.findroot(
            lambda x: mp.gammainc(mp.mpf(k) / 2, 0, x / 2, regularized=True) - mp.mpf("0.95"),
            table[k],
        )
        assert abs(table[k] - float(root)) <= np.spacing(float(root)), f"k = {k}"
