"""t-SNE and PCA through qalvor.explain against scikit-learn called directly,
on the 1,797 digits of scikit-learn.

Run by hand after building the modules in place:

    PYTHONPATH=src python3 bench/bench_embeddings.py [--runs 3]

    tsne   tsne.tsne(X, random_state=0) / TSNE(same options).fit_transform(X)
    plot   EmbeddingPlot(X).tsne_transform() / TSNE(n_components=2).fit_transform(X)
    pca    pca_class().pca(X, 10) / PCA(n_components=10).fit_transform(X)

The two sides take turns within each run; figures are medians of --runs runs.
Goal: the wrapper adds under 5% (ratio < 1.05).
"""
import _threads  # noqa: F401  (first: torch's and OpenMP's threads capped at 2)
import argparse
import statistics

from sklearn.datasets import load_digits
from sklearn.decomposition import PCA
from sklearn.manifold import TSNE

from qalvor.explain.EmbeddingPlot import EmbeddingPlot
from qalvor.explain.PCA import pca_class
from qalvor.explain.tsne import tsne
from _timing import timed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    X, _ = load_digits(return_X_y=True)
    options = dict(n_components=2, perplexity=30, early_exaggeration=12.0, learning_rate=200.0, max_iter=1000,
                   init="random", random_state=0)
    cases = {
        "tsne": (lambda: tsne.tsne(X, random_state=0), lambda: TSNE(**options).fit_transform(X)),
        "plot": (lambda: EmbeddingPlot(X).tsne_transform(), lambda: TSNE(n_components=2).fit_transform(X)),
        "pca": (lambda: [pca_class().pca(X, 10) for _ in range(50)],
                lambda: [PCA(n_components=10).fit_transform(X) for _ in range(50)]),
    }
    print("%-6s %12s %12s %8s" % ("", "qalvor (s)", "sklearn (s)", "ratio"))
    for name, (ours, theirs) in cases.items():
        a, b = [], []
        for _ in range(args.runs):
            a.append(timed(ours, quiet=True))
            b.append(timed(theirs, quiet=True))
        ma, mb = statistics.median(a), statistics.median(b)
        print("%-6s %12.3f %12.3f %8.3f" % (name, ma, mb, ma / mb))
    print("goal: ratio < 1.05 (pca: 50 fits per timing)")


if __name__ == "__main__":
    main()
