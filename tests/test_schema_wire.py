"""Messages on the wire: exact encodings, presence of wrappers, sub-messages
and oneof members, maps with repeated keys, unknown fields, snapshots."""
import io

import numpy as np
import pytest

from qalvor.proto import (chart_msg, debug_msg, dial_msg, form_msg, image_msg, legacychart_msg,
                          load_msg, mesh_msg, metric_msg, numpy_msg, onnx_msg, opcode_msg,
                          panel_msg, particles_msg, pie_msg, plot3D_msg, qobj_msg, snapshot_msg,
                          table_msg, text_msg, types_msg, wipescene_msg)

SET = object()  # mark a message field present without writing into it


def fill(message, **fields):
    """Write fields into a message: a path "a__b" reaches into sub-messages,
    a dict fills a sub-message (or updates a map), a list extends a repeated
    field (dicts become new message entries), SET only marks presence."""
    for path, value in fields.items():
        *head, name = path.split("__")
        target = message
        for part in head:
            target = getattr(target, part)
        field = target.DESCRIPTOR.fields_by_name[name]
        if value is SET:
            getattr(target, name).SetInParent()
        elif isinstance(value, dict) and field.message_type.GetOptions().map_entry:
            getattr(target, name).update(value)
        elif isinstance(value, dict):
            fill(getattr(target, name), **value)
        elif isinstance(value, list):
            repeated = getattr(target, name)
            for item in value:
                fill(repeated.add(), **item) if isinstance(item, dict) else repeated.append(item)
        else:
            setattr(target, name, value)
    return message


def hx(text):
    return bytes.fromhex(text).hex(" ").upper()


def s(text):
    return text.encode().hex(" ")


