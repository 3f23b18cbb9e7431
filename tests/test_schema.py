"""The message schema as the process sees it: every file, message, field,
number, type, label, oneof and map entry in the default descriptor pool, the
message classes, and the compiled message modules themselves."""
import ast
import importlib
import importlib.machinery
import os
import pathlib
import re
import subprocess
import sys

import pytest
from google.protobuf import descriptor_pb2, descriptor_pool, message_factory, symbol_database

import qalvor.proto
import qalvor.proto.dictionary_msg  # noqa: F401  (nothing else loads it)
import qalvor.proto.snapshot_msg  # noqa: F401  (loads every other module)

FD = descriptor_pb2.FieldDescriptorProto
PROTO_DIR = pathlib.Path(qalvor.proto.__file__).parent

# The schema set. Per file: its imports in order (a bare word x is
# qalvor/proto/x.proto) and its messages in declaration order. A field is
# "name number type", with "repeated" in front for a repeated field, a
# "map<key,value>" type for a map and "@oneof" behind for a oneof member.
# A message may carry nested messages as a third item.
SCHEMA = {
    "types": ("", [
        ("Vec4", "x 1 float, y 2 float, z 3 float, w 4 float"),
        ("Vec3", "x 1 float, y 2 float, z 3 float"),
    ]),
    "opcode": ("", []),
    "debug": ("opcode", [
        ("Debug", "id 1 uint64, type 2 string, opcode 3 Opcode, repeated debug_array 4 bytes"),
    ]),
    "numpy": ("", [
        ("Numpy", "repeated np_array 1 bytes, visualize 2 bool, read_as_1d 3 bool"),
    ]),
    "dictionary": ("numpy", [
        ("Dictionary", "repeated key 1 string, repeated np_array 2 Numpy"),
    ]),
    "text": ("wrappers types", [
        ("Text", "str_text 1 string @text_types, num_text 2 float @text_types, color 3 Vec3,"
                 " highlight 4 Vec4, repeated gradient 5 Vec4, font 6 StringValue,"
                 " font_size 7 FloatValue, prefix 8 StringValue, postfix 9 StringValue,"
                 " precision 10 Int32Value, chars_per_line 11 Int32Value, fixed 12 StringValue,"
                 " billboard 13 StringValue, align 14 StringValue, valign 15 StringValue"),
    ]),
    "image": ("types", [
        ("Image", "repeated np_array 1 bytes, highlight 2 Vec4"),
    ]),
    "load": ("", [
        ("LoadTag", "id 1 uint64, tag 2 string"),
        ("Load", "repeated load_tag 1 LoadTag"),
    ]),
    "wipescene": ("", [
        ("WipeScene", "clear 1 bool"),
    ]),
    "qobj": ("wrappers types opcode numpy image onnx debug text legacychart plot3D pie dial load"
             " mesh form particles table chart wipescene shutwindow panel", [
        ("Qobj", "id 1 uint64, type 2 string, opcode 3 Opcode, name 4 string,"
                 " transformation 5 map<string,Vec4>, debug 6 Debug, repeated filepath 7 string,"
                 " panel_id 8 UInt64Value, to_panel 25 string,"
                 " numpy 9 Numpy @data, image 10 Image @data, onnx 11 Onnx @data,"
                 " text 12 Text @data, chart 13 Chart @data, plot3D 14 Plot3D @data,"
                 " pie 15 Pie @data, dial 16 Dial @data, load 17 Load @data, mesh 18 Mesh @data,"
                 " form 19 Form @data, particles 20 Particles @data, table 21 Table @data,"
                 " panel 22 Panel @data, wipescene 23 WipeScene @data,"
                 " legacychart 24 LegacyChart @data, shutwindow 26 ShutWindow @data"),
    ]),
    "snapshot": ("qobj timestamp", [
        ("Snapshot", "timestamp 1 Timestamp, repeated qobj_pack 2 Qobj"),
    ]),
    "panel": ("wrappers types", [
        ("Camera", "position 1 Vec3, aim 2 Vec3, zoom 3 FloatValue"),
        ("Gradient", "top_left 1 Vec3, top_right 2 Vec3, bottom_left 3 Vec3, bottom_right 4 Vec3"),
        ("Panel", "name 1 string, width 2 FloatValue, height 3 FloatValue, screen_x 4 FloatValue,"
                  " screen_y 5 FloatValue, navigation 6 StringValue, depth_priority 7 FloatValue,"
                  " dynamic 8 BoolValue, border_thickness 9 FloatValue, border_color 10 Vec3,"
                  " border_alpha 11 FloatValue, light_intensity 12 FloatValue, camera 13 Camera,"
                  " movable 14 BoolValue, resizable 15 BoolValue, maximizable 16 BoolValue,"
                  " bg_color 17 Vec3 @background, bg_image 18 StringValue @background,"
                  " bg_gradient 19 Gradient @background, bg_removed 20 BoolValue @background,"
                  " bg_alpha 21 FloatValue"),
    ]),
    "chart": ("wrappers types metric", [
        ("Min_Max_Pair", "min 1 float, max 2 float"),
        ("Chart", "title 1 string, repeated metrics 2 Metric_Proto, visual_type 3 string,"
                  " domain 4 Min_Max_Pair, range 5 Min_Max_Pair, repeated attributes 6 string,"
                  " sequential_window 7 UInt64Value @data, sparse_window 8 UInt64Value @data"),
    ]),
    "metric": ("text types wrappers", [
        ("Color", "vector 1 Vec3, random_color 2 bool"),
        ("Metric_Proto", "repeated points_x 1 float, repeated points_y 2 float,"
                         " repeated points_z 3 float, label 4 string, color 5 Color,"
                         " repeated attributes 6 string"),
        ("Metric", ""),
    ]),
    "legacychart": ("wrappers types", [
        ("LegacyChart", "repeated points 1 float, append 2 BoolValue, color 3 Vec3, smooth 4 bool,"
                        " bar_graph 5 bool, color_floor 6 bool, add_border 7 bool, filled 8 bool,"
                        " heightmap 9 bool, domain 10 float, range 11 float,"
                        " heightmap_width 12 int32, heightmap_length 13 int32, compress 14 bool,"
                        " labels_with_indices 15 map<string,int32>, wireframe 16 bool"),
    ]),
    "plot3D": ("wrappers types", [
        ("Plot3D", "repeated points_X 1 float, repeated points_Y 2 float,"
                   " repeated points_Z 3 float, scale 4 Vec3, wireframe 5 bool, as_surface 6 bool,"
                   " append 7 BoolValue"),
    ]),
    "pie": ("", [
        ("Pie", "pielabels 1 map<string,float>"),
    ]),
    "dial": ("", [
        ("Dial", "max_value 1 float, current_value 2 float"),
    ]),
    "mesh": ("wrappers types", [
        ("Mesh", "highlight 1 Vec4, transparency 2 FloatValue, backface_culling 3 FloatValue,"
                 " wireframe 4 FloatValue"),
    ]),
    "particles": ("wrappers", [
        ("Particles", "elevation_texture 1 StringValue, particle_texture 2 StringValue,"
                      " point_is_circle 3 FloatValue, point_is_deep 4 FloatValue,"
                      " point_size 5 FloatValue"),
    ]),
    "form": ("", [
        ("Form", "type 1 string, repeated values 2 double, repeated words 3 string,"
                 " repeated subforms 4 Form, parent_name 5 string, has_subform_data 6 bool"),
    ]),
    "table": ("wrappers", [
        ("Table", "header 1 Int32Value, repeated custom_header 2 string,"
                  " repeated custom_column_int 3 int32, repeated custom_column_str 4 string,"
                  " repeated custom_row 5 int32"),
    ]),
    # The model payload and the window-close command: our own numbering.
    "onnx": ("numpy", [
        ("Onnx", "onnx_filepath 1 string, onnx_bytes 2 bytes, numpy_filepath 3 string,"
                 " np_bytes 4 bytes, repeated numpy_filepaths 5 string,"
                 " dict_inputs 6 Onnx.DictInputs, repeated xai_dict 7 Xai_dict,"
                 " visualize_inputs 8 bool, execute_model 9 bool, verbosity 10 string,"
                 " hierarchical_layout 11 bool, set_output_toggle 12 bool, disable_gpu 13 bool,"
                 " use_deprecated 14 bool",
         [("DictInputs", "repeated key 1 string, repeated np_array 2 Numpy")]),
        ("Xai_dict", "node_name 1 string, type 2 string, preview_data 3 bytes"),
    ]),
    "shutwindow": ("", [
        ("ShutWindow", "close 1 bool"),
    ]),
}
MODULES = sorted(SCHEMA)
WELL_KNOWN = {"wrappers": "google/protobuf/wrappers.proto",
              "timestamp": "google/protobuf/timestamp.proto"}
