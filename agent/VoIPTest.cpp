/*
 * Runs the VoIP test through the engine in the CKVRTest lifecycle. TestInit checks the spec's
 * keys, caps the packets per direction, stores the settings in members and creates and configures
 * the engine. TestStart, GetProgress and GetStatus then drive and poll it. OnTestComplete has
 * ShowVoIPResults collect every result into one query-style string, with PacketList adding the
 * per-packet lists sized by totalPackets. It posts warnings for missing parts, the results, the
 * audit text and the report ids. doRegister, doInvite, doBye, lines and groupId set in TestInit
 * are read again at completion.
 */
#include "agent/VoIPTest.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "CorvaneAPI/AuditLog.h"
#include "CorvaneAPI/Utils.h"
#include "CorvaneAPI/VOIPTest.h"
#include "agent/Log.h"
#include "agent/Version.h"

namespace {

// What the engine can honour. The packet size above the engine's limit is cut by the engine.
// Entries of each per-packet list: rate x duration x lines may not exceed it. The
// engine measures at most 300000 packets; the entries past them are "?".
constexpr int64_t MAX_LISTED_PACKETS = 1000000;

}  // namespace

CVoIPTest::CVoIPTest(CTestParams& params) : CKVRTest(params) {}

CVoIPTest::~CVoIPTest()
{
    // Only a handle TestInit stored is deleted, and it is cleared so it cannot be deleted twice.
    if (testHandle) VoIPTestDelete(Engine());
    testHandle = nullptr;
}

int CVoIPTest::TestInit(const char* uniqueId)
{
    // Numeric keys are checked against the voip rows of the key table; absent ones take the agent
    // default, such as simulationseconds 10.
    const NumericKeys keys(spec, NumericKeyRanges("voip"));
    if (!keys.Ok()) return RefuseKeys(keys);
    // Computed in 64 bits because the ranges allow 1000 × 3600 × 1000 = 3.6e9, beyond int.
    // Example: 50 × 10 × 1 = 500 packets per direction.
    const int64_t packets = int64_t(keys["packetspersecond"]) * keys["simulationseconds"] * keys["lines"];
    if (packets > MAX_LISTED_PACKETS) {
        Log("Test parameter refused: %lld packets per direction\n", static_cast<long long>(packets));
        return SetTestLastError(KELM_INVALID_PARAM);
    }
    rttTests = keys["rttnumtests"];
    packetSize = keys["bytesperpacket"];
    duration = keys["simulationseconds"];
    packetRate = keys["packetspersecond"];
    discardMs = keys["discardms"];
    lines = keys["lines"];
    // Any siptype other than "tcp" selects UDP.
    sipOverUdp = GetKeyVal(spec, "siptype", "tcp") != "tcp" ? 1 : 0;
    dscp = keys["dscp"];
    const std::string sipTests = GetKeyVal(spec, "siptests", "");
    // Each letter of siptests turns one step on: the form's "RIB" enables register, invite and
    // bye, and "F" adds the ALG test.
    doRegister = sipTests.find('R') != std::string::npos ? 1 : 0;
    doInvite = sipTests.find('I') != std::string::npos ? 1 : 0;
    doBye = sipTests.find('B') != std::string::npos ? 1 : 0;
    sipAlgTest = sipTests.find('F') != std::string::npos ? 1 : 0;
    specId = keys["testid"];
    groupId = keys["groupid"];
    jitterType = GetKeyVal(spec, "r3", "no") != "no" ? 1 : 0;

    AuditLog("Value of DscpBits: %i\n", dscp);
    dscp = 0;
    // Fits in int because it is at most MAX_LISTED_PACKETS; PacketList sizes its lists by it.
    totalPackets = int(packets);
    std::string header = "\nVoIP Test Audit\n----------------\nTarn Version: " + std::to_string(curVer.load()) +
                         "\nTarn Build: " + std::to_string(buildNum.load()) +
                         "\nVoIP Lines Simulated: " + std::to_string(lines) + "\n----------------\n\n";
    SetAuditLogSectionHeader(header.c_str());

    VoIPTest* engine = nullptr;
    int rc = VoIPTestInit(&engine, uniqueId, serverHost, reportServer, packetSize, duration, packetRate, discardMs,
                          lines, dscp, doRegister, doInvite, doBye, -1);
    // On failure testHandle stays null and none of the setters below run.
    if (rc != 0) return rc;
    testHandle = engine;
    VoIPTestSetNumRttTests(engine, rttTests);
    VoIPTestSetJitterType(engine, jitterType);
    VoIPTestSetSIPTestParams(engine, sipOverUdp, sipAlgTest);
    VoIPTestSetTestSpecId(engine, specId);
    VoIPTestSetProxyDetected(engine, ticketValid ? 1 : 0);
    // -1 means no group. The engine is told a group only when one is given, and OnTestComplete
    // fetches it back only then.
    if (groupId != -1) {
        VoIPTestSetTestGroupId(engine, groupId);
        AuditLog("Group ID Set %i\n", groupId);
    }
    return 0;
}

