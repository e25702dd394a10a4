#pragma once
// Big-endian byte codec for the test server's datagrams, and a bounded text
// accumulator. Overflow truncates silently; underflow makes a read return false.
#include <cstdint>

// Fixed-capacity output buffer. Users read buffer/length to send, and may set
// length back to 0 to reuse it.
struct DataOutputStream {
    uint8_t* buffer;
    int32_t length;
    int32_t capacity;  // 0 when the buffer could not be allocated
};

DataOutputStream* NewDataOutputStream(int size);            // 0 means 1024; null when out of memory
void InitDataOutputStream(DataOutputStream* os, int size);  // on a caller's record
void ReleaseDataOutputStream(DataOutputStream* os);         // frees the buffer of a caller's record
void DeleteDataOutputStream(DataOutputStream* os);          // for NewDataOutputStream records

void DSwriteByte(DataOutputStream* os, int v);
void DSwriteUShort(DataOutputStream* os, int v);
void DSwriteShort(DataOutputStream* os, short v);
void DSwriteUnsigned(DataOutputStream* os, unsigned v);
void DSwriteInt(DataOutputStream* os, int v);
// A long travels as two 32-bit words, high word first.
void DSwriteLong(DataOutputStream* os, const uint32_t pair[2]);
void DSwriteData(DataOutputStream* os, const void* data, int n);
void DSwriteString(DataOutputStream* os, const char* text);  // no prefix, no NUL

// Read cursor over a received datagram; the bytes are borrowed.
struct DataInputStream {
    const uint8_t* data;
    int32_t position;
    int32_t size;
};

void InitDataInputStream(DataInputStream* is, const void* data, int size);
bool ReadDataInputStreamByte(DataInputStream* is, uint8_t* out);
bool ReadDataInputStreamObject(DataInputStream* is, uint8_t* buf, int n);
bool DSreadByte(DataInputStream* is, uint8_t* out);
bool DSreadShort(DataInputStream* is, short* out);
bool DSreadUShort(DataInputStream* is, unsigned short* out);
bool DSreadInt(DataInputStream* is, int* out);
bool DSreadUnsigned(DataInputStream* is, unsigned* out);
bool DSreadJAVALong(DataInputStream* is, uint32_t pair[2]);
// 16-bit count then bytes; keeps at most size - 1 and always terminates buf.
bool DSreadString(DataInputStream* is, char* buf, int size);
// 32-bit count then bytes; keeps at most size, no terminator.
bool DSreadObject(DataInputStream* is, uint8_t* buf, int size);

// Text accumulator: header and text in one block; text[length] always has room for a NUL.
struct DataStream {
    char* text;
    int32_t length;
    int32_t capacity;  // requested size (512 for 0) + 4
};

DataStream* NewDataStream(int size);
void WriteDataStream(DataStream* ds, const char* src, int n);
bool DataStreamWriteChar(DataStream* ds, int c);
void TerminateDataStream(DataStream* ds);
void ResetDataStream(DataStream* ds);
void DeleteDataStream(DataStream** holder);