SCALARS = {"float": FD.TYPE_FLOAT, "double": FD.TYPE_DOUBLE, "bool": FD.TYPE_BOOL,
           "string": FD.TYPE_STRING, "bytes": FD.TYPE_BYTES, "uint64": FD.TYPE_UINT64,
           "int32": FD.TYPE_INT32}
GOOGLE = {"FloatValue", "StringValue", "BoolValue", "Int32Value", "UInt64Value", "Timestamp"}


def _path(word):
    return WELL_KNOWN.get(word, "qalvor/proto/%s.proto" % word)


def _set_type(field, type_word):
    if type_word in SCALARS:
        field.type = SCALARS[type_word]
    elif type_word == "Opcode":
        field.type, field.type_name = FD.TYPE_ENUM, ".qalvor.Opcode"
    else:
        field.type = FD.TYPE_MESSAGE
        field.type_name = (".google.protobuf." if type_word in GOOGLE else ".qalvor.") + type_word


def _message(proto, full_name, fields, nested=()):
    proto.name = full_name.rsplit(".", 1)[1]
    for nested_name, nested_fields in nested:
        _message(proto.nested_type.add(), full_name + "." + nested_name, nested_fields)
    oneofs = []
    for decl in filter(None, (s.strip() for s in re.split(r",(?![^<]*>)", fields))):
        words = decl.split()
        field = proto.field.add(label=FD.LABEL_OPTIONAL)
        if words[0] == "repeated":
            field.label = FD.LABEL_REPEATED
            words = words[1:]
        if words[-1].startswith("@"):
            if words[-1][1:] not in oneofs:
                oneofs.append(words[-1][1:])
                proto.oneof_decl.add(name=words[-1][1:])
            field.oneof_index = oneofs.index(words[-1][1:])
            words = words[:-1]
        name, number, type_word = words
        field.name, field.number = name, int(number)
        if type_word.startswith("map<"):
            key, value = type_word[4:-1].split(",")
            entry = proto.nested_type.add(
                name="".join(p.capitalize() for p in name.split("_")) + "Entry")
            entry.options.map_entry = True
            _set_type(entry.field.add(name="key", number=1, label=FD.LABEL_OPTIONAL), key)
            _set_type(entry.field.add(name="value", number=2, label=FD.LABEL_OPTIONAL), value)
            field.label, field.type = FD.LABEL_REPEATED, FD.TYPE_MESSAGE
            field.type_name = "." + full_name + "." + entry.name
        else:
            _set_type(field, type_word)


