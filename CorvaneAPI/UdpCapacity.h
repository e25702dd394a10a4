#pragma once
// UDP capacity test engine: a rate search (pre-test, repeated as confirmations)
// and a final stream against the test server's capacity responder, in one
// direction per engine. Handle API; every call returns 0 or a KelmTestError.
#include "CorvaneAPI/Utils.h"

struct CapacityTest;

constexpr uint32_t CAPACITY_TEST_TAG = 0x9FA36182;

// direction 1 = upstream, anything else downstream. packetSize 0 means 300.
// verbose < 0 keeps the audit log's verbosity, otherwise sets it.
int UDPCapacityTestInit(int direction, CapacityTest** handle, const char* server, int packetSize, int initialKbps,
                        int unused1, int unused2, int verbose);
// Values of 0 or less keep the current setting; losses in 0.01 % units.
int UDPCapacityTestSetLossConfirmation(CapacityTest* h, int confirmations, int lossWaitMs, int significantLoss,
                                       int noLoss);
int UDPCapacityTestSetMaxDataRate(CapacityTest* h, int kBytesPerSecond);  // 0 = no limit

int UDPCapacityTestStart(CapacityTest* h, int wait);
int UDPCapacityTestStop(CapacityTest* h);
int UDPCapacityTestDelete(CapacityTest* h);

int UDPCapacityTestGetStatus(CapacityTest* h, int* status);
int UDPCapacityTestGetProgress(CapacityTest* h, int* percent);
int UDPCapacityTestGetLastResult(CapacityTest* h, int* kbps, int* qosX10, int* reserved1, int* reserved2);
int UDPCapacityTestGetCurrentBW(CapacityTest* h, int* kbps);
int UDPCapacityTestGetPacketSize(CapacityTest* h, int* packetSize);
// Records of the final stream, indexed by sequence number; owned by the engine.
int UDPCapacityTestGetDataTimes(CapacityTest* h, int* count, const _PktInfo** records);
// One element per stream of the whole test: target and achieved in bit/s, loss in 0.01 %.
int UDPCapacityTestGetTestDetail(CapacityTest* h, int** target, int** achieved, unsigned** loss, int* count);
int UDPCapacityTestGetSummaryDataCount(CapacityTest* h, int* count);
int UDPCapacityTestGetSummaryTestData(CapacityTest* h, int index, int* target, int* achieved, int* loss);
