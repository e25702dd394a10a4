// Framework for the test server's responders. A responder is started once
// with the server context, binds the ports it needs (numbers from the port
// settings, 0 = any free port), publishes the ports it got, may add HTTP
// routes, and is stopped at shutdown in reverse order.
//
// To add one: write testserver/YourResponder.cpp with a class derived from
// Responder and a factory function, then add one line to the list in
// testserver/Responders.cpp.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "testserver/Metrics.h"
#include "testserver/ServerOptions.h"

namespace tarnserver {

class HttpServer;
class ReportStore;

class ServerContext {
public:
    ServerContext(ServerOptions options, HttpServer& http, ReportStore& reports);

    const ServerOptions& Options() const { return options_; }
    HttpServer& Http() { return http_; }
    ReportStore& Reports() { return reports_; }
    Metrics& Counts() { return metrics_; }

    // The port to bind for a settings key such as "mss.download.port":
    // --port KEY=N wins, then --port-base (0: every responder on a free port,
    // N: consecutive ports from N), else the responder's default.
    uint16_t PortFor(const std::string& key, uint16_t defaultPort);
    // Records the port actually bound; it goes into the settings document
    // (unless a --setting overrides that key) and the ready line.
    void PublishPort(const std::string& key, uint16_t port);
    std::map<std::string, uint16_t> PublishedPorts() const;

    // Plugin names for the settings document's "mss.plugins=" line.
    void AddPlugin(const std::string& name);
    std::vector<std::string> Plugins() const;

    // Extra "key=value" lines of the ACM capabilities document (e.g. "acmver").
    void SetAcmCap(const std::string& key, const std::string& value);
    std::map<std::string, std::string> AcmCaps() const;

    // Run-time switches that tests may flip through the control endpoint.
    struct Ticket {
        int delayMs = 0;
        bool busy = false;
    };
    Ticket TicketState() const;
    void SetTicketState(const Ticket& ticket);
    // A status forced for an exact path (fault injection); 0 when none.
    int ForcedStatus(const std::string& path) const;
    void SetForcedStatus(const std::string& path, int status);

private:
    const ServerOptions options_;
    HttpServer& http_;
    ReportStore& reports_;
    Metrics metrics_;

    mutable std::mutex mutex_;
    uint16_t nextBasePort_ = 0;
    std::map<std::string, uint16_t> ports_;
    std::vector<std::string> plugins_;
    std::map<std::string, std::string> acmCaps_;
    Ticket ticket_;
    std::map<std::string, int> forcedStatus_;
};

class Responder {
public:
    virtual ~Responder() = default;
    // Short name for messages ("start page", "speed download").
    virtual const char* Name() const = 0;
    // Binds ports and starts threads; false with a message in error.
    virtual bool Start(ServerContext& context, std::string& error) = 0;
    // Must return only after every thread of the responder has ended.
    virtual void Stop() = 0;
};

using ResponderFactory = std::unique_ptr<Responder> (*)();

// The central list, in start order (testserver/Responders.cpp).
const std::vector<ResponderFactory>& ResponderFactories();

}  // namespace tarnserver
