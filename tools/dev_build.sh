#!/usr/bin/env bash
# Rebuild extension modules in place (next to their sources) for development:
#   tools/dev_build.sh                      every module
#   tools/dev_build.sh qalvor_render_panel  one module (target = dotted path with "_")
# Then run with src/ first on the path:  PYTHONPATH=src python -m pytest tests/...
# QALVOR_BUILD_DIR picks another build folder (one per parallel worker).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${QALVOR_BUILD_DIR:-build/dev}
py=${PYTHON:-python3}
if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DQALVOR_INPLACE=ON \
    -DPython_EXECUTABLE="$(command -v "$py")" \
    -Dpybind11_DIR="$("$py" -c 'import pybind11; print(pybind11.get_cmake_dir())')" >/dev/null
fi
if [ $# -gt 0 ]; then
  cmake --build "$build" --target "$@"
else
  cmake --build "$build"
fi
