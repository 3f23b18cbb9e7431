"""qalvor.explain.keras: the Keras attribution functions and the explainers under
them, on small tf-keras CNNs trained here on scikit-learn's digits.

The main model sees two digits side by side (16x32, pixels 0..255) and is built so
that its class depends on the left digit only: its feature maps are cropped to the
left half before the classifier. What an explainer says about the right half is
therefore known."""

import os
import subprocess
import sys

os.environ.setdefault("TF_USE_LEGACY_KERAS", "1")

import numpy as np
import pytest

import qalvor.explain.keras as qk
from qalvor.explain.keras import attribution_methods, keras_imaging
from qalvor.explain.keras.algorithms import keras_backprop_maps, keras_superpixels
from qalvor.explain.keras.algorithms.tf_explain import (grad_cam, integrated_gradients, occlusion_sensitivity,
                                                        smoothgrad, vanilla_gradients)

tf = pytest.importorskip("tensorflow")
K = tf.keras


def two_digit_images(digits, n_images, seed):
    X, y = digits
    rng = np.random.default_rng(seed)
    left = rng.integers(0, len(X), n_images)
    right = rng.integers(0, len(X), n_images)
    big = np.kron(X.reshape(-1, 8, 8), np.ones((2, 2))) * (255.0 / 16.0)  # 8x8 -> 16x16, 0..255
    images = np.concatenate([big[left], big[right]], axis=2)[..., None].repeat(3, axis=-1)
    return images.astype("float32"), y[left]


@pytest.fixture(scope="module")
def half_model(digits):
    """(model, images, labels): conv c1 (16x32) -> pool -> conv c2 (8x16) -> crop to the left 8 columns."""
    K.utils.set_random_seed(3)
    inp = K.Input((16, 32, 3))
    h = K.layers.Rescaling(1 / 255.0)(inp)
    h = K.layers.ReLU(name="input_relu")(h)
    h = K.layers.Conv2D(8, 3, padding="same", activation="relu", name="c1")(h)
    h = K.layers.MaxPooling2D()(h)
    h = K.layers.Conv2D(16, 3, padding="same", activation="relu", name="c2")(h)
    h = K.layers.Cropping2D(((0, 0), (0, 8)))(h)
    h = K.layers.Flatten()(h)
    out = K.layers.Dense(10, activation="softmax")(h)
    model = K.Model(inp, out)
    model.compile(optimizer=K.optimizers.Adam(3e-3), loss="sparse_categorical_crossentropy")
    images, labels = two_digit_images(digits, 1500, seed=1)
    model.fit(images, labels, epochs=4, batch_size=64, verbose=0)
    test_images, test_labels = two_digit_images(digits, 8, seed=2)
    return model, test_images, test_labels


@pytest.fixture(scope="module")
def one(half_model):
    """(model, batch of one image, its class)."""
    model, images, labels = half_model
    return model, images[:1], int(labels[0])


def log_p(model, x, c):
    return float(np.log(model(x, training=False).numpy()[0, c]))


def test_integrated_gradients_sum_to_the_score_difference(one):
    model, x, c = one
    _, attributions = integrated_gradients.IntegratedGradients().explain(x, model, c, n_steps=128)
    expected = log_p(model, x, c) - log_p(model, np.zeros_like(x), c)
    assert attributions.shape == (16, 32, 3)
    assert abs(attributions.sum() - expected) <= 0.03 * abs(expected) + 1e-3


@pytest.mark.parametrize("method,batched,single", [
    ("ig", dict(n_steps=12, batch_size=32), dict(n_steps=12, batch_size=1)),
    ("sg", dict(num_samples=6, noise=20.0, seed=5, batch_size=32), dict(num_samples=6, noise=20.0, seed=5, batch_size=1)),
])
def test_batched_passes_give_what_one_sample_at_a_time_gives(one, method, batched, single):
    model, x, c = one
    cls = integrated_gradients.IntegratedGradients if method == "ig" else smoothgrad.SmoothGrad
    a = cls().explain(x, model, c, **batched)[1]
    b = cls().explain(x, model, c, **single)[1]
    np.testing.assert_allclose(a, b, rtol=1e-4, atol=1e-6 * np.abs(a).max())


