"""Show a torchvision model in the engine and push a few inputs through it.

    python examples/view_model.py [--pause SECONDS]

The model is torchvision's SqueezeNet 1.1 with random weights (nothing is
downloaded). The viewer finds the engine through QALVOR_ENGINE (host:port) or at
127.0.0.1:7391; when none answers there, the script starts the headless engine
(and stops it again at the end). It prints, per input, the engine's top class
beside torch's own.
"""
import argparse

import numpy as np
import torch
from torchvision.models import squeezenet1_1

import qalvor
from qalvor.QalvorViz import TorchViz
from qalvor.headless.client import control


def engine_top_class(host, port, viewer):
    """The class the engine's last run of the viewer's model ranks first."""
    viewer.context.socket.control('{"cmd": "ping"}')  # everything sent so far has been applied
    for obj in control(host, port, "scene")["scene"]["objects"]:
        if obj["id"] == viewer.vmodel.get_id():
            run = obj["model"]["run"]
            if run is None or run["error"]:
                return "no run (%s)" % (run and run["error"])
            return int(np.argmax(run["outputs"][0]["values"]))
    return "model not held"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--pause", type=float, default=None, help="seconds to wait after each input")
    parser.add_argument("--inputs", type=int, default=3, help="how many inputs to push")
    args = parser.parse_args()

    starter = qalvor.Context().launch()  # an engine answers at the address from here on
    started = starter.engine_process is not None
    host, port = str(starter.host), int(starter.port)
    starter.disconnect()
    print("engine at %s:%d%s" % (host, port, " (started here)" if started else ""))

    torch.manual_seed(0)
    net = squeezenet1_1(weights=None, num_classes=10).eval()
    viewer = TorchViz()  # wipes the engine's scene
    try:
        batch = torch.rand(1, 3, 96, 96)
        viewer.create_torch_model(net, batch)  # writes torch_model.onnx here
        with torch.no_grad():
            for i in range(args.inputs):
                batch = torch.rand(4, 3, 96, 96)
                viewer.show_input(batch)
                viewer.model_inference(batch[:1], sleep=args.pause)
                print("input %d: engine's top class %s, torch's %d"
                      % (i, engine_top_class(host, port, viewer), int(net(batch[:1]).argmax())))
            viewer.model_debug(batch[:1])
    finally:
        del viewer  # disconnects
        if started:
            control(host, port, "shutdown")
            starter.engine_process.wait(10)


if __name__ == "__main__":
    main()
