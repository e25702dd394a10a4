#pragma once
// Process-wide facts about the current session that the HTTP client records
// and the server and report modules above it read: the Wi-Fi signal as it
// was when a report was posted, whether the page holds the start ticket, and
// the task the agent is in.

struct WifiSignal {
    bool read = false;  // false: no wireless interface answered
    int signal = 0;     // dBm
    int quality = 0;
};

// Reads the signal now and keeps it for the report header.
void LatchWifiSignal();
WifiSignal GetLatchedWifiSignal();
void SetLatchedWifiSignal(const WifiSignal& value);

// Set once the page has had us fetch a start ticket; engines then skip their
// own ticket wait.
bool IsAppletOrRA();
void SetAppletOrRA();

void SetRACurrentTask(int task);
int GetRACurrentTask();
