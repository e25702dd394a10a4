/*
 * Keeps a bounded text log, either process-wide or owned by the running test, that printf-style
 * and plain writers fill in place under one recursive mutex. Each append is also copied to the
 * calling thread's block chain, to stdout when verbose, and to a log file when one is set. When an
 * entry will not fit, the text from three quarters onwards is dropped and replaced by a break
 * marker. Readers take a section between a start pointer and a latched end pointer.
 * AuditSectionHold instead gives one thread a snapshot that later writes cannot change.
 */
#include "CorvaneAPI/AuditLog.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "CorvaneAPI/TestContext.h"
#include "CorvaneAPI/TestError.h"
#include "CorvaneAPI/Utils.h"

namespace {

// A function-local static so that writers running during static
// initialisation of other modules find the mutex constructed.
std::recursive_mutex& AuditMutex()
{
    static std::recursive_mutex mutex;
    return mutex;
}

using AuditLock = std::lock_guard<std::recursive_mutex>;

constexpr int kMinLogSize = 256;  // leaves room for the break marker
constexpr int kTailReserve = 3;   // bytes at the end never used for text
constexpr int kEntrySlack = 200;  // reserve beyond the longest entry so far
// The reserve for a formatted entry is capped: one long entry would otherwise
// make every later formatted entry fail the space check after a break.
// Longer entries are cut to the space left.
constexpr int kMaxEntryReserve = 1024;

// The section header's identity lines, handed down by the modules that own them.
std::atomic<const char* (*)()> BoardIdSource{nullptr};
std::atomic<const char* (*)()> VersionSource{nullptr};
std::atomic<uint32_t> HeaderEndpoint{0};

// Returns an empty string when no source is set or the source returns null, so the header never
// passes null on.
const char* FromSource(const std::atomic<const char* (*)()>& source)
{
    const char* (*read)() = source.load();
    const char* text = read ? read() : nullptr;
    return text ? text : "";
}

// One log: the process-wide one, or a running test's own. Every field is
// guarded by AuditMutex.
struct AuditLogState {
    // Heap buffer of AuditLogSize bytes, owned here; null while the log is closed.
    char* AuditDataLog = nullptr;
    int AuditLogSize = 0;
    // Bytes of text in the buffer. Writers append at AuditDataLog + AuditLogContentLen, and the
    // clamps below keep it at most AuditLogSize - 4.
    int AuditLogContentLen = 0;
    // Content length recorded by the last LatchAuditContent.
    int AuditLogLatchedContentLen = 0;
    // Section bounds for GetAuditLog and CopyFromAuditLogSection. The end moves only when it is
    // set or latched, so text written afterwards stays outside a read until the next latch.
    char* AuditLogSectionStart = nullptr;
    char* AuditLogSectionEnd = nullptr;
    // Longest entry so far, after clamping; AuditLog sizes its space check from it.
    int nMaxAuditWrite = 0;
    // Owned copy of the path for the append-only mirror; null means no file.
    char* AuditLogFileName = nullptr;
    std::atomic<bool> AuditLogVerbose{false};

    AuditLogState() = default;
    AuditLogState(const AuditLogState&) = delete;
    AuditLogState& operator=(const AuditLogState&) = delete;
    ~AuditLogState()
    {
        free(AuditDataLog);
        free(AuditLogFileName);
    }
};

// The calling thread's test's log, or the process-wide one outside a test.
AuditLogState& Audit()
{
    // A test's own log is used when the test context has one; otherwise the process-wide instance
    // is returned.
    if (AuditLogState* test = TestContextSlot<AuditLogState>(&TestContext::audit)) return *test;
    static AuditLogState& global = *new AuditLogState;  // never destroyed: writers may outlive main
    return global;
}

// Registry of per-thread chains, shared by all tests, unlike the log itself.
QueueHeader ThreadAuditQ = {};  // guarded by AuditMutex

const int kBreakLen = static_cast<int>(strlen(AUDIT_LOG_BREAK));  // 23

}  // namespace

