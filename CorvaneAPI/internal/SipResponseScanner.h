#pragma once
// Byte-at-a-time scanner of the SIP responses to one request. It keeps no
// pointer into the caller's data, so responses may arrive in any pieces.
#include <cstddef>
#include <cstdint>
#include <string>

struct SipScanEvent {
    enum Kind { None, Status, ViaChanged, Challenge, HeaderEnd, BodyEnd };
    Kind kind = None;
    int code = 0;              // Status, HeaderEnd, BodyEnd
    bool hasBody = false;      // HeaderEnd: a non-zero Content-Length follows
    bool bodyChanged = false;  // BodyEnd: the body differs from the one sent
    std::string realm;         // Challenge: both empty when the line lacks either
    std::string nonce;
};

class SipResponseScanner {
public:
    // Longest line kept; the rest of a longer line is dropped.
    static constexpr size_t kMaxLine = 512;
    // Content-Length values are clamped to this many bytes.
    static constexpr int64_t kMaxContentLength = 1 << 24;

    SipResponseScanner(std::string sentVia, std::string sentBody);

    // Scans until one event; returns the bytes consumed. event.kind is None
    // when all n bytes were consumed without one.
    size_t Feed(const char* data, size_t n, SipScanEvent& event);

private:
    bool HeaderLine(SipScanEvent& event);
    bool BodyByte(char c, SipScanEvent& event);

    const std::string sentVia_;
    const std::string sentBody_;
    std::string line_;
    size_t lineChars_ = 0;  // characters of the current line, counting dropped ones
    int code_ = 0;
    int64_t contentLength_ = 0;
    bool inBody_ = false;
    int64_t bodyLeft_ = 0;
    std::string body_;  // at most as long as the sent body: only that much is compared
};
