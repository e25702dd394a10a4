/*
 * Reads the upload report a test server sends, in two forms, and hands each (offset, bytes) sample
 * to the caller's sink. The socket form takes big-endian words: a sample count, then 8-byte pairs.
 * The HTTP form collects lines of up to 39 characters, takes a "len=" count, then "offset,bytes"
 * lines. It then passes the rest of the text to the quality key/value parser. Both readers keep
 * their state in the struct between calls, so the report may arrive in pieces of any size.
 */
#include "CorvaneAPI/internal/UploadReport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "CorvaneAPI/AuditLog.h"

namespace {
// Counts at or above this are refused, which keeps expected = 8 * samples below 8 MiB.
constexpr unsigned kMaxReportSamples = 0x100000;
}  // namespace

namespace {
uint32_t ReadBigEndian32(const unsigned char* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
}  // namespace

int SocketUploadReport::Want() const
{
    // Expected counts down as bytes arrive, so 800 left asks for 100 and 8 left asks for 8; once
    // the report is done it asks for 1.
    return static_cast<int>(std::clamp<long long>(expected, 1, 100));
}

SocketUploadReport::Status SocketUploadReport::Feed(const unsigned char* data, int length, UploadSampleSink sink,
                                                    void* context)
{
    // Once a count has been refused, every later call refuses at once.
    if (sizeKnown && samples >= kMaxReportSamples) return REJECTED;
    for (int i = 0; i < length; i++) {
        word[have++] = data[i];
        expected--;
        // The first four bytes are the count; have then restarts to collect each 8-byte pair.
        if (!sizeKnown && have == 4) {
            have = 0;
            samples = ReadBigEndian32(word);
            sizeKnown = true;
            if (samples >= kMaxReportSamples) {
                AuditLog("Upload report rejected - bad size\n");
                return REJECTED;
            }
            // For example, 3 samples leave 24 bytes still to come.
            expected = 8LL * samples;
            if (samples == 0) return COMPLETE;
        } else if (sizeKnown && have == 8) {
            have = 0;
            sink(context, ReadBigEndian32(word), ReadBigEndian32(word + 4));
            // Returning at the last pair leaves any later bytes of this piece unread.
            if (++taken == samples) return COMPLETE;
        }
    }
    return MORE;
}

void HttpUploadReport::Reset()
{
    *this = HttpUploadReport{};
    ResetKeyVal(&parse);
}

namespace {
// Takes one finished line of an HTTP upload report.
void UploadReportLine(HttpUploadReport& r, UploadSampleSink sink, void* context)
{
    r.line[r.lineLength] = 0;
    if (!r.countKnown) {
        if (StringBeginsWith(r.line, "len=")) {
            r.expectedSamples = atoi(r.line + 4);
            r.samplesReceived = 0;
            r.countKnown = true;
            // With a count of zero or less, the next line-end byte goes straight to the
            // statistics.
            if (r.expectedSamples <= 0) r.complete = true;  // nothing to wait for
        }
        return;
    }
    int time = 0;
    int bytes = 0;
    // A line that does not parse as two integers is skipped and not counted.
    if (r.samplesReceived < r.expectedSamples && sscanf(r.line, "%d,%d", &time, &bytes) == 2) {
        sink(context, time, bytes);
        if (++r.samplesReceived == r.expectedSamples) {
            AuditLog("Upload report complete [%d samples]\n", r.samplesReceived);
            r.complete = true;
        }
    }
}
}  // namespace

void HttpUploadReport::Feed(const char* data, int length, UploadSampleSink sink, void* context, QualityMetrics& quality)
{
    for (int i = 0; i < length; i++) {
        if (complete) {
            // The statistics follow the samples, starting right after the last sample line's end.
            ProcessQualityKeyVals(&parse, quality, data + i, length - i);
            return;
        }
        const char c = data[i];
        if (c == '\r' || c == '\n') {
            // Empty lines, such as the gap inside CR LF, are skipped because lineLength is 0.
            if (lineLength > 0) UploadReportLine(*this, sink, context);
            lineLength = 0;
            overlong = false;
        } else if (overlong) {
            // the rest of a discarded line
        } else if (lineLength < 39) {
            line[lineLength++] = c;
        } else {
            // When a 40th character arrives, the whole line is dropped until the next CR or LF.
            lineLength = 0;  // over-long: discarded up to its end
            line[0] = 0;
            overlong = true;
        }
    }
}
