"""Explains one of scikit-learn's digits with every algorithm of the explainability
dashboard: a PyTorch CNN and a tf-keras CNN, each trained for a few steps, each
with a board of its own, in one process.

    python examples/explain_digits.py

Finds the engine through QALVOR_ENGINE (host:port) or at 127.0.0.1:7391; when none
answers there, starts the headless engine (and stops it again at the end). The
Keras run writes "test/Lime_Image.png" into the current directory. Prints what
the engine holds at the end.
"""
# torch (with torchvision) before TensorFlow: see "Explainability dashboard" in
# the README. qalvor keeps to that order itself when it imports them.
import torch
import torchvision  # noqa: F401

import numpy as np
from sklearn.datasets import load_digits

import qalvor
from qalvor.headless.client import control
from qalvor.insight_board import InsightBoard

TORCH_ALGORITHMS = ["img_gen", "lime", "vbp", "gxi", "gbp", "gcam", "ggcam", "inv_rep", "ig"]
KERAS_ALGORITHMS = ["vbp", "visbp", "ig", "sg", "gxi", "os", "lime", "gb", "gcam", "ggcam"]
UPSCALE = 4  # the 8 x 8 digits are shown and explained at 32 x 32


def digits():
    data = load_digits()
    images = np.kron(data.images, np.ones((UPSCALE, UPSCALE))) / 16.0  # (n, 32, 32), values 0..1
    rgb = np.repeat(images[..., None], 3, axis=-1).astype(np.float32)  # (n, 32, 32, 3)
    return rgb, data.target


def torch_cnn(images, labels, steps=60):
    torch.manual_seed(0)
    model = torch.nn.Sequential(
        torch.nn.Conv2d(3, 8, 3, padding=1), torch.nn.ReLU(),
        torch.nn.Conv2d(8, 16, 3, padding=1, stride=2), torch.nn.ReLU(),
        torch.nn.AdaptiveAvgPool2d(4), torch.nn.Flatten(), torch.nn.Linear(16 * 16, 10))
    x = torch.from_numpy(images.transpose(0, 3, 1, 2).copy())
    y = torch.from_numpy(labels).long()
    optimiser = torch.optim.Adam(model.parameters(), lr=0.01)
    for step in range(steps):
        batch = slice((step * 64) % 1500, (step * 64) % 1500 + 64)
        optimiser.zero_grad()
        torch.nn.functional.cross_entropy(model(x[batch]), y[batch]).backward()
        optimiser.step()
    return model.eval()


def keras_cnn(images, labels, epochs=3):
    import tensorflow as tf
    keras = tf.keras
    tf.random.set_seed(0)
    model = keras.Sequential([
        keras.Input(images.shape[1:]),
        keras.layers.Rescaling(1 / 255.0),  # the board feeds 0..255
        keras.layers.Conv2D(8, 3, padding="same", activation="relu", name="conv_1"),
        keras.layers.Conv2D(16, 3, strides=2, padding="same", activation="relu", name="conv_2"),
        keras.layers.GlobalAveragePooling2D(),
        keras.layers.Dense(10, activation="softmax"),
    ])
    model.compile(optimizer=keras.optimizers.Adam(0.01), loss="sparse_categorical_crossentropy")
    model.fit(images[:1500] * 255.0, labels[:1500], epochs=epochs, batch_size=64, verbose=0)
    return model


def main():
    images, labels = digits()
    pick = 1600  # not among the training images
    names = {i: "digit %d" % i for i in range(10)}

    qcontext = qalvor.Context().launch()
    try:
        torch_board = InsightBoard(torch_cnn(images, labels), qcontext)
        # (3, H, W) with values 0 to 255
        torch_board.explain_torch(images[pick].transpose(2, 0, 1) * 255, label_class=int(labels[pick]),
                                  class_dict=names, algorithms=TORCH_ALGORITHMS)

        keras_board = InsightBoard(keras_cnn(images, labels), qcontext)
        # (H, W, 3) with values 0 to 1
        keras_board.explain_keras(images[pick], label_class=int(labels[pick]), class_dict=names,
                                  algorithms=KERAS_ALGORITHMS)

        qcontext.socket.control('{"cmd": "ping"}')  # the engine has read everything
        summary = control(qcontext.host, qcontext.port, "summary")["summary"]
        problems = control(qcontext.host, qcontext.port, "problems")["problems"]
        print("engine holds %d objects (%s); problems: %s" % (summary["objects"], summary["types"], problems or "none"))
        for board in (torch_board, keras_board):
            print("%s: blocks %s; previews on %d convolution nodes; top-1 %s %s" % (
                type(board.model).__module__.split(".")[0],
                [t.proto.text.str_text for t in board.images], len(board.layer_list),
                board.topk_list[0][1].proto.text.str_text, board.topk_list[0][0].proto.text.str_text))
    finally:
        qcontext.disconnect()
        if qcontext.engine_process is not None:
            control(qcontext.host, qcontext.port, "shutdown")


if __name__ == "__main__":
    main()
