"""qalvor.render.form: a query about the engine's scene tree, asked of the headless
engine, and the answer the object keeps."""

import pytest

from qalvor.headless.client import envelope_of
from qalvor.proto import qobj_msg
from qalvor.render.form import Form
from qalvor.render.panel import Panel


class Word(str):
    pass


def panel(link, title, parent=None):
    p = Panel(link, title, 0.5, 0.5, 0, 0, "2d", 0)
    if parent is not None:
        p.send_to(parent)
    p.update()
    return p


@pytest.fixture
def tree(link):
    """root panel 'board' holding 'left' (which holds 'inner') and 'right'."""
    root = panel(link, "board")
    left = panel(link, "left", root)
    right = panel(link, "right", root)
    inner = panel(link, "inner", left)
    return root, left, right, inner


def requests(engine):
    return [envelope_of(e) for e in engine.log() if e["kind"] == "REQUEST"]


def test_a_new_form_and_its_getters_before_an_answer(engine, link):
    form = Form(link)
    assert form.proto.WhichOneof("data") == "form"
    assert form.proto.form.type == "" and form.proto.form.has_subform_data is False
    assert form.get_type() == "Form" and form.proto.type == "Form"
    assert form.has_received() is False
    assert form.get_received_data() is None
    for getter in (form.get_values, form.get_words, form.get_subforms, form.get_parent):
        with pytest.raises(AttributeError, match="has_received"):
            getter()
    assert engine.log() == []  # made, not sent


@pytest.mark.parametrize("bad", [None, 3, b"vertex", ["vertex"]])
def test_type_must_be_a_string(link, bad):
    with pytest.raises(TypeError, match="^type needs to be a string$"):
        Form(link, type=bad)


def test_a_str_subclass_is_a_type(engine, link):
    form = Form(link, Word("vertex"), True)
    form.update()
    (sent,) = requests(engine)
    assert sent.type == "Form"
    assert sent.form.type == "vertex" and sent.form.has_subform_data is True


def test_child_data_flag_is_checked_by_the_message_library(link):
    with pytest.raises(TypeError):
        Form(link, "vertex", get_child_data="yes")


def test_query_with_child_data(engine, link, tree):
    root, left, right, inner = tree
    left.position(1, 2, 3).update()
    form = Form(link, left.get_name(), get_child_data=True)
    answers = form.update()
    assert len(answers) == 1 and answers[0] is form.get_received_data()
    assert form.has_received()
    answer = form.get_received_data()
    assert answer.HasField("form") and answer.id == form.get_id()

    # position, scale, rotation, then the number of children
    assert list(form.get_values()) == [1, 2, 3, 1, 1, 1, 0, 0, 0, 1]
    assert list(form.get_words()) == [left.get_name(), "Panel", "panel", "left"]
    assert form.get_parent() == root.get_name()
    (sub,) = form.get_subforms()
    assert sub.type == "Panel" and sub.parent_name == left.get_name()
    assert list(sub.words)[0] == inner.get_name()
    assert len(sub.subforms) == 0

    # the request went out as asked, and stays in the object for the next send
    (sent,) = requests(engine)
    assert (sent.form.type, sent.form.has_subform_data) == (left.get_name(), True)
    assert (form.proto.form.type, form.proto.form.has_subform_data) == (left.get_name(), True)
    assert list(form.proto.form.values) == [] and list(form.proto.form.words) == []


def test_query_without_child_data(link, tree):
    root, left, right, inner = tree
    form = Form(link, root.get_name())
    form.update()
    assert list(form.get_values())[-1] == 2  # two children, but no sub-forms sent
    assert len(form.get_subforms()) == 0
    assert form.get_parent() == "scene"


def test_scene_query_goes_to_any_depth(link, tree):
    root, left, right, inner = tree
    form = Form(link, "", True)
    form.update()
    data = form.get_received_data().form
    assert data.type == "scene"
    assert list(form.get_values()) == [4, 4, 1, 1.0]  # objects, panels, roots, window open
    assert list(form.get_words()) == [root.get_name()]
    (top,) = form.get_subforms()
    assert [s.words[0] for s in top.subforms] == [left.get_name(), right.get_name()]
    assert top.subforms[0].subforms[0].words[0] == inner.get_name()
    assert top.subforms[0].subforms[0].parent_name == left.get_name()


def test_each_send_repeats_the_query_and_the_later_answer_replaces_the_earlier(engine, link, tree):
    root = tree[0]
    form = Form(link, root.get_name())
    form.update()
    first = form.get_received_data()
    assert list(form.get_values())[-1] == 2
    panel(link, "third", root)
    form.update()
    assert form.get_received_data() is not first
    assert list(form.get_values())[-1] == 3
    assert list(first.form.values)[-1] == 2  # the earlier answer itself is untouched
    sent = requests(engine)
    assert [(s.form.type, s.form.has_subform_data) for s in sent] == [(root.get_name(), False)] * 2


def test_clear_drops_the_answer_but_keeps_the_request(link, tree):
    form = Form(link, tree[0].get_name(), True)
    form.update()
    answer = form.get_received_data()
    kept = answer.SerializeToString()
    form.proto.form.values.append(1.5)
    form.proto.form.parent_name = "x"
    form._clear_data()
    assert form.has_received() is False and form.get_received_data() is None
    assert answer.SerializeToString() == kept
    request = form.proto.form
    assert (request.type, request.has_subform_data) == (tree[0].get_name(), True)
    assert list(request.values) == [] and request.parent_name == ""


def test_an_envelope_without_a_form_drops_the_answer(link, tree):
    form = Form(link, tree[0].get_name())
    form.update()
    assert form.has_received()
    other = qobj_msg.Qobj(type="Panel")
    other.panel.name = "not a form"
    form._receive(other)
    assert form.has_received() is False


def test_an_unknown_form_type_is_answered_empty(link, tree):
    form = Form(link, "no-such-form", True)
    form.update()
    assert form.has_received()
    assert form.get_received_data().form.type == "no-such-form"
    assert list(form.get_values()) == [] and list(form.get_words()) == [] and form.get_parent() == ""
