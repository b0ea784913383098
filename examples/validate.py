"""End-to-end validation of a credit-default model, written as one HTML report.

The model under validation predicts default ("FlagDefault") on the built-in "TaiwanCredit"
data set. "SEX" is held as a protected feature: the models never see it, and it serves only
to test fairness. A model zoo trains the model under validation, a depth-2 XGBoost (whose
functional-ANOVA decomposition into main effects and pairwise interactions is exact), and a
depth-4 XGBoost as its challenger. A test suite then runs what a model-validation team checks
before a credit model goes live:

- data: summary of the table and drift between the train and test partitions;
- performance: accuracy table, and the comparison with the challenger;
- explanation and interpretation: permutation feature importance, functional-ANOVA
  feature and effect importance, and main effects of the most important features;
- diagnosis: residuals, robustness to noise, reliability (conformal prediction sets),
  resilience on the hardest samples, and the weak and overfit segments of every feature;
- fairness: adverse impact ratio of the approval (no default predicted) between women and men,
  overall and in the segments of the most important features.

Each result is registered in the tracking store (the folder named by ``MLFLOW_HOME``, default
``~/kavrin_mlflow``) and all of them are exported into one standalone HTML report.

    python examples/validate.py [--output kavrin_report/report.html] [--rows N]

``--output`` may name a folder (the report is written there as report.html; a path ending in
a separator always names one, which must exist) or a file; a file name without ".html" gets
it, so that a browser shows the report as a page. The path is checked before any analysis
runs: an empty or blank one is refused.
"""

from __future__ import annotations

import argparse
import os
import time

import numpy as np

from kavrin import DataSet, TestSuite
from kavrin.models import KvXGBClassifier
from kavrin.models.zoo import LocalModelZoo

DATA = "TaiwanCredit"
PROTECTED = "SEX"
# In this table SEX 1 is male and 2 is female; a predicted label 0 (no default) is the
# favourable outcome, the approval.
FAIRNESS_GROUPS = {"Female vs male": {"feature": PROTECTED, "protected": 2, "reference": 1}}
FAVORABLE_LABEL = 0
# The four-fifths rule: an adverse impact ratio below 0.8 calls for review.
AIR_THRESHOLD = 0.8
# A segment where the model ranks defaulters barely better than chance is weak.
WEAK_AUC = 0.6
# A segment overfits when its test AUC falls this far below its train AUC.
OVERFIT_GAP = -0.10
N_TOP_FEATURES = 4
NOISE_LEVELS = (0.1, 0.2, 0.3)
# The table is small: four threads fit and predict it as fast as every core would, and stay
# fast on a machine whose other cores are busy.
N_JOBS = 4


def _top(table, column, n):
    """The names of the ``n`` largest scores of an importance table, largest first."""
    return list(table.sort_values(column, ascending=False)["Name"].head(n))


def _listed(table, column, n=3, percent=False):
    rows = table.sort_values(column, ascending=False).head(n)
    shown = ("%.0f%%" % (100 * score) if percent else "%.4f" % score for score in rows[column])
    return ", ".join("%s %s" % (name, score) for name, score in zip(rows["Name"], shown))


def _weak_segments(table, metric):
    weak = table[table["Weak"].astype(bool)]
    if weak.empty:
        return "no weak segment among %d" % len(table)
    worst = weak.sort_values(metric).iloc[0]
    size = worst["Size"] if "Size" in worst else worst["test-Size"]
    return "%d weak segments of %d; worst %s %s (%d rows, %s %.3f)" % (
        len(weak), len(table), worst["Feature"], worst["Segment"], size, metric, worst[metric])


class Validation:
    """Runs the steps, registers every result in the suite and prints one line per step."""

    def __init__(self, suite, n_steps):
        self.suite = suite
        self.n_steps = n_steps
        self.done = 0

    def step(self, name, run, headline):
        started = time.time()
        result = run()
        self.suite.register(name=name, test_result=result)
        self.done += 1
        print("[%2d/%d] %-36s %s (%.1f s)" % (self.done, self.n_steps, name, headline(result), time.time() - started),
              flush=True)
        return result


def load_data(rows=None, random_state=0):
    """The credit data set with its protected feature and a 70/30 train-test split."""
    dataset = DataSet(name=DATA)
    dataset.load(DATA)
    if rows is not None and rows < dataset.shape[0]:
        keep = np.random.RandomState(random_state).choice(dataset.shape[0], size=rows, replace=False)
        dataset.set_active_samples(np.sort(keep))
    dataset.set_protected_features([PROTECTED])
    dataset.set_random_split(test_ratio=0.3, random_state=random_state)
    return dataset


