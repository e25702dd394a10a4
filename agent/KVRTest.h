#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "CorvaneAPI/TestError.h"
#include "agent/PageLink.h"
#include "agent/TestKeys.h"

class KVRTestInstance;
class CKVRTest;
class CTestParams;

// 1 sends reports to the test server; 0 keeps them on this machine.
extern int SendReportToServer;

// What the dispatcher hands to a test thread; the thread owns and frees it.
class CTestParams {
public:
    // A test for the page on that connection; the dispatcher provides this
    // constructor together with the link to the connection.
    CTestParams(KVRTestInstance* instance, std::string spec, std::int64_t socketId, bool ticketValid);
    // A test that reports through a link of the caller's own.
    CTestParams(std::shared_ptr<PageLink> link, std::string spec, bool ticketValid);
    virtual ~CTestParams() = default;

    KVRTestInstance* instance = nullptr;
    std::string spec;  // the control message from "!!" on
    bool ticketValid;
    std::int64_t socketId = -1;  // the page connection's id
    std::shared_ptr<PageLink> link;  // where every message of the test goes; never null
};

// Thread body of a run-test command: builds the adapter named by "testtype",
// runs it to the end and frees the parameters. Returns null.
void* KVRTestThread(void* params);

// One runnable test type. The table of them is agent/KVRTestTypes.cpp.
struct TestType {
    const char* name;           // value of "testtype", exact case
    const char* keepaliveCode;  // reported by type 08 while it runs
    std::unique_ptr<CKVRTest> (*make)(CTestParams& params);
};
const TestType* FindTestType(const std::string& name);

// The numeric keys of one test type, read and checked at once: a value that
// is not a whole decimal number, or lies outside its range, refuses the test.
class NumericKeys {
public:
    template <size_t N>
    NumericKeys(const std::string& spec, const KeyRange (&table)[N]) : NumericKeys(spec, table, N)
    {}
    NumericKeys(const std::string& spec, const KeyRange* table, size_t count);
    // The numeric keys of a test type from the shared key table.
    NumericKeys(const std::string& spec, const std::vector<KeyRange>& table)
        : NumericKeys(spec, table.data(), table.size())
    {}

    bool Ok() const { return refused.empty(); }
    const std::string& Refused() const { return refused; }  // "key=value" of the first refusal
    // The value of a key of the table (its default when refused); 0 for a key not in it.
    int operator[](const std::string& key) const;

private:
    std::vector<std::pair<std::string, int>> values;
    std::string refused;
};

// Whole base-10 number in int range: optional sign, digits and nothing else.
bool ParseWholeNumber(const std::string& text, int& value);

// Base of the test adapters: test specification, target server, the page
// connection, and the polling loop that turns engine status into messages.
class CKVRTest {
public:
    explicit CKVRTest(CTestParams& params);
    virtual ~CKVRTest();
    CKVRTest(const CKVRTest&) = delete;  // serverHost and uniqueId point into this object
    CKVRTest& operator=(const CKVRTest&) = delete;

    // Adapter operations (the engine's calls).
    virtual int TestInit(const char* uniqueId) = 0;  // 0 or a KelmTestError code
    virtual int TestStart() = 0;
    virtual int GetProgress() = 0;  // 0 to 100
    virtual int GetStatus() = 0;    // a TestStatus value
    virtual void OnTestComplete() = 0;
    virtual int GetCurrentBandwidth() { return -1; }
    virtual std::string GetSummaryResults() { return ""; }
    virtual std::string getDirection() { return ""; }
    virtual std::string GetFirewallPortStatus() { return ""; }
    virtual std::string FormatProgress(int percent) { return FormatInt(percent, progressWidth); }
    virtual std::string ProgressDetail() { return ""; }
    virtual std::string InitDetail() { return ""; }
    virtual std::string TestFailed(std::string) { return ""; }

    void SetSocketId(std::int64_t id) { socketId = id; }

    // Value of key in a "k=v&k=v" or "k=v,k=v" text: the first occurrence of
    // key + "=" anywhere, up to the next "&" or ","; default when missing or empty.
    static std::string GetKeyVal(std::string text, std::string key, std::string defaultValue);
    static std::string RoundNumber(double value, int decimals);  // printf "%.*f"
    static std::string FormatInt(int value, int width);          // left-padded with "0"

    // Messages to the page. PostMessage carries results and everything else
    // that must arrive; status and progress messages may be merged by the link.
    void PostMessage(std::string msg);
    void PostStatus(std::string msg);
    void PostProgress(std::string msg);
    void PostFailure(std::string msg);
    // The keep-alive stage of this test.
    void SetStage(const std::string& info);
    // The end of a test. The audit section goes after "&ad="; without audit
    // text, whenMissing takes its place, or nothing is sent when it is null.
    // True when the audit text went out.
    bool PostAuditText(const char* whenMissing = nullptr);
    // The report identifiers: ungrouped, ungroupedHead + "&repid=" id; grouped,
    // "repid=" id "&gid=" group "&ct=" connection type "&pxy=" ticket flag,
    // then groupedTail.
    void PostReportIds(int reportId, int groupId, bool grouped, const char* ungroupedHead = "%%030100012001020000",
                       const std::string& groupedTail = "");
    static std::string TranslateError(KelmTestError code);
    // Logs the refused key and answers the invalid-parameter error for TestInit to return.
    int RefuseKeys(const NumericKeys& keys);

    void TestThread();
    void RunTest(const char* uniqueId);
    void TRACE(const char* /*format*/, ...) {}  // compiled out

    static void* populateInterfaceType(void* serverText);
    static std::string interfaceType(std::string server);

    unsigned int progressWidth = 3;
    void* testHandle = nullptr;
    std::string testName;
    const char* serverHost = nullptr;    // text of testServer while the test runs
    const char* reportServer = nullptr;  // serverHost, or null when reports stay here
    unsigned int startParam = 0;
    bool ticketValid;
    std::int64_t socketId;
    std::string spec;
    std::string testServer;
    std::shared_ptr<PageLink> link;  // to the page of this test
    const char* uniqueId;            // the run's session id ("sid")

protected:
    // Milliseconds for the progress repetition; the library clock unless a test replaces it.
    std::function<uint32_t()> msClock;

private:
    std::string serverHostText;
    std::string uniqueIdText = "-";
};
