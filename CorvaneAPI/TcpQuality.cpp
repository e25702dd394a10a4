/*
 * Parses the server's ACM TCP statistics text through a key table into a QualityMetrics record,
 * and merges the records of a test's sessions into one. Plain counters are stored with atoi as
 * they arrive. The MTU keeps its first value above 40. Each event list is sized by its size key,
 * after which time keys and byte keys fill separate arrays up to that size. Consolidation clears
 * the target, adds the counters with saturation, takes the first non-zero MTU, and merges the
 * event lists by time into one list as large as all the sources together.
 */
#include "CorvaneAPI/TcpQuality.h"

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace {
// The list size comes from the server: a bound keeps a hostile or broken one
// from asking for gigabytes, and the quadratic merge below from running for hours.
constexpr int kMaxEvents = 10000;

// Counters come from the server too; sums saturate instead of overflowing.
int SaturatingAdd(int a, int b)
{
    // The sum is exact in long long before it is clamped, so INT_MAX + 1 stays INT_MAX instead of
    // wrapping to INT_MIN, and INT_MIN - 1 stays INT_MIN.
    return static_cast<int>(std::clamp<long long>(static_cast<long long>(a) + b, INT_MIN, INT_MAX));
}
}  // namespace

// ---------------------------------------------------------------------------
// Event lists

void InitEventList(EventList& list, int capacity)
{
    // Resetting first drops any earlier list, so a repeated size key discards the events already
    // stored. A size of zero or less leaves capacity 0, and every later add is then ignored.
    list = EventList{};
    if (capacity > 0) {
        // A size of 50000 gives 10000 slots; the add functions drop any times and byte counts
        // beyond the last slot.
        capacity = std::min(capacity, kMaxEvents);
        list.capacity = capacity;
        list.times.assign(static_cast<size_t>(capacity), 0);
        list.bytes.assign(static_cast<size_t>(capacity), 0);
    }
}

void DeleteEventList(EventList& list)
{
    list = EventList{};
}

void EventListAddTime(EventList& list, int time)
{
    // The time count and the byte count advance separately, so the i-th time received pairs with
    // the i-th byte count, whatever keys lie between them.
    if (list.timeCount < list.capacity) list.times[static_cast<size_t>(list.timeCount++)] = time;
}

void EventListAddBytes(EventList& list, int bytes)
{
    if (list.bytesCount < list.capacity) list.bytes[static_cast<size_t>(list.bytesCount++)] = bytes;
}

void EventListSum(EventList& target, const EventList& source)
{
    // Slots never filled count as an event at 0 ms with 0 bytes.
    for (int i = 0; i < source.capacity; i++) {
        const int time = source.times[static_cast<size_t>(i)];
        const int bytes = source.bytes[static_cast<size_t>(i)];
        bool merged = false;
        // Example: the target holds 10 ms with 30 bytes. Source slots (10 ms, 100 bytes) and (20
        // ms, 50 bytes) leave 10 ms with 130 bytes and append 20 ms with 50 bytes.
        for (int j = 0; j < target.timeCount; j++) {
            if (target.times[static_cast<size_t>(j)] == time) {
                int& sum = target.bytes[static_cast<size_t>(j)];
                sum = SaturatingAdd(sum, bytes);
                merged = true;
                break;
            }
        }
        if (!merged) {
            // Bytes and time are appended together, so in a target fresh from InitEventList both
            // counts stay equal. Once the target is full, a new event is dropped.
            EventListAddBytes(target, bytes);
            EventListAddTime(target, time);
        }
    }
}

// ---------------------------------------------------------------------------
// The keyword table

namespace {

QualityMetrics& Rec(void* context)
{
    // The context is the record given to ProcessKeyVals, so every handler writes into that one
    // QualityMetrics.
    return *static_cast<QualityMetrics*>(context);
}

template <int QualityMetrics::*Field>
void StoreCounter(const char* value, void* context, int)
{
    // A later value for the same key overwrites the earlier one, and text that atoi cannot read
    // stores 0.
    Rec(context).*Field = atoi(value);
}

void StoreMtu(const char* value, void* context, int)
{
    const int mtu = atoi(value);
    // With "1500" then "9000", 1500 stays until the record is cleared. A value of 40 or less is
    // ignored and leaves the slot open.
    if (Rec(context).mtu == 0 && mtu > 40) Rec(context).mtu = mtu;
}

template <EventList QualityMetrics::*List>
void ListSize(const char* value, void* context, int)
{
    // The size key must come before its entries: entries met while the list has capacity 0 are
    // dropped, and a size key after entries discards them.
    InitEventList(Rec(context).*List, atoi(value));
}

template <EventList QualityMetrics::*List>
void ListTime(const char* value, void* context, int)
{
    EventListAddTime(Rec(context).*List, atoi(value));
}

template <EventList QualityMetrics::*List>
void ListBytes(const char* value, void* context, int)
{
    EventListAddBytes(Rec(context).*List, atoi(value));
}

}  // namespace

using QM = QualityMetrics;

