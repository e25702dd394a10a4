#pragma once
// Keep-alive state reported by type 08: the running test type and the last
// stage reached, two digits each. Written by connection, file and test threads.
#include <string>

// A page's set-up stage (version check, relay server, file relay). While a
// test runs it is not recorded: the state belongs to the running test until it ends.
void SetKeepalive(const std::string& code, const std::string& info);
// A running test's type code and stage: always recorded, the latest test wins.
void SetKeepaliveCode(const std::string& code);
void SetKeepaliveInfo(const std::string& info);
std::string GetKeepaliveCode();
std::string GetKeepaliveInfo();
// Code and stage read together, as type 08 reports them.
std::string GetKeepaliveState();

// Held from a run-test command until its test has ended: records "00" and
// "13" (test thread started) and keeps set-up stages out while it lives.
class KeepaliveTestHold {
public:
    KeepaliveTestHold();
    ~KeepaliveTestHold();
    KeepaliveTestHold(const KeepaliveTestHold&) = delete;
    KeepaliveTestHold& operator=(const KeepaliveTestHold&) = delete;
};