// One block of a thread's chain, allocated with its data bytes right after the header. Only the
// head block's refCount, tail and locked are used: refCount counts the registry entries sharing
// the chain, tail is the block being filled, and locked stops further writes.
struct AuditBuffer {
    char* data;
    int used;
    int capacity;
    int refCount;
    unsigned char locked;
    AuditBuffer* next;
    AuditBuffer* tail;
};

// Maps a thread id, truncated to int, to the chain it writes; after linking, several entries can
// share one chain.
struct ThreadAudit {
    QueueLink link;  // first field: the registry is a QueueHeader
    AuditBuffer* chain;
    int threadId;
};

// ---- Opening, starting, closing ----------------------------------------------
// Failures come back as results only: the process-wide last error belongs to
// the engines, and a log call must not overwrite a test's failure code.

int OpenAuditLog(int size)
{
    // Zero or negative picks the default size. Anything smaller is raised to 256, so a break
    // marker at three quarters always fits: 192 + 23 leaves room.
    if (size <= 0) size = AUDIT_LOG_DEFAULT_SIZE;
    size = std::max(size, kMinLogSize);
    AuditLock lock(AuditMutex());
    // An open buffer of the same size is kept and only cleared; a different size frees it, and a
    // new zero-filled buffer is allocated.
    if (Audit().AuditDataLog && Audit().AuditLogSize != size) {
        free(Audit().AuditDataLog);
        Audit().AuditDataLog = nullptr;
    }
    Audit().AuditLogSize = size;
    if (!Audit().AuditDataLog) {
        Audit().AuditDataLog = static_cast<char*>(calloc(static_cast<size_t>(size), 1));
        if (!Audit().AuditDataLog) {
            // Section pointers are nulled so that readers report no data instead of pointing into
            // a freed buffer.
            Audit().AuditLogSectionStart = Audit().AuditLogSectionEnd = nullptr;
            return KELM_NO_RESOURCE;
        }
    }
    Audit().AuditDataLog[0] = '\0';
    Audit().AuditLogContentLen = 0;
    Audit().AuditLogLatchedContentLen = 0;
    Audit().AuditLogSectionStart = Audit().AuditLogSectionEnd = Audit().AuditDataLog;
    return 0;
}

int InitAuditLog()
{
    return OpenAuditLog(0);
}

int CloseAuditLog()
{
    AuditLock lock(AuditMutex());
    // Frees only the buffer; the file name and the verbose flag survive, so a later open resumes
    // mirroring.
    free(Audit().AuditDataLog);
    Audit().AuditDataLog = nullptr;
    Audit().AuditLogContentLen = 0;
    Audit().AuditLogLatchedContentLen = 0;
    Audit().AuditLogSectionStart = Audit().AuditLogSectionEnd = nullptr;
    return 0;
}

int InitAuditLogFile(const char* path)
{
    AuditLock lock(AuditMutex());
    free(Audit().AuditLogFileName);
    Audit().AuditLogFileName = nullptr;
    // A null or empty path only turns file mirroring off.
    if (!path || !*path) return 0;
    // Opening with "w" creates or truncates the file once here; each entry later reopens it for
    // appending.
    FILE* file = fopen(path, "w");
    if (!file) return KELM_FILE_ERROR;
    fclose(file);
    Audit().AuditLogFileName = StrDup(path);
    return 0;
}

int StartAuditLog(int verbose, const char* text)
{
    // The verbose flag changes even when the log is closed and the call fails.
    AuditLogSetVerbose(verbose);
    AuditLock lock(AuditMutex());
    if (!Audit().AuditDataLog) return KELM_NO_RESOURCE;
    // Empties the text but leaves the section pointers and the latched length as they were.
    Audit().AuditLogContentLen = 0;
    Audit().AuditDataLog[0] = '\0';
    AuditLogAPIInfo();
    if (text) AuditLogStr(text);
    return 0;
}

