"""t-SNE embedding plot, t-SNE and PCA projections on scikit-learn's digits."""
import os

import numpy as np
import pytest
from sklearn.decomposition import PCA as SkPCA

from qalvor.explain.EmbeddingPlot import EmbeddingPlot
from qalvor.explain.PCA import pca_class
from qalvor.explain.tsne import tsne


@pytest.fixture(autouse=True)
def one_openmp_thread():
    # scikit-learn's t-SNE gradient spins OpenMP threads; on a busy machine
    # that costs minutes instead of a second.
    from threadpoolctl import threadpool_limits
    with threadpool_limits(limits=1, user_api="openmp"):
        yield


@pytest.fixture(scope="module")
def digits(digits):
    """The first 150 of the shared digits: enough for every embedding here, quick to fit."""
    X, y = digits
    return X[:150], y[:150]


@pytest.mark.parametrize("labels, mode, writes, result", [
    (False, 1, True, None),
    (True, 1, True, None),
    (True, True, True, None),
    (False, 2, False, "rgb"),
    (True, 2.0, False, "rgb"),
    (False, 3, False, None),
])
def test_tsne_fig_modes(digits, tmp_path, monkeypatch, capsys, labels, mode, writes, result):
    import matplotlib.pyplot as plt
    monkeypatch.chdir(tmp_path)
    X, y = digits
    out = EmbeddingPlot(X, y if labels else []).tsne_fig(mode)
    assert os.path.exists("tsne.png") is writes
    legend = plt.gca().get_legend()
    assert (legend is not None and legend.get_title().get_text() == "Classes") is labels
    assert plt.gca().get_xlabel() == "Dimension 1" and plt.gca().xaxis.label.get_color() == "white"
    if result == "rgb":
        w, h = plt.gcf().canvas.get_width_height()
        assert out.dtype == np.uint8 and out.shape == (h, w, 3) and out.std() > 0
    else:
        assert out is None
    assert ("Invalid mode" in capsys.readouterr().out) is (mode == 3)
    plt.close("all")


def test_embedding_plot_defaults_and_shapes(digits):
    X, _ = digits
    a, b = EmbeddingPlot(X), EmbeddingPlot(X, n_components=3)
    assert a.gt_label is b.gt_label == [] and a.X is X
    assert a.tsne_transform().shape == (150, 2) and b.tsne_transform().shape == (150, 3)


@pytest.mark.parametrize("call", [
    lambda X: tsne.tsne(X),
    lambda X: tsne.tsne(X, perplexity=40),
    lambda X: EmbeddingPlot(X).tsne_transform(),
])
def test_too_few_samples_for_perplexity(digits, call):
    X = digits[0][:20]
    with pytest.raises(ValueError, match=r"got 20 samples for perplexity (30|40)"):
        call(X)


_SAME = np.zeros((40, 4))


@pytest.mark.parametrize("call", [
    lambda: tsne.tsne(_SAME, perplexity=5),
    lambda: tsne.tsne(_SAME.astype(np.int64), perplexity=5),
    lambda: tsne.tsne(np.ones((40, 4), np.float32), perplexity=5, method="exact"),
    lambda: tsne.tsne(np.zeros((40, 4), bool), perplexity=5),
    lambda: tsne.tsne(np.full((40, 2, 2), 7.5), perplexity=5),
    lambda: tsne.tsne(_SAME.tolist(), perplexity=5),
    lambda: tsne.tsne(__import__("scipy.sparse").sparse.csr_matrix(_SAME), perplexity=5),
    lambda: EmbeddingPlot(np.zeros((40, 4))).tsne_transform(),
    lambda: EmbeddingPlot(np.zeros((40, 4))).tsne_fig(2),
], ids=["float64", "int64", "exact", "bool", "3-d", "list", "sparse", "plot", "figure"])
def test_identical_samples_are_refused(call, capsys):
    # scikit-learn's Barnes-Hut t-SNE crashes the interpreter on such data
    with pytest.raises(ValueError, match="t-SNE needs at least two distinct samples: all 40 samples are the same"):
        call()
    assert "t-SNE done" not in capsys.readouterr().out


def test_one_distinct_sample_is_enough():
    X = np.zeros((40, 4))
    X[7, 2] = 1.0
    assert tsne.tsne(X, perplexity=5, n_iter=250, random_state=0).shape == (40, 2)


def test_pca_takes_identical_samples():
    with np.errstate(invalid="ignore"):
        assert np.array_equal(pca_class().pca(np.zeros((40, 4)), 2), np.zeros((40, 2)))


def test_tsne_function(digits, capsys):
    X, _ = digits
    a = tsne.tsne(X, 1, random_state=0, n_iter=300)
    b = tsne.tsne(X, 3, random_state=0, n_iter=300)
    assert a.shape == (150, 2) and np.array_equal(a, b)
    lines = capsys.readouterr().out.splitlines()
    assert len(lines) == 2 and all(l.startswith("t-SNE done! Time elapsed: ") and l.endswith(" seconds") for l in lines)


@pytest.mark.parametrize("n", [2, 5, None])
def test_pca_matches_scikit_learn(digits, n):
    X, _ = digits
    ours = pca_class().pca(X, n)
    assert ours.shape == (150, n or 64)
    np.testing.assert_allclose(ours, SkPCA(n_components=n).fit_transform(X), atol=1e-8)