@pytest.mark.parametrize("loss", [lambda: K.losses.categorical_crossentropy,  # one value per image
                                  lambda: K.losses.CategoricalCrossentropy()])  # the batch's mean
def test_a_given_loss_reaches_every_sample_as_the_default_does(one, loss):
    model, x, c = one
    kwargs = dict(num_samples=4, noise=30.0, seed=1, batch_size=4)
    default = smoothgrad.SmoothGrad().explain(x, model, c, **kwargs)[1]
    given = smoothgrad.SmoothGrad().explain(x, model, c, loss=loss(), **kwargs)[1]
    np.testing.assert_allclose(given, default, rtol=1e-4, atol=1e-6 * np.abs(default).max())


@pytest.mark.parametrize("call,error,match", [
    (lambda m, x: qk.keras_vanilla_backprop(m, x, ".", 10), ValueError, "outside the model's 10 classes"),
    (lambda m, x: qk.keras_occlusion_sensitivity(m, x, ".", -1), ValueError, "outside the model's 10 classes"),
    (lambda m, x: qk.keras_integrated_grad(m, x, ".", "cat"), TypeError, "class index"),
    (lambda m, x: qk.keras_gradcam(K.Sequential([K.Input((16, 32, 3)), K.layers.Flatten(), K.layers.Dense(2)]),
                                   x, ".", 0), ValueError, "no 2-D convolution layer"),
])
def test_bad_arguments_are_named(one, call, error, match):
    model, x, _ = one
    with pytest.raises(error, match=match):
        call(model, x)


def test_gradcam_lights_the_half_the_class_depends_on(half_model):
    model, images, labels = half_model
    shares = []
    for x, c in zip(images, labels):
        x = x.copy()
        x[:, 16:] = 0  # nothing on the right: what lights up there would be the method's own doing
        cam = grad_cam.GradCAM().explain(x[None], model, int(c), layer_name="c2")[0]
        assert cam.shape == (8, 16) and cam.min() >= 0 and cam.max() <= 1
        if cam.any():  # an all-zero map: no positive evidence at this layer
            shares.append(cam[:, :8].sum() / cam.sum())
    assert len(shares) >= len(images) // 2 and np.mean(shares) > 0.8, shares


def test_gradcam_of_all_layers_pairs_each_layer_with_its_own_map(one):
    model, x, c = one
    every = grad_cam.GradCAM().explain(x, model, c)
    assert [m.shape for m in every] == [(16, 32), (8, 16)]  # c1, c2 in layer order
    for name, m in zip(["c1", "c2"], every):
        np.testing.assert_allclose(m, grad_cam.GradCAM().explain(x, model, c, layer_name=name)[0], atol=1e-5)


def test_occluding_an_irrelevant_region_changes_nothing(one):
    model, x, c = one
    sensitivity, grid = occlusion_sensitivity.OcclusionSensitivity().explain(x, model, c, patch_size=4, batch_size=7)
    assert sensitivity.shape == (16, 32) and grid.shape == (4, 8)
    # columns 20 on cannot reach the cropped features (receptive field of c1, pool, c2)
    assert np.abs(sensitivity[:, 20:]).max() < 1e-6
    assert np.abs(sensitivity[:, :16]).max() > 1e-3


