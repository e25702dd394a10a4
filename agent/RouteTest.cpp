/*
 * Drives a route trace engine through its handle for one test and reports the engine's hop table.
 * getRouteTestSpec turns the spec keys into fields, TestInit creates the engine from them, and
 * TestStart runs RouteTestThread, which starts the engine and polls its state into status. While
 * the test runs, GetProgress and ProgressDetail read progress and hops from the engine.
 * OnTestComplete joins the worker, posts results, audit and report ids, deletes the engine and,
 * after a bidirectional first run, starts the reverse run. The destructor stops the engine, joins
 * the worker and then deletes the engine, so the worker is finished first.
 */
#include "agent/RouteTest.h"

#include <chrono>
#include <climits>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/RouteTest.h"
#include "CorvaneAPI/TestContext.h"
#include "CorvaneAPI/Utils.h"
#include "agent/Log.h"

namespace {

// Size passed for the responding address; the buffer has one more byte for the terminator.
constexpr int RESPONDER_TEXT_MAX = 20;
// Buffer size for the hop name, provider and place texts.
constexpr int LOOKUP_TEXT_MAX = 256;

// What the engine can honour; 0 asks for its default count or time.
std::string OrDash(const char* text)
{
    // A null or empty text becomes "-", so every text field of a hop record is non-empty.
    return text && *text ? text : "-";
}

}  // namespace

CRouteTest::CRouteTest(CTestParams& params) : CKVRTest(params)
{
    PostMessage("Speed test created");
}

CRouteTest::~CRouteTest()
{
    // Set first so the polling loop ends at its next check. The engine is stopped before the join
    // and deleted only after it, since the worker uses the engine until then; the join can wait up
    // to one 500 ms poll.
    stopping = true;
    if (RouteSession* engine = Engine()) RouteTestStop(engine);
    JoinWorker();
    if (RouteSession* engine = Engine()) RouteTestDelete(engine);
    testHandle = nullptr;
}

RouteSession* CRouteTest::Engine() const
{
    return static_cast<RouteSession*>(testHandle);
}

void CRouteTest::JoinWorker()
{
    if (worker.joinable()) worker.join();
}

// ---- test specification -----------------------------------------------------------

void CRouteTest::parseTestString(const std::string& text)
{
    traceList.clear();
    size_t from = 0;
    // Splits on '+' and drops empty parts: "a++b+" gives "a" and "b", and traceCount 2. The loop
    // lets from equal the size, so a text ending in '+' ends cleanly.
    while (from <= text.size()) {
        size_t at = text.find('+', from);
        std::string part = text.substr(from, at == std::string::npos ? std::string::npos : at - from);
        if (!part.empty()) traceList.push_back(part);
        if (at == std::string::npos) break;
        from = at + 1;
    }
    traceCount = int(traceList.size());
}

std::string CRouteTest::getNextTraceAddress()
{
    // Empty when traceIndex falls outside the list.
    std::string address = traceIndex >= 0 && traceIndex < int(traceList.size()) ? traceList[size_t(traceIndex)] : "";
    Log("Next Address: %s\n", address.c_str());
    return address;
}

