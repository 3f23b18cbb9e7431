#!/usr/bin/env bash
# Installs qalvor with everything its tests need, then runs the tests.
# Usage: bash tests/run.sh [pytest arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
py=${PYTHON:-python3}
# torch first, pinned, so that nothing else pulls a different build of it.
"$py" -m pip install --quiet --disable-pip-version-check "torch==2.14.1" "torchvision==0.29.1"
"$py" -m pip install --quiet --disable-pip-version-check ".[test,torch,keras,dashboard,explain,analytics]"
export CUDA_VISIBLE_DEVICES="" TF_CPP_MIN_LOG_LEVEL=2
exec "$py" -m pytest tests "$@"