int CVoIPTest::TestStart()
{
    return VoIPTestStart(Engine(), int(startParam));
}

int CVoIPTest::GetProgress()
{
    int percent = 0;
    // A failed query reads as 0 %. With the cap, an engine at 100 shows 90 until the completion
    // message.
    if (VoIPTestGetProgress(Engine(), &percent) != 0) return 0;
    // 100 comes with the completion message.
    return std::min(percent, 90);
}

int CVoIPTest::GetStatus()
{
    // Starts as failed, so a query that writes nothing reports failure.
    int status = TEST_STATUS_FAILED;
    VoIPTestGetStatus(Engine(), &status);
    return status;
}

// One comma-separated entry per packet: "-" for lost (detail 1), "?" for unmeasured (-1), else
// jitter in tenths of ms divided by 10 and rounded to 2 places, so 125 gives 12.5. Loss-only lists
// write a rounded 0 for each received packet. Any engine error gives "error".
std::string CVoIPTest::PacketList(bool upstream, bool jitter)
{
    if (totalPackets <= 0) return "error";
    std::vector<int> lost(static_cast<size_t>(totalPackets)), values(static_cast<size_t>(totalPackets));
    VoIPTest* e = Engine();
    int rc = upstream ? VoIPTestGetUpstreamLossDetail(e, lost.data(), 0, totalPackets)
                      : VoIPTestGetDownstreamLossDetail(e, lost.data(), 0, totalPackets);
    // Jitter detail is fetched only after the loss detail succeeded.
    if (rc == 0 && jitter)
        rc = upstream ? VoIPTestGetUpstreamJitterDetail(e, values.data(), 0, totalPackets)
                      : VoIPTestGetDownstreamJitterDetail(e, values.data(), 0, totalPackets);
    if (rc != 0) return "error";
    std::string list;
    // About five characters per entry, as a capacity hint only.
    list.reserve(size_t(totalPackets) * 5);
    for (int i = 0; i < totalPackets; ++i) {
        if (i) list += ",";
        if (lost[size_t(i)] == 1)
            list += "-";
        else if (lost[size_t(i)] == -1)
            list += "?";
        else
            list += RoundNumber((jitter ? values[size_t(i)] : 0) / 10.0, 2);
    }
    return list;
}

