#!/usr/bin/env bash
# Creates .venv (once) and installs kavrin with everything it and its tests need.
# Packages come from wherever pip's own configuration points (pip.conf, PIP_* variables).
set -euo pipefail
cd "$(dirname "$0")/.."

PYTHON=${PYTHON:-python3.11}
if [ ! -x .venv/bin/python ]; then
  "$PYTHON" -m venv .venv
fi
PY=.venv/bin/python
start=$(date +%s)
"$PY" -m pip install --quiet --upgrade pip

# torch is wanted as its CPU build, which pip finds where its configuration offers one: a
# wheel on disk (find-links) or PyTorch's CPU wheel index (see the README).
"$PY" -m pip install --quiet --no-compile -e ".[test,torch]"
# The bytecode of what was installed, compiled on every core at once: pip compiles one file at a
# time, which took half of a fresh set-up. Files that are no Python of this version (templates,
# test data of some packages) fail to compile here as they do under pip, and are left as they are.
"$PY" -m compileall -q -j 0 "$("$PY" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')" \
  >/dev/null 2>&1 || true
echo "setup: installed in $(( $(date +%s) - start )) s"
