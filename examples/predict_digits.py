"""Inference dashboard on a small digits classifier (PyTorch).

    python examples/predict_digits.py [--model digits_model.pt] [--index 5]

Loads the CNN's weights from --model (default "digits_model.pt" in the current
directory); when that file is absent, trains the CNN for a few seconds on
scikit-learn's digits (no download) and saves it there. Then runs the test split
through `Predict_Board.pytorch_inference`: the engine receives the model (as the
ONNX file "digits_model.onnx", written here) with sample --index of every batch
as its input, and IO panel 0 shows that sample with its five most probable
digits. The engine is found through QALVOR_ENGINE (host:port) or at
127.0.0.1:7391; when none answers there, the headless engine is started (and
stopped again at the end).
"""
import argparse
import os

import numpy as np
import torch
from sklearn.datasets import load_digits

import qalvor
from qalvor.headless.client import control
from qalvor.predict_board import Predict_Board

DIGITS = {str(d): d for d in range(10)}  # image_table: key k names class k


class DigitsNet(torch.nn.Module):
    """8 x 8 grey pictures -> ten digit scores."""

    def __init__(self):
        super().__init__()
        self.conv = torch.nn.Conv2d(1, 16, 3, padding=1)
        self.fc = torch.nn.Linear(16 * 4 * 4, 10)

    def forward(self, x):
        return self.fc(torch.nn.functional.max_pool2d(torch.relu(self.conv(x)), 2).flatten(1))


def digits_loaders(batch_size=32, test_size=1000):
    """(train, test) loaders over scikit-learn's digits, pictures scaled to 0..1;
    the test split is the last `test_size` samples."""
    d = load_digits()
    x = torch.from_numpy(d.images[:, None].astype(np.float32) / 16.0)
    y = torch.from_numpy(d.target.astype(np.int64))
    split = len(x) - test_size
    make = lambda a, b, shuffle: torch.utils.data.DataLoader(
        torch.utils.data.TensorDataset(a, b), batch_size=batch_size, shuffle=shuffle)
    return make(x[:split], y[:split], True), make(x[split:], y[split:], False)


def train(epochs=5, seed=0):
    """A DigitsNet trained on the training split (a few seconds on a CPU)."""
    torch.manual_seed(seed)
    net = DigitsNet()
    optimizer = torch.optim.Adam(net.parameters(), lr=0.01)
    train_loader, _ = digits_loaders(batch_size=64, test_size=300)
    for _ in range(epochs):
        for data, target in train_loader:
            optimizer.zero_grad()
            torch.nn.functional.cross_entropy(net(data), target).backward()
            optimizer.step()
    return net.eval()


def load_or_train(path):
    net = DigitsNet()
    if os.path.isfile(path):
        net.load_state_dict(torch.load(path, weights_only=True))
        return net.eval(), False
    net = train()
    partial = path + ".part"
    torch.save(net.state_dict(), partial)
    os.replace(partial, path)  # a failed save leaves no half-written model
    return net, True


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--model", default="digits_model.pt", help="weights file (trained and saved when absent)")
    parser.add_argument("--index", type=int, default=0, help="position in each batch of the sample shown")
    args = parser.parse_args()

    net, trained = load_or_train(args.model)
    print("model %s %s" % (args.model, "trained and saved" if trained else "loaded"))

    qcontext = qalvor.Context().launch()
    started = qcontext.engine_process is not None
    host, port = str(qcontext.host), int(qcontext.port)
    print("engine at %s:%d%s" % (host, port, " (started here)" if started else ""))
    try:
        qcontext.wipe_scene()
        board = Predict_Board(net, qcontext, qcontext.model())
        onnx_file = "digits_model.onnx"
        if os.path.exists(onnx_file):
            os.remove(onnx_file)  # the run exports only when nothing is there
        _, test_loader = digits_loaders(batch_size=32, test_size=300)
        board.pytorch_inference("cpu", test_loader, None, DIGITS, model_name=onnx_file, debug_data_index=args.index)

        qcontext.socket.control('{"cmd": "ping"}')  # everything sent so far has been applied
        objects = {o["id"]: o for o in control(host, port, "scene")["scene"]["objects"]}
        shown = [objects[board.all_qtxt_1[0].get_id()]["payload"]["str_text"]]
        shown += [objects[getattr(board, "all_qtxt_%d" % k)[0].get_id()]["payload"].get("str_text", "")
                  for k in range(2, 6)]
        target = objects[board.all_qtxt_target[0].get_id()]["payload"]["str_text"]
        run = objects[board.qmodel.get_id()]["model"]["run"]
        engine_top = int(np.argmax(run["outputs"][0]["values"])) if run and not run["error"] else None
        print("IO panel 0 shows %s of the last batch: predicted %s; target %s; the engine's top class: %s"
              % (objects[board.all_time_qtxt[0].get_id()]["payload"]["str_text"], ", ".join(shown), target,
                 engine_top))
        problems = control(host, port, "problems")["problems"]
        print("problems: %s" % ("none" if not problems else "; ".join(p["problem"] for p in problems)))
    finally:
        qcontext.disconnect()
        if started:
            control(host, port, "shutdown")
            qcontext.engine_process.wait(10)


if __name__ == "__main__":
    main()
