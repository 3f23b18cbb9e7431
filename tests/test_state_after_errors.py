"""An error that passes through the package leaves the process as it found it.

The dashboards and the PyTorch explainers switch state for a while: torch's
grad mode (no_grad), the warnings filters (catch_warnings), the train/eval mode
of the model, the model's in-place ReLUs. When the caller's data or arguments
make a run fail halfway, the caller gets the error the failing call raised,
type and message unchanged, and every switch is put back: a later training
step in the same process works.

The runs use a small CNN on scikit-learn's digits (random weights: what it
predicts does not matter here) and the headless engine where the dashboards
send."""
import sys
import types
import warnings

import numpy as np
import pytest
import torch

import qalvor
import qalvor.explain.torch as qt
from qalvor.dashboard import Dashboard
from qalvor.predict_board import Predict_Board

CLASSES = [str(d) for d in range(10)]
TABLE = {name: i for i, name in enumerate(CLASSES)}
LOSS = torch.nn.CrossEntropyLoss()


@pytest.fixture(scope="module", autouse=True)
def few_threads():
    threads = torch.get_num_threads()
    torch.set_num_threads(min(threads, 2))
    yield
    torch.set_num_threads(threads)


def tiny_cnn():
    """Training mode, with a dropout left in evaluation mode (as a script may freeze
    part of a model): the modes are put back module by module."""
    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Conv2d(1, 4, 3, padding=1), torch.nn.ReLU(inplace=True),
                                torch.nn.Conv2d(4, 4, 3, padding=1), torch.nn.ReLU(), torch.nn.Dropout(0.1),
                                torch.nn.Flatten(), torch.nn.Linear(4 * 8 * 8, 10)).train()
    model[4].eval()
    return model


# --------------------------------------------------------------------------
# the `with` blocks of the package, seen through torch.no_grad in pytorch_test_loss


class Manager:
    """A context manager that records how it is used; its __exit__ returns
    `result` or raises `error`."""

    def __init__(self, result=None, error=None):
        self.calls, self.result, self.error = [], result, error

    def __call__(self):  # stands for torch.no_grad: the class is called for a new manager
        return self

    def __enter__(self):
        self.calls.append("enter")
        return self

    def __exit__(self, kind, value, trace):
        self.calls.append(("exit", kind, value, trace))
        self.handled = sys.exc_info()[1]
        if self.error is not None:
            raise self.error
        return self.result


def python_loss(output, target):
    raise ValueError("no loss for this batch")


@pytest.mark.parametrize("body, exit_does", [
    ("fails in C", "returns None"),          # no traceback yet: None in its place
    ("fails in Python", "returns None"),     # with its traceback
    ("fails in C", "returns True"),          # the error still reaches the caller
    ("fails in C", "raises"),                # __exit__'s error goes on, the body's as its context
    ("fails in Python", "raises"),
    ("ends", "raises"),                      # __exit__ is called once, its error goes on
    ("ends", "returns None"),
])
def test_with_block_exits_once_with_the_error_as_the_with_statement_does(monkeypatch, digits, loader, body,
                                                                        exit_does):
    X, y = digits
    test = loader((X[:16] / 16.0).reshape(-1, 1, 8, 8), y[:16], 8)
    d = Dashboard.__new__(Dashboard)  # no engine needed: pytorch_test_loss sends nothing
    d.model = tiny_cnn()
    exit_error = KeyError("from __exit__")
    manager = Manager(result=True if exit_does == "returns True" else None,
                      error=exit_error if exit_does == "raises" else None)
    monkeypatch.setattr(torch, "no_grad", manager)  # torch's own no_grad blocks from here on too: nothing is made
    device, loss = {"fails in C": ("abc", LOSS), "fails in Python": ("cpu", python_loss), "ends": ("cpu", LOSS)}[body]

    if body == "ends" and exit_does != "raises":
        d.pytorch_test_loss(device, test, loss)
        assert manager.calls == ["enter", ("exit", None, None, None)]
        return
    with pytest.raises(Exception) as got:
        d.pytorch_test_loss(device, test, loss)
    assert len(manager.calls) == 2 and manager.calls[0] == "enter"
    _, kind, value, trace = manager.calls[1]
    if body == "ends":
        assert (kind, value, trace) == (None, None, None)
        assert got.value is exit_error and exit_error.__context__ is None
        return
    assert kind is type(value) and manager.handled is value  # the error being handled, as in an except block
    if body == "fails in C":
        assert kind is RuntimeError and "abc" in str(value) and trace is None
    else:
        assert kind is ValueError and str(value) == "no loss for this batch"
        assert isinstance(trace, types.TracebackType) and trace.tb_frame.f_code is python_loss.__code__
    if exit_does == "raises":
        assert got.value is exit_error and exit_error.__context__ is value
    else:
        assert got.value is value
