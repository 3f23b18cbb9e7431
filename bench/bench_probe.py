"""Time and peak memory of output probing and of the model object's torch
conversion, against torch.onnx.export and onnx shape inference measured in the
same run.

Run by hand after building the modules in place:

    CUDA_VISIBLE_DEVICES= PYTHONPATH=src python3 bench/bench_probe.py [--repeat 5]

Two models: a small CNN and torchvision's resnet18 with random weights
(weights=None: nothing is downloaded). For each, on the same ONNX file:

    export      torch.onnx.export(..., dynamo=False) to a file
    infer       onnx.shape_inference.infer_shapes on the loaded model
    probe       probe_outputs(path, False): load, expose, infer, check, save
                a new _exposed_nodes file
    probe again the same, replacing the _exposed_nodes file of an earlier run
                (synced to disk before the rename)
    convert     Model.torch(...): export and record the file
    convert+probe   Model.torch(...) then prep_model_for_onnx_runtime()

Time is the best of --repeat rounds, the steps taking turns in each round;
peak memory is the largest rise of the process's peak resident set over its
resident set just before a run (Linux: the peak is reset through
/proc/self/clear_refs before each run). Ratios are against the export.
Target: probing adds at most 50% to the export (the slower of probe and
probe again / export <= 0.5).
"""

import _threads  # noqa: F401  (first: torch's and OpenMP's threads capped at 2)
import argparse
import gc
import os
import tempfile
import time
import warnings

import numpy as np


def status_kb(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return None


def reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def run_once(fn, setup):
    """(seconds, peak rise in MB or None) of one call of fn(); setup() runs untimed first."""
    if setup:
        setup()
    gc.collect()
    can_reset = reset_peak()
    before = status_kb("VmRSS")
    start = time.perf_counter()
    fn()
    elapsed = time.perf_counter() - start
    if not can_reset or before is None:
        return elapsed, None
    return elapsed, (status_kb("VmHWM") - before) / 1024.0


def measure(steps, repeat):
    """{name: (best seconds, largest peak rise in MB or None)} over `repeat` rounds after one
    warm-up round; the steps take turns within each round, so that a load on the machine
    falls on all of them alike."""
    for _, fn, setup in steps:
        run_once(fn, setup)
    results = {name: (float("inf"), None) for name, _, _ in steps}
    for _ in range(repeat):
        for name, fn, setup in steps:
            seconds, peak = run_once(fn, setup)
            best, top = results[name]
            if peak is not None:
                top = peak if top is None else max(top, peak)
            results[name] = (min(best, seconds), top)
    return results


def small_cnn(torch):
    class Net(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv1 = torch.nn.Conv2d(3, 16, 3, padding=1)
            self.bn1 = torch.nn.BatchNorm2d(16)
            self.conv2 = torch.nn.Conv2d(16, 32, 3, padding=1)
            self.bn2 = torch.nn.BatchNorm2d(32)
            self.fc = torch.nn.Linear(32 * 8 * 8, 10)

        def forward(self, x):
            x = torch.nn.functional.max_pool2d(torch.relu(self.bn1(self.conv1(x))), 2)
            x = torch.nn.functional.max_pool2d(torch.relu(self.bn2(self.conv2(x))), 2)
            return torch.softmax(self.fc(torch.flatten(x, 1)), dim=1)

    return Net().eval(), torch.randn(1, 3, 32, 32)


def resnet18(torch):
    import torchvision

    return torchvision.models.resnet18(weights=None).eval(), torch.randn(1, 3, 224, 224)


def bench_model(label, net, x, folder, repeat):
    import onnx
    import torch

    from qalvor.probe_outputs import probe_outputs
    from qalvor.render.model import Model

    path = os.path.join(folder, label + ".onnx")
    converted = os.path.join(folder, label + "_model.onnx")
    probed_path = os.path.join(folder, label + "_exposed_nodes.onnx")

    def export():
        torch.onnx.export(net, x, path, dynamo=False, opset_version=12)

    export()
    loaded = onnx.load(path)

    def infer():
        onnx.shape_inference.infer_shapes(loaded)

    def probe():
        probe_outputs(path, False)

    def convert():
        Model(None).torch(net, x, name=converted)

    def convert_and_probe():
        Model(None).torch(net, x, name=converted).prep_model_for_onnx_runtime()

    def remover(done):
        def remove():
            if os.path.exists(done):
                os.remove(done)
        return remove

    steps = (("export", export, None),
             ("infer", infer, None),
             ("probe", probe, remover(probed_path)),
             ("probe again", probe, None),
             ("convert", convert, None),
             ("convert+probe", convert_and_probe, remover(converted.replace(".onnx", "_exposed_nodes.onnx"))))
    results = measure(steps, repeat)

    probed = onnx.load(probed_path)
    nodes = len(loaded.graph.node)
    size_mb = os.path.getsize(path) / 1e6
    print(f"\n{label}: {nodes} nodes, {size_mb:.1f} MB, {len(loaded.graph.output)} -> "
          f"{len(probed.graph.output)} graph outputs after probing")
    print(f"  {'step':<15}{'time ms':>10}{'peak MB':>10}{'x export':>10}")
    export_time = results["export"][0]
    for name, (seconds, peak) in results.items():
        peak_text = "n/a" if peak is None else f"{peak:.1f}"
        print(f"  {name:<15}{seconds * 1e3:>10.1f}{peak_text:>10}{seconds / export_time:>10.2f}")
    probe_time = max(results["probe"][0], results["probe again"][0])
    infer_time = results["infer"][0]
    added = probe_time / export_time
    verdict = "meets" if added <= 0.5 else "MISSES"
    print(f"  probing adds {added * 100:.0f}% to the export ({verdict} the 50% target); "
          f"probe / infer_shapes = {probe_time / infer_time:.2f}; "
          f"(convert+probe) / export = {results['convert+probe'][0] / export_time:.2f}")
    return added


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeat", type=int, default=5, help="timed runs per step (best is kept)")
    args = parser.parse_args()

    warnings.simplefilter("ignore", DeprecationWarning)  # the TorchScript exporter announces its end
    import torch

    torch.manual_seed(0)
    np.random.seed(0)
    print(f"torch {torch.__version__}, threads {torch.get_num_threads()}, repeat {args.repeat}")
    worst = 0.0
    with tempfile.TemporaryDirectory(prefix="bench_probe_") as folder:
        for label, make in (("small_cnn", small_cnn), ("resnet18", resnet18)):
            net, x = make(torch)
            worst = max(worst, bench_model(label, net, x, folder, args.repeat))
    print(f"\nworst: probing adds {worst * 100:.0f}% to the export (target at most 50%)")


if __name__ == "__main__":
    main()
