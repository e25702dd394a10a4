#pragma once
// The library's process-wide audit log: one bounded text buffer that every
// engine writes printf-style, cut into sections per test, plus optional
// per-thread chains that collect what one thread (and its children) wrote.
#include <cstdint>
#include <string>

constexpr int AUDIT_LOG_DEFAULT_SIZE = 32768;
constexpr int AUDIT_CHAIN_BLOCK_SIZE = 4096;
// Written at three quarters of the buffer when an entry does not fit.
constexpr const char* AUDIT_LOG_BREAK = "\n\n<<<<<LOG BREAK>>>>>\n\n";

// Opening, starting, closing. Results: 0 or a negative KelmTestError.
int OpenAuditLog(int size);  // 0 means AUDIT_LOG_DEFAULT_SIZE; -4 when out of memory
int InitAuditLog();
int CloseAuditLog();
int InitAuditLogFile(const char* path);  // -16 when the file cannot be created
int StartAuditLog(int verbose, const char* text);
int StartAuditLogToFile(int verbose, const char* text, const char* path);
void AuditLogSetVerbose(int flag);
int AuditLogGetVerbose();
// The engines' verbose argument: negative keeps the current flag, anything else sets it.
void AuditLogApplyVerbose(int verbose);

// Writing entries. Each returns the characters written, 0 when the log is
// closed or the entry did not fit.
int AuditLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
int AuditLogStr(const char* text);
int AuditLogNewline();
void AuditLogAPIInfo();
bool AuditLogSpaceFor(int n);                  // call with the log locked
void AddToAuditlog(const char* entry, int n);  // call with the log locked
char* GetAuditLogWritePointer();

// Sections and reading. The header names the board, the software version and
// the local endpoint; the configuration and socket modules hand them down.
void SetAuditLogIdentity(const char* (*boardId)(), const char* (*version)());
void SetAuditLogLocalEndpoint(uint32_t ip);  // host order; 0 leaves the line out
int SetAuditLogSectionHeader(const char* title);
char* SetAuditLogSectionStart();
void SetAuditLogSectionEnd();
void LatchAuditContent();
// Points `text` into the log buffer: read it only while no other thread
// writes, or use GetAuditLogCopy. -7 for an empty section.
int GetAuditLog(const char** text, int* length);
// Latches and copies the current section under the lock; 0 or -7.
int GetAuditLogCopy(std::string& out);
int CopyFromAuditLogSection(char* dst, int offset, int n);

// State, for diagnostics and tests.
int GetAuditLogSize();
int GetAuditLogContentLen();
const char* GetAuditLogBuffer();  // null while closed

// Per-thread chains.
struct AuditBuffer;
struct ThreadAudit;
ThreadAudit* NewThreadAudit();
bool CloseThreadAudit();
void RestartThreadAudit();
void ThreadAuditLink(long child);
void ThreadAuditLock();
void WriteThreadAudit(const char* entry, int n);
bool CopyFromTestAudit(int position, char* dst, int* count, int max);
// For StartThread: the parent takes a share of its chain (null when it has
// none), the child adopts it as its own entry before running its body.
// A share that is never adopted goes back through ThreadAuditDropShare.
AuditBuffer* ThreadAuditTakeShare();
void ThreadAuditAdopt(AuditBuffer* chain);
void ThreadAuditDropShare(AuditBuffer* chain);

// A report body is produced twice, once for its length and once to send it.
// While a hold lives on a thread, that thread's section reads
// (CopyFromTestAudit, CopyFromAuditLogSection) come from a copy taken when the
// hold was made, so a test that writes, reopens or latches the shared log in
// between cannot make the sent body differ from the announced length.
// Holds do not nest: an inner one keeps the outer copy.
class AuditSectionHold {
public:
    AuditSectionHold();
    ~AuditSectionHold();
    AuditSectionHold(const AuditSectionHold&) = delete;
    AuditSectionHold& operator=(const AuditSectionHold&) = delete;

private:
    std::string text_;
    bool owner_ = false;
};

// AuditMutex is recursive.
void LockAudit();
void ReleaseAudit();