int StartAuditLogToFile(int verbose, const char* text, const char* path)
{
    int fileResult = InitAuditLogFile(path);
    // A start failure wins; a file error is reported only when the log itself started.
    int startResult = StartAuditLog(verbose, text);
    return startResult ? startResult : fileResult;
}

void AuditLogSetVerbose(int flag)
{
    Audit().AuditLogVerbose = flag != 0;
}

int AuditLogGetVerbose()
{
    return Audit().AuditLogVerbose ? 1 : 0;
}

void AuditLogApplyVerbose(int verbose)
{
    if (verbose >= 0) AuditLogSetVerbose(verbose);
}

// ---- Writing entries -----------------------------------------------------------

bool AuditLogSpaceFor(int n)
{
    // True when more than n bytes fit in front of the 3-byte tail reserve. Otherwise the break
    // marker is written at three quarters and the test is repeated once, so the result can still
    // be false. Example: size 32768 puts the break at 24576 and sets the content length to 24599.
    AuditLock lock(AuditMutex());
    if (!Audit().AuditDataLog) return false;
    if (Audit().AuditLogSize - Audit().AuditLogContentLen - kTailReserve > n) return true;
    // Give up the last quarter; the start of the test's log survives.
    int breakAt = Audit().AuditLogSize * 3 / 4;
    // Copies the terminating NUL too, so the buffer stays a C string that ends at the marker.
    memcpy(Audit().AuditDataLog + breakAt, AUDIT_LOG_BREAK, static_cast<size_t>(kBreakLen) + 1);
    Audit().AuditLogContentLen = breakAt + kBreakLen;
    // A section that began in the discarded tail now begins at the marker.
    if (Audit().AuditLogSectionStart > Audit().AuditDataLog + breakAt) Audit().AuditLogSectionStart = Audit().AuditDataLog + breakAt;
    // An end past the new content length is pulled back to it, so a section never spans text that
    // was overwritten.
    if (Audit().AuditLogSectionEnd > Audit().AuditDataLog + Audit().AuditLogContentLen) Audit().AuditLogSectionEnd = Audit().AuditDataLog + Audit().AuditLogContentLen;
    return Audit().AuditLogSize - Audit().AuditLogContentLen - kTailReserve > n;
}

void AddToAuditlog(const char* entry, int n)
{
    // Copies nothing into the log: the caller must already have put the n bytes at the write
    // pointer. This mirrors them to the thread's chain, stdout and the file, then advances the
    // content length.
    AuditLock lock(AuditMutex());
    if (!Audit().AuditDataLog || n <= 0) return;
    // Leaves the tail reserve plus one byte free. Example: size 256 with content 250 allows n of
    // at most 2.
    n = std::min(n, Audit().AuditLogSize - Audit().AuditLogContentLen - kTailReserve - 1);
    if (n <= 0) return;
    WriteThreadAudit(entry, n);
    // The clamped length is recorded, and AuditLog's next space check builds on it.
    Audit().nMaxAuditWrite = std::max(Audit().nMaxAuditWrite, n);
    if (Audit().AuditLogVerbose) {
        fwrite(entry, 1, static_cast<size_t>(n), stdout);
        fflush(stdout);
    }
    if (Audit().AuditLogFileName) {
        // Reopened for each entry so the file is complete after every write; a failed open loses
        // only the file copy.
        if (FILE* file = fopen(Audit().AuditLogFileName, "a")) {
            fwrite(entry, 1, static_cast<size_t>(n), file);
            fclose(file);
        }
    }
    Audit().AuditLogContentLen += n;
}

