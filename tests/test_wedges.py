"""qalvor.render.wedges: pie labels added up until a send, emptied after it, and
what the headless engine receives."""

import collections

import numpy as np
import pytest

from qalvor.render.wedges import Wedges

from payloads import labels


def test_empty_mapping_writes_nothing():
    wedges = Wedges(None)
    assert wedges.pielabels({}) is wedges
    assert wedges.proto.WhichOneof("data") is None


def test_labels_merge_then_clear(engine, link):
    wedges = Wedges(link).pielabels({"cat": 1, "dog": 2.5}).pielabels(pielabels={"dog": 3, "eel": 0, "fox": -2})
    assert labels(wedges) == {"cat": 1.0, "dog": 3.0, "eel": 0.0, "fox": -2.0}
    assert all(type(v) is float for v in labels(wedges).values())
    wedges.update()
    env = engine.envelopes(1)[0]
    assert env.type == "Wedges"
    assert dict(env.pie.pielabels) == {"cat": 1.0, "dog": 3.0, "eel": 0.0, "fox": -2.0}
    assert labels(wedges) == {} and wedges.proto.WhichOneof("data") == "pie"
    # the next send carries only the labels set since
    wedges.pielabels(collections.OrderedDict(owl=np.float32(4.5))).update()
    assert dict(engine.envelopes(2)[1].pie.pielabels) == {"owl": 4.5}
    assert engine.scene()["objects"][0]["payload"]["pielabels"] == {"owl": 4.5}


@pytest.mark.parametrize("bad, error, match", [
    (None, TypeError, "mapping of label to value, not NoneType"),
    (["cat"], TypeError, "not list"),
    ({"ok": 1, 5: 2}, TypeError, "label 5 must be a string"),
    ({"ok": 1, "bad": "x"}, TypeError, "value of 'bad' must be a number"),
])
def test_refused_labels_write_nothing(bad, error, match):
    wedges = Wedges(None).pielabels({"kept": 1})
    with pytest.raises(error, match=match):
        wedges.pielabels(bad)
    assert labels(wedges) == {"kept": 1.0}
