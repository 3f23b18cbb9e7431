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


def tiny_cnn():
    """Training mode, with a dropout left in evaluation mode (as a script may freeze
    part of a model): the modes are put back module by module."""
    torch.manual_seed(0)
    model = torch.nn.Sequential(torch.nn.Conv2d(1, 4, 3, padding=1), torch.nn.ReLU(inplace=True),
                                torch.nn.Conv2d(4, 4, 3, padding=1), torch.nn.ReLU(), torch.nn.Dropout(0.1),
                                torch.nn.Flatten(), torch.nn.Linear(4 * 8 * 8, 10)).train()
    model[4].eval()
    return model


class Setup:
    def __init__(self, digits, loader):
        X, y = digits
        self.pictures = (X[:40] / 16.0).reshape(-1, 1, 8, 8)
        self.labels = y[:40]
        self.model = tiny_cnn()
        self.train = loader(self.pictures[:24], self.labels[:24], 8)
        self.test = loader(self.pictures[24:], self.labels[24:], 8)
        # a test loader of arrays where tensors belong
        self.array_test = [(self.pictures[24:32].astype(np.float32), self.labels[24:32])]
        self.x = torch.tensor(self.pictures[:1], dtype=torch.float32)  # one image, 1 x 1 x 8 x 8
        self.context = None

    def board(self, cls):
        if self.context is None:
            self.context = qalvor.Context()
        return cls(self.model, self.context, self.context.model())

    def optimizer(self):
        return torch.optim.SGD(self.model.parameters(), lr=0.01)


def call(f, *args):
    return f(*args)


def flat_outputs(s):
    """pytorch_test_loss of the model with its outputs run together into one axis:
    no class axis to take the maximum over."""
    s.model = torch.nn.Sequential(s.model, torch.nn.Flatten(0))
    s.board(Predict_Board).pytorch_test_loss("cpu", s.test, lambda output, target: output.sum())


def known_then_array(s):
    """inverted_representation once with the image (its convolution nodes are known
    from then on), then with the image as an array."""
    qt.inverted_representation(s.model, s.x, steps=1)
    qt.inverted_representation(s.model, s.x.numpy(), steps=1)


# (what fails, the run, a call that raises the error the run must raise)
FAILING = [
    ("Dashboard.pytorch_test_loss: a device that does not exist",
     lambda s: s.board(Dashboard).pytorch_test_loss("abc", s.test, LOSS),
     lambda: torch.zeros(1).to("abc")),
    ("Dashboard.pytorch_test_loss: a loss that is not callable",
     lambda s: s.board(Dashboard).pytorch_test_loss("cpu", s.test, "notaloss"),
     lambda: call("notaloss")),
    ("Predict_Board.pytorch_test_loss: outputs without a class axis",
     flat_outputs,
     lambda: torch.max(torch.zeros(3), 1)),
    ("Dashboard.pytorch_inference: a device that does not exist",
     lambda s: s.board(Dashboard).pytorch_inference("abc", s.test, None, TABLE),
     lambda: torch.zeros(1).to("abc")),
    ("Predict_Board.pytorch_inference: a device that does not exist",
     lambda s: s.board(Predict_Board).pytorch_inference("abc", s.test, None, TABLE),
     lambda: torch.zeros(1).to("abc")),
    ("Dashboard.pytorch_train: a test loader of arrays",
     lambda s: s.board(Dashboard).pytorch_train("cpu", s.train, s.optimizer(), 1, LOSS, s.array_test, CLASSES),
     lambda: np.zeros(1).to),
    ("Predict_Board.pytorch_train: a test loader of arrays",
     lambda s: s.board(Predict_Board).pytorch_train("cpu", s.train, s.optimizer(), 1, LOSS, s.array_test, CLASSES),
     lambda: np.zeros(1).to),
    ("gradcam: prep_img an array",
     lambda s: qt.gradcam(s.model, 0, None, s.x.numpy()),
     lambda: np.zeros(1).detach),
    ("guided_gradcam: target_class not a number",
     lambda s: qt.guided_gradcam(s.model, "abc", None, s.x),
     lambda: int("abc")),
    ("guided_backprop: target_class None",
     lambda s: qt.guided_backprop(s.model, s.x, None),
     lambda: int(None)),
    ("inverted_representation: prep_img an array",
     lambda s: qt.inverted_representation(s.model, s.x.numpy(), steps=1),
     lambda: np.zeros(1).detach),
    ("inverted_representation: prep_img an array of a known shape",
     known_then_array,
     lambda: np.zeros(1).detach),
]