int AuditLog(const char* format, ...)
{
    AuditLock lock(AuditMutex());
    if (!Audit().AuditDataLog) return 0;
    // The length of this entry is unknown before formatting, so the check asks for the longest
    // earlier entry, capped at 1024, plus 200. Example: a longest entry of 3000 asks for 1224
    // bytes.
    if (!AuditLogSpaceFor(std::min(Audit().nMaxAuditWrite, kMaxEntryReserve) + kEntrySlack)) return 0;
    char* at = Audit().AuditDataLog + Audit().AuditLogContentLen;
    int room = Audit().AuditLogSize - Audit().AuditLogContentLen - kTailReserve;
    va_list args;
    va_start(args, format);
    // Formats straight into the log at the write pointer; vsnprintf writes at most room - 1
    // characters and a NUL, but returns the full length.
    int n = vsnprintf(at, static_cast<size_t>(room), format, args);
    va_end(args);
    if (n < 0) {
        *at = '\0';
        return 0;
    }
    n = std::min(n, room - 1);  // cut to the space left
    // The text is already in place, so this only mirrors it and moves the length.
    AddToAuditlog(at, n);
    return n;
}

int AuditLogStr(const char* text)
{
    if (!text) return 0;
    AuditLock lock(AuditMutex());
    if (!Audit().AuditDataLog) return 0;
    size_t len = strlen(text);
    // Texts longer than the whole log are refused outright instead of being cut.
    if (len > static_cast<size_t>(Audit().AuditLogSize)) return 0;
    int n = static_cast<int>(len);
    // May insert the break marker first, which moves the write pointer read on the next line.
    if (!AuditLogSpaceFor(n)) return 0;
    char* at = Audit().AuditDataLog + Audit().AuditLogContentLen;
    memmove(at, text, len + 1);  // the text may come from the log itself
    AddToAuditlog(at, n);
    return n;
}

int AuditLogNewline()
{
    return AuditLogStr("\n");
}

void AuditLogAPIInfo()
{
    uint32_t v = GetAPIVersion();
    // The version word is split into four bytes, most significant first; __DATE__ is this file's
    // build date.
    AuditLog("Corvane API version=%d.%d.%d.%d (%s)\n", (v >> 24) & 0xFF, (v >> 16) & 0xFF, (v >> 8) & 0xFF, v & 0xFF,
             __DATE__);
    AuditLog("%s\n\n", GetCopyrightString());
}

char* GetAuditLogWritePointer()
{
    AuditLock lock(AuditMutex());
    // Valid only until the next write, break, reopen or close changes the buffer or the length.
    return Audit().AuditDataLog ? Audit().AuditDataLog + Audit().AuditLogContentLen : nullptr;
}

// ---- Sections and reading --------------------------------------------------------

void SetAuditLogIdentity(const char* (*boardId)(), const char* (*version)())
{
    // Either pointer may be null; the header then shows an empty field.
    BoardIdSource = boardId;
    VersionSource = version;
}

void SetAuditLogLocalEndpoint(uint32_t ip)
{
    HeaderEndpoint = ip;
}

int SetAuditLogSectionHeader(const char* title)
{
    AuditLock lock(AuditMutex());
    if (!Audit().AuditDataLog) return KELM_NO_RESOURCE;
    // Discards all earlier text: a header always starts a fresh log, with the section at the
    // buffer's start.
    Audit().AuditLogContentLen = 0;
    Audit().AuditDataLog[0] = '\0';
    Audit().AuditLogSectionStart = Audit().AuditLogSectionEnd = Audit().AuditDataLog;

    const char* boardId = FromSource(BoardIdSource);

    // Each piece goes through AuditLogStr, so a piece that does not fit is skipped and the rest
    // still appear.
    AuditLogStr("\n");
    AuditLogStr(title);
    AuditLogStr("\n");
    AuditLogStr(boardId);
    AuditLogStr(" run time is ");
    AuditLogStr(GetRunTimeString());
    AuditLogStr("\n");
    AuditLogStr("API version is ");
    AuditLogStr(FromSource(VersionSource));
    AuditLogStr("\n");
    uint32_t endpoint = HeaderEndpoint.load();
    if (endpoint) AuditLog("Binding to local endpoint %s\n", IpAddrToString(endpoint));
    return 0;
}

