"""The protocol-buffers wire format where the engine reads or writes it by hand:
the records of a serialised message, and the key and length of a record written
ahead of a value that is written apart (a large array, a whole envelope)."""

LEN = 2  # wire type of a length-delimited record (bytes, strings, messages)
KEY_BYTES = 5  # the longest field key protocol buffers take


def records(wire, pos, end):
    """(field number, wire type, record start, value start, value end) of each field
    of the serialised message in wire[pos:end]; ValueError for what it cannot walk."""
    while pos < end:
        record = pos
        key, pos = read_varint(wire, pos)
        # the keys protocol buffers refuse: longer than five bytes, 2**32 or more, field 0
        if pos - record > KEY_BYTES or key >> 32:
            raise ValueError("field key of %d bytes, value %d: not a protocol-buffers key" % (pos - record, key))
        number, kind = key >> 3, key & 7
        if number == 0:
            raise ValueError("field number 0")
        if kind == 0:
            start = pos
            _, pos = read_varint(wire, pos)
        elif kind == LEN:
            length, start = read_varint(wire, pos)
            pos = start + length
        elif kind in (1, 5):
            start, pos = pos, pos + (8 if kind == 1 else 4)
        else:
            raise ValueError("group fields are not walked")
        if pos > end:
            raise ValueError("field runs past its message")
        yield number, kind, record, start, pos


def read_varint(wire, pos):
    result = shift = 0
    while shift < 64:
        byte = wire[pos]
        pos += 1
        result |= (byte & 0x7F) << shift
        if byte < 0x80:
            return result, pos
        shift += 7
    raise ValueError("varint too long")


def varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def record_head(number, length):
    """The key and length of a length-delimited record of field `number` whose value
    is `length` bytes."""
    return varint(number << 3 | LEN) + varint(length)
