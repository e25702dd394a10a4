#pragma once
// The test library's toolbox: key/value parsing, tokens, white space, IPv4,
// hex/URL/Base64 encodings, owned strings, clocks, threads, lists and queues,
// fixed-point helpers and the shared random filler.
//
// Heap blocks returned here (StrDup, AssignString, AssignBytes, NewRandomData)
// are malloc'ed: release them with free().
#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "CorvaneAPI/TestError.h"

// ---- Streaming key/value parser ------------------------------------------

constexpr int KEYVAL_KEY_MAX = 29;    // characters kept of a key
constexpr int KEYVAL_VALUE_MAX = 59;  // characters kept of a value

struct KeyValState {
    char* cursor;  // where the next accepted character goes
    char key[30];
    char value[62];
    int count;              // characters in the current token
    int limit;              // KEYVAL_KEY_MAX or KEYVAL_VALUE_MAX
    unsigned char inValue;  // set once '=' has closed the key
};

// One row of a keyword table; a table ends with a row whose name is null.
// The handler gets (value, caller's context, 0).
struct KeyValHandler {
    const char* name;
    void (*handler)(const char* value, void* context, int flags);
};

void ResetKeyVal(KeyValState* state);
// Feeds `length` bytes; returns 1 once the key "eof" was met, else 0.
int ProcessKeyVals(const KeyValHandler* table, KeyValState* state, void* context, const char* data, int length);
void ProcKeyVal(const KeyValHandler* table, const char* key, const char* value, void* context);

// ---- Tokens, prefixes and white space --------------------------------------

bool IsDelim(char c, const char* set);
char* StrTok(char** cursor, const char* delimiters);
const char* nextarg(const char* text);
char* nextarg(char* text);
int FindStringAndInc(const char** cursor, const char* pattern);
int FindStringAndInc(char** cursor, const char* pattern);
int StringBeginsWith(const char* text, const char* prefix);
int StringBeginsWithAndInc(const char** cursor, const char* prefix);
int StringBeginsWithAndInc(char** cursor, const char* prefix);
int StringBeginsWithOneOf(const char* text, const char* const* names);
// Cuts the next line (CR, LF, CRLF or LFCR) out of a NUL-backed buffer.
char* GetStringFromData(char** cursor, int* remaining);
// Copies src with its NUL and returns the address of that NUL, so calls chain.
// With `dstEnd` (one past the last usable byte) the copy is cut to fit.
char* StrCat(char* dst, const char* src, const char* dstEnd = nullptr);
bool IsWhiteSpace(int c);
const char* SkipSpace(const char* text);
char* SkipSpace(char* text);
void DeleteTrailingSpaces(char* text);
void NextField(const char** cursor, char delimiter);
void NextField(char** cursor, char delimiter);
// dst holds dstSize bytes; the copy is cut to fit.
int CopyStringStripSpaces(char* dst, size_t dstSize, const char* src);
int CopyStringIncDest(char** cursor, const char* src);

// ---- IPv4 addresses (host byte order: first octet most significant) --------

bool DecodeIpAddress(uint32_t* out, const char* text);
const char* IpAddrToString(uint32_t ip);  // per-thread static buffer
uint32_t IpAddr(const char* text);

// ---- Hexadecimal, URL and Base64 -----------------------------------------

char HexToChar(int n);
int HexCharsToString(char* dst, const unsigned char* data, int n);  // dst: 2n + 1 bytes
unsigned atox(const char* text);
// One percent-encoder: %XX in upper case for every byte that `keep` refuses.
// The safe sets the wire needs: a report or query value (printable ASCII and
// DEL, less !*'();:@&=+$,/?%#[]), the request line's path (letters, digits and
// -._~!$&'()*+,;=:@/?%), and a path the page asks us to relay (the path set
// and #[]). '%' passes in a path: it is already encoded.
bool KeepInQueryValue(unsigned char c);
bool KeepInPath(unsigned char c);
bool KeepInRelayPath(unsigned char c);
std::string PercentEncode(std::string_view text, bool (*keep)(unsigned char));
// Decimal values joined by commas, as result texts list them.
std::string JoinNumbers(const std::vector<int>& values);
int URLEncChar(char* dst, int c);
int URLEncode(char* dst, char c);                  // dst: 3 bytes
int URLEncodeString(char* dst, const char* text);  // dst: 3 x strlen + 1 bytes
std::string URLEncodeString(const char* text);
void URLEncodeStringAtIndex(char* buffer, int* index, const char* text);
int Base64EncodeLenMax(int n);
int Base64Encode(char* dst, int capacity, const unsigned char* src, int n);

