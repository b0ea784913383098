"""End-to-end validation of a credit-default model on a built-in demonstration data set.

Loads "TaiwanCredit", trains two gradient-boosted classifiers in a model zoo, picks the one
with the best test AUC, runs the reliability and resilience diagnoses through a test suite,
registers the results in the local tracking store and writes them as an HTML report.

The tracking store is the folder named by ``MLFLOW_HOME`` (default ``~/kavrin_mlflow``).

    python examples/validate.py [--output kavrin_report/report.html]
"""

from __future__ import annotations

import argparse
import os
import time

from kavrin import DataSet, TestSuite
from kavrin.models import KvXGBClassifier
from kavrin.models.zoo import LocalModelZoo


def main(output):
    started = time.time()

    dataset = DataSet(name="TaiwanCredit")
    dataset.load("TaiwanCredit")
    dataset.set_random_split(test_ratio=0.3, random_state=0)
    print("data set: %s, %d rows, target %r, %d features"
          % (dataset.name, dataset.shape[0], dataset.target_feature_name, dataset.n_features))

    zoo = LocalModelZoo(dataset=dataset, name="demo-zoo")
    zoo.add_model(KvXGBClassifier(n_estimators=200, max_depth=2, learning_rate=0.1, name="XGB-depth2"))
    zoo.add_model(KvXGBClassifier(n_estimators=200, max_depth=4, learning_rate=0.1, name="XGB-depth4"))
    zoo.train_all(silent=True)
    board = zoo.leaderboard(order_by="test AUC")
    print("\nleaderboard:\n%s" % board[["test AUC", "test ACC", "Duration"]].round(4).to_string())
    model = zoo.get_model(board.index[0])

    suite = TestSuite(dataset=dataset, model=model, name="demo-validation")
    reliability = suite.diagnose_reliability(alpha=0.1)
    resilience = suite.diagnose_resilience(method="worst-sample")
    print("\nreliability of %s (alpha 0.1):\n%s" % (model.name, reliability.table.round(4).to_string(index=False)))
    print("\nresilience of %s (AUC on the worst fractions):\n%s"
          % (model.name, resilience.table.round(4).to_string()))

    suite.register(name="reliability", test_result=reliability)
    suite.register(name="resilience", test_result=resilience)
    suite.export_report(path=output)
    print("\nreport written to %s (%.1f s in total)" % (os.path.abspath(output), time.time() - started))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default=os.path.join("kavrin_report", "report.html"),
                        help="where to write the HTML report")
    main(parser.parse_args().output)