char* SetAuditLogSectionStart()
{
    AuditLock lock(AuditMutex());
    if (!Audit().AuditDataLog) return nullptr;
    // Later reads begin at the current write position; the end stays put until it is set or
    // latched.
    Audit().AuditLogSectionStart = Audit().AuditDataLog + Audit().AuditLogContentLen;
    return Audit().AuditLogSectionStart;
}

void SetAuditLogSectionEnd()
{
    AuditLock lock(AuditMutex());
    if (Audit().AuditDataLog) Audit().AuditLogSectionEnd = Audit().AuditDataLog + Audit().AuditLogContentLen;
}

void LatchAuditContent()
{
    AuditLock lock(AuditMutex());
    // Fixes the section end at the current content and freezes this thread's chain, so later
    // writes reach neither a read of this section nor the chain.
    Audit().AuditLogLatchedContentLen = Audit().AuditLogContentLen;
    if (Audit().AuditDataLog) Audit().AuditLogSectionEnd = Audit().AuditDataLog + Audit().AuditLogContentLen;
    ThreadAuditLock();
}

int GetAuditLog(const char** text, int* length)
{
    AuditLock lock(AuditMutex());
    if (!Audit().AuditDataLog || !Audit().AuditLogSectionStart) return KELM_NO_DATA;
    // Every read latches first, so the span returned covers everything written up to this call.
    LatchAuditContent();
    long len = Audit().AuditLogSectionEnd - Audit().AuditLogSectionStart;
    // A zero or negative span, such as a start placed after the end, gives no data.
    if (len <= 0) return KELM_NO_DATA;
    *text = Audit().AuditLogSectionStart;
    *length = static_cast<int>(len);
    return 0;
}

int GetAuditLogCopy(std::string& out)
{
    AuditLock lock(AuditMutex());
    const char* text;
    int length;
    int rc = GetAuditLog(&text, &length);
    // The lock is held across GetAuditLog and the copy, so no writer changes the bytes in between;
    // the recursive mutex allows the nested lock.
    if (rc == 0) out.assign(text, static_cast<size_t>(length));
    return rc;
}

namespace {
// The copy of this thread's AuditSectionHold, if one lives.
thread_local const std::string* HeldSection = nullptr;

int CopyFromHeld(char* dst, int offset, int n)
{
    // Reads the held copy; an offset at or past its end, or a non-positive count, gives 0.
    if (offset < 0 || n <= 0 || static_cast<size_t>(offset) >= HeldSection->size()) return 0;
    size_t count = std::min(static_cast<size_t>(n), HeldSection->size() - static_cast<size_t>(offset));
    memcpy(dst, HeldSection->data() + offset, count);
    return static_cast<int>(count);
}
}  // namespace

int CopyFromAuditLogSection(char* dst, int offset, int n)
{
    // A live hold on this thread answers from its snapshot without taking the log lock.
    if (HeldSection != nullptr) return CopyFromHeld(dst, offset, n);
    AuditLock lock(AuditMutex());
    if (!Audit().AuditDataLog || !Audit().AuditLogSectionStart || offset < 0 || n <= 0) return 0;
    // The offset is relative to the section start. Example: reading a 500-byte section at offset
    // 450 with n of 100 copies 50 bytes.
    long available = Audit().AuditLogSectionEnd - Audit().AuditLogSectionStart - offset;
    if (available <= 0) return 0;
    int count = static_cast<int>(std::min<long>(n, available));
    memcpy(dst, Audit().AuditLogSectionStart + offset, static_cast<size_t>(count));
    return count;
}

int GetAuditLogSize()
{
    AuditLock lock(AuditMutex());
    return Audit().AuditDataLog ? Audit().AuditLogSize : 0;
}

int GetAuditLogContentLen()
{
    AuditLock lock(AuditMutex());
    return Audit().AuditLogContentLen;
}

const char* GetAuditLogBuffer()
{
    AuditLock lock(AuditMutex());
    return Audit().AuditDataLog;
}