def train_models(dataset):
    """The model under validation and its challenger, trained and scored in a model zoo."""
    zoo = LocalModelZoo(dataset=dataset, name="credit-model-zoo")
    zoo.add_model(KvXGBClassifier(n_estimators=200, max_depth=2, learning_rate=0.1, n_jobs=N_JOBS, name="XGB-depth2"))
    zoo.add_model(KvXGBClassifier(n_estimators=200, max_depth=4, learning_rate=0.1, n_jobs=N_JOBS, name="XGB-depth4"))
    zoo.train_all(silent=True)
    board = zoo.leaderboard(order_by="test AUC")
    return zoo.get_model("XGB-depth2"), zoo.get_model("XGB-depth4"), board


REPORT_NAME = "report.html"
DEFAULT_OUTPUT = os.path.join("kavrin_report", REPORT_NAME)
_PAGE_SUFFIXES = (".html", ".htm")


def report_path(output, make_folders=False):
    """The file the report is written to, for ``output`` as given; checked before the analyses,
    which take a while, so that a path the report cannot be written to fails at once.

    An existing folder gets ``report.html`` inside it; any other path not ending in ".html"
    gets that suffix. The folder it goes into must exist, unless ``make_folders`` (the
    default report's own folder, made on the first run): then the nearest folder that
    exists must be one the report can be written into.

    A path ending in a separator names a folder, whether or not it exists. An empty or blank
    path, or a file name that is blank, names no file.

    Raises
    ------
    ValueError
        Naming the path, when it names no file, when a part of it is a file rather than a
        folder, when its folder does not exist, or when the folder it would be written into
        cannot be written.
    """
    if not output.strip():
        # An empty path would be the working folder, a blank one a file named " .html".
        raise ValueError("Cannot write the report to %r: the path is %s; name a file, or a folder to write %s into."
                         % (output, "empty" if not output else "blank", REPORT_NAME))
    names_folder = output.endswith(tuple(separator for separator in (os.sep, os.altsep) if separator))
    path = os.path.abspath(os.path.expanduser(output))
    if os.path.isdir(path) or names_folder:
        path = os.path.join(path, REPORT_NAME)
    elif not path.lower().endswith(_PAGE_SUFFIXES):
        path += ".html"
    if os.path.isdir(path):
        raise ValueError("Cannot write the report to %s: it is a folder." % path)
    if not os.path.splitext(os.path.basename(path))[0].strip():
        raise ValueError("Cannot write the report to %r: its file name is blank; name the file." % path)
    folder = os.path.dirname(path)
    existing = folder
    while not os.path.exists(existing):
        existing = os.path.dirname(existing)
    if not os.path.isdir(existing):
        raise ValueError("Cannot write the report to %s: %s is a file, not a folder." % (path, existing))
    if existing != folder and not make_folders:
        raise ValueError("Cannot write the report to %s: the folder %s does not exist; make it first, or name "
                         "a folder that exists." % (path, folder))
    if not os.access(existing, os.W_OK | os.X_OK):
        raise ValueError("Cannot write the report to %s: the folder %s cannot be written." % (path, existing))
    return path