def test_guided_backprop_is_non_negative_behind_a_relu_and_leaves_the_model_as_it_was(one):
    model, x, c = one
    explainer = vanilla_gradients.VanillaGradients()
    plain_before = explainer.explain(x, model, c, False)[1]
    guided = explainer.explain(x, model, c, True)[1]
    plain_after = explainer.explain(x, model, c, False)[1]
    assert plain_before.min() < 0 < plain_before.max()
    assert guided.min() >= 0 and guided.max() > 0  # the input passes a ReLU first
    np.testing.assert_array_equal(plain_before, plain_after)
    for m in grad_cam.GradCAM().explain(x, model, c, use_guided_grads=True):
        assert m.shape == (16, 32) and m.min() >= 0


def test_guided_relus_that_cannot_all_be_set_leave_the_model_as_it_was():
    """The second layer's relu activation is read-only: the guided run stops there
    and the first layer gets its own activation back."""
    class FixedRelu(K.layers.Layer):
        activation = property(lambda self: K.activations.relu)

        def call(self, x):
            return K.activations.relu(x)

    inp = K.Input((8, 8, 1))
    h = FixedRelu()(K.layers.Conv2D(2, 3, activation="relu", name="c1")(inp))
    model = K.Model(inp, K.layers.Dense(3, activation="softmax")(K.layers.Flatten()(h)))
    relu = model.get_layer("c1").activation
    with pytest.raises(AttributeError, match="activation"):
        vanilla_gradients.VanillaGradients().explain(np.zeros((1, 8, 8, 1), "float32"), model, 0, True)
    assert model.get_layer("c1").activation is relu


def test_the_model_bound_explainers_agree_with_the_explain_ones(one):
    from qalvor.explain.keras.algorithms import keras_integrated_gradients, keras_saliency
    model, x, c = one
    np.testing.assert_allclose(keras_saliency.GradientSaliency(model, output_index=c).get_mask(x[0]),
                               vanilla_gradients.VanillaGradients().explain(x, model, c)[1], rtol=1e-6)
    np.testing.assert_allclose(keras_integrated_gradients.Keras_IntegratedGradients(model).explain(x, outc=c, num_steps=8),
                               integrated_gradients.IntegratedGradients().explain(x, model, c, n_steps=8)[1], rtol=1e-5)
    with pytest.raises(TypeError, match="does not define get_mask"):
        keras_saliency.SaliencyMask(model).get_mask(x[0])


def test_gradients_times_inputs_is_the_gradient_times_the_pixels(one):
    from qalvor.explain.keras.algorithms.tf_explain import gradients_inputs
    model, x, c = one
    grads = vanilla_gradients.VanillaGradients().explain(x, model, c)[1]
    gmap, attributions = gradients_inputs.GradientsInputs().explain(x, model, c)
    np.testing.assert_allclose(attributions, grads * x[0], rtol=1e-6)
    assert gmap.shape == (16, 32) and gmap.max() == 1


def test_visual_backprop_multiplies_each_layer_with_its_own_map(one):
    model, x, _ = one
    vbp = keras_backprop_maps.VisualBackprop(model)
    mask = vbp.get_mask(x[0])
    feats = K.Model(model.input, [model.get_layer("c1").output, model.get_layer("c2").output])(x, training=False)

    def scaled(a):
        m = a.numpy().mean(axis=3, keepdims=True)
        return (m - m.min()) / (m.max() - m.min())

    expected = (vbp._deconv(scaled(feats[1])) * scaled(feats[0]))[0]
    assert mask.shape == (16, 32, 1) and mask.min() >= 0
    np.testing.assert_allclose(mask, expected, rtol=1e-5, atol=1e-6)


@pytest.fixture(scope="module")
def flat_model():
    """Every weight zero: every map of every method is constant."""
    inp = K.Input((8, 8, 3))
    h = K.layers.Conv2D(2, 3, padding="same", activation="relu", kernel_initializer="zeros", name="c1")(inp)
    h = K.layers.GlobalAveragePooling2D()(h)
    out = K.layers.Dense(3, activation="softmax", kernel_initializer="zeros")(h)
    return K.Model(inp, out)