// ---- Per-thread chains --------------------------------------------------------------

static AuditBuffer* NewAuditBuffer(int size)
{
    if (size <= 0) size = 512;
    // Four spare bytes are added, so a default chain block holds 4100 bytes.
    int capacity = size + 4;
    auto* block = static_cast<AuditBuffer*>(malloc(sizeof(AuditBuffer) + static_cast<size_t>(capacity)));
    if (!block) return nullptr;
    // The data lives right after the header in the same allocation, so one free releases both.
    block->data = reinterpret_cast<char*>(block + 1);
    block->used = 0;
    block->capacity = capacity;
    block->refCount = 1;
    block->locked = 0;
    block->next = nullptr;
    block->tail = block;
    return block;
}

// Drops one holder; the last holder frees the whole chain.
static void ReleaseChain(AuditBuffer* block)
{
    while (block) {
        // Only a head shared by several entries stops here; later blocks always have a count of 1
        // and are freed along with it.
        if (--block->refCount > 0) return;
        AuditBuffer* next = block->next;
        free(block);
        block = next;
    }
}

// With the lock held.
static ThreadAudit* FindThreadAudit(long id)
{
    for (QueueLink* link = ThreadAuditQ.head; link; link = link->next) {
        auto* entry = reinterpret_cast<ThreadAudit*>(link);
        // Ids are compared truncated to int, as they were stored.
        if (entry->threadId == static_cast<int>(id)) return entry;
    }
    return nullptr;
}

static ThreadAudit* AddThreadAudit(AuditBuffer* chain, long id)
{
    auto* entry = static_cast<ThreadAudit*>(calloc(1, sizeof(ThreadAudit)));
    if (!entry) return nullptr;
    entry->chain = chain;
    entry->threadId = static_cast<int>(id);
    putq(&ThreadAuditQ, entry);
    return entry;
}

ThreadAudit* NewThreadAudit()
{
    // The first block is allocated before the lock is taken; if registering fails it is freed
    // directly, since nothing else refers to it.
    AuditBuffer* chain = NewAuditBuffer(AUDIT_CHAIN_BLOCK_SIZE);
    if (!chain) return nullptr;
    AuditLock lock(AuditMutex());
    ThreadAudit* entry = AddThreadAudit(chain, GetThreadID());
    if (!entry) free(chain);
    return entry;
}

bool CloseThreadAudit()
{
    long id = GetThreadID();
    // An id of 0 counts as no thread, and nothing is closed.
    if (id == 0) return false;
    AuditLock lock(AuditMutex());
    ThreadAudit* entry = FindThreadAudit(id);
    if (!entry) return false;
    qdel(&ThreadAuditQ, entry);
    // Drops only this entry's share; a chain linked to other threads survives for them.
    ReleaseChain(entry->chain);
    free(entry);
    return true;
}

void RestartThreadAudit()
{
    // A fresh chain is made only for a thread that had one; the section start moves to the write
    // position either way.
    if (CloseThreadAudit()) NewThreadAudit();
    SetAuditLogSectionStart();
}

void ThreadAuditLink(long child)
{
    AuditLock lock(AuditMutex());
    ThreadAudit* parent = FindThreadAudit(GetThreadID());
    if (!parent) return;
    // The child writes into the parent's chain. The count rises only when the child's entry was
    // added.
    if (AddThreadAudit(parent->chain, child)) parent->chain->refCount++;
}

AuditBuffer* ThreadAuditTakeShare()
{
    AuditLock lock(AuditMutex());
    ThreadAudit* parent = FindThreadAudit(GetThreadID());
    if (!parent) return nullptr;
    // The share is counted before the child exists, so the chain stays alive if the parent closes
    // first.
    parent->chain->refCount++;
    return parent->chain;
}

void ThreadAuditAdopt(AuditBuffer* chain)
{
    if (!chain) return;
    AuditLock lock(AuditMutex());
    // If registering fails, the share is given back through ReleaseChain.
    if (!AddThreadAudit(chain, GetThreadID())) ReleaseChain(chain);
}

