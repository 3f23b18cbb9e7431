"""LIME for PyTorch classifiers and Darknet-shaped detectors."""
import os

import numpy as np
import pytest
import torch
from PIL import Image

from qalvor.explain.torch.algorithms import lime_image
from qalvor.explain.torch.algorithms.darknet import darknet_superpixels


class Classifier(torch.nn.Module):
    """Tiny classifier: class scores from the mean colour of the image's quarters."""

    def __init__(self):
        super().__init__()
        torch.manual_seed(0)
        self.fc = torch.nn.Linear(12, 4)

    def forward(self, x):
        q = torch.nn.functional.adaptive_avg_pool2d(x, 2).flatten(1)
        return self.fc(q)


class Detector(torch.nn.Module):
    """Detector-shaped result: a tuple whose element 0 is N x B x (5 + K)."""

    def __init__(self):
        super().__init__()
        self.net = Classifier()

    def forward(self, x):
        scores = self.net(x)
        boxes = torch.ones(x.shape[0], 3, 5)
        rows = torch.cat([boxes, scores[:, None, :].expand(-1, 3, -1)], dim=2)
        return rows, None


@pytest.fixture(scope="module")
def image():
    rng = np.random.default_rng(0)
    pixels = np.kron(rng.integers(0, 255, (4, 4, 3)), np.ones((8, 8, 1))).astype(np.uint8)
    return Image.fromarray(pixels)


CLASSIFIER = (lime_image.lime_img, Classifier)
DETECTOR = (darknet_superpixels.lime_img_darknet, Detector)


@pytest.mark.parametrize("explain, model, out_class, out_dir, filename", [
    (*CLASSIFIER, 7, None, None),
    (*CLASSIFIER, 7, "dir", "7_LIME.jpg"),
    (*CLASSIFIER, "cat\n\n", "dir", "cat_LIME.jpg"),
    (*CLASSIFIER, "\ncat \t", "dir", "\ncat \t_LIME.jpg"),
    (*CLASSIFIER, 3, "", "3_LIME.jpg"),
    (*DETECTOR, 7, None, None),
    (*DETECTOR, "cat\n", "dir", "cat_LIME.jpg"),
])
def test_map_and_file(tmp_path, monkeypatch, image, explain, model, out_class, out_dir, filename):
    monkeypatch.chdir(tmp_path)
    (tmp_path / "dir").mkdir()
    m = model().train()
    out = explain(m, image, out_class, out_dir, 0.0)
    assert out.shape == (32, 32, 3) and out.dtype == np.float64
    assert out.min() >= 0 and out.max() <= 1 and np.allclose(out * 255, np.round(out * 255))
    assert not m.training
    written = sorted(os.listdir("dir")) + sorted(f for f in os.listdir(".") if f.endswith(".jpg"))
    assert written == ([filename] if filename else [])
    if filename:
        saved = np.asarray(Image.open(os.path.join(out_dir, filename)), dtype=float) / 255
        assert np.abs(saved - out).mean() < 0.05       # the same picture, up to JPEG loss


@pytest.mark.parametrize("out_class", ["../escape", "a/b", "/abs", "x\0y"])
def test_class_text_cannot_leave_out_dir(tmp_path, image, out_class):
    with pytest.raises(ValueError, match="outside out_dir"):
        lime_image.lime_img(Classifier(), image, out_class, str(tmp_path), 0.0)
    assert list(tmp_path.parent.glob("escape*")) == [] and list(tmp_path.iterdir()) == []


def test_high_min_weight_highlights_nothing(image):
    out = lime_image.lime_img(Classifier(), image, 0, None, 1e9)
    # No region and no boundary: the picture itself (up to the 8-bit truncation).
    assert np.abs(out * 255 - np.asarray(image)).max() <= 1


def test_transform_and_arguments(image):
    t = lime_image.get_preprocess_transform()
    assert t is not lime_image.get_preprocess_transform()
    x = t(np.array(image))
    assert x.shape == (3, 32, 32) and float(x.max()) <= 1.0
    with pytest.raises(TypeError):
        lime_image.lime_img(Classifier(), image, 1, None)