// Each key names one handler, and the closing null pair ends the table. The detail.x* keys fill
// retxEvents and the detail.ux* keys fill lossEvents.
const KeyValHandler AcmTcpTab[] = {
    {"tcpmtu", StoreMtu},
    {"tcptxrtxtmo", StoreCounter<&QM::retransmitTimeouts>},
    {"tcptxrtxfast", StoreCounter<&QM::fastRetransmits>},
    {"tcptxpretx", StoreCounter<&QM::packetsRetransmitted>},
    {"tcptxbretx", StoreCounter<&QM::bytesRetransmitted>},
    {"tcptxsndwinclose", StoreCounter<&QM::sendWindowClosed>},
    {"tcptxrcvwinupd", StoreCounter<&QM::windowOnlyUpdates>},
    {"tcptxrcvacktoomuch", StoreCounter<&QM::ackTooMuch>},
    {"tcptxrcvdupack", StoreCounter<&QM::duplicateAcks>},
    {"tcptxsndprobe", StoreCounter<&QM::probesSent>},
    {"tcptxpersisttimeo", StoreCounter<&QM::persistTimeouts>},
    {"detail.xsz", ListSize<&QM::retxEvents>},
    {"detail.xms", ListTime<&QM::retxEvents>},
    {"detail.xby", ListBytes<&QM::retxEvents>},
    {"tcprxpooo", StoreCounter<&QM::pktsOutOfOrder>},
    {"tcprxbooo", StoreCounter<&QM::bytesOutOfOrder>},
    {"tcprxpow", StoreCounter<&QM::pktsOutsideWindow>},
    {"tcprxbow", StoreCounter<&QM::bytesOutsideWindow>},
    {"tcprxdop", StoreCounter<&QM::dupOnlyPkts>},
    {"tcprxdob", StoreCounter<&QM::dupOnlyBytes>},
    {"tcprxpdp", StoreCounter<&QM::partDupPkts>},
    {"tcprxpdb", StoreCounter<&QM::partDupBytes>},
    {"tcprxcrcerr", StoreCounter<&QM::crcErrors>},
    {"tcprxboff", StoreCounter<&QM::badOffsetPkts>},
    {"tcprxts", StoreCounter<&QM::pktsTooShort>},
    {"tcprxprobe", StoreCounter<&QM::probesRcvd>},
    {"tcprxwinzeroup", StoreCounter<&QM::zeroWindowUpdSent>},
    {"tcpbyteslost", StoreCounter<&QM::bytesLost>},
    {"detail.uxsz", ListSize<&QM::lossEvents>},
    {"detail.uxms", ListTime<&QM::lossEvents>},
    {"detail.uxby", ListBytes<&QM::lossEvents>},
    {"ethrxftl", StoreCounter<&QM::ethFramesTooLong>},
    {"ethrxnoal", StoreCounter<&QM::ethNotAligned>},
    {"ethrxsf", StoreCounter<&QM::ethFramesTooShort>},
    {"ethrxcrcerr", StoreCounter<&QM::ethCrcErrors>},
    {"ethrxovr", StoreCounter<&QM::ethOverruns>},
    {"ethrxtrunc", StoreCounter<&QM::ethTruncated>},
    {nullptr, nullptr},
};

// ---------------------------------------------------------------------------
// Parsing and consolidation

void QualityMetricsClear(QualityMetrics& record)
{
    record = QualityMetrics{};
}

int ProcessQualityKeyVals(KeyValState* state, QualityMetrics& record, const char* data, int length)
{
    // The caller keeps the parse state between calls, so one session's text can arrive in several
    // pieces.
    return ProcessKeyVals(AcmTcpTab, state, &record, data, length);
}

// Every plain counter, for the summing in consolidation.
static constexpr int QM::*SummedCounters[] = {
    &QM::retransmitTimeouts, &QM::fastRetransmits,    &QM::packetsRetransmitted,
    &QM::bytesRetransmitted, &QM::sendWindowClosed,   &QM::windowOnlyUpdates,
    &QM::ackTooMuch,         &QM::duplicateAcks,      &QM::probesSent,
    &QM::persistTimeouts,    &QM::pktsOutOfOrder,     &QM::bytesOutOfOrder,
    &QM::pktsOutsideWindow,  &QM::bytesOutsideWindow, &QM::dupOnlyPkts,
    &QM::dupOnlyBytes,       &QM::partDupPkts,        &QM::partDupBytes,
    &QM::crcErrors,          &QM::badOffsetPkts,      &QM::pktsTooShort,
    &QM::probesRcvd,         &QM::zeroWindowUpdSent,  &QM::bytesLost,
    &QM::ethFramesTooLong,   &QM::ethNotAligned,      &QM::ethFramesTooShort,
    &QM::ethCrcErrors,       &QM::ethOverruns,        &QM::ethTruncated,
};

void ConsolidateQualityMetrics(QualityMetrics& target, const std::vector<const QualityMetrics*>& sessions)
{
    QualityMetricsClear(target);
    int retxCapacity = 0;
    int lossCapacity = 0;
    for (const QualityMetrics* s : sessions) {
        // The MTU comes from the first session that has one: sessions with 0, 1460 and 1500 give
        // 1460.
        if (target.mtu == 0) target.mtu = s->mtu;
        for (int QM::*field : SummedCounters)
            target.*field = SaturatingAdd(target.*field, s->*field);
        // Summed capacities leave room for every source slot even when no times merge: lists of 3
        // and 5 slots give 8.
        retxCapacity += s->retxEvents.capacity;
        lossCapacity += s->lossEvents.capacity;
    }
    // If no session reported a list, that list stays empty with capacity 0.
    if (retxCapacity > 0) {
        InitEventList(target.retxEvents, retxCapacity);
        for (const QualityMetrics* s : sessions)
            EventListSum(target.retxEvents, s->retxEvents);
    }
    if (lossCapacity > 0) {
        InitEventList(target.lossEvents, lossCapacity);
        for (const QualityMetrics* s : sessions)
            EventListSum(target.lossEvents, s->lossEvents);
    }
}