void ThreadAuditDropShare(AuditBuffer* chain)
{
    AuditLock lock(AuditMutex());
    ReleaseChain(chain);
}

void ThreadAuditLock()
{
    AuditLock lock(AuditMutex());
    // The flag sits on the shared head block, so a linked chain freezes for every thread that uses
    // it.
    if (ThreadAudit* entry = FindThreadAudit(GetThreadID())) entry->chain->locked = 1;
}

void WriteThreadAudit(const char* entry, int n)
{
    AuditLock lock(AuditMutex());
    ThreadAudit* audit = FindThreadAudit(GetThreadID());
    // Nothing is recorded for a thread without a chain, or once its chain is latched.
    if (!audit || audit->chain->locked) return;
    AuditBuffer* chain = audit->chain;
    while (n > 0) {
        AuditBuffer* tail = chain->tail;
        // A full tail gets a new block linked after it, and the loop retries the same bytes.
        // Example: with 4000 of 4100 bytes used, a 250-byte entry puts 100 bytes here and 150 in
        // the new block.
        if (tail->used == tail->capacity) {
            AuditBuffer* block = NewAuditBuffer(AUDIT_CHAIN_BLOCK_SIZE);
            if (!block) return;  // the rest of this entry is lost to the chain
            tail->next = block;
            chain->tail = block;
            continue;
        }
        int count = std::min(n, tail->capacity - tail->used);
        memcpy(tail->data + tail->used, entry, static_cast<size_t>(count));
        tail->used += count;
        entry += count;
        n -= count;
    }
}

// The position counts bytes from the chain's start across all blocks. Whole blocks before it are
// skipped, then bytes are copied one at a time until max or the chain's end. False means this
// thread has no chain; a hold always answers true.
bool CopyFromTestAudit(int position, char* dst, int* count, int max)
{
    if (HeldSection != nullptr) {
        *count = CopyFromHeld(dst, position, max);
        return true;
    }
    AuditLock lock(AuditMutex());
    ThreadAudit* audit = FindThreadAudit(GetThreadID());
    if (!audit) return false;
    int copied = 0;
    AuditBuffer* block = audit->chain;
    while (block && copied < max && position >= 0) {
        if (position >= block->used) {
            position -= block->used;
            block = block->next;
            continue;
        }
        dst[copied++] = block->data[position++];
    }
    *count = copied;
    return true;
}

AuditSectionHold::AuditSectionHold()
{
    // Only the outermost hold on a thread takes a snapshot; an inner one keeps owner_ false and so
    // clears nothing when it is destroyed.
    if (HeldSection != nullptr) return;
    {
        // What the section reads would give now: this thread's chain if it has
        // one, else the shared section up to its latched end.
        AuditLock lock(AuditMutex());
        if (ThreadAudit* audit = FindThreadAudit(GetThreadID())) {
            for (AuditBuffer* block = audit->chain; block; block = block->next)
                text_.append(block->data, static_cast<size_t>(block->used));
        } else if (Audit().AuditDataLog && Audit().AuditLogSectionStart && Audit().AuditLogSectionEnd > Audit().AuditLogSectionStart) {
            text_.assign(Audit().AuditLogSectionStart, static_cast<size_t>(Audit().AuditLogSectionEnd - Audit().AuditLogSectionStart));
        }
    }
    // Points at this object's own member, so the hold must outlive every read it covers.
    HeldSection = &text_;
    owner_ = true;
}

AuditSectionHold::~AuditSectionHold()
{
    if (owner_) HeldSection = nullptr;
}

void LockAudit()
{
    // Each LockAudit needs a ReleaseAudit on the same thread; while it is held, that thread can
    // still call every function here because the mutex is recursive.
    AuditMutex().lock();
}

void ReleaseAudit()
{
    AuditMutex().unlock();
}