def expected_file(module):
    imports, messages = SCHEMA[module]
    proto = descriptor_pb2.FileDescriptorProto(
        name=_path(module), package="qalvor", syntax="proto3",
        dependency=[_path(w) for w in imports.split()])
    for message in messages:
        _message(proto.message_type.add(), "qalvor." + message[0], *message[1:])
    if module == "opcode":
        enum = proto.enum_type.add(name="Opcode")
        for number, name in enumerate(["DEFAULT", "STOP", "REMOVE", "CLONE", "FORWARD", "RETURN"]):
            enum.value.add(name=name, number=number)
    return proto


def registered_file(module):
    proto = descriptor_pb2.FileDescriptorProto()
    descriptor_pool.Default().FindFileByName(_path(module)).CopyToProto(proto)
    return proto


def msg_module(module):
    return importlib.import_module("qalvor.proto.%s_msg" % module)


def test_the_set_is_every_schema_file_beside_the_modules():
    assert sorted(p.stem for p in PROTO_DIR.glob("*.proto")) == MODULES
    assert len(MODULES) == 24


@pytest.mark.parametrize("module", MODULES)
def test_registered_file_matches_schema(module):
    # Whole-file comparison: syntax, package, imports in order, messages in
    # declaration order, fields with number/type/label, oneofs, map entries,
    # and no option anywhere but the map-entry flag.
    actual = registered_file(module)
    assert actual == expected_file(module), "\n" + str(actual)
    assert msg_module(module).DESCRIPTOR.name == _path(module)


@pytest.mark.parametrize("module", MODULES)
def test_module_exposes_registered_classes(module):
    mod = msg_module(module)
    pool = descriptor_pool.Default()
    assert mod.DESCRIPTOR is pool.FindFileByName(_path(module))
    assert [d.name for d in mod.DESCRIPTOR.dependencies] == [
        _path(w) for w in SCHEMA[module][0].split()]
    names = list(mod.DESCRIPTOR.message_types_by_name)
    assert names == [m[0] for m in SCHEMA[module][1]]
    db = symbol_database.Default()
    for name in names:
        cls = getattr(mod, name)
        assert cls.__module__ == mod.__name__
        assert cls.DESCRIPTOR is pool.FindMessageTypeByName("qalvor." + name)
        assert message_factory.GetMessageClass(cls.DESCRIPTOR) is cls
        assert db.GetSymbol("qalvor." + name) is cls
        for nested in cls.DESCRIPTOR.nested_types:
            assert getattr(cls, nested.name) is db.GetSymbol(nested.full_name)


