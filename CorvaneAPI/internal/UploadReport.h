// Readers of the upload report a test server sends after an upload session,
// kept apart from the sockets so that a test or a fuzz target can feed them.
// Samples go to a sink; the engine adds them into its per-millisecond array.
#pragma once

#include <cstdint>

#include "CorvaneAPI/TcpQuality.h"
#include "CorvaneAPI/Utils.h"

// offset in ms from the measurement start; bytes as the server sent them.
using UploadSampleSink = void (*)(void* context, long long offset, long long bytes);

// Socket form: big-endian 32-bit words, the sample count N, then N pairs
// (offset, bytes). A count of 0x100000 or more is refused.
struct SocketUploadReport {
    enum Status { MORE, COMPLETE, REJECTED };
    unsigned char word[8] = {};
    int have = 0;            // bytes of the current word or pair
    long long expected = 4;  // bytes still to come
    bool sizeKnown = false;
    uint32_t samples = 0;
    uint32_t taken = 0;

    // Bytes to ask the socket for next (1..100); a piece never runs past the report.
    int Want() const;
    // Bytes beyond the report's end are ignored.
    Status Feed(const unsigned char* data, int length, UploadSampleSink sink, void* context);
};

// HTTP form: a "len=N" line, N lines "offset,bytes", then the statistics as
// key/value text up to the key "eof".
struct HttpUploadReport {
    char line[40] = {};  // at most 39 characters
    int lineLength = 0;
    int expectedSamples = 0;
    int samplesReceived = 0;
    bool countKnown = false;
    bool complete = false;
    bool overlong = false;  // inside a line that grew too long
    KeyValState parse{};

    void Reset();
    void Feed(const char* data, int length, UploadSampleSink sink, void* context, QualityMetrics& quality);
};
