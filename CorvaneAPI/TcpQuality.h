// The server's TCP statistics of a speed session ("ACM" metrics): the record
// they fill, the key/value table that parses them and the per-test consolidation.
#pragma once

#include <vector>

#include "CorvaneAPI/Utils.h"

// Events of one kind (retransmissions or losses). Times and byte counts are
// stored independently up to the capacity; entry i of both is event i.
struct EventList {
    int capacity = 0;
    std::vector<int> times;  // ms; capacity entries, zero-filled
    int timeCount = 0;
    std::vector<int> bytes;
    int bytesCount = 0;
};

void InitEventList(EventList& list, int capacity);
void DeleteEventList(EventList& list);
void EventListAddTime(EventList& list, int time);
void EventListAddBytes(EventList& list, int bytes);
// Merges source into target: same time adds the bytes, a new time is appended while there is room.
void EventListSum(EventList& target, const EventList& source);

struct QualityMetrics {
    int mtu = 0;  // the first value above 40 is kept
    // Sender (download: the server sends)
    int retransmitTimeouts = 0;
    int fastRetransmits = 0;
    int packetsRetransmitted = 0;
    int bytesRetransmitted = 0;
    int sendWindowClosed = 0;
    int windowOnlyUpdates = 0;
    int ackTooMuch = 0;
    int duplicateAcks = 0;
    int probesSent = 0;
    int persistTimeouts = 0;
    EventList retxEvents;
    // Receiver (upload: the server receives)
    int pktsOutOfOrder = 0;
    int bytesOutOfOrder = 0;
    int pktsOutsideWindow = 0;
    int bytesOutsideWindow = 0;
    int dupOnlyPkts = 0;
    int dupOnlyBytes = 0;
    int partDupPkts = 0;
    int partDupBytes = 0;
    int crcErrors = 0;
    int badOffsetPkts = 0;
    int pktsTooShort = 0;
    int probesRcvd = 0;
    int zeroWindowUpdSent = 0;
    int bytesLost = 0;
    EventList lossEvents;
    // Ethernet receiver: parsed and consolidated, read by nobody.
    int ethFramesTooLong = 0;
    int ethNotAligned = 0;
    int ethFramesTooShort = 0;
    int ethCrcErrors = 0;
    int ethOverruns = 0;
    int ethTruncated = 0;
};

extern const KeyValHandler AcmTcpTab[];

void QualityMetricsClear(QualityMetrics& record);
// Feeds ACM text to the parser; returns 1 once the key "eof" was met.
int ProcessQualityKeyVals(KeyValState* state, QualityMetrics& record, const char* data, int length);
// The per-test record from the sessions' records, in session order.
void ConsolidateQualityMetrics(QualityMetrics& target, const std::vector<const QualityMetrics*>& sessions);
