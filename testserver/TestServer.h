// The whole test server: report store, HTTP listener and every responder of
// the list, started and stopped together. Main runs one; tests may run one
// in process.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "testserver/HttpServer.h"
#include "testserver/ReportStore.h"
#include "testserver/Responder.h"
#include "testserver/ServerOptions.h"

namespace tarnserver {

class TestServer {
public:
    explicit TestServer(ServerOptions options);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    // False with a message in error; whatever started is stopped again.
    bool Start(std::string& error);
    void Stop();

    uint16_t HttpPort() const { return http_.Port(); }
    ServerContext& Context() { return *context_; }
    // {"address": ..., "http": ..., "ports": {...}}: what clients need to know.
    std::string ReadyJson() const;

private:
    ServerOptions options_;
    ReportStore reports_;
    HttpServer http_;
    std::unique_ptr<ServerContext> context_;
    std::vector<std::unique_ptr<Responder>> started_;
};

std::string ReadyJson(ServerContext& context);
// --instance, else the host name and the HTTP port.
std::string InstanceName(const ServerOptions& options, uint16_t port);

}  // namespace tarnserver
