"""Build step: compile one schema file into the C++ include that the
message-module source embeds.

The include holds the serialized FileDescriptorProto exactly as a generated
Python module would register it (no json_name, no source info) and the
dotted module paths of the file's imports, in import order.
"""
import argparse
import os
import sys
import tempfile

from google.protobuf import descriptor_pb2
from grpc_tools import protoc

try:
    from importlib.resources import files as _resource_files
except ImportError:  # pragma: no cover
    _resource_files = None


def _well_known_include():
    return str(_resource_files("grpc_tools") / "_proto")


def _module_of(dependency):
    if dependency.startswith("google/protobuf/"):
        stem = dependency[len("google/protobuf/"):-len(".proto")]
        return "google.protobuf.%s_pb2" % stem.replace("/", ".")
    if dependency.startswith("qalvor/proto/") and dependency.endswith(".proto"):
        return "qalvor.proto.%s_msg" % dependency[len("qalvor/proto/"):-len(".proto")]
    raise SystemExit("%s: import outside the schema set" % dependency)


def compile_descriptor(root, proto):
    rel = os.path.relpath(os.path.abspath(proto), os.path.abspath(root)).replace(os.sep, "/")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "set.pb")
        rc = protoc.main(["protoc", "-I" + root, "-I" + _well_known_include(),
                          "--descriptor_set_out=" + out, rel])
        if rc != 0:
            raise SystemExit("protoc failed on %s" % rel)
        with open(out, "rb") as fh:
            fds = descriptor_pb2.FileDescriptorSet.FromString(fh.read())
    (fd,) = fds.file
    fd.ClearField("source_code_info")
    for message in fd.message_type:
        _strip_json_names(message)
    return fd


def _strip_json_names(message):
    for field in message.field:
        field.ClearField("json_name")
    for nested in message.nested_type:
        _strip_json_names(nested)


def write_include(fd, module, out):
    data = fd.SerializeToString()
    imports = [_module_of(dep) for dep in fd.dependency]
    lines = ["// Generated from %s; do not edit." % fd.name,
             "#define QALVOR_SCHEMA_PATH \"%s\"" % fd.name,
             "static const char *const kImports[] = {"]
    lines += ['    "%s",' % name for name in imports]
    lines.append("    nullptr};")
    lines.append("static const unsigned char kDescriptor[] = {")
    for i in range(0, len(data), 16):
        lines.append("    " + "".join("0x%02x," % b for b in data[i:i + 16]))
    lines.append("};")
    tmp = out + ".tmp"
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(tmp, "w") as fh:
        fh.write("\n".join(lines) + "\n")
    os.replace(tmp, out)


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--root", required=True)
    p.add_argument("--proto", required=True)
    p.add_argument("--module", required=True)
    p.add_argument("--out", required=True)
    a = p.parse_args(argv)
    write_include(compile_descriptor(a.root, a.proto), a.module, a.out)


if __name__ == "__main__":
    sys.exit(main())
