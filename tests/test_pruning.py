"""Magnitude pruning of a tf-keras model trained on scikit-learn's digits."""
import os
import subprocess
import sys
import tempfile

import numpy as np
import pytest

from qalvor.explain.keras.qalvor_pruning import qalvor_pruning


@pytest.fixture(scope="module")
def digits(digits):
    """The shared digits with pixels 0..1 as float32."""
    X, y = digits
    return (X / 16.0).astype("float32"), y


@pytest.fixture(scope="module")
def tf_keras():
    os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")
    import tf_keras
    return tf_keras


def small_model(tf_keras):
    return tf_keras.Sequential([tf_keras.layers.Input((64,)), tf_keras.layers.Dense(32, activation="relu"),
                                tf_keras.layers.Dense(10)])


@pytest.fixture(autouse=True)
def private_tempdir(tmp_path, monkeypatch):
    # Other processes make temporary folders too: the summaries folder is looked for in one of our own.
    monkeypatch.setattr(tempfile, "tempdir", str(tmp_path))


def summary_dirs():
    root = tempfile.gettempdir()
    return {d for d in os.listdir(root) if os.path.isdir(os.path.join(root, d))}


def test_reaches_the_asked_sparsity(digits, tf_keras):
    import tensorflow_model_optimization as tfmot
    X, y = digits
    model = small_model(tf_keras)
    before = summary_dirs()
    pruned = qalvor_pruning(model).pruning_model(X, y, batch_size=32, epochs=2, final_sparsity=0.8, end_step=100)
    assert summary_dirs() <= before                       # the summaries directory is gone
    schedule = pruned.layers[0].pruning_schedule
    assert (schedule.initial_sparsity, schedule.final_sparsity, schedule.begin_step, schedule.end_step) == (
        0.5, 0.8, 0, 100)
    stripped = tfmot.sparsity.keras.strip_pruning(pruned)
    for layer in stripped.layers:
        kernel = layer.get_weights()[0]
        assert abs(np.mean(kernel == 0) - 0.8) < 0.02
    assert pruned is not model


@pytest.mark.parametrize("data, kwargs, message", [
    ("digits", {}, r"end_step \(0\) must be greater than begin_step \(0\)"),
    ("digits", {"begin_step": 50, "end_step": 10}, r"end_step \(10\) must be greater than begin_step \(50\)"),
    ("empty", {"end_step": 10}, "train_data is empty"),
])
def test_refused_before_any_work(digits, tf_keras, data, kwargs, message):
    X, y = digits if data == "digits" else (np.zeros((0, 64), "float32"), np.zeros((0,), "int64"))
    model = small_model(tf_keras)
    before = summary_dirs()
    with pytest.raises(ValueError, match=message):
        qalvor_pruning(model).pruning_model(X, y, **kwargs)
    assert summary_dirs() <= before


def test_loading_needs_no_tensorflow():
    code = ("import sys; import qalvor.explain.keras.qalvor_pruning as m; m.qalvor_pruning(); "
            "assert 'tensorflow' not in sys.modules")
    subprocess.run([sys.executable, "-c", code], check=True, env=dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path)))


def test_without_tensorboard_nothing_trains(digits, tf_keras, monkeypatch):
    X, y = digits
    model = small_model(tf_keras)
    weights = [w.copy() for w in model.get_weights()]
    before = summary_dirs()
    monkeypatch.setitem(sys.modules, "tensorboard", None)     # as if it were not installed
    with pytest.raises(ImportError, match=r"TensorBoard is not installed.*qalvor\[keras,explain\]"):
        qalvor_pruning(model).pruning_model(X, y, epochs=1, end_step=10)
    assert summary_dirs() <= before
    assert all(np.array_equal(a, b) for a, b in zip(weights, model.get_weights()))
