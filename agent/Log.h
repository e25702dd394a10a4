#pragma once
// The front end's own log, "log.txt" in the working directory.

// 0 turns Log into a no-op.
extern int LogFileEnabled;
int EnableLogFile(int enable);

// printf-style append to "log.txt"; the file is truncated on the first call
// of the process. No time stamp: formats carry their own line ends.
void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