CASES = [
    # vectors, operation codes, debug record
    ("vec4", types_msg.Vec4, dict(x=1, w=0.5), "0D 00 00 80 3F 25 00 00 00 3F"),
    ("vec3", types_msg.Vec3, dict(x=0.5, z=-2), "0D 00 00 00 3F 1D 00 00 00 C0"),
    ("vec3-zero", types_msg.Vec3, dict(x=0, y=0, z=0), ""),
    ("debug", debug_msg.Debug, dict(id=7, opcode=opcode_msg.REMOVE, debug_array=[b"ab"]),
     "08 07 18 02 22 02 61 62"),
    ("debug-zero", debug_msg.Debug, dict(id=0, type="", opcode=opcode_msg.DEFAULT), ""),
    # text and image
    ("text-str", text_msg.Text, dict(str_text="PREDICTED"), "0A 09 " + s("PREDICTED")),
    ("text-str-empty", text_msg.Text, dict(str_text=""), "0A 00"),
    ("text-num-zero", text_msg.Text, dict(num_text=0.0), "15 00 00 00 00"),
    ("text-font-empty", text_msg.Text, dict(font__value=""), "32 00"),
    ("text-font", text_msg.Text, dict(font__value="roboto-mono"), "32 0D 0A 0B " + s("roboto-mono")),
    ("text-postfix-empty", text_msg.Text, dict(postfix=SET), "4A 00"),
    ("text-precision", text_msg.Text, dict(precision__value=5), "52 02 08 05"),
    ("text-chars-per-line", text_msg.Text, dict(chars_per_line__value=50), "5A 02 08 32"),
    ("text-font-size", text_msg.Text, dict(font_size__value=0.18), "3A 05 0D EC 51 38 3E"),
    ("text-color", text_msg.Text, dict(color=dict(x=0.7, y=0.7, z=0.8)),
     "1A 0F 0D 33 33 33 3F 15 33 33 33 3F 1D CD CC 4C 3F"),
    ("text-gradient", text_msg.Text, dict(gradient=[dict(x=1), {}, dict(w=1)]),
     "2A 05 0D 00 00 80 3F 2A 00 2A 05 25 00 00 80 3F"),
    ("qobj-text-empty", qobj_msg.Qobj, dict(text=SET), "62 00"),
    ("qobj-image-empty", qobj_msg.Qobj, dict(image=SET), "52 00"),
    # commands
    ("wipescene", wipescene_msg.WipeScene, dict(clear=True), "08 01"),
    ("qobj-wipescene", qobj_msg.Qobj, dict(wipescene__clear=True), "BA 01 02 08 01"),
    ("qobj-wipescene-reset", qobj_msg.Qobj, dict(wipescene__clear=False), "BA 01 00"),
    ("load", load_msg.Load, dict(load_tag=[dict(id=1, tag="a"), dict(id=0, tag="b")]),
     "0A 05 08 01 12 01 61 0A 03 12 01 62"),
    ("qobj-load", qobj_msg.Qobj, dict(load__load_tag=[dict(id=1, tag="a"), dict(tag="b")]),
     "8A 01 0C 0A 05 08 01 12 01 61 0A 03 12 01 62"),
    ("loadtag", load_msg.LoadTag, dict(id=300, tag="btn"), "08 AC 02 12 03 62 74 6E"),
    ("load-empty", load_msg.Load, {}, ""),
    # envelope: fields leave in ascending number order, whatever the declaration
    ("qobj-empty", qobj_msg.Qobj, {}, ""),
    ("qobj-form-empty-query", qobj_msg.Qobj, dict(form=dict(type="", has_subform_data=False)),
     "9A 01 00"),
    ("qobj-panel-to-panel", qobj_msg.Qobj, dict(to_panel="p", panel__name="m"),
     "B2 01 03 0A 01 6D CA 01 01 70"),
    ("qobj-to-panel-shutwindow", qobj_msg.Qobj, dict(shutwindow__close=True, to_panel="p"),
     "CA 01 01 70 D2 01 02 08 01"),
    ("qobj-onnx", qobj_msg.Qobj, dict(onnx=SET), "5A 00"),
    ("qobj-header", qobj_msg.Qobj,
     dict(id=1, type="T", opcode=opcode_msg.STOP, filepath=["/a"], panel_id__value=0),
     "08 01 12 01 54 18 01 3A 02 2F 61 42 00"),
    # panel
    ("panel-movable-false", panel_msg.Panel, dict(movable__value=False), "72 00"),
    ("panel-navigation-empty", panel_msg.Panel, dict(navigation__value=""), "32 00"),
    ("panel-depth-zero", panel_msg.Panel, dict(depth_priority__value=0), "3A 00"),
    ("panel-bg-black", panel_msg.Panel, dict(bg_color=dict(x=0, y=0, z=0)), "8A 01 00"),
    ("panel-name-empty", panel_msg.Panel, dict(name=""), ""),
    ("panel-name", panel_msg.Panel, dict(name="main"), "0A 04 6D 61 69 6E"),
    ("qobj-panel-cleared", qobj_msg.Qobj, dict(panel=SET), "B2 01 00"),
    ("panel-width", panel_msg.Panel, dict(width__value=0.3), "12 05 0D 9A 99 99 3E"),
    ("panel-dynamic", panel_msg.Panel, dict(dynamic__value=True), "42 02 08 01"),
    ("panel-bg-removed", panel_msg.Panel, dict(bg_removed__value=True), "A2 01 02 08 01"),
    ("panel-camera", panel_msg.Panel, dict(camera__position=dict(x=0, y=0, z=10)),
     "6A 07 0A 05 1D 00 00 20 41"),
    # chart and metric series
    ("metric-random-color", metric_msg.Metric_Proto, dict(color__random_color=True), "2A 02 10 01"),
    ("metric-color", metric_msg.Metric_Proto,
     dict(color=dict(vector=dict(x=0.8, y=0.0, z=0.8), random_color=False)),
     "2A 0C 0A 0A 0D CD CC 4C 3F 1D CD CC 4C 3F"),
    ("metric-points-y", metric_msg.Metric_Proto, dict(points_y=[1.0, 2.0]),
     "12 08 00 00 80 3F 00 00 00 40"),
    ("chart-sequential", chart_msg.Chart, dict(sequential_window__value=50), "3A 02 08 32"),
    ("chart-sparse", chart_msg.Chart, dict(sparse_window__value=50), "42 02 08 32"),
    ("chart-sequential-zero", chart_msg.Chart, dict(sequential_window__value=0), "3A 00"),
    ("chart-sparse-zero", chart_msg.Chart, dict(sparse_window__value=0), "42 00"),
    ("chart-domain-zero", chart_msg.Chart, dict(domain=dict(min=0.0, max=0.0)), "22 00"),
    ("chart-domain-default", chart_msg.Chart, dict(domain=dict(min=0.0, max=1.0)),
     "22 05 15 00 00 80 3F"),
    ("metric-empty", metric_msg.Metric, {}, ""),
    # older chart and 3-D plot
    ("legacy-points", legacychart_msg.LegacyChart, dict(points=[1.5]), "0A 04 00 00 C0 3F"),
    ("legacy-append-false", legacychart_msg.LegacyChart, dict(append__value=False), "12 00"),
    ("legacy-append-true", legacychart_msg.LegacyChart, dict(append__value=True), "12 02 08 01"),
    ("legacy-wireframe", legacychart_msg.LegacyChart, dict(wireframe=True), "80 01 01"),
    ("legacy-label", legacychart_msg.LegacyChart, dict(labels_with_indices={"a": 3}),
     "7A 05 0A 01 61 10 03"),
    ("plot3d-append-false", plot3D_msg.Plot3D, dict(append__value=False), "3A 00"),
    ("plot3d-append-true", plot3D_msg.Plot3D, dict(append__value=True), "3A 02 08 01"),
    ("plot3d-points", plot3D_msg.Plot3D, dict(points_X=[1.0], points_Z=[2.0, 0.0]),
     "0A 04 00 00 80 3F 1A 08 00 00 00 40 00 00 00 00"),
    # pie and dial
    ("pie-empty", pie_msg.Pie, {}, ""),
    ("dial-zero", dial_msg.Dial, dict(max_value=0, current_value=0), ""),
    ("pie-entry", pie_msg.Pie, dict(pielabels={"": 1}), "0A 07 0A 00 15 00 00 80 3F"),
    # mesh and particles
    ("qobj-mesh-empty", qobj_msg.Qobj, dict(mesh=SET), "92 01 00"),
    ("qobj-particles-empty", qobj_msg.Qobj, dict(particles=SET), "A2 01 00"),
    ("mesh-transparency-zero", mesh_msg.Mesh, dict(transparency__value=0.0), "12 00"),
    ("mesh-culling-off", mesh_msg.Mesh, dict(backface_culling__value=0.0), "1A 00"),
    ("mesh-wireframe-on", mesh_msg.Mesh, dict(wireframe__value=1.0), "22 05 0D 00 00 80 3F"),
    ("mesh-highlight-zero", mesh_msg.Mesh, dict(highlight=dict(x=0, y=0, z=0, w=0)), "0A 00"),
    ("mesh-highlight", mesh_msg.Mesh, dict(highlight=dict(x=1, y=0, z=0, w=0.5)),
     "0A 0A 0D 00 00 80 3F 25 00 00 00 3F"),
    ("particles-size", particles_msg.Particles, dict(point_size__value=0.1), "2A 05 0D CD CC CC 3D"),
    ("particles-circle", particles_msg.Particles, dict(point_is_circle__value=1.0),
     "1A 05 0D 00 00 80 3F"),
    # form and table
    ("table-header-zero", table_msg.Table, dict(header__value=0), "0A 00"),
    ("table-header-two", table_msg.Table, dict(header__value=2), "0A 02 08 02"),
    ("table-columns", table_msg.Table, dict(custom_column_int=[0, 1, 2]), "1A 03 00 01 02"),
    ("table-rows", table_msg.Table, dict(custom_row=[0, 2, 4]), "2A 03 00 02 04"),
    ("form-query", form_msg.Form, dict(type="vertex", has_subform_data=True),
     "0A 06 76 65 72 74 65 78 30 01"),
    ("form-query-no-children", form_msg.Form, dict(type="vertex", has_subform_data=False),
     "0A 06 76 65 72 74 65 78"),
    ("form-values", form_msg.Form, dict(values=[1.0, 2.5]),
     "12 10 00 00 00 00 00 00 F0 3F 00 00 00 00 00 00 04 40"),
    ("form-empty-child", form_msg.Form, dict(subforms=[{}]), "22 00"),
    ("form-nested-child", form_msg.Form, dict(subforms=[dict(subforms=[dict(parent_name="u")])]),
     "22 05 22 03 2A 01 75"),
    ("table-empty", table_msg.Table, {}, ""),
    ("form-empty", form_msg.Form, {}, ""),
    ("qobj-table-empty", qobj_msg.Qobj, dict(table=SET), "AA 01 00"),
    ("qobj-form-empty", qobj_msg.Qobj, dict(form=SET), "9A 01 00"),
    # arrays, the model payload, the snapshot
    ("numpy-empty", numpy_msg.Numpy, dict(visualize=False, read_as_1d=False), ""),
    ("qobj-numpy-empty", qobj_msg.Qobj, dict(numpy=SET), "4A 00"),
    ("numpy-vector-flags", numpy_msg.Numpy, dict(np_array=[b"\x93", b""], read_as_1d=True),
     "0A 01 93 0A 00 18 01"),
    ("xai-dict", onnx_msg.Xai_dict, dict(node_name="n", type="gradcam", preview_data=b"\x01"),
     "0A 01 6E 12 07 " + s("gradcam") + " 1A 01 01"),
    ("snapshot", snapshot_msg.Snapshot, dict(timestamp__seconds=1, qobj_pack=[dict(type="Onnx"), {}]),
     "0A 02 08 01 12 06 12 04 " + s("Onnx") + " 12 00"),
]


