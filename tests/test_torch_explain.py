"""PyTorch explanation maps (qalvor.explain.torch) on torchvision's resnet18
(random weights, 64 x 64 input) and a small CNN trained a few steps on
scikit-learn's digits."""
import io
import warnings

import numpy as np
import onnx
import pytest
import torch
import torchvision
from PIL import Image

import qalvor.explain.torch as qt

MEAN, STD = [0.485, 0.456, 0.406], [0.229, 0.224, 0.225]


class DigitsCNN(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.features = torch.nn.Sequential(
            torch.nn.Conv2d(3, 8, 3, padding=1), torch.nn.ReLU(inplace=True), torch.nn.MaxPool2d(2),
            torch.nn.Conv2d(8, 16, 3, padding=1), torch.nn.ReLU(), torch.nn.AdaptiveAvgPool2d(2))
        self.head = torch.nn.Linear(64, 10)

    def forward(self, x):
        return self.head(self.features(x).flatten(1))


def digit_images(digits):
    X, y = digits
    imgs = np.kron(X.reshape(-1, 8, 8) / 16.0, np.ones((2, 2)))          # 16 x 16
    return torch.tensor(np.repeat(imgs[:, None], 3, axis=1), dtype=torch.float32), torch.tensor(y)


@pytest.fixture(scope="module")
def digits_model(digits):
    torch.manual_seed(0)
    x, y = digit_images(digits)
    model = DigitsCNN()
    opt = torch.optim.Adam(model.parameters(), lr=0.01)
    for step in range(40):
        idx = torch.randint(0, len(x), (32,))
        opt.zero_grad()
        torch.nn.functional.cross_entropy(model(x[idx]), y[idx]).backward()
        opt.step()
    model.zero_grad(set_to_none=True)
    model.eval()
    pixels = (x[0].permute(1, 2, 0).numpy() * 255).astype(np.uint8)
    return model, Image.fromarray(pixels), int(y[0])


@pytest.fixture(scope="module")
def resnet():
    torch.manual_seed(0)
    model = torchvision.models.resnet18(weights=None).eval()
    pixels = (np.random.default_rng(0).random((64, 64, 3)) * 255).astype(np.uint8)
    return model, Image.fromarray(pixels)


def converter_conv_names(model, x):
    """Conv node names of the export the model object makes (default settings)."""
    buf = io.BytesIO()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        torch.onnx.export(model, x, buf, opset_version=12, dynamo=False)
    return [n.name for n in onnx.load_from_string(buf.getvalue()).graph.node if n.op_type == "Conv"]


def gray(chw):
    g = chw.abs().sum(0)
    top, lo = torch.quantile(g.flatten(), 0.99), g.min()
    return ((g - lo) / (top - lo)).clamp(0, 1).numpy()


def test_preprocess_image():
    rgba = Image.fromarray(np.full((5, 7, 4), 255, np.uint8), "RGBA")
    x = qt.preprocess_image(rgba, MEAN, STD)
    assert x.shape == (1, 3, 5, 7) and x.dtype == torch.float32
    np.testing.assert_allclose(x[0, :, 0, 0].numpy(), (1 - np.array(MEAN)) / np.array(STD), rtol=1e-6)
    assert qt.preprocess_image(rgba, resize_im=True).shape == (1, 3, 224, 224)
    assert float(qt.preprocess_image(rgba).max()) == 1.0


def test_gradcam_names_and_maps_match_the_exported_graph_and_captum(resnet):
    from captum.attr import LayerGradCam
    model, img = resnet
    x = qt.preprocess_image(img, MEAN, STD)
    maps = qt.gradcam(model, 3, "3", x, img, layer_list=None, map_type="heatmap")
    assert list(maps) == converter_conv_names(model, x) and len(maps) == 20
    assert all(m.shape == (64, 64) and m.min() >= 0 and m.max() <= 1 for m in maps.values())
    raw = qt.gradcam(model, 3, "3", x, img, layer_list=["/conv1/Conv", "/layer4/layer4.1/conv2/Conv", "nope"],
                     map_type="raw")
    assert list(raw) == ["/conv1/Conv", "/layer4/layer4.1/conv2/Conv"]
    for name, layer in zip(raw, [model.conv1, model.layer4[1].conv2]):
        ref = LayerGradCam(model, layer).attribute(x, target=3, relu_attributions=True)[0, 0].detach().numpy()
        np.testing.assert_allclose(raw[name], ref, rtol=1e-4, atol=1e-6)
    assert all(p.grad is None for p in model.parameters())
    assert model.relu.inplace


def test_guided_gradcam_matches_captum(digits_model):
    from captum.attr import GuidedGradCam
    model, img, label = digits_model
    x = qt.preprocess_image(img)
    names = converter_conv_names(model, x)
    maps = qt.guided_gradcam(model, label, str(label), x, layer_list=names[::-1], map_type="grayscale")
    assert list(maps) == names == ["/features/features.0/Conv", "/features/features.3/Conv"]
    model.features[1].inplace = False      # Captum's ReLU hooks need out-of-place activations
    try:
        for name, layer in zip(names, [model.features[0], model.features[3]]):
            ref = GuidedGradCam(model, layer).attribute(x, target=label)[0].detach()
            np.testing.assert_allclose(maps[name], gray(ref), atol=1e-4)
    finally:
        model.features[1].inplace = True
    for map_type in ("positive", "negative"):
        assert all(m.shape == (16, 16) for m in qt.guided_gradcam(model, label, None, x, map_type=map_type).values())
    assert model.features[1].inplace


def test_shared_module_called_twice_maps_each_call():
    class Twice(torch.nn.Module):
        def __init__(self):
            super().__init__()
            torch.manual_seed(1)
            self.conv = torch.nn.Conv2d(3, 3, 3, padding=1)
            self.head = torch.nn.Linear(3, 4)

        def forward(self, x):
            return self.head(self.conv(torch.relu(self.conv(x))).mean((2, 3)))

    model = Twice().eval()
    x = torch.rand(1, 3, 12, 12)
    maps = qt.gradcam(model, 1, None, x, None, map_type="raw")
    assert list(maps) == converter_conv_names(model, x) == ["/conv/Conv", "/conv_1/Conv"]
    assert not np.allclose(maps["/conv/Conv"], maps["/conv_1/Conv"])


@pytest.mark.parametrize("name, call, shape", [
    ("vbp", lambda m, x, c: qt.vanilla_backprop(m, x, c, str(c), grad_times_image=False), "hw"),
    ("gxi", lambda m, x, c: qt.vanilla_backprop(m, x, c, str(c), grad_times_image=True), "hw"),
    ("gbp", lambda m, x, c: qt.guided_backprop(m, x, c, str(c), map_type="default", smooth_grad=False), "hw3"),
    ("gbp smooth", lambda m, x, c: qt.guided_backprop(m, x, c, str(c), map_type="default", smooth_grad=True), "hw3"),
    ("gbp gray", lambda m, x, c: qt.guided_backprop(m, x, c, None, map_type="grayscale"), "hw"),
    ("gbp neg", lambda m, x, c: qt.guided_backprop(m, x, c, None, map_type="negative"), "hw3"),
    ("ig", lambda m, x, c: qt.integrated_gradients(m, c, str(c), x, steps=20), "hw"),
    ("inv_rep", lambda m, x, c: qt.inverted_representation(m, x, [-v for v in MEAN], [1 / v for v in STD],
                                                           image_size=(24, 20), layer_list=None, steps=5), (24, 20, 3)),
    ("img_gen", lambda m, x, c: qt.image_generation(m, c, True, image_size=(16, 16), steps=5), (16, 16, 3)),
    ("img_gen plain", lambda m, x, c: qt.image_generation(m, c, False, image_size=(16, 16), steps=5), (16, 16, 3)),
])
def test_whole_image_maps(digits_model, resnet, name, call, shape):
    for model, img, c in (digits_model, (*resnet, 7)):
        x = qt.preprocess_image(img, MEAN, STD)
        out = call(model, x, c)
        h, w = img.size[1], img.size[0]
        expected = {"hw": (h, w), "hw3": (h, w, 3)}.get(shape, shape)
        assert isinstance(out, np.ndarray) and out.shape == expected
        assert out.min() >= 0 and out.max() <= 1 and np.isfinite(out).all()
        assert all(p.grad is None for p in model.parameters())


def test_integrated_gradients_is_captums(digits_model):
    from captum.attr import IntegratedGradients
    model, img, label = digits_model
    x = qt.preprocess_image(img)
    ref = IntegratedGradients(model).attribute(x, target=label, n_steps=30)[0].detach()
    np.testing.assert_allclose(qt.integrated_gradients(model, label, None, x, steps=30), gray(ref), atol=1e-4)


@pytest.mark.parametrize("call, message", [
    (lambda m, x: qt.guided_backprop(m, x, 0, None, map_type="heat"), "map_type"),
    (lambda m, x: qt.gradcam(m, 0, None, x, None, map_type="grayscale"), "map_type"),
    (lambda m, x: qt.guided_gradcam(m, 0, None, x, map_type="default"), "map_type"),
    (lambda m, x: qt.integrated_gradients(m, 0, None, x, steps=0), "steps"),
    (lambda m, x: qt.inverted_representation(m, x, layer_list=["nope"]), "no convolution layer"),
])
def test_bad_arguments(digits_model, call, message):
    model, img, _ = digits_model
    with pytest.raises(ValueError, match=message):
        call(model, qt.preprocess_image(img))


def test_lime_image_writes_nothing(digits_model, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    model, img, label = digits_model
    out = qt.lime_image(model, img.convert("RGBA"), label, min_weight=0.0)
    assert out.shape == (16, 16, 3) and 0 <= out.min() and out.max() <= 1
    assert list(tmp_path.iterdir()) == []
