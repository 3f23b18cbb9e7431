// The protocol-buffers wire format as the package writes (and, for model files,
// reads) it by hand, and the size limit of the engine link.
//
// Field numbers are never written as literals: `field_number` reads them from
// the message's descriptor. Records are written either appended to a string
// (`put_*`) or into memory sized beforehand (`Writer`), whose sizes
// `tag_size` and `record_size` compute.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qalvor::wire {
namespace py = pybind11;

// The most one frame of the engine link carries: protobuf's own message limit.
constexpr uint64_t kMaxMessage = 0x7fffffffULL;

// The one error for anything larger; `what` names it ("Numpy 'a-1'"), `doing`
// what was refused ("send"; a snapshot, which the engine loads as one message
// too, is refused as "capture").
[[noreturn]] inline void too_large(const std::string &what, uint64_t size, const char *doing = "send") {
    throw py::value_error("cannot " + std::string(doing) + " " + what + ": " + std::to_string(size) +
                          " bytes, more than the engine link carries (" + std::to_string(kMaxMessage) + " bytes)");
}

inline void check_size(const std::string &what, uint64_t size, const char *doing = "send") {
    if (size > kMaxMessage) too_large(what, size, doing);
}

enum Type : uint32_t { kVarint = 0, kFixed64 = 1, kLen = 2, kFixed32 = 5 };

// The number of field `field` of a message class or message (its descriptor's).
inline uint32_t field_number(const py::handle &message, const char *field) {
    return message.attr("DESCRIPTOR").attr("fields_by_name")[field].attr("number").cast<uint32_t>();
}

inline size_t varint_size(uint64_t v) {
    size_t n = 1;
    while (v >= 0x80) v >>= 7, ++n;
    return n;
}

inline uint64_t key(uint32_t field, Type type) { return (static_cast<uint64_t>(field) << 3) | type; }

inline size_t tag_size(uint32_t field) { return varint_size(key(field, kVarint)); }

// A length-delimited record of n bytes, framing included.
inline size_t record_size(uint32_t field, size_t n) { return tag_size(field) + varint_size(n) + n; }

inline void put_varint(std::string &out, uint64_t v) {
    while (v >= 0x80) {
        out.push_back(static_cast<char>((v & 0x7f) | 0x80));
        v >>= 7;
    }
    out.push_back(static_cast<char>(v));
}

// Tag and length of a length-delimited record whose n bytes follow.
inline void put_head(std::string &out, uint32_t field, uint64_t n) {
    put_varint(out, key(field, kLen));
    put_varint(out, n);
}

// Writes into memory sized beforehand; `p` moves past what is written.
struct Writer {
    char *p;
    void varint(uint64_t v) {
        while (v >= 0x80) {
            *p++ = static_cast<char>((v & 0x7f) | 0x80);
            v >>= 7;
        }
        *p++ = static_cast<char>(v);
    }
    void tag(uint32_t field, Type type) { varint(key(field, type)); }
    void head(uint32_t field, size_t n) {
        tag(field, kLen);
        varint(n);
    }
    void raw(const void *data, size_t n) {
        if (n) std::memcpy(p, data, n);
        p += n;
    }
    void fixed32(uint32_t field, float v) {
        tag(field, kFixed32);
        uint32_t u;
        std::memcpy(&u, &v, 4);
        for (int i = 0; i < 4; ++i) *p++ = static_cast<char>((u >> (8 * i)) & 0xff);
    }
};

// n floats of the machine's byte order at `at`, put into the wire's little-endian order.
inline void to_little_endian(char *at, size_t n) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    for (size_t i = 0; i < n * 4; i += 4) {
        std::swap(at[i], at[i + 3]);
        std::swap(at[i + 1], at[i + 2]);
    }
#else
    (void)at;
    (void)n;
#endif
}

// Reading: one field of an encoded message, by byte offsets.
struct Field {
    uint32_t number = 0;
    int type = 0;
    size_t begin = 0;  // first byte of the key
    size_t value = 0;  // first byte of the value (after the length of a length-delimited field)
    size_t end = 0;    // one past the last byte
    uint64_t varint = 0;
};

inline bool read_varint(const uint8_t *p, size_t end, size_t &pos, uint64_t &out) {
    out = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (pos >= end) return false;
        const uint8_t b = p[pos++];
        out |= uint64_t(b & 0x7f) << shift;
        if (!(b & 0x80)) return true;
    }
    return false;
}

// The fields of the message held in [begin, end); nullopt when it is not well formed.
inline std::optional<std::vector<Field>> fields(const uint8_t *p, size_t begin, size_t end) {
    std::vector<Field> out;
    size_t pos = begin;
    while (pos < end) {
        Field f;
        f.begin = pos;
        uint64_t key;
        if (!read_varint(p, end, pos, key) || (key >> 3) == 0 || (key >> 3) > 0x1fffffff) return std::nullopt;
        f.number = static_cast<uint32_t>(key >> 3);
        f.type = static_cast<int>(key & 7);
        switch (f.type) {
            case kVarint:
                f.value = pos;
                if (!read_varint(p, end, pos, f.varint)) return std::nullopt;
                break;
            case kFixed64:
            case kFixed32: {
                const size_t n = f.type == kFixed64 ? 8 : 4;
                if (end - pos < n) return std::nullopt;
                f.value = pos;
                pos += n;
                break;
            }
            case kLen: {
                uint64_t len;
                if (!read_varint(p, end, pos, len) || len > end - pos) return std::nullopt;
                f.value = pos;
                pos += static_cast<size_t>(len);
                break;
            }
            default:
                return std::nullopt;  // groups: not read
        }
        f.end = pos;
        out.push_back(f);
    }
    return out;
}

}  // namespace qalvor::wire
