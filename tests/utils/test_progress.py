"""Progress of long loops: a text bar on the error stream once the work runs long, nothing before."""

import pickle
import time

import joblib
import pytest
import tqdm
from sklearn.tree import DecisionTreeRegressor

from kavrin.data.feature_selection.rcit import FeatureSelectRCIT
from kavrin.models.tune.grid_search import ModelTuneGridSearch
from kavrin.models.wrappers.sklearn import KvSKLearnRegressor
from kavrin.testsuite.diagnose.residual_cluster import ResidualClusterTest
from kavrin.testsuite.diagnose.robustness import RobustnessTest
from kavrin.testsuite.explain.hstatistic import HStatistics
from kavrin.testsuite.explain.pfi import PFIExplainer
from kavrin.testsuite.suite import LocalTestSuite
from kavrin.utils import progress as progress_module
from kavrin.utils.progress import counted, progress
from tests.conftest import JOBLIB_BACKENDS
from tests.data.feature_selection.conftest import dataset_of, planted_frame
from tests.models.tune.conftest import toy_dataset
from tests.testsuite.diagnose.conftest import make_dataset, regression_frame, true_regression_model
from tests.testsuite.explain.conftest import FittedAdditive, numeric_data


def last_line(stream):
    """The bar as it reads last: text bars redraw their line after a carriage return."""
    return stream.rstrip("\n").split("\n")[-1].split("\r")[-1]


def test_quick_work_prints_nothing_and_long_work_leaves_a_finished_bar(capsys, monkeypatch):
    for _ in progress(range(3), desc="Quick"):
        pass
    assert capsys.readouterr().err == ""
    monkeypatch.setattr(progress_module, "DELAY", 0.05)
    for _ in progress(range(3), desc="Slow"):
        time.sleep(0.04)
    shown = capsys.readouterr()
    assert shown.out == ""
    assert last_line(shown.err).startswith("Slow: 100%|") and "3/3" in last_line(shown.err)
    assert shown.err.endswith("\n")


def test_the_bar_is_text_not_a_widget(capsys, monkeypatch):
    monkeypatch.setattr(progress_module, "DELAY", 0)
    with progress(total=2, desc="Counted") as bar:
        bar.update(2)
    assert isinstance(bar, tqdm.std.tqdm)
    assert "tqdm.notebook" not in {cls.__module__ for cls in type(bar).__mro__}
    assert "Counted: 100%|" in capsys.readouterr().err


def square(x):
    return x * x


@pytest.mark.parametrize("backend, n_jobs", JOBLIB_BACKENDS)
def test_counted_work_runs_in_any_joblib_backend_and_its_bar_ends_at_the_total(backend, n_jobs, capsys,
                                                                              monkeypatch):
    monkeypatch.setattr(progress_module, "DELAY", 0)
    with progress(total=4, desc="Counted") as bar, joblib.parallel_backend(backend, n_jobs=n_jobs):
        squares = joblib.Parallel()(joblib.delayed(counted(square, bar))(x) for x in range(4))
    assert squares == [0, 1, 4, 9] and bar.n == 4
    assert last_line(capsys.readouterr().err).startswith("Counted: 100%|██████████| 4/4")


def test_a_copy_sent_elsewhere_is_silent_and_work_that_fails_leaves_the_bar_where_it_stopped(capsys, monkeypatch):
    monkeypatch.setattr(progress_module, "DELAY", 0)
    with pytest.raises(ZeroDivisionError), progress(total=3, desc="Stopped") as bar:
        copy = pickle.loads(pickle.dumps(bar))
        copy.update(3)
        counted(square, bar)(2)
        counted(lambda x: x / 0, bar)(1)
    assert (copy.total, copy.n, bar.n) == (3, 0, 1)
    assert "1/3" in last_line(capsys.readouterr().err)


def tuned():
    model = KvSKLearnRegressor(DecisionTreeRegressor(random_state=0), name="tree")
    return ModelTuneGridSearch(toy_dataset("regression"), model).run({"max_depth": [1, 2, 3]}, cv=2)


def suite_export(tmp_path):
    suite = LocalTestSuite(dataset=numeric_data(), model=FittedAdditive(), name="progress-export")
    for name in ("a", "b"):
        suite.register(name=name, test_result=HStatistics(numeric_data(), FittedAdditive()).run(sample_size=50))
    suite.export_report(path=str(tmp_path / "report.html"))


@pytest.mark.parametrize("work, expected", [
    (lambda tmp: HStatistics(numeric_data(n_features=4), FittedAdditive()).run(sample_size=50),
     "H-statistic pairs: 100%|██████████| 6/6"),
    (lambda tmp: PFIExplainer(numeric_data(), FittedAdditive()).run(sample_size=50, n_repeats=2),
     "Permutation importance: 100%|██████████| 7/7"),
    (lambda tmp: RobustnessTest(make_dataset(regression_frame(200)), true_regression_model()).run(
        n_repeats=3, noise_levels=(0.1, 0.2)), "Robustness repeats: 100%|██████████| 6/6"),
    (lambda tmp: ResidualClusterTest(make_dataset(regression_frame(200)), true_regression_model()).run(
        response_type="abs_residual_perturb", n_repeats=2, n_clusters=2, rf_n_estimators=25, sample_size=60),
     "Residual clusters: 100%|██████████| 27/27"),
    (lambda tmp: FeatureSelectRCIT(dataset_of(planted_frame(n=300))).run(), "RCIT tests: "),
    (lambda tmp: tuned(), "Tuning fits: 100%|██████████| 6/6"),
    (lambda tmp: suite_export(tmp), "Report results: 100%|██████████| 2/2"),
], ids=["hstatistic", "pfi", "robustness", "residual-clusters", "rcit", "tuning", "export"])
def test_long_loops_show_their_bar(work, expected, capsys, monkeypatch, tmp_path, mlflow_home):
    monkeypatch.setattr(progress_module, "DELAY", 0)
    work(tmp_path)
    assert last_line(capsys.readouterr().err).startswith(expected)
