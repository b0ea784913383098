#!/usr/bin/env bash
# Sets up the environment and runs the test suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
# Two processes, as the machines have two cores; each runs the browser tests of a file together,
# with a JupyterLab and a browser of its own. `-n 0` runs everything in this process.
exec .venv/bin/python -m pytest -n 2 --dist loadgroup "$@"
