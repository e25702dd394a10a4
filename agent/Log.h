#pragma once
// The front end's own log, "log.txt" in the working directory.

// 0 turns Log into a no-op.
extern int LogFileEnabled;
int EnableLogFile(int enable);

// printf-style append to "log.txt"; the file is truncated on the first call
// of the process. No time stamp: formats carry their own line ends.
// Past TARN_LOG_MAX_BYTES the file moves to "log.txt.1" (replacing the one
// there) and a new "log.txt" begins, so a flood of lines cannot fill the disk.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Bounds of TARN_LOG_MAX_BYTES, in bytes.
constexpr long DefaultLogLimit = 1024 * 1024;
constexpr long SmallestLogLimit = 16 * 1024;
constexpr long LargestLogLimit = 1024L * 1024 * 1024;
// The bound in force.
long LogLimit();
