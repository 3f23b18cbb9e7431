#!/usr/bin/env bash
# The demo in one command, on a fresh machine:
#   1. installs qalvor with its pinned dependencies (torch first, pinned, then
#      pip install ".[torch,dashboard,runtime]", and the keras extra for --keras)
#      into a virtual environment of its own (build/demo-venv; QALVOR_DEMO_VENV
#      picks another);
#   2. starts the headless engine on a free port;
#   3. runs examples/demo.py against it: the training dashboard trains a small CNN
#      on scikit-learn's digits for a few epochs, evaluates a few test images and
#      prints what the engine holds (panels, dials, texts, the model and its last run);
#   4. stops the engine.
# Usage: bash examples/run_demo.sh [--keras] [--epochs N] [--train N] [--test N]
#   (PyTorch by default; --keras trains the same CNN with tf-keras).
# Needs Python 3.11 with venv and pip, a C++17 compiler, CMake >= 3.24 and access
# to a package index. PYTHON picks the interpreter (default python3).
set -euo pipefail
cd "$(dirname "$0")/.."
py=${PYTHON:-python3}
venv=${QALVOR_DEMO_VENV:-build/demo-venv}

if [ ! -x "$venv/bin/python" ]; then
  echo "== creating the virtual environment $venv"
  # The machine's own packages stay visible, so a torch or TensorFlow that is
  # already installed (at the pinned version) is used rather than fetched again.
  "$py" -m venv --system-site-packages "$venv"
fi
vpy="$(cd "$venv" && pwd)/bin/python"

extras="torch,dashboard,runtime"
for arg in "$@"; do
  [ "$arg" = "--keras" ] && extras="$extras,keras"
done

echo "== installing qalvor (pip install \".[$extras]\"; the first build compiles every module and takes a few minutes)"
export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
# torch first, pinned, so that nothing else pulls a different build of it.
"$vpy" -m pip install --quiet --disable-pip-version-check "torch==2.14.1" "torchvision==0.29.1"
"$vpy" -m pip install --quiet --disable-pip-version-check --config-settings=build-dir=build/demo-{wheel_tag} ".[$extras]"

# Run from a folder outside the checkout, so that the installed package is the one imported.
work=$(mktemp -d)
engine_pid=""
cleanup() {
  if [ -n "$engine_pid" ] && kill -0 "$engine_pid" 2>/dev/null; then
    kill "$engine_pid" 2>/dev/null || true
    wait "$engine_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== starting the headless engine"
(cd "$work" && exec "$vpy" -m qalvor.headless --host 127.0.0.1 --port 0 --port-file "$work/port" --quiet) &
engine_pid=$!
for _ in $(seq 1 300); do
  [ -s "$work/port" ] && break
  kill -0 "$engine_pid" 2>/dev/null || { echo "the headless engine exited before listening" >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/port" ] || { echo "the headless engine did not listen within 30 s" >&2; exit 1; }
export QALVOR_ENGINE="127.0.0.1:$(cat "$work/port")"
echo "   listening at $QALVOR_ENGINE"

echo "== running examples/demo.py"
demo=$(pwd)/examples/demo.py
export CUDA_VISIBLE_DEVICES="" TF_CPP_MIN_LOG_LEVEL=2
mkdir "$work/results"
(cd "$work/results" && "$vpy" "$demo" "$@")
