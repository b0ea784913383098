#!/usr/bin/env bash
# Sets up the environment and runs the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# One process per core the machine lends this run, two at least and four at most; each runs the
# browser tests of a file together, with a JupyterLab and a browser of its own. `-n 0` runs
# everything in this process, and any `-n` given here wins.
workers=$(nproc 2>/dev/null || echo 2)
workers=$(( workers < 2 ? 2 : (workers > 4 ? 4 : workers) ))
exec .venv/bin/python -m pytest -n "$workers" --dist loadgroup "$@"
