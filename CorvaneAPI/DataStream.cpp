/*
 * Provides three byte-buffer helpers. The first is a fixed-capacity output stream that writes
 * numbers most significant byte first and drops bytes beyond its capacity without error. The
 * second is a bounds-checked input stream reading the same order, returning false when data runs
 * out. The third is a text accumulator allocated as one block that always keeps a byte free for
 * its terminator. DSreadString expects a 2-byte count prefix and DSreadObject a 4-byte one; the
 * writers add no prefixes themselves.
 */
#include "CorvaneAPI/DataStream.h"

#include <cstdlib>
#include <cstring>

#include "CorvaneAPI/AuditLog.h"

// ---- Output stream ---------------------------------------------------------

void InitDataOutputStream(DataOutputStream* os, int size)
{
    if (!os) return;
    // A size of 0 or less gets 1024 bytes. When calloc fails capacity is 0, and every later write
    // is dropped.
    if (size <= 0) size = 1024;
    os->length = 0;
    os->buffer = static_cast<uint8_t*>(calloc(static_cast<size_t>(size), 1));
    os->capacity = os->buffer ? size : 0;
}

DataOutputStream* NewDataOutputStream(int size)
{
    auto* os = static_cast<DataOutputStream*>(calloc(1, sizeof(DataOutputStream)));
    if (os) {
        InitDataOutputStream(os, size);
        if (os->buffer) return os;
        // The struct is freed too when its buffer could not be allocated, so callers see null and
        // nothing leaks.
        free(os);
    }
    AuditLog("Error creating DataOutputStream\n");
    return nullptr;
}

void ReleaseDataOutputStream(DataOutputStream* os)
{
    if (!os) return;
    free(os->buffer);
    // Unlike DeleteDataOutputStream this keeps the struct, left empty so later writes are dropped;
    // it suits streams set up with InitDataOutputStream.
    os->buffer = nullptr;
    os->length = 0;
    os->capacity = 0;
}

void DeleteDataOutputStream(DataOutputStream* os)
{
    if (!os) return;
    free(os->buffer);
    free(os);
}

// Every write goes through here, so a value straddling the end keeps its leading bytes.
void DSwriteByte(DataOutputStream* os, int v)
{
    // Bytes past capacity vanish without error; a caller learns of the loss only by comparing
    // length with what it wrote.
    if (os->length >= 0 && os->length < os->capacity) os->buffer[os->length++] = static_cast<uint8_t>(v & 0xFF);
}

void DSwriteUShort(DataOutputStream* os, int v)
{
    // High byte first: 0x1234 becomes 12 34.
    DSwriteByte(os, v >> 8);
    DSwriteByte(os, v);
}

void DSwriteShort(DataOutputStream* os, short v)
{
    // -2 becomes FF FE, since each sign-extended shift is masked to a byte.
    DSwriteUShort(os, v);
}

void DSwriteUnsigned(DataOutputStream* os, unsigned v)
{
    DSwriteByte(os, static_cast<int>(v >> 24));
    DSwriteByte(os, static_cast<int>(v >> 16));
    DSwriteByte(os, static_cast<int>(v >> 8));
    DSwriteByte(os, static_cast<int>(v));
}

void DSwriteInt(DataOutputStream* os, int v)
{
    DSwriteUnsigned(os, static_cast<unsigned>(v));
}

void DSwriteLong(DataOutputStream* os, const uint32_t pair[2])
{
    // pair[0] is the high word and goes out first.
    DSwriteUnsigned(os, pair[0]);
    DSwriteUnsigned(os, pair[1]);
}

void DSwriteData(DataOutputStream* os, const void* data, int n)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (int i = 0; i < n; i++)
        DSwriteByte(os, bytes[i]);
}

void DSwriteString(DataOutputStream* os, const char* text)
{
    // Writes the characters only, with neither terminator nor length prefix.
    if (!text) return;
    for (; *text; text++)
        DSwriteByte(os, static_cast<unsigned char>(*text));
}

// ---- Input stream ----------------------------------------------------------

void InitDataInputStream(DataInputStream* is, const void* data, int size)
{
    is->data = static_cast<const uint8_t*>(data);
    is->position = 0;
    // A null data pointer or non-positive size gives an empty stream, so every read fails.
    is->size = data && size > 0 ? size : 0;
}

bool ReadDataInputStreamByte(DataInputStream* is, uint8_t* out)
{
    if (is->position < 0 || is->position >= is->size) return false;
    *out = is->data[is->position++];
    return true;
}

bool ReadDataInputStreamObject(DataInputStream* is, uint8_t* buf, int n)
{
    for (int i = 0; i < n; i++)
        if (!ReadDataInputStreamByte(is, &buf[i])) return false;
    return true;
}

bool DSreadByte(DataInputStream* is, uint8_t* out)
{
    return ReadDataInputStreamObject(is, out, 1);
}

