#!/usr/bin/env bash
# Creates .venv (once) and installs kavrin with everything it and its tests need.
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3.11}
if [ ! -x .venv/bin/python ]; then
  "$PYTHON" -m venv .venv
fi
PY=.venv/bin/python
start=$(date +%s)
"$PY" -m pip install --quiet --upgrade pip

# torch: the CPU build. Machines that carry its wheel locally (pip's find-links) install that
# file; elsewhere it comes from the CPU index, which keeps the large GPU build away.
if ! "$PY" -c "import torch" 2>/dev/null; then
  "$PY" -m pip install --quiet "torch==2.13.0+cpu" 2>/dev/null \
    || "$PY" -m pip install --quiet "torch==2.13.0+cpu" \
         --index-url https://download.pytorch.org/whl/cpu --extra-index-url https://pypi.org/simple
fi

"$PY" -m pip install --quiet -e ".[test,torch]"
echo "setup: installed in $(( $(date +%s) - start )) s"