def main(output=None, rows=None, suite_name="credit-validation", make_folders=None):
    """Validate the credit model and write the report to ``output`` (see ``report_path``;
    by default kavrin_report/report.html, whose folder is made when missing); returns the
    report's path."""
    started = time.time()
    if output is None:
        output, make_folders = DEFAULT_OUTPUT, True
    output = report_path(output, make_folders=bool(make_folders))
    dataset = load_data(rows)
    print("data set %s: %d rows (train %d, test %d), target %r, %d model features, protected %r"
          % (dataset.name, len(dataset.get_data("main")), len(dataset.get_data("train")),
             len(dataset.get_data("test")), dataset.target_feature_name, dataset.n_features, PROTECTED), flush=True)

    model, challenger, board = train_models(dataset)
    print("models: " + ", ".join("%s test AUC %.3f (train %.3f, fit %.1f s)"
                                 % (name, row["test AUC"], row["train AUC"], row["Duration"])
                                 for name, row in board.iterrows()), flush=True)

    suite = TestSuite(dataset=dataset, model=model, models=[model, challenger], name=suite_name)
    run = Validation(suite, n_steps=16)

    run.step("Data summary", dataset.summary,
             lambda r: "%d rows, %d columns, %d missing cells"
             % tuple(r.table["summary"].loc[0, ["samples", "features", "missing cells"]]))
    run.step("Data drift train vs test", dataset.data_drift_test,
             lambda r: "largest PSI %.4f (%s)"
             % (r.table["Distance_Scores"].max(), r.table["Distance_Scores"].idxmax()))

    run.step("Accuracy table", suite.diagnose_accuracy_table,
             lambda r: "AUC test %.3f, train %.3f" % (r.table.loc["test", "AUC"], r.table.loc["train", "AUC"]))
    run.step("Model comparison", suite.compare_accuracy_table,
             lambda r: "; ".join("%s AUC gap %.3f" % (name, r.table.loc[(name, "GAP"), "AUC"])
                                 for name in (model.name, challenger.name)))

    run.step("Permutation feature importance", suite.explain_pfi,
             lambda r: _listed(r.table, "Importance"))
    importance = run.step("Functional-ANOVA feature importance", suite.interpret_fi,
                          lambda r: _listed(r.table, "Score", percent=True))
    run.step("Functional-ANOVA effect importance", suite.interpret_ei,
             lambda r: _listed(r.table, "Importance", percent=True))
    top = _top(importance.table, "Score", N_TOP_FEATURES)
    run.step("Functional-ANOVA main effects",
             lambda: suite.interpret_effects(features=tuple((name,) for name in top)),
             lambda r: "of " + ", ".join(top))

    run.step("Residual analysis", lambda: suite.diagnose_residual_analysis(features=top[0]),
             lambda r: "against %s, mean absolute residual %.3f" % (top[0], np.abs(r.table["Residual"]).mean()))
    run.step("Robustness", lambda: suite.diagnose_robustness(noise_levels=NOISE_LEVELS),
             lambda r: "mean AUC %s at noise %s" % (" / ".join("%.3f" % score for score in r.table.mean()),
                                                    " / ".join(str(level) for level in r.table.columns)))
    run.step("Reliability", lambda: suite.diagnose_reliability(alpha=0.1),
             lambda r: "coverage %.3f at alpha 0.1, mean set size %.2f"
             % (r.table.loc[0, "Avg.Coverage"], r.table.loc[0, "Avg.Width"]))
    run.step("Resilience", lambda: suite.diagnose_resilience(method="worst-sample"),
             lambda r: "AUC on the worst 30%% %.3f, on the worst half %.3f" % (r.table.loc[0.3, "AUC"],
                                                                                r.table.loc[0.5, "AUC"]))

    # Every model feature is scanned for weak and overfit segments, one feature at a time.
    run.step("Weak segments", lambda: suite.diagnose_slicing_accuracy(method="quantile", threshold=WEAK_AUC),
             lambda r: _weak_segments(r.table, "AUC"))
    run.step("Overfit segments", lambda: suite.diagnose_slicing_overfit(method="quantile", threshold=OVERFIT_GAP),
             lambda r: _weak_segments(r.table, "GAP"))

    run.step("Fairness by SEX", lambda: suite.diagnose_fairness(
        group_config=FAIRNESS_GROUPS, favorable_label=FAVORABLE_LABEL, metric="AIR", threshold=AIR_THRESHOLD),
        lambda r: ", ".join("%s AIR %.3f" % (group, r.table.loc["AIR", group]) for group in r.table.columns)
        + " (review below %.1f)" % AIR_THRESHOLD)
    run.step("Fairness by SEX, weak segments", lambda: suite.diagnose_slicing_fairness(
        group_config=FAIRNESS_GROUPS, features=tuple((name,) for name in top), favorable_label=FAVORABLE_LABEL,
        metric="AIR", method="quantile", threshold=AIR_THRESHOLD),
        lambda r: "; ".join("%s: %s" % (group, _weak_segments(table, "AIR")) for group, table in r.table.items()))

    suite.export_report(path=output)  # prints the path it wrote
    print("%.1f s in total" % (time.time() - started))
    return output


def _positive(text):
    value = int(text)
    if value < 100:
        raise argparse.ArgumentTypeError("at least 100 rows are needed, got %d" % value)
    return value


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default=DEFAULT_OUTPUT,
                        help="the HTML report's file, or a folder to write report.html into "
                             "(default: kavrin_report/report.html)")
    parser.add_argument("--rows", type=_positive, default=None,
                        help="validate on a random sample of this many rows (default: all 10000)")
    arguments = parser.parse_args()
    try:
        make_folders = arguments.output == DEFAULT_OUTPUT
        report = report_path(arguments.output, make_folders=make_folders)
    except ValueError as error:
        parser.error(str(error))
    main(report, rows=arguments.rows, make_folders=make_folders)
