"""The training dashboard's pictures drawn step by step with plain pyplot calls:
what the dashboard's files are compared with (tests) and what matplotlib costs
alone (bench/bench_dashboard_frame.py)."""
import itertools

import numpy as np


def metric_plot(title, metric_1, metric_2):
    """The metric plot of `metric_1` and `metric_2`, written to title + ".png"."""
    import matplotlib.pyplot as plt
    from matplotlib.ticker import MaxNLocator
    fig, ax = plt.subplots(facecolor=(0.0, 0.0, 0.0))
    plt.box(False)
    ax.xaxis.set_major_locator(MaxNLocator(1))
    ax.yaxis.set_major_locator(MaxNLocator(1))
    ax.plot(metric_1, color=(0.8, 0.0, 0.8), linewidth=3)
    ax.plot(metric_2, color=(0.8, 0.8, 0.0), linewidth=3)
    plt.tick_params(labelcolor=(1.0, 1.0, 1.0))
    plt.tick_params(axis="both", which="major", labelsize=15)
    plt.tick_params(axis="both", which="minor", labelsize=15)
    ax.set_facecolor("black")
    plt.tight_layout()
    plt.savefig(title + ".png", bbox_inches="tight", facecolor="black", dpi=150)
    plt.close(fig)


def confusion_plot(cm, classes):
    """The confusion-matrix picture of `cm`, written to "confusion_matrix.png"."""
    import matplotlib.pyplot as plt
    plt.imshow(cm, interpolation="none", cmap="PuOr_r", aspect="auto")
    plt.title("Confusion matrix")
    ticks = np.arange(len(classes))
    plt.xticks(ticks, classes, rotation=90)
    plt.yticks(ticks, classes)
    thresh = cm.max() / 2.0
    for i, j in itertools.product(range(cm.shape[0]), range(cm.shape[1])):
        plt.text(j, i, cm[i, j], horizontalalignment="center", color="white" if cm[i, j] > thresh else "black")
    plt.ylabel("True label")
    plt.xlabel("Predicted label")
    plt.tight_layout()
    plt.savefig("confusion_matrix.png", dpi=150, transparent=True, bbox_inches="tight", pad_inches=0)
    plt.clf()


def confusion_counts(n, per_class, seed=0):
    """A confusion matrix of `n` classes from `per_class` samples per class, 70% right."""
    rng = np.random.default_rng(seed)
    truth = rng.integers(0, n, per_class * n)
    predicted = np.where(rng.random(per_class * n) < 0.7, truth, rng.integers(0, n, per_class * n))
    cm = np.zeros((n, n), dtype=np.int64)
    np.add.at(cm, (truth, predicted), 1)
    return cm