// Prints each result and appends it to fields as &key=value pairs, or counts the failure in
// Results instead. Jitter comes in tenths of ms, packet figures in hundredths of a percent and MOS
// in tenths, so an engine MOS of 42 is sent as 4.2.
CVoIPTest::Results CVoIPTest::ShowVoIPResults()
{
    Results r;
    VoIPTest* e = Engine();
    std::string& f = r.fields;
    std::printf("\nVoIP test results\n");

    int rttMin = 0, rttAvg = 0, rttMax = 0, rttCount = 0;
    int* samples = nullptr;
    if (VoIPTestGetRtt(e, &rttMin, &rttAvg, &rttMax, &samples, &rttCount) == 0) {
        std::printf("Rtt \t: Min: %d, Av: %d, Max: %d\n", rttMin, rttAvg, rttMax);
        f += "&rttmin=" + std::to_string(rttMin) + "&rttav=" + std::to_string(rttAvg) +
             "&rttmax=" + std::to_string(rttMax);
    } else {
        r.rttMissing = true;
        // Zeroing the count keeps the raw sample list out of fields.
        rttCount = 0;
    }

    int upAvg = 0, upMax = 0, dwAvg = 0, dwMax = 0;
    if (VoIPTestGetUpstreamJitter(e, &upAvg, &upMax) == 0) {
        std::printf("Upstream jitter  \t: %0.1fms(Av) %0.1fms(Max)\n", upAvg / 10.0, upMax / 10.0);
        f += "&upmaxjit=" + RoundNumber(upMax / 10.0, 2) + "&upavgjit=" + RoundNumber(upAvg / 10.0, 2);
    } else {
        // Jitter and packet-info failures add to the same counter, so it can reach 2.
        r.upstreamMissing++;
    }
    if (VoIPTestGetDownstreamJitter(e, &dwAvg, &dwMax) == 0) {
        std::printf("Downstream jitter\t: %0.1fms(Av) %0.1fms(Max)\n", dwAvg / 10.0, dwMax / 10.0);
        f += "&dwmaxjit=" + RoundNumber(dwMax / 10.0, 2) + "&dwavgjit=" + RoundNumber(dwAvg / 10.0, 2);
    } else {
        r.downstreamMissing++;
    }

    int order = 0, loss = 0, disc = 0;
    if (VoIPTestGetUpstreamPacketInfo(e, &order, &loss, &disc) == 0) {
        std::printf("Upstream packets \t: Order=%0.2f%% Loss=%0.2f%% Discards=%0.2f%% \n", order / 100.0, loss / 100.0,
                    disc / 100.0);
        f += "&uporder=" + RoundNumber(order / 100.0, 1) + "&uploss=" + RoundNumber(loss / 100.0, 1) +
             "&updisc=" + RoundNumber(disc / 100.0, 1);
    } else {
        r.upstreamMissing++;
    }
    if (VoIPTestGetDownstreamPacketInfo(e, &order, &loss, &disc) == 0) {
        std::printf("Downstream packets \t: Order=%0.2f%% Loss=%0.2f%% Discards=%0.2f%% \n", order / 100.0,
                    loss / 100.0, disc / 100.0);
        f += "&dworder=" + RoundNumber(order / 100.0, 1) + "&dwloss=" + RoundNumber(loss / 100.0, 1) +
             "&dwdisc=" + RoundNumber(disc / 100.0, 1);
    } else {
        r.downstreamMissing++;
    }

    int mos = 0, dmos = 0;
    // Both scores must be read; if either fails neither is sent.
    if (VoIPTestGetMosScore(e, &mos) == 0 && VoIPTestGetDownstreamMosScore(e, &dmos) == 0) {
        std::printf("MOS score \t\t: %0.1f\n", mos / 10.0);
        f += "&mos=" + RoundNumber(mos / 10.0, 1) + "&dmos=" + RoundNumber(dmos / 10.0, 1);
    } else {
        r.mosMissing = true;
    }

    int reg = -1, inv = -1, bye = -1;
    // Each time stays -1 unless the engine writes it, and a measured time is sent even when that
    // step was not asked for.
    VoIPTestGetSIPTiming(e, &reg, &inv, &bye);
    // Only a time that was asked for and not measured counts as missing.
    const struct {
        const char* key;
        int value;
        int wanted;
    } sip[] = {{"&reg=", reg, doRegister}, {"&inv=", inv, doInvite}, {"&bye=", bye, doBye}};
    for (const auto& s : sip) {
        if (s.value >= 0)
            f += s.key + std::to_string(s.value);
        else if (s.wanted)
            r.sipMissing++;
    }
    int alg = -1;
    // 0 and 1 map to N and Y; anything else, including an untouched -1, is sent as NA.
    VoIPTestGetSIPALGResult(e, &alg);
    f += alg == 0 ? "&alg=N" : alg == 1 ? "&alg=Y" : "&alg=NA";

    if (rttCount > 0 && samples) {
        f += "&rttraw=";
        // Piece by piece: g++ 12 at -O3 takes "," + std::string for an overlapping copy (false -Wrestrict).
        for (int i = 0; i < rttCount; ++i) {
            if (i) f += ',';
            f += std::to_string(samples[i]);
        }
    }
    // The line count is sent twice, as vlines and lines.
    f += "&vlines=" + std::to_string(lines);
    f += "&jdu=" + PacketList(true, true);
    f += "&jdd=" + PacketList(false, true);
    f += "&vlu=" + PacketList(true, false);
    f += "&vld=" + PacketList(false, false);
    f += "&lines=" + std::to_string(lines);
    return r;
}

// Fixed messages go first, then one warning per missing group, then the results. The report id and
// group id are read from the engine after that, and PostReportIds gets them with a flag for
// whether a group is present.
void CVoIPTest::OnTestComplete()
{
    PostMessage("%%010100010401020000100");
    PostMessage("%%010100010601000000");
    Log("On Test Complete");

    Results r = ShowVoIPResults();
    if (r.rttMissing) PostMessage("%%010100040001020000The test failed to retrieve the round trip time results");
    if (r.mosMissing) PostMessage("%%010100040001020000The MOS score could not be retrieved");
    if (r.sipMissing)
        PostMessage("%%010100040001020000Some SIP results could not be retrieved. This could be due to a timeout or "
                    "a port being blocked.");
    if (r.upstreamMissing)
        PostMessage("%%010100040001020000Some upstream results could not be retrieved. This indicates that the port "
                    "required for testing is blocked.");
    if (r.downstreamMissing)
        PostMessage("%%010100040001020000Some downstream results could not be retrieved. This indicates that the "
                    "port required for testing is blocked.");
    std::string message = "%%010100010701020000100" + r.fields;
    Log("VoIP Results to Server%s\n", message.c_str());
    PostMessage(message);

    int reportId = -1;
    // A failed read sends -1 as the report id.
    if (VoIPTestGetServerReportId(Engine(), &reportId) != 0) reportId = -1;
    if (groupId != -1) {
        // On a failed read groupId becomes -1, which also clears the flag given to PostReportIds.
        if (VoIPTestGetTestGroupId(Engine(), &groupId) != 0) groupId = -1;
        AuditLog("Group ID Fetched %i\n", groupId);
    }

    if (PostAuditText("error")) Log("Audit Posted");
    Log(groupId < 0 ? "GroupId < 0" : "GroupId > -1");
    PostReportIds(reportId, groupId, groupId >= 0, "%%020100012001020000");
}

// Returns the text unchanged.
std::string CVoIPTest::TestFailed(std::string text)
{
    return text;
}
