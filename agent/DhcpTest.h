#pragma once
// Adapter of the "dhcp" test: one DHCP engine that broadcasts a DISCOVER and
// reports the offer, with the result, the audit log and the report ids to the page.
#include <optional>
#include <string>
#include <vector>

#include "agent/KVRTest.h"

struct DhcpSession;

class CDhcpTest : public CKVRTest {
public:
    explicit CDhcpTest(CTestParams& params);
    ~CDhcpTest() override;

    int TestInit(const char* uniqueId) override;
    int TestStart() override;
    int GetProgress() override;
    int GetStatus() override;
    void OnTestComplete() override;
    std::string TestFailed(std::string text) override;

    // Fills requestedOptions from the pieces of text between separators; an
    // empty last piece gives -1.
    void splitDhcpOptions(std::string text, std::string separator);
    // "&ip=...&optreq=...&optrec=..."; a text that could not be read is nullopt
    // and shows as -1, an offered value that could not be read is -1.
    std::string getDhcpResultString(const std::optional<std::string>& requested,
                                    const std::optional<std::string>& received, int offered);

    int groupId = -1;
    int serverReportId = -1;
    int retries = 2;
    int waitSeconds = 4;  // seconds
    std::string options;
    std::vector<int> requestedOptions;
    int testSpecId = 0;

private:
    DhcpSession* Engine() const { return static_cast<DhcpSession*>(testHandle); }
};