def test_cross_file_links_share_one_descriptor():
    from qalvor.proto import (chart_msg, debug_msg, metric_msg, numpy_msg, onnx_msg, opcode_msg,
                              qobj_msg, types_msg)
    qobj = qobj_msg.Qobj.DESCRIPTOR.fields_by_name
    assert debug_msg.Debug.DESCRIPTOR.fields_by_name["opcode"].enum_type is opcode_msg.Opcode.DESCRIPTOR
    assert qobj["opcode"].enum_type is opcode_msg.Opcode.DESCRIPTOR
    assert qobj["transformation"].message_type.fields_by_name["value"].message_type \
        is types_msg.Vec4.DESCRIPTOR
    assert qobj["onnx"].message_type is onnx_msg.Onnx.DESCRIPTOR
    assert chart_msg.Chart.DESCRIPTOR.fields_by_name["metrics"].message_type \
        is metric_msg.Metric_Proto.DESCRIPTOR
    inputs = onnx_msg.Onnx.DESCRIPTOR.fields_by_name["dict_inputs"].message_type
    assert inputs.fields_by_name["np_array"].message_type is numpy_msg.Numpy.DESCRIPTOR
    form = qobj["form"].message_type
    assert form.fields_by_name["subforms"].message_type is form


def test_opcode_module_constants_and_wrapper():
    from qalvor.proto import opcode_msg
    expected = {"DEFAULT": 0, "STOP": 1, "REMOVE": 2, "CLONE": 3, "FORWARD": 4, "RETURN": 5}
    assert {n: getattr(opcode_msg, n) for n in expected} == expected
    assert dict(opcode_msg.Opcode.items()) == expected
    assert opcode_msg.Opcode.Name(5) == "RETURN" and opcode_msg.Opcode.Value("CLONE") == 3
    assert list(opcode_msg.DESCRIPTOR.enum_types_by_name) == ["Opcode"]


def test_maps_become_flagged_entry_messages():
    from qalvor.proto import legacychart_msg, pie_msg, qobj_msg
    for cls, entry in [(qobj_msg.Qobj, "TransformationEntry"), (pie_msg.Pie, "PielabelsEntry"),
                       (legacychart_msg.LegacyChart, "LabelsWithIndicesEntry")]:
        descriptor = getattr(cls, entry).DESCRIPTOR
        assert descriptor.GetOptions().map_entry
        assert descriptor.containing_type is cls.DESCRIPTOR


@pytest.mark.parametrize("module", MODULES)
def test_modules_are_compiled_extensions(module):
    mod = msg_module(module)
    assert isinstance(mod.__loader__, importlib.machinery.ExtensionFileLoader)
    assert mod.__file__.endswith(".so")
    assert pathlib.Path(mod.__file__).parent == PROTO_DIR
    for stray in ("%s_msg.py" % module, "%s_pb2.py" % module):
        assert not (PROTO_DIR / stray).exists()


def test_descriptors_equal_schema_compiler_output(tmp_path):
    """Compile every schema file with protoc's Python generator (in a child
    process) and compare the descriptor each generated file would register
    with ours. The generated files are read, never imported."""
    protoc = pytest.importorskip("grpc_tools.protoc")
    include = pathlib.Path(protoc.__file__).parent / "_proto"
    src = PROTO_DIR.parent.parent
    files = ["qalvor/proto/%s.proto" % m for m in MODULES]
    run = subprocess.run(
        [sys.executable, "-m", "grpc_tools.protoc", "-I" + str(src), "-I" + str(include),
         "--python_out=" + str(tmp_path)] + files,
        capture_output=True, text=True)
    assert run.returncode == 0, run.stderr
    for module in MODULES:
        tree = ast.parse((tmp_path / "qalvor" / "proto" / ("%s_pb2.py" % module)).read_text())
        (serialized,) = [ast.literal_eval(node.args[0]) for node in ast.walk(tree)
                         if isinstance(node, ast.Call)
                         and getattr(node.func, "attr", "") == "AddSerializedFile"]
        assert msg_module(module).DESCRIPTOR.serialized_pb == serialized, module
