#!/usr/bin/env bash
# Sets up the environment and runs the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Two processes, as the machines have two cores; the browser tests share one of them, and with
# it one JupyterLab and one browser. `-n 0` runs everything in this process.
exec .venv/bin/python -m pytest -n 2 --dist loadgroup "$@"