@pytest.mark.parametrize("function", ["keras_vanilla_backprop", "keras_guided_backprop", "keras_integrated_grad",
                                      "keras_smoothgrad", "keras_gradximage", "keras_gradcam", "keras_guided_gradcam",
                                      "keras_visual_back_prop"])
def test_a_constant_map_comes_out_as_zeros(flat_model, tmp_path, function):
    x = np.full((1, 8, 8, 3), 100.0, dtype="float32")
    args = (flat_model, x, str(tmp_path)) + (() if function == "keras_visual_back_prop" else (1,))
    result = getattr(qk, function)(*args)
    for m in result if isinstance(result, list) else [result]:
        assert np.isfinite(m).all() and not m.any()


class PredictSpy:
    """The model as LIME sees it: records the largest pixel value it was given."""

    def __init__(self, model):
        self.model, self.largest = model, 0.0

    def predict_on_batch(self, x):
        self.largest = max(self.largest, float(np.max(x)))
        return self.model.predict_on_batch(x)


@pytest.mark.parametrize("input_scale,largest", [(None, (2.0, 255.0)), (1.0, (0.0, 1.0))])
def test_lime_gives_the_model_the_scale_it_takes(one, tmp_path, capfd, input_scale, largest):
    model, x, _ = one
    spy = PredictSpy(model)
    kwargs = {} if input_scale is None else {"input_scale": input_scale}
    temp, mask = keras_superpixels.Lime().lime_image(x.astype("uint8"), model=spy, result_dir=str(tmp_path),
                                                      num_samples=200, **kwargs)
    assert temp.shape == (16, 32, 3) and mask.shape == (16, 32)
    assert 0.0 <= temp.min() and temp.max() <= 1.0
    assert largest[0] < spy.largest <= largest[1]
    assert not os.listdir(tmp_path)
    assert "it/s" not in capfd.readouterr().err  # no progress bar


def test_lime_and_gradcam_gb_write_their_pictures_into_the_result_dir(one, tmp_path):
    model, x, _ = one
    out = tmp_path / "made"
    temp, mask = qk.keras_superpixels(model, x.astype("uint8"), str(out), visualize=True)
    assert (out / "Lime_Image.png").stat().st_size > 0 and temp.shape == (16, 32, 3)
    from PIL import Image
    Image.fromarray(x[0].astype("uint8")).save(tmp_path / "digit.png")
    gradcam, gb, ggcam = qk.keras_gradcam_gb(model, str(tmp_path / "digit.png"), "c2", str(out))
    assert gradcam.shape == (16, 32) and gb.shape == ggcam.shape == (16, 32, 3)
    assert 0 <= gradcam.min() and gradcam.max() <= 1
    assert {"gradcam.png", "guided_backprop.png", "guided_gradcam.png"} <= set(os.listdir(out))


def test_result_dir_is_made_one_level_deep(one, tmp_path):
    model, x, c = one
    qk.keras_vanilla_backprop(model, x, str(tmp_path / "r"), c)
    qk.keras_vanilla_backprop(model, x, str(tmp_path / "r"), c)
    assert os.listdir(tmp_path / "r") == []
    with pytest.raises(FileNotFoundError):
        qk.keras_vanilla_backprop(model, x, str(tmp_path / "a" / "b"), c)


@pytest.mark.parametrize("title", ["../up", "a/b", "..", "c\\d"])
def test_show_image_refuses_a_title_that_is_not_a_plain_file_name(tmp_path, title):
    (tmp_path / "in").mkdir()
    with pytest.raises(ValueError, match="plain file name"):
        keras_imaging.show_image(np.ones((4, 4)), str(tmp_path / "in"), title=title)
    assert os.listdir(tmp_path) == ["in"] and not os.listdir(tmp_path / "in")


@pytest.mark.parametrize("module,image,grayscale", [(keras_imaging, np.ones((4, 5)), True),
                                                    (attribution_methods, np.zeros((4, 5, 3)) - 27.5, False)])