void CRouteTest::getRouteTestSpec()
{
    serverName = serverHost ? serverHost : "";
    hasTargetName = false;
    targetName.clear();

    // String keys fall back to the defaults given here. Numeric keys are checked against the
    // "route" ranges, and any value out of range marks the spec refused, which stops TestInit.
    allowTraceAny = GetKeyVal(spec, "allowtraceany", "yes");
    defaultAddress = GetKeyVal(spec, "defaultaddress", "CLIENT");
    const NumericKeys keys(spec, NumericKeyRanges("route"));
    keysRefused = !keys.Ok();
    if (keysRefused) RefuseKeys(keys);
    pingsPerHop = keys["pingsperhop"];
    pingTimeout = keys["pingtimeout"];
    nodeTimeout = keys["nodetimeout"];
    nullHops = keys["nullhop"];
    bidirectional = GetKeyVal(spec, "bidirectional", "yes");
    traceListText = GetKeyVal(spec, "tracelist", "CLIENT");
    testSpecId = keys["testid"];
    traceFrom = GetKeyVal(spec, "tracefrom", "");
    groupId = keys["groupid"];

    std::string address;
    // With allowtraceany "no", the tracelist decides: a single entry is used whole, and a '+' list
    // gives its current entry. Otherwise defaultaddress is used.
    if (allowTraceAny == "no") {
        if (traceListText.find('+') == std::string::npos) {
            Log("Tracelist chosen, but only one address listed\n");
            address = traceListText;
        } else {
            Log("Multi trace list detected\n");
            parseTestString(traceListText);
            address = getNextTraceAddress();
        }
    } else {
        address = defaultAddress;
    }
    // "CLIENT" stands for the test server's host.
    if (address == "CLIENT") address = serverHost ? serverHost : "";
    if (size_t colon = address.find(':'); colon != std::string::npos) {
        Log("Port number found\n");
        address.erase(colon);
    }
    traceAddress = address;
    Log("Address to test to is: %s\n", traceAddress.c_str());
    // Only a trace from the client without a reverse run names its target; otherwise no target is
    // passed and the engine chooses.
    if (traceFrom == "CLIENT" && bidirectional == "no") {
        Log("Trace from client and bidir no");
        targetName = traceAddress;
        hasTargetName = true;
    }
    // TestInit parses the spec only while this is still false.
    specParsed = true;
}

// ---- running -----------------------------------------------------------------------

int CRouteTest::TestInit(const char* id)
{
    if (!specParsed) getRouteTestSpec();
    // A refused spec ends here with an invalid-parameter error, before any engine is created.
    if (keysRefused) return SetTestLastError(KELM_INVALID_PARAM);
    status = TEST_STATUS_INITIALISING;
    std::string header = "\nRoute Test Audit\n----------------\nPingsPerHop: " + std::to_string(pingsPerHop) +
                         "ms\nPingTimeout: " + std::to_string(pingTimeout) +
                         "\nRouteNodeTimeout: " + std::to_string(nodeTimeout) +
                         "\nRouteEndNullHops: " + std::to_string(nullHops) + "\n----------------\n\n";
    SetAuditLogSectionHeader(header.c_str());
    Log("RouteTestTo: %s\n", hasTargetName ? targetName.c_str() : "(null)");
    Log("TestServer: %s\n", serverHost ? serverHost : "");
    Log("clientToServerAddress: %s\n", traceAddress.c_str());

    RouteSession* engine = nullptr;
    int rc = RouteTestInit(&engine, id, 0, hasTargetName ? targetName.c_str() : nullptr, serverName.c_str(),
                           pingsPerHop, pingTimeout, nodeTimeout, nullHops, -1);
    testHandle = engine;
    // Only on the first run: the trace from the server is asked for when bidirectional is "yes",
    // or when tracefrom is empty and bidirectional is "no".
    if (rc == 0 && reverseRun == "false") {
        if (bidirectional == "yes" || (traceFrom.empty() && bidirectional == "no"))
            RouteTestTestFromServer(engine, serverHost);
    }
    // The proxy flag mirrors the session's ticket verdict.
    if (rc == 0) RouteTestSetProxyDetected(engine, ticketValid ? 1 : 0);
    if (rc != 0) {
        PostMessage("%%010100040001020000Up Route Test Failed To Initialise");
        return rc;
    }
    RouteTestSetTestSpecId(engine, testSpecId);
    // -1 means no group; only a real group id reaches the engine.
    if (groupId != -1) {
        RouteTestSetTestGroupId(engine, groupId);
        Log("Group ID Set %i\n", groupId);
    }
    return rc;
}

int CRouteTest::TestStart()
{
    // Any earlier worker, such as the first run's before the reverse run, is joined first;
    // assigning over a joinable std::thread would call std::terminate.
    JoinWorker();
    // Joined, not detached: the adapter must outlive the thread that reads its fields.
    worker = std::thread(InThisTest([this] { RouteTestThread(); }));
    return 0;
}

