#!/usr/bin/env bash
# Sets up the environment and runs the end-to-end validation example.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
exec .venv/bin/python examples/validate.py "$@"