// Reads `n` bytes big-endian into a 32-bit word.
static bool ReadBigEndian(DataInputStream* is, int n, uint32_t* out)
{
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
        uint8_t b;
        if (!ReadDataInputStreamByte(is, &b)) return false;
        v = (v << 8) | b;
    }
    *out = v;
    return true;
}

bool DSreadShort(DataInputStream* is, short* out)
{
    uint32_t v;
    if (!ReadBigEndian(is, 2, &v)) return false;
    *out = static_cast<short>(static_cast<uint16_t>(v));
    return true;
}

bool DSreadUShort(DataInputStream* is, unsigned short* out)
{
    uint32_t v;
    if (!ReadBigEndian(is, 2, &v)) return false;
    *out = static_cast<unsigned short>(v);
    return true;
}

bool DSreadInt(DataInputStream* is, int* out)
{
    uint32_t v;
    if (!ReadBigEndian(is, 4, &v)) return false;
    *out = static_cast<int>(v);
    return true;
}

bool DSreadUnsigned(DataInputStream* is, unsigned* out)
{
    uint32_t v;
    if (!ReadBigEndian(is, 4, &v)) return false;
    *out = v;
    return true;
}

bool DSreadJAVALong(DataInputStream* is, uint32_t pair[2])
{
    return ReadBigEndian(is, 4, &pair[0]) && ReadBigEndian(is, 4, &pair[1]);
}

// Consumes `n` bytes, keeping the first `keep` in buf.
static bool ReadPrefixedBody(DataInputStream* is, uint8_t* buf, int64_t n, int keep, int* kept)
{
    *kept = 0;
    for (int64_t i = 0; i < n; i++) {
        uint8_t b;
        if (!ReadDataInputStreamByte(is, &b)) return false;
        if (*kept < keep) buf[(*kept)++] = b;
    }
    return true;
}

bool DSreadString(DataInputStream* is, char* buf, int size)
{
    uint32_t n;
    // A missing count reads as an empty string.
    if (!ReadBigEndian(is, 2, &n)) {
        if (size > 0) buf[0] = '\0';
        return true;
    }
    int kept = 0;
    // Example: size 4 and count 6 over "abcdef" keep "abc", consume all six body bytes and advance
    // the position by 8.
    bool ok = ReadPrefixedBody(is, reinterpret_cast<uint8_t*>(buf), n, size > 0 ? size - 1 : 0, &kept);
    // buf is terminated even when the body ran short, which still returns false.
    if (size > 0) buf[kept] = '\0';
    return ok;
}

bool DSreadObject(DataInputStream* is, uint8_t* buf, int size)
{
    uint32_t n;
    if (!ReadBigEndian(is, 4, &n)) return true;  // a missing count reads as an empty object
    int kept = 0;
    // Keeps up to size bytes without a terminator and does not report how many. A count with the
    // top bit set turns negative and consumes nothing.
    return ReadPrefixedBody(is, buf, static_cast<int32_t>(n), size > 0 ? size : 0, &kept);
}

// ---- Text accumulator ------------------------------------------------------

DataStream* NewDataStream(int size)
{
    if (size <= 0) size = 512;
    size_t capacity = static_cast<size_t>(size) + 4;
    // Header and text share one allocation with the text right behind the struct, so
    // DeleteDataStream frees both with one call.
    auto* ds = static_cast<DataStream*>(calloc(1, sizeof(DataStream) + capacity));
    if (!ds) return nullptr;
    ds->text = reinterpret_cast<char*>(ds + 1);
    ds->length = 0;
    ds->capacity = static_cast<int32_t>(capacity);
    return ds;
}

void WriteDataStream(DataStream* ds, const char* src, int n)
{
    if (!ds || !src || n <= 0) return;
    int room = ds->capacity - ds->length;
    // Copies n when it is strictly less than the room, otherwise room - 1, always leaving a byte
    // for TerminateDataStream. With capacity 516, length 510 and n 10 it copies 5, and the rest is
    // cut off silently.
    int count = n < room ? n : room - 1;
    if (count <= 0) return;
    memcpy(ds->text + ds->length, src, static_cast<size_t>(count));
    ds->length += count;
}

bool DataStreamWriteChar(DataStream* ds, int c)
{
    // Needs two free bytes: one for the character and one kept for the terminator.
    if (ds->capacity - ds->length < 2) return false;
    ds->text[ds->length++] = static_cast<char>(c);
    return true;
}

void TerminateDataStream(DataStream* ds)
{
    // The write rules keep length at most capacity - 1, so this stays inside the block.
    ds->text[ds->length] = '\0';
}

void ResetDataStream(DataStream* ds)
{
    ds->length = 0;
}

void DeleteDataStream(DataStream** holder)
{
    if (!holder) return;
    // The caller's pointer is nulled afterwards, so a repeated call frees nothing.
    free(*holder);
    *holder = nullptr;
}
