#!/usr/bin/env bash
# The demo in one command, on a fresh machine:
#   1. installs qalvor with its pinned dependencies (torch first, pinned, then
#      ".[torch,dashboard,runtime]", and the keras extra for --keras) into a
#      virtual environment of its own (build/demo-venv; QALVOR_DEMO_VENV picks
#      another) that does not see the machine's packages;
#   2. starts the headless engine on a free port;
#   3. runs examples/demo.py against it: the training dashboard trains a small CNN
#      on scikit-learn's digits for a few epochs, evaluates a few test images and
#      prints what the engine holds (panels, dials, texts, the model and its last run);
#   4. stops the engine.
# A later run installs nothing when the sources and extras are those of the last
# install, and rebuilds only the modules whose sources changed otherwise.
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
  "$py" -m venv "$venv"
fi
vpy="$(cd "$venv" && pwd)/bin/python"

extras="torch,dashboard,runtime"
for arg in "$@"; do
  [ "$arg" = "--keras" ] && extras="$extras,keras"
done

# What the installed package was built from: the extras and every build input.
sources_stamp() {
  {
    echo "$extras"
    find pyproject.toml CMakeLists.txt cmake src tools -type f \
      ! -name '*.so' ! -name '*.pyc' ! -path '*/__pycache__/*' -print0 | LC_ALL=C sort -z | xargs -0 sha256sum
  } | sha256sum | cut -d' ' -f1
}
stamp_file="$venv/qalvor-sources.sha256"
stamp=$(sources_stamp)
if [ -f "$stamp_file" ] && [ "$(cat "$stamp_file")" = "$stamp" ]; then
  echo "== qalvor is installed in $venv from these sources; nothing to build"
else
  echo "== installing qalvor (pip install \".[$extras]\"; the first build compiles every module and takes a few minutes)"
  export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
  pip_install() { "$vpy" -m pip install --quiet --disable-pip-version-check "$@"; }
  # torch first, pinned, so that nothing else pulls a different build of it.
  pip_install "torch==2.14.1" "torchvision==0.29.1"
  # The build tools live in this environment and the build folder is kept, so a
  # later install recompiles only what changed (an isolated build starts afresh).
  mapfile -t build_requires < <("$vpy" -c 'import tomllib; print("\n".join(tomllib.load(open("pyproject.toml", "rb"))["build-system"]["requires"]))')
  pip_install "${build_requires[@]}"
  pip_install --no-build-isolation --config-settings=build-dir=build/demo-{wheel_tag} ".[$extras]"
  echo "$stamp" > "$stamp_file"
fi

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
