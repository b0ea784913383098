"""Benchmark: the system's own helper fits on a machine whose cores are all busy.

Times the real analysis code that fits helper models of its own, on 14k rows x 20 features:

- the reliability test's two residual-quantile models (histogram gradient boosting) with
  their predictions (``ReliabilityTest._run_regressor``);
- the resilience test's two XGBoost meta-models of "hard-sample"
  (``ResilienceTest._eval_hard_samples``);
- the resilience test's k-means of "worst-cluster" (``ResilienceTest._eval_worst_cluster``);

each with the default thread count (``kavrin.utils.parallel.DEFAULT_N_JOBS``) and with every
core (-1), first on the machine as it is ("now"), then while the benchmark keeps every core
busy with one spinning process per core (the load of a notebook server shared by a team). A
last column repeats the every-core run under load with OpenMP's passive wait policy, which
only an environment variable read when the OpenMP runtime starts can set, so the package
cannot choose it for a user's process. Every timing runs in a child process that is killed
after ``--timeout`` seconds (shown as ">T"); the best of ``--repeats`` runs is shown. The ratio
is every core / default under load.

Run: ``python bench/bench_threads.py [--timeout 120] [--repeats 2] [--rows 14000]``.
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time

ROOT = __file__.rsplit("/bench/", 1)[0]
sys.path.insert(0, ROOT + "/src")

CASES = {
    "reliability quantile models": "reliability",
    "resilience hard-sample XGBoost": "hard-sample",
    "resilience worst-cluster k-means": "worst-cluster",
}
N_FEATURES, SEED = 20, 0


def run_child(case, n_jobs, n_rows, repeats):
    """Time one case in this process, printing each run's seconds as soon as it ends."""
    import numpy as np

    from kavrin.testsuite.diagnose.reliability import ReliabilityTest
    from kavrin.testsuite.diagnose.resilience import ResilienceTest
    from kavrin.utils import parallel

    parallel.DEFAULT_N_JOBS = n_jobs
    rng = np.random.default_rng(SEED)
    X = rng.normal(size=(n_rows, N_FEATURES))
    y = X[:, 0] - 0.5 * X[:, 1] + rng.normal(size=n_rows) * (0.3 + np.abs(X[:, 2]))
    prediction = X[:, 0] - 0.5 * X[:, 1]
    calls = {
        "reliability": lambda: ReliabilityTest._run_regressor(X=X, y=y, prediction=prediction, alpha=0.1),
        "hard-sample": lambda: ResilienceTest._eval_hard_samples(X=X, y=y),
        "worst-cluster": lambda: ResilienceTest._eval_worst_cluster(X, y, prediction=prediction, n_clusters=10),
    }
    for _ in range(repeats):
        start = time.perf_counter()
        calls[case]()
        print("%.6f" % (time.perf_counter() - start), flush=True)


def timed(case, n_jobs, args, passive=False):
    """Best seconds of a child run, or None when the child hit the timeout first."""
    env = dict(os.environ)
    if passive:
        env["OMP_WAIT_POLICY"] = "PASSIVE"
    command = [sys.executable, __file__, "--child", case, str(n_jobs), str(args.rows), str(args.repeats)]
    child = subprocess.Popen(command, stdout=subprocess.PIPE, text=True, env=env)
    try:
        output, _ = child.communicate(timeout=args.timeout)
    except subprocess.TimeoutExpired:
        child.kill()
        output, _ = child.communicate()
        times = [float(line) for line in output.split()]
        # A finished run that beat the clock still counts; the killed one is a lower bound.
        return min(times) if times else None
    if child.returncode:
        raise RuntimeError("child %s failed with code %d" % (command, child.returncode))
    return min(float(line) for line in output.split())


def busy_cores(n_processes):
    return [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(n_processes)]


def show(seconds, timeout):
    return ">%d" % timeout if seconds is None else "%.2f" % seconds


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--timeout", type=float, default=120.0)
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--rows", type=int, default=14_000)
    parser.add_argument("--child", nargs=4, metavar=("CASE", "N_JOBS", "ROWS", "REPEATS"))
    args = parser.parse_args()
    if args.child:
        case, n_jobs, n_rows, repeats = args.child
        run_child(case, int(n_jobs), int(n_rows), int(repeats))
        return

    from kavrin.utils.parallel import DEFAULT_N_JOBS, resolve_n_jobs

    cores = resolve_n_jobs(-1)
    print("%d rows x %d features; default %d thread(s), every core %d; best of %d, timeout %d s"
          % (args.rows, N_FEATURES, resolve_n_jobs(), cores, args.repeats, args.timeout))
    print("load average before: %s" % " ".join(open("/proc/loadavg").read().split()[:3]))
    idle = {name: (timed(case, DEFAULT_N_JOBS, args), timed(case, -1, args)) for name, case in CASES.items()}
    spinners = busy_cores(cores)
    try:
        time.sleep(2.0)
        loaded = {name: (timed(case, DEFAULT_N_JOBS, args), timed(case, -1, args),
                         timed(case, -1, args, passive=True)) for name, case in CASES.items()}
    finally:
        for process in spinners:
            process.kill()
        for process in spinners:
            process.wait()

    print("%-34s %9s %9s | %9s %9s %9s | %9s" % (
        "seconds", "now dflt", "now all", "busy dflt", "busy all", "all+pasv", "all/dflt"))
    for name in CASES:
        idle_default, idle_all = idle[name]
        busy_default, busy_all, busy_passive = loaded[name]
        if busy_default is None:
            ratio = "n/a"
        elif busy_all is None:
            ratio = ">%.0f" % (args.timeout / busy_default)
        else:
            ratio = "%.1f" % (busy_all / busy_default)
        print("%-34s %9s %9s | %9s %9s %9s | %9s" % (
            name, show(idle_default, args.timeout), show(idle_all, args.timeout),
            show(busy_default, args.timeout), show(busy_all, args.timeout),
            show(busy_passive, args.timeout), ratio))


if __name__ == "__main__":
    main()
