#pragma once
// Error codes and status values shared by every engine of the test library.

// Calls return 0 or one of these negative codes.
enum KelmTestError : int {
    KELM_OK = 0,
    KELM_TEST_BUSY = -1,
    KELM_INVALID_HANDLE = -3,
    KELM_NO_RESOURCE = -4,
    KELM_SERVER_UNREACHABLE = -5,
    KELM_SOCKET_FAILED = -6,
    KELM_NO_DATA = -7,
    KELM_LOW_BANDWIDTH = -8,
    KELM_STREAM_LIMIT = -9,
    KELM_TERMINATED = -10,  // short text is "Unknown Error"
    KELM_SERVER_BUSY = -11,
    KELM_DNS_FAILED = -12,
    KELM_PASSWORD_MISMATCH = -13,
    KELM_INVALID_PARAM = -15,
    KELM_FILE_ERROR = -16,
    KELM_OS_UNSUPPORTED = -17,
    KELM_THREAD_FAILED = -18,
    KELM_FORBIDDEN = -19,
};

// Engine states; 1 to 6 mean still running.
enum TestStatus : int {
    TEST_STATUS_NONE = 0,
    TEST_STATUS_INITIALISING = 1,
    TEST_STATUS_CONNECTING = 2,
    TEST_STATUS_WAITING = 3,
    TEST_STATUS_TESTING = 4,
    TEST_STATUS_PROCESSING = 5,
    TEST_STATUS_SENDING_REPORT = 6,
    TEST_STATUS_COMPLETE = 7,
    TEST_STATUS_FAILED = 8,
    TEST_STATUS_TERMINATED = 9,
};

// The process-wide last error. This is the one place that writes it; returns
// `code` so a failing call can end with `return SetTestLastError(code);`.
int SetTestLastError(int code);
int GetTestLastError();

// Short constant texts for logs and audit lines.
const char* GetTestErrorString(int code);
const char* GetStringFromTestStatus(int status);

const char* GetOSType();
const char* GetCopyrightString();