def training_step(model, x, y):
    """One SGD step; the parameters it changed."""
    before = [p.detach().clone() for p in model.parameters()]
    optimizer = torch.optim.SGD(model.parameters(), lr=0.1)
    optimizer.zero_grad()
    torch.nn.functional.cross_entropy(model(x), y).backward()
    optimizer.step()
    return sum(not torch.equal(a, p) for a, p in zip(before, model.parameters()))


@pytest.mark.parametrize("run, reference", [case[1:] for case in FAILING], ids=[case[0] for case in FAILING])
def test_a_failed_run_raises_its_own_error_and_puts_everything_back(engine, tmp_path, monkeypatch, digits, loader,
                                                                   run, reference):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(Exception) as expected:
        reference()
    s = Setup(digits, loader)
    model = s.model
    modes = [(m, m.training) for m in model.modules()]
    relus = [(m, m.inplace) for m in model.modules() if isinstance(m, torch.nn.ReLU)]
    filters = warnings.filters  # catch_warnings works on a copy, put back on exit (imports may add to the list)
    stderr = sys.stderr
    try:
        with pytest.raises(Exception) as got:
            run(s)
        assert type(got.value) is expected.type and str(got.value) == str(expected.value)
        assert torch.is_grad_enabled()
        assert warnings.filters is filters
        assert sys.stderr is stderr
        assert [(m, m.training) for m in model.modules()] == modes
        assert [(m, m.inplace) for m, _ in relus] == relus
        assert all(p.requires_grad for p in model.parameters())
        # a later training step in the same process works
        model.train()
        x, y = torch.tensor(s.pictures[:8], dtype=torch.float32), torch.tensor(s.labels[:8])
        assert training_step(model, x, y) > 0
    finally:
        torch.set_grad_enabled(True)  # a failure here must not spoil the tests after it
        if s.context is not None:
            engine.settled(s.context.socket)
            s.context.disconnect()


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


def test_an_in_place_switch_that_fails_midway_is_undone(digits, loader):
    """guided_backprop switches the in-place ReLUs to out-of-place for its run; a ReLU
    whose `inplace` has no truth value stops the switch after the first one."""
    model = tiny_cnn()
    model[3].inplace = np.array([True, False])
    with pytest.raises((TypeError, ValueError)):
        qt.guided_backprop(model, torch.zeros(1, 1, 8, 8), 0)
    assert model[1].inplace is True


# --------------------------------------------------------------------------
# after a `with` block that saw an error, the error being handled is what the
# interpreter's own `with` leaves: in a plain call and in a generator resumed inside
# and outside an `except` block


def seen_by(run, in_generator):
    """What the caller of `run` sees once `run` raised and was caught inside the
    caller's `except KeyError` block: sys.exc_info() and a later error's __context__
    there, and sys.exc_info() once out of it (in a generator: resumed outside it,
    then a later error's __context__ too). The caller's KeyError shows as "KeyError"."""
    def caught():
        try:
            run()
        except ValueError:
            pass

    def context_of_a_later_error():
        try:
            raise RuntimeError("later")
        except RuntimeError as later:
            return later.__context__

    def steps():
        caught()
        seen = [sys.exc_info()[1], context_of_a_later_error()]
        yield
        yield seen + [sys.exc_info()[1], context_of_a_later_error()]

    if in_generator:
        g = steps()
        try:
            raise KeyError("the caller's")
        except KeyError:
            next(g)  # first resumed inside the caller's except block
        seen = next(g)  # then outside any
    else:
        try:
            raise KeyError("the caller's")
        except KeyError:
            caught()
            seen = [sys.exc_info()[1], context_of_a_later_error()]
        seen += [sys.exc_info()[1], context_of_a_later_error()]
    return [None if e is None else type(e).__name__ for e in seen]


@pytest.mark.parametrize("in_generator", [False, True], ids=["plain call", "generator"])
def test_the_error_handled_after_a_with_block_is_the_interpreters(digits, loader, in_generator):
    X, y = digits
    test = loader((X[:8] / 16.0).reshape(-1, 1, 8, 8), y[:8], 8)
    d = Dashboard.__new__(Dashboard)  # no engine needed: pytorch_test_loss sends nothing
    d.model = tiny_cnn()

    def python_with():
        with torch.no_grad():
            python_loss(None, None)

    expected = seen_by(python_with, in_generator)
    assert seen_by(lambda: d.pytorch_test_loss("cpu", test, python_loss), in_generator) == expected
    assert expected == ["KeyError", "KeyError", None, None]