void CRouteTest::RouteTestThread()
{
    status = TEST_STATUS_TESTING;
    RouteSession* engine = Engine();
    if (RouteTestStart(engine, int(startParam)) != 0) {
        Log("Test Start Error\n");
        // Not left at 4: the polling loop would wait for ever.
        status = TEST_STATUS_FAILED;
        return;
    }
    int state = TEST_STATUS_TESTING;
    // Polls every 500 ms until a stop is asked, the status call fails, or the engine reports
    // complete or a later state; the last state seen becomes the test status.
    while (!stopping) {
        if (RouteTestGetStatus(engine, &state) != 0 || state >= TEST_STATUS_COMPLETE) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (state == TEST_STATUS_TERMINATED) Log("Error: %s\n", GetTestErrorString(RouteTestGetState(engine)));
    status = state;
}

int CRouteTest::GetProgress()
{
    int percent = 0;
    // Without an engine, or when the call fails, progress reads 0.
    if (!Engine() || RouteTestGetProgress(Engine(), &percent) != 0) return 0;
    return percent;
}

int CRouteTest::GetStatus()
{
    return status;
}

// ---- hop table -----------------------------------------------------------------------

void CRouteTest::GetRouteHopDetails(RouteSession* handle, bool)
{
    int hops = 0, pings = 0;
    if (RouteTestGetRouteHops(handle, &hops) != 0 || RouteTestGetPingsPerHop(handle, &pings) != 0) return;
    for (int i = 0; i < hops; ++i) {
        const std::string number = std::to_string(i + 1);
        // Each hop number gets one row the first time it appears, and seenHops lists the numbers
        // seen, as "1,2,". The leading comma added for the search keeps ",2," from matching inside
        // ",1,12,".
        if (("," + seenHops).find("," + number + ",") == std::string::npos) {
            seenHops += number + ",";
            hopRows.push_back({number});
        }
        // Stops when no row exists for this hop, so the row index stays in range.
        if (size_t(i) >= hopRows.size()) break;
        std::vector<std::string>& row = hopRows[size_t(i)];
        // Row layout: [0] the 1-based hop number, [1..pings] the ping times in ms or "---",
        // [pings+1] the responder, [pings+2] the loss.
        row.resize(size_t(pings) + 3);
        std::string responder;
        for (int j = 0; j < pings; ++j) {
            char text[RESPONDER_TEXT_MAX + 1];
            int length = RESPONDER_TEXT_MAX;
            // The responder kept is from the last ping that reported one; if none did, the row
            // shows "---".
            if (RouteTestGetRespondingIP(handle, i, j, text, &length) == 0 && length > 0) responder = text;
            int ms = -1;
            RouteTestGetPingTime(handle, i, j, &ms);
            row[size_t(j) + 1] = ms >= 0 ? std::to_string(ms) : "---";
        }
        row[size_t(pings) + 1] = responder.empty() ? "---" : responder;
        int loss = -1;
        RouteTestGetHopLossX10(handle, i, &loss);
        // Loss is divided by ten: a value below 0 shows "---", 0 to 9 show "noloss", and 25 shows
        // "2".
        if (loss < 0)
            row[size_t(pings) + 2] = "---";
        else if (loss / 10 == 0)
            row[size_t(pings) + 2] = "noloss";
        else
            row[size_t(pings) + 2] = std::to_string(loss / 10);
    }
}

void CRouteTest::ShowRouteHopDetails(RouteSession* handle, bool final)
{
    GetRouteHopDetails(handle, final);
    int pings = 0;
    RouteTestGetPingsPerHop(handle, &pings);
    std::string text = "&hopdata=";
    // One record per row, indexed from 0 while the row's own number starts at 1; each record ends
    // with ';'.
    for (size_t i = 0; i < hopRows.size(); ++i) {
        const std::vector<std::string>& row = hopRows[i];
        const int index = int(i);
        std::string responder = row.size() > size_t(pings) + 1 ? row[size_t(pings) + 1] : "";
        // These defaults remain when an engine call fails.
        int timedOut = 0, average = -1, maximum = -1, minimum = -1, loss = 0, dsf = -1;
        RouteTestGetHopTimedOut(handle, index, &timedOut);
        RouteTestGetHopResponseTime(handle, index, &average);
        RouteTestGetHopMaxResponseTime(handle, index, &maximum);
        RouteTestGetHopMinResponseTime(handle, index, &minimum);
        RouteTestGetHopLossX10(handle, index, &loss);
        RouteTestGetDSF(handle, index, &dsf);
        char name[LOOKUP_TEXT_MAX] = "", provider[LOOKUP_TEXT_MAX] = "", place[LOOKUP_TEXT_MAX] = "";
        RouteTestGetHopName(handle, index, name, sizeof name);
        RouteTestGetHopISP(handle, index, provider, sizeof provider);
        RouteTestGetHopPlaceKey(handle, index, place, sizeof place);
        text += std::to_string(index) + "," + (responder.empty() ? "-" : responder) + "," + std::to_string(timedOut) +
                "," + std::to_string(average) + "," + std::to_string(maximum) + "," + std::to_string(minimum) + "," +
                std::to_string(loss / 10) + "," + OrDash(name) + "," + OrDash(provider) + "," + OrDash(place) + "," +
                std::to_string(dsf) + ";";
    }
    hopData = text;
    // Polled every few ms: the log gets the table only when it changed.
    if (hopData != lastLoggedHopData) {
        lastLoggedHopData = hopData;
        Log("\nResults %s", hopData.c_str());
    }
}

std::string CRouteTest::getRouteResults(bool final)
{
    if (RouteSession* engine = Engine()) ShowRouteHopDetails(engine, final);
    // dir is "from" on the first run and "to" on the reverse run, and bi is "yes" for anything but
    // "no": "bi=yes&dir=from&address=host&pph=7&hopdata=...". Without an engine, the last hop
    // table is reused.
    return "bi=" + std::string(bidirectional == "no" ? "no" : "yes") +
           "&dir=" + (reverseRun == "false" ? "from" : "to") +
           "&address=" + (hasTargetName ? targetName : std::string(serverHost ? serverHost : "")) +
           "&pph=" + std::to_string(pingsPerHop) + hopData;
}

std::string CRouteTest::ProgressDetail()
{
    return getRouteResults(false);
}

std::string CRouteTest::TestFailed(std::string text)
{
    // The failure text passes through unchanged.
    return text;
}

// ---- end of a run ------------------------------------------------------------------------

void CRouteTest::OnTestComplete()
{
    // The worker is joined before the engine is read or deleted.
    JoinWorker();
    Log("Route Test Complete\n");
    PostMessage("%%010100010401020023100");
    PostMessage("%%010100010701020000" + getRouteResults(true));

    // -1 when no engine remains or the call fails.
    if (!Engine() || RouteTestGetServerReportId(Engine(), &serverReportId) != 0) serverReportId = -1;
    // Report ids of both runs are joined with '|': "123" after the first run, "123|456" after the
    // reverse run.
    if (!recIds.empty()) recIds += "|";
    recIds += std::to_string(serverReportId);
    Log("Recids value is %s\n", recIds.c_str());

    if (PostAuditText()) Log("Audit Sent\n");
    if (groupId != -1) {
        // Fetched back from the engine only when a group was set.
        if (!Engine() || RouteTestGetTestGroupId(Engine(), &groupId) != 0) groupId = -1;
        Log("Group ID Fetched %i\n", groupId);
    }
    std::string connection = ConnectionTypeText(GetConnectionType().c_str());
    Log("Connection type:n----------------------\n\n%s", connection.c_str());
    PostReportIds(serverReportId, groupId, groupId != -1, "%%030100012001020000", "&mssids=" + recIds);

    // The engine and hop table are cleared before any reverse run, so it starts with a fresh table
    // and no rows left over.
    if (Engine()) RouteTestDelete(Engine());
    testHandle = nullptr;
    hopRows.clear();
    seenHops.clear();
    lastLoggedHopData.clear();

    // Runs once more in reverse, towards traceAddress; on that second completion reverseRun is
    // "true", so no third run follows, and a stop in progress prevents the rerun.
    if (reverseRun == "false" && bidirectional == "yes" && !stopping) {
        reverseRun = "true";
        targetName = traceAddress;
        hasTargetName = true;
        RunTest(uniqueId);
    }
}