@pytest.mark.parametrize("cls, fields, wire", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_encoding_and_round_trip(cls, fields, wire):
    message = fill(cls(), **fields)
    assert hx(message.SerializeToString().hex()) == hx(wire)
    parsed = cls.FromString(bytes.fromhex(wire))
    assert parsed == message
    assert parsed.SerializeToString() == bytes.fromhex(wire)
    assert parsed.ListFields() == message.ListFields()


# ---- presence ------------------------------------------------------------------

@pytest.mark.parametrize("cls, field, zero", [
    (panel_msg.Panel, "width", 0.0), (panel_msg.Panel, "navigation", ""),
    (panel_msg.Panel, "dynamic", False), (text_msg.Text, "precision", 0),
    (chart_msg.Chart, "sparse_window", 0), (qobj_msg.Qobj, "panel_id", 0),
    (table_msg.Table, "header", 0), (particles_msg.Particles, "point_is_deep", 0.0),
])
def test_wrapper_zero_is_present_unset_is_absent(cls, field, zero):
    written = cls()
    getattr(written, field).value = zero
    back = cls.FromString(written.SerializeToString())
    assert back.HasField(field) and getattr(back, field).value == zero
    assert not cls.FromString(cls().SerializeToString()).HasField(field)
    assert cls().SerializeToString() == b""


@pytest.mark.parametrize("cls, field", [
    (text_msg.Text, "color"), (panel_msg.Panel, "border_color"), (mesh_msg.Mesh, "highlight"),
    (snapshot_msg.Snapshot, "timestamp"), (qobj_msg.Qobj, "debug"), (chart_msg.Chart, "domain"),
])
def test_zero_sub_message_is_present(cls, field):
    written = cls()
    getattr(written, field).SetInParent()
    back = cls.FromString(written.SerializeToString())
    assert back.HasField(field)
    assert not cls().HasField(field)
    assert getattr(back, field) == getattr(cls(), field)  # both read as all zero


@pytest.mark.parametrize("cls, field, zero", [
    (types_msg.Vec3, "x", 0.0), (load_msg.LoadTag, "id", 0), (form_msg.Form, "type", ""),
    (numpy_msg.Numpy, "visualize", False), (qobj_msg.Qobj, "opcode", opcode_msg.DEFAULT),
    (onnx_msg.Onnx, "onnx_bytes", b""), (legacychart_msg.LegacyChart, "heightmap_width", 0),
])
def test_scalar_zero_is_not_written(cls, field, zero):
    message = cls()
    setattr(message, field, zero)
    assert message.SerializeToString() == b""
    assert getattr(cls.FromString(b""), field) == zero
    with pytest.raises(ValueError):
        message.HasField(field)  # no presence of its own


def test_float_fields_are_single_precision():
    text = fill(text_msg.Text(), font_size__value=0.18)
    assert text_msg.Text.FromString(text.SerializeToString()).font_size.value == 0.18000000715255737
    text.font_size.value = 2
    assert text_msg.Text.FromString(text.SerializeToString()).font_size.value == 2.0
    series = fill(metric_msg.Metric_Proto(), points_x=[0.1])
    assert metric_msg.Metric_Proto.FromString(series.SerializeToString()).points_x[0] == \
        float(np.float32(0.1))


# ---- oneofs --------------------------------------------------------------------

@pytest.mark.parametrize("cls, oneof, first, second", [
    (text_msg.Text, "text_types", dict(str_text="x"), dict(num_text=0.0)),
    (text_msg.Text, "text_types", dict(num_text=1.0), dict(str_text="")),
    (qobj_msg.Qobj, "data", dict(numpy__np_array=[b"a"]), dict(onnx__onnx_filepath="/m.onnx")),
    (qobj_msg.Qobj, "data", dict(shutwindow__close=True), dict(numpy=SET)),
    (panel_msg.Panel, "background", dict(bg_removed__value=True), dict(bg_color__x=0)),
    (panel_msg.Panel, "background", dict(bg_color__x=1), dict(bg_image__value="a.png")),
    (panel_msg.Panel, "background", dict(bg_image__value="a.png"), dict(bg_gradient=SET)),
    (chart_msg.Chart, "data", dict(sequential_window__value=5), dict(sparse_window__value=0)),
    (chart_msg.Chart, "data", dict(sparse_window__value=5), dict(sequential_window__value=7)),
])
def test_later_oneof_member_replaces_earlier(cls, oneof, first, second):
    message = fill(fill(cls(), **first), **second)
    chosen = next(iter(second)).split("__")[0]
    earlier = next(iter(first)).split("__")[0]
    assert message.WhichOneof(oneof) == chosen
    assert not message.HasField(earlier)
    assert message.SerializeToString() == fill(cls(), **second).SerializeToString()
    assert cls.FromString(message.SerializeToString()).WhichOneof(oneof) == chosen


def test_background_change_keeps_bg_alpha():
    panel = fill(panel_msg.Panel(), bg_alpha__value=0.5, bg_color__x=1)
    panel.bg_removed.value = True
    back = panel_msg.Panel.FromString(panel.SerializeToString())
    assert back.bg_alpha.value == 0.5 and back.WhichOneof("background") == "bg_removed"


def test_empty_envelope_has_no_payload():
    back = qobj_msg.Qobj.FromString(b"")
    assert back.WhichOneof("data") is None and not back.HasField("form")
    save = fill(qobj_msg.Qobj(), type="Save", filepath=["/tmp/scene.qvr"])
    assert qobj_msg.Qobj.FromString(save.SerializeToString()).WhichOneof("data") is None


def test_clearing_a_field_of_an_unwritten_member_selects_it():
    envelope = qobj_msg.Qobj(type="Load")
    assert envelope.WhichOneof("data") is None
    envelope.load.ClearField("load_tag")
    assert envelope.WhichOneof("data") == "load"
    assert envelope.SerializeToString().endswith(bytes.fromhex("8A 01 00"))


def test_cleared_payload_stays_selected():
    envelope = fill(qobj_msg.Qobj(), panel=dict(name="main", width__value=0.3, bg_color__x=1))
    for field in panel_msg.Panel.DESCRIPTOR.fields:
        envelope.panel.ClearField(field.name)
    assert envelope.WhichOneof("data") == "panel"
    assert envelope.SerializeToString() == bytes.fromhex("B2 01 00")


# ---- maps ----------------------------------------------------------------------

@pytest.mark.parametrize("cls, field, wire, expected", [
    (qobj_msg.Qobj, "transformation",
     "2A 0A 0A 01 70 12 05 0D 00 00 80 3F 2A 0A 0A 01 70 12 05 25 00 00 00 40",
     {"p": types_msg.Vec4(w=2)}),
    (legacychart_msg.LegacyChart, "labels_with_indices",
     "7A 05 0A 01 61 10 03 7A 05 0A 01 62 10 01 7A 05 0A 01 61 10 07", {"a": 7, "b": 1}),
    (pie_msg.Pie, "pielabels",
     "0A 08 0A 01 61 15 00 00 80 3F 0A 08 0A 01 61 15 00 00 00 40", {"a": 2.0}),
])
def test_map_repeated_key_last_wins(cls, field, wire, expected):
    parsed = cls.FromString(bytes.fromhex(wire))
    assert dict(getattr(parsed, field)) == expected


def test_map_set_replaces_and_adds():
    pie = fill(pie_msg.Pie(), pielabels={"a": 1, "b": 2})
    fill(pie, pielabels={"a": 1 / 3})
    assert dict(pie.pielabels) == {"a": np.float32(1 / 3), "b": 2.0}
    chart = fill(legacychart_msg.LegacyChart(), labels_with_indices={"x": 1})
    fill(chart, labels_with_indices={"y": 2})
    assert dict(chart.labels_with_indices) == {"x": 1, "y": 2}
    envelope = qobj_msg.Qobj()
    envelope.transformation["pos"].x = 1
    assert qobj_msg.Qobj.FromString(envelope.SerializeToString()).transformation["pos"].x == 1


# ---- wire tolerance --------------------------------------------------------------

@pytest.mark.parametrize("cls, field, unpacked, values", [
    (legacychart_msg.LegacyChart, "points", "0D 00 00 C0 3F 0D 00 00 80 3F", [1.5, 1.0]),
    (plot3D_msg.Plot3D, "points_Y", "15 00 00 80 3F 15 00 00 00 40", [1.0, 2.0]),
    (form_msg.Form, "values", "11 00 00 00 00 00 00 F0 3F 11 00 00 00 00 00 00 04 40", [1.0, 2.5]),
    (table_msg.Table, "custom_row", "28 04 28 00", [4, 0]),
])
def test_unpacked_repeated_numbers_are_accepted(cls, field, unpacked, values):
    parsed = cls.FromString(bytes.fromhex(unpacked))
    assert list(getattr(parsed, field)) == values
    repacked = cls()
    getattr(repacked, field).extend(values)
    assert parsed.SerializeToString() == repacked.SerializeToString()


@pytest.mark.parametrize("cls, wire, field, number", [
    (debug_msg.Debug, "18 09", "opcode", 9),
    (qobj_msg.Qobj, "18 06", "opcode", 6),
])
def test_unknown_opcode_number_survives(cls, wire, field, number):
    parsed = cls.FromString(bytes.fromhex(wire))
    assert getattr(parsed, field) == number
    assert parsed.SerializeToString() == bytes.fromhex(wire)


@pytest.mark.parametrize("wire", [
    "12 04 46 6F 72 6D F2 01 03 0A 01 78",  # type "Form", payload field 30
    "9A 01 02 30 01 F2 01 00",               # form plus an unknown field after it
    "9A 01 05 30 01 B8 06 01",               # unknown field inside the form payload
])
def test_reply_with_unknown_fields_survives(wire):
    reply = qobj_msg.Qobj.FromString(bytes.fromhex(wire))
    assert reply.HasField("form") == ("9A" in wire.split()[0])
    assert reply.SerializeToString() == bytes.fromhex(wire)
    copy = qobj_msg.Qobj()
    copy.CopyFrom(reply)
    assert copy.SerializeToString() == bytes.fromhex(wire)


# ---- payload contents -------------------------------------------------------------

def _npy(array):
    buffer = io.BytesIO()
    np.save(buffer, array, allow_pickle=False)
    return buffer.getvalue()


def test_npy_images_travel_unchanged():
    arrays = [np.arange(6, dtype=">i4").reshape(2, 3), np.float64(2.5), np.zeros((0, 2))]
    payload = numpy_msg.Numpy(np_array=[_npy(a) for a in arrays], visualize=True)
    image = image_msg.Image(np_array=[_npy(a) for a in arrays[:2]])
    for message in (payload, image):
        back = type(message).FromString(message.SerializeToString())
        for blob, array in zip(back.np_array, arrays):
            loaded = np.load(io.BytesIO(blob), allow_pickle=False)
            assert loaded.dtype == array.dtype and loaded.shape == np.shape(array)
            assert np.array_equal(loaded, array)


def test_named_inputs_pair_by_position():
    model = onnx_msg.Onnx(execute_model=True, verbosity="default")
    for name, array in {"input": np.ones(2), "mask": np.zeros(3)}.items():
        model.dict_inputs.key.append(name)
        model.dict_inputs.np_array.append(numpy_msg.Numpy(np_array=[_npy(array)]))
    model.xai_dict.append(onnx_msg.Xai_dict(node_name="conv1", type="gradcam"))
    envelope = qobj_msg.Qobj(type="Onnx", onnx=model)
    back = qobj_msg.Qobj.FromString(envelope.SerializeToString()).onnx
    assert list(back.dict_inputs.key) == ["input", "mask"]
    assert [np.load(io.BytesIO(n.np_array[0])).shape for n in back.dict_inputs.np_array] == [(2,), (3,)]
    assert back.xai_dict[0].node_name == "conv1"
    for field in ("onnx_filepath", "numpy_filepath", "onnx_bytes", "np_bytes", "numpy_filepaths",
                  "xai_dict", "dict_inputs"):
        back.ClearField(field)
    assert back == onnx_msg.Onnx(execute_model=True, verbosity="default")


def test_snapshot_holds_copies_of_envelopes():
    live = fill(qobj_msg.Qobj(), type="Onnx", onnx__onnx_filepath="/m.onnx")
    snapshot = snapshot_msg.Snapshot()
    snapshot.timestamp.GetCurrentTime()
    snapshot.qobj_pack.append(live)
    snapshot.qobj_pack[0].onnx.ClearField("onnx_filepath")
    assert live.onnx.onnx_filepath == "/m.onnx"
    back = snapshot_msg.Snapshot.FromString(snapshot.SerializeToString())
    assert back.timestamp.ToNanoseconds() == snapshot.timestamp.ToNanoseconds() > 0
    assert back.qobj_pack[0].type == "Onnx" and back.qobj_pack[0].WhichOneof("data") == "onnx"
    empty = snapshot_msg.Snapshot()
    empty.timestamp.GetCurrentTime()
    back = snapshot_msg.Snapshot.FromString(empty.SerializeToString())
    assert [field.name for field, _ in back.ListFields()] == ["timestamp"]