def test_show_image_saves_one_png(tmp_path, module, image, grayscale):
    module.show_image(image, str(tmp_path), grayscale=grayscale, title="map")
    assert os.listdir(tmp_path) == ["map.png"]


def test_show_image_in_colour_saturates_instead_of_wrapping_around(tmp_path):
    from PIL import Image
    attribution_methods.show_image(np.full((20, 20, 3), 200.0), str(tmp_path), title="bright")  # 327.5 after un-centring
    picture = np.asarray(Image.open(tmp_path / "bright.png").convert("RGB"))
    h, w, _ = picture.shape
    assert (picture[h // 2, w // 2] == 255).all()


@pytest.mark.parametrize("mode", ["RGB", "L", "RGBA", "P"])
def test_load_image(tmp_path, mode):
    from PIL import Image
    path = str(tmp_path / "i.png")
    Image.new(mode, (40, 30)).save(path)
    resized = qk.load_image(path, size=(224, 224))
    assert resized.shape == (224, 224, 3) and resized.dtype == np.uint8
    assert keras_imaging.load_image(path).shape == (30, 40, 3)
    centred = attribution_methods.load_image(path)
    assert centred.min() >= -127.5 and centred.max() <= 127.5


def test_importing_the_package_loads_no_tensorflow_and_keeps_sys_path():
    code = ("import sys; before = list(sys.path); import qalvor.explain.keras as k; "
            "import qalvor.explain.keras.attribution_methods; "
            "assert 'tensorflow' not in sys.modules, 'tensorflow loaded'; assert sys.path == before, sys.path; "
            "assert all(callable(getattr(k, n)) for n in k.__all__)")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    subprocess.run([sys.executable, "-c", code], check=True, env=env, timeout=120)


# MobileNetV2 (weights=None) at 96x96: every function's result in the shape the dashboard takes.
@pytest.fixture(scope="module")
def mobilenet():
    K.utils.set_random_seed(0)
    model = K.applications.MobileNetV2(weights=None, input_shape=(96, 96, 3), classes=10)
    x = np.random.default_rng(0).uniform(0, 255, (1, 96, 96, 3)).astype("float32")
    return model, x


def conv_count(model):
    return sum("Conv2D" in str(type(layer)) for layer in model.layers)


@pytest.mark.parametrize("function,kwargs,shape", [
    ("keras_vanilla_backprop", {}, (96, 96)),
    ("keras_guided_backprop", {}, (96, 96)),
    ("keras_integrated_grad", {}, (96, 96)),
    ("keras_smoothgrad", {}, (96, 96)),
    ("keras_gradximage", {"use_guided_grads": False}, (96, 96)),
    ("keras_occlusion_sensitivity", {}, (96, 96)),
    ("keras_gradcam", {}, "per-layer"),
    ("keras_guided_gradcam", {}, "per-layer"),
])
def test_mobilenet_results_have_the_dashboards_shapes(mobilenet, tmp_path, function, kwargs, shape):
    model, x = mobilenet
    result = getattr(qk, function)(model=model, img=x, result_dir=str(tmp_path), out_class=3, **kwargs)
    if shape == "per-layer":
        assert isinstance(result, list) and len(result) == conv_count(model) == 52
        assert all(m.ndim == 2 for m in result)
    else:
        assert result.shape == shape and np.isfinite(result).all()


def test_mobilenet_visual_backprop_and_lime(mobilenet, tmp_path):
    model, x = mobilenet
    assert qk.keras_visual_back_prop(model=model, x=x, result_dir=str(tmp_path), smoothing=False).shape == (48, 48, 1)
    temp, mask = qk.keras_superpixels(model=model, img_path=x.astype("uint8"), result_dir=str(tmp_path),
                                      visualize=False)
    assert temp.shape == (96, 96, 3) and mask.shape == (96, 96)
