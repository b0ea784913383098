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
# wheel on disk (find-links) or PyTorch's CPU wheel index (see the README). Without either,
# pip would take PyPI's Linux build with several GB of CUDA libraries: a dry run finds that
# out, and the set-up stops with a message instead. A torch already installed is kept.
if ! "$PY" -c "import torch" 2>/dev/null; then
  report=$(mktemp)
  trap 'rm -f "$report"' EXIT
  torch=$("$PY" -c 'import tomllib; print(tomllib.load(open("pyproject.toml", "rb"))["project"]["optional-dependencies"]["torch"][0])')
  "$PY" -m pip install --quiet --dry-run --ignore-installed --report "$report" "$torch"
  if ! "$PY" - "$report" <<'EOF'
import json, sys
names = [item["metadata"]["name"].lower() for item in json.load(open(sys.argv[1]))["install"]]
sys.exit(any(name.startswith("nvidia-") for name in names))
EOF
  then
    echo "setup: pip's configuration offers $torch only as a CUDA build; point pip at" \
         "PyTorch's CPU wheel index as the README says (or install a torch yourself), then rerun." >&2
    exit 1
  fi
fi

"$PY" -m pip install --quiet -e ".[test,torch]"
echo "setup: installed in $(( $(date +%s) - start )) s"