// ---- Strings and memory ----------------------------------------------------

// printf-style append to a piece of `room` bytes holding `used`; the piece
// never grows past its room and stays NUL-ended. Returns the new length.
int AppendToPiece(char* buffer, int used, int room, const char* format, ...) __attribute__((format(printf, 4, 5)));
int AppendToPieceV(char* buffer, int used, int room, const char* format, va_list args);

// The same as an object: appends to a fixed buffer, never past its capacity.
class PieceWriter {
public:
    PieceWriter(char* buffer, size_t capacity) : buf(buffer), cap(capacity)
    {
        if (cap > 0) buf[0] = '\0';
    }
    void Add(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void AddText(const std::string& text) { Add("%s", text.c_str()); }
    // Counts n characters that a formatter wrote straight into the buffer at its end.
    void Wrote(int n)
    {
        const int last = cap > static_cast<size_t>(INT32_MAX) ? INT32_MAX - 1 : static_cast<int>(cap) - 1;
        len = n <= 0 ? len : (n > last - len ? last : len + n);
    }
    int Length() const { return len; }

private:
    char* buf;
    size_t cap;
    int len = 0;
};

char* StrDup(const char* text);
char* AssignString(char** field, const char* text);
unsigned char* AssignBytes(const void* data, int size);

// One interned string; its text sits in the same allocation behind the node.
struct StringListNode {
    char* text;
    int length;
    StringListNode* next;
};
const char* GetStringListString(StringListNode** list, const char* text);
void DeleteStringList(StringListNode** list);

// ---- Time, threads, diagnostics --------------------------------------------

uint32_t GetMsTicks();           // monotonic ms, wraps at 32 bits
uint32_t GetCurrentTime();       // ms since the first call
uint32_t GetRunTime();           // whole seconds since the first GetCurrentTime/GetRunTime
const char* GetRunTimeString();  // "%u days, %u hours, %u mins"; per-thread buffer
void Suspend(uint32_t ms);

// Never reused within the process; the audit log keys its per-thread chains on it.
long GetThreadID();
constexpr uint32_t CORVANE_API_VERSION = 0x03000027;  // 3.0.0.39
uint32_t GetAPIVersion();

// ---- Numbers ---------------------------------------------------------------

// One data time: ms from the start of measurement and the bytes that arrived.
struct _PktInfo {
    int time;
    int bytes;
};

uint32_t NormalDiv(uint32_t a, uint32_t m, uint32_t d);  // a x m / d, rounded
uint32_t LSR(uint32_t x, int n);

// ---- Shared data and process-wide records ----------------------------------

unsigned char* NewRandomData(int size);
// The shared filler block, at least `size` bytes. A pointer handed out stays
// valid for the life of the process.
const unsigned char* GetRandomData(int size);

// A FIFO of records whose first field is a QueueLink.
struct QueueLink {
    QueueLink* next;
};
struct QueueHeader {
    QueueLink* head;
    QueueLink* tail;
    int count;
    int high;  // largest count seen
    int low;   // smallest count seen
};
void putq(QueueHeader* queue, void* item);
void* qdel(QueueHeader* queue, void* item);

struct LocationInfo {
    double latitude;
    double longitude;
    double accuracy;
    double altitude;
    double extra;
    int validity;      // seconds; 0 = never expires
    uint32_t setTime;  // GetRunTime() when set
    unsigned char valid;
};
bool GetLocation(LocationInfo* out);

void SetConnectionType(const char* text);
std::string GetConnectionType();  // empty while unset
