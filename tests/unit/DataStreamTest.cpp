/*
 * Tests the big-endian binary writer and reader and the bounded text buffer. Output streams are
 * fixed-size buffers that never grow: bytes past capacity are dropped and length stays put. Input
 * streams walk a caller's byte range, and their position advances over whatever bytes a read
 * consumed, even when the read fails. Strings carry a 2-byte length prefix and objects a 4-byte
 * count, so the round-trip test builds those prefixes with the plain writers. The text stream
 * keeps one byte spare so that TerminateDataStream can place a NUL at text[length].
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/DataStream.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Lets unique_ptr free streams through the library's delete function instead of operator delete.
struct OutputDeleter {
    void operator()(DataOutputStream* os) const { DeleteDataOutputStream(os); }
};
using OutputPtr = std::unique_ptr<DataOutputStream, OutputDeleter>;

// Copies only the bytes written so far (buffer up to length), so comparisons ignore unused
// capacity.
Bytes Written(const DataOutputStream* os)
{
    return Bytes(os->buffer, os->buffer + os->length);
}

TEST(DataOutputStream, WritersProduceBigEndianBytes)
{
    struct Case {
        const char* name;
        void (*write)(DataOutputStream*);
        Bytes expected;
    };
    // Each case runs on a fresh 64-byte stream, so only its own writes appear in the result.
    const Case cases[] = {
        {"byte keeps the low 8 bits", [](DataOutputStream* os) { DSwriteByte(os, 0x1FF); }, {0xFF}},
        {"ushort", [](DataOutputStream* os) { DSwriteUShort(os, 0xABCD); }, {0xAB, 0xCD}},
        {"negative short", [](DataOutputStream* os) { DSwriteShort(os, -2); }, {0xFF, 0xFE}},
        {"int", [](DataOutputStream* os) { DSwriteInt(os, 0x01020304); }, {1, 2, 3, 4}},
        {"negative int", [](DataOutputStream* os) { DSwriteInt(os, -1); }, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"unsigned", [](DataOutputStream* os) { DSwriteUnsigned(os, 0x80000001u); }, {0x80, 0, 0, 1}},
        {"long is high word first",
         [](DataOutputStream* os) {
             // Element 0 is written first, so {1, 2} becomes 0,0,0,1 then 0,0,0,2; index 0 is the
             // high word.
             const uint32_t pair[2] = {1, 2};
             DSwriteLong(os, pair);
         },
         {0, 0, 0, 1, 0, 0, 0, 2}},
        {"string has no prefix and no NUL", [](DataOutputStream* os) { DSwriteString(os, "hi"); }, {'h', 'i'}},
        {"data", [](DataOutputStream* os) { DSwriteData(os, "\x00\x7f\x80", 3); }, {0x00, 0x7F, 0x80}},
        {"values follow each other without padding",
         [](DataOutputStream* os) {
             // A byte, a short and an int come to 1 + 2 + 4 = 7 bytes with no alignment gaps.
             DSwriteByte(os, 7);
             DSwriteShort(os, 0x0102);
             DSwriteInt(os, 0x03040506);
         },
         {7, 1, 2, 3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        OutputPtr os(NewDataOutputStream(64));
        ASSERT_NE(os, nullptr);
        c.write(os.get());
        EXPECT_EQ(Written(os.get()), c.expected) << c.name;
    }
}

TEST(DataOutputStream, OverflowTruncatesWithoutGrowing)
{
    // A requested capacity of 0 takes the 1024-byte default, as the next check expects.
    OutputPtr os(NewDataOutputStream(0));
    ASSERT_NE(os, nullptr);
    EXPECT_EQ(os->capacity, 1024);
    // One byte more than the buffer; the i * 7 pattern makes any shifted or reordered byte show up
    // in the comparison.
    Bytes data(1025);
    for (size_t i = 0; i < data.size(); i++)
        data[i] = static_cast<uint8_t>(i * 7);
    // The write is cut at 1024 bytes and the buffer is not enlarged.
    DSwriteData(os.get(), data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(os->length, 1024);
    EXPECT_EQ(Written(os.get()), Bytes(data.begin(), data.begin() + 1024));
    // Once the stream is full, later writes are dropped entirely rather than failing loudly.
    DSwriteInt(os.get(), 5);
    EXPECT_EQ(os->length, 1024);
}

TEST(DataOutputStream, ValueStraddlingTheEndKeepsItsLeadingBytes)
{
    OutputPtr os(NewDataOutputStream(6));
    DSwriteInt(os.get(), 0x11223344);
    // With capacity 6 the first int fills 4 bytes and leaves room for 2, so only 0x55 0x66 of the
    // second int survive.
    DSwriteInt(os.get(), 0x55667788);
    EXPECT_EQ(Written(os.get()), (Bytes{0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
    os->length = 0;  // reuse, as the route test does
    DSwriteByte(os.get(), 9);
    EXPECT_EQ(Written(os.get()), Bytes{9});
}

TEST(DataOutputStream, CallerRecord)
{
    DataOutputStream os{};
    // The record is value-initialised and owned by the test; Init only attaches a buffer of the
    // given size.
    InitDataOutputStream(&os, 16);
    EXPECT_EQ(os.capacity, 16);
    EXPECT_EQ(os.length, 0);
    DSwriteUShort(&os, 0x0A0B);
    EXPECT_EQ(Written(&os), (Bytes{0x0A, 0x0B}));
    // Release frees the buffer and zeroes capacity but leaves the record usable; later writes then
    // have no room and are dropped.
    ReleaseDataOutputStream(&os);
    EXPECT_EQ(os.capacity, 0);
    DSwriteByte(&os, 1);  // no buffer: dropped
    EXPECT_EQ(os.length, 0);
    // The test expects deleting a null stream to do nothing.
    DeleteDataOutputStream(nullptr);
}

TEST(DataInputStream, ReadersDecodeBigEndian)
{
    // FF FE is read twice, as short -2 and as ushort 65534; then 80 00 00 01 as unsigned, FF FF FF
    // FE as int -2, an 8-byte long as words 1 and 2, and a final 0x42: 21 bytes in all.
    const Bytes wire = {0xFF, 0xFE, 0xFF, 0xFE, 0x80, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFE, 0, 0, 0, 1, 0, 0, 0, 2, 0x42};
    DataInputStream is;
    InitDataInputStream(&is, wire.data(), static_cast<int>(wire.size()));
    short s = 0;
    unsigned short us = 0;
    unsigned u = 0;
    int i = 0;
    uint32_t pair[2] = {};
    uint8_t b = 0;
    ASSERT_TRUE(DSreadShort(&is, &s));
    EXPECT_EQ(s, -2);
    ASSERT_TRUE(DSreadUShort(&is, &us));
    EXPECT_EQ(us, 65534);
    ASSERT_TRUE(DSreadUnsigned(&is, &u));
    EXPECT_EQ(u, 0x80000001u);
    ASSERT_TRUE(DSreadInt(&is, &i));
    EXPECT_EQ(i, -2);
    ASSERT_TRUE(DSreadJAVALong(&is, pair));
    EXPECT_EQ(pair[0], 1u);
    EXPECT_EQ(pair[1], 2u);
    ASSERT_TRUE(DSreadByte(&is, &b));
    EXPECT_EQ(b, 0x42);
    // Past the last byte the read fails and the position stays at the end.
    EXPECT_FALSE(DSreadByte(&is, &b));
    EXPECT_EQ(is.position, static_cast<int>(wire.size()));
}

TEST(DataInputStream, ShortInputFailsPartWay)
{
    struct Case {
        const char* name;
        Bytes wire;
        bool (*read)(DataInputStream*);
        int positionAfter;
    };
    // The expected positions show that a failed read does not rewind: an int read from 3 bytes
    // leaves position at 3.
    const Case cases[] = {
        {"int from 3 bytes",
         {1, 2, 3},
         [](DataInputStream* is) {
             int v;
             return DSreadInt(is, &v);
         },
         3},
        {"short from 1 byte",
         {1},
         [](DataInputStream* is) {
             short v;
             return DSreadShort(is, &v);
         },
         1},
        {"long from 7 bytes",
         {0, 0, 0, 1, 0, 0, 0},
         [](DataInputStream* is) {
             uint32_t v[2];
             return DSreadJAVALong(is, v);
         },
         7},
        {"raw object past the end",
         {1, 2},
         [](DataInputStream* is) {
             uint8_t v[4];
             return ReadDataInputStreamObject(is, v, 4);
         },
         2},
        {"empty input",
         {},
         [](DataInputStream* is) {
             uint8_t v;
             return DSreadByte(is, &v);
         },
         0},
    };
    for (const Case& c : cases) {
        DataInputStream is;
        InitDataInputStream(&is, c.wire.data(), static_cast<int>(c.wire.size()));
        EXPECT_FALSE(c.read(&is)) << c.name;
        EXPECT_EQ(is.position, c.positionAfter) << c.name;
    }
}

TEST(DataInputStream, PrefixedStrings)
{
    struct Case {
        const char* name;
        Bytes wire;
        int bufSize;
        bool ok;
        const char* text;
        int positionAfter;
    };
    // The 2-byte length prefix counts body bytes. In the first case the length is 5 and the buffer
    // 4, so "hel" plus NUL is stored and the other 2 body bytes are skipped: position 2 + 5 = 7,
    // with 'X' left unread.
    const Case cases[] = {
        {"cut to the buffer, rest skipped", {0, 5, 'h', 'e', 'l', 'l', 'o', 'X'}, 4, true, "hel", 7},
        {"fits exactly", {0, 2, 'h', 'i'}, 3, true, "hi", 4},
        {"empty input reads as empty", {}, 8, true, "", 0},
        {"half a prefix reads as empty", {0}, 8, true, "", 1},
        {"body ends early", {0, 5, 'h', 'i'}, 8, false, "hi", 4},
        {"zero length", {0, 0, 'x'}, 8, true, "", 2},
    };
    for (const Case& c : cases) {
        DataInputStream is;
        InitDataInputStream(&is, c.wire.data(), static_cast<int>(c.wire.size()));
        char buf[16];
        // The '#' fill lets the check on buf[bufSize] catch a write past the buffer; EXPECT_STREQ
        // relies on the reader placing a NUL inside it.
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(DSreadString(&is, buf, c.bufSize), c.ok) << c.name;
        EXPECT_STREQ(buf, c.text) << c.name;
        EXPECT_EQ(is.position, c.positionAfter) << c.name;
        EXPECT_EQ(buf[c.bufSize], '#') << c.name << ": wrote past the buffer";
    }
}

TEST(DataInputStream, PrefixedObjects)
{
    struct Case {
        const char* name;
        Bytes wire;
        int bufSize;
        bool ok;
        Bytes stored;
        int positionAfter;
    };
    // The count is a 4-byte signed prefix. If it exceeds the buffer, the excess is still consumed
    // (4 + 4 = 8). An incomplete prefix succeeds without touching the buffer. A count of
    // 0xFFFFFFFF is -1 and reads as empty, leaving the 7 unread.
    const Case cases[] = {
        {"whole", {0, 0, 0, 3, 1, 2, 3}, 8, true, {1, 2, 3}, 7},
        {"cut to the buffer, rest consumed", {0, 0, 0, 4, 1, 2, 3, 4, 9}, 2, true, {1, 2}, 8},
        {"no prefix leaves the buffer", {0, 0}, 8, true, {}, 2},
        {"body ends early", {0, 0, 0, 4, 1}, 8, false, {1}, 5},
        {"negative count is empty", {0xFF, 0xFF, 0xFF, 0xFF, 7}, 8, true, {}, 4},
    };
    for (const Case& c : cases) {
        DataInputStream is;
        InitDataInputStream(&is, c.wire.data(), static_cast<int>(c.wire.size()));
        uint8_t buf[16];
        // The 0xEE fill shows the byte right after the stored ones was not written.
        memset(buf, 0xEE, sizeof buf);
        EXPECT_EQ(DSreadObject(&is, buf, c.bufSize), c.ok) << c.name;
        EXPECT_EQ(Bytes(buf, buf + c.stored.size()), c.stored) << c.name;
        EXPECT_EQ(buf[c.stored.size()], 0xEE) << c.name;
        EXPECT_EQ(is.position, c.positionAfter) << c.name;
    }
}

TEST(DataStreamCodec, RoundTrip)
{
    OutputPtr os(NewDataOutputStream(64));
    const uint32_t id[2] = {0xDEADBEEF, 0x01234567};
    DSwriteLong(os.get(), id);
    // UShort(5) followed by "hello" forms the 2-byte length prefix that DSreadString expects.
    DSwriteUShort(os.get(), 5);
    DSwriteString(os.get(), "hello");
    // Int(3) followed by "abc" forms the 4-byte count that DSreadObject expects.
    DSwriteInt(os.get(), 3);
    DSwriteData(os.get(), "abc", 3);
    DSwriteShort(os.get(), -300);

    DataInputStream is;
    InitDataInputStream(&is, os->buffer, os->length);
    uint32_t back[2];
    char text[16];
    uint8_t object[8];
    short s;
    ASSERT_TRUE(DSreadJAVALong(&is, back));
    EXPECT_EQ(back[0], id[0]);
    EXPECT_EQ(back[1], id[1]);
    ASSERT_TRUE(DSreadString(&is, text, sizeof text));
    EXPECT_STREQ(text, "hello");
    ASSERT_TRUE(DSreadObject(&is, object, sizeof object));
    EXPECT_EQ(memcmp(object, "abc", 3), 0);
    ASSERT_TRUE(DSreadShort(&is, &s));
    EXPECT_EQ(s, -300);
    // Position equal to the written length shows every byte was consumed.
    EXPECT_EQ(is.position, os->length);
}

TEST(DataStreamText, CapacityAndTruncation)
{
    DataStream* ds = NewDataStream(0);
    ASSERT_NE(ds, nullptr);
    // Requesting 0 gives 516, four more than a 512 default.
    EXPECT_EQ(ds->capacity, 516);
    std::string src(600, 'a');
    WriteDataStream(ds, src.c_str(), 600);
    // Length stops at capacity - 1, keeping the last byte for the terminator.
    EXPECT_EQ(ds->length, 515);
    TerminateDataStream(ds);
    EXPECT_EQ(ds->text[515], '\0');
    EXPECT_EQ(strlen(ds->text), 515u);
    EXPECT_FALSE(DataStreamWriteChar(ds, 'x'));
    EXPECT_EQ(ds->length, 515);
    WriteDataStream(ds, "more", 4);
    EXPECT_EQ(ds->length, 515);
    // Delete takes the pointer's address and nulls it, so the second call sees null and does
    // nothing.
    DeleteDataStream(&ds);
    EXPECT_EQ(ds, nullptr);
    DeleteDataStream(&ds);
}

TEST(DataStreamText, WritesAppendAndResetRewinds)
{
    DataStream* ds = NewDataStream(8);
    ASSERT_NE(ds, nullptr);
    // Capacity is the request plus 4, as with the 0 case above.
    EXPECT_EQ(ds->capacity, 12);
    WriteDataStream(ds, "abc", 3);
    ASSERT_TRUE(DataStreamWriteChar(ds, 'd'));
    WriteDataStream(ds, "efghijkl", 8);  // room 8: cut to 7
    // 4 + 7 = 11 is capacity - 1, the most the stream will hold.
    EXPECT_EQ(ds->length, 11);
    TerminateDataStream(ds);
    EXPECT_STREQ(ds->text, "abcdefghijk");
    // Reset only rewinds length; the buffer is reused and the next writes overwrite it.
    ResetDataStream(ds);
    EXPECT_EQ(ds->length, 0);
    WriteDataStream(ds, "xy", 2);
    TerminateDataStream(ds);
    EXPECT_STREQ(ds->text, "xy");
    DeleteDataStream(&ds);
}

TEST(DataStreamText, CharWriteNeedsTwoBytesOfRoom)
{
    DataStream* ds = NewDataStream(1);  // capacity 5
    int written = 0;
    // The 100 bound keeps the loop finite if the write were never refused.
    while (DataStreamWriteChar(ds, 'c') && written < 100)
        written++;
    // After 4 chars only 1 byte is left, and a char write needs room for itself plus the
    // terminator, so the fifth is refused.
    EXPECT_EQ(written, 4);
    TerminateDataStream(ds);
    EXPECT_STREQ(ds->text, "cccc");
    DeleteDataStream(&ds);
}

}  // namespace
