/*
 * Holds the state that responders share through ServerContext: options fixed at construction and,
 * behind one mutex, handed-out and published ports, plugin names, ACM capability lines, ticket
 * switches and forced statuses. The constructor seeds the changeable state from the options, so
 * later setters change only the run-time copy. Every accessor locks the same mutex and returns a
 * copy.
 */
#include "testserver/Responder.h"

#include <algorithm>

namespace tarnserver {

ServerContext::ServerContext(ServerOptions options, HttpServer& http, ReportStore& reports)
    : options_(std::move(options)), http_(http), reports_(reports)
{
    // Ticket switches and forced statuses start from the option values and can be replaced later
    // through the setters.
    ticket_.delayMs = options_.ticketDelayMs;
    ticket_.busy = options_.ticketBusy;
    forcedStatus_ = options_.forcedStatus;
    if (!options_.acmver.empty()) acmCaps_["acmver"] = options_.acmver;
    // nextBasePort_ stays 0 unless a positive base was given, and PortFor reads it only in that
    // case.
    if (options_.portBase > 0) nextBasePort_ = static_cast<uint16_t>(options_.portBase);
}

uint16_t ServerContext::PortFor(const std::string& key, uint16_t defaultPort)
{
    std::lock_guard lock(mutex_);
    if (auto it = options_.ports.find(key); it != options_.ports.end()) return it->second;
    if (options_.portBase == 0) return 0;
    // With a base of N, calls get N, N+1 and so on; once the counter reaches 65535, every later
    // call gets 0.
    if (options_.portBase > 0) return nextBasePort_ < 65535 ? nextBasePort_++ : 0;
    // Reached only for a negative portBase.
    return defaultPort;
}

void ServerContext::PublishPort(const std::string& key, uint16_t port)
{
    std::lock_guard lock(mutex_);
    ports_[key] = port;
}

std::map<std::string, uint16_t> ServerContext::PublishedPorts() const
{
    std::lock_guard lock(mutex_);
    return ports_;
}

void ServerContext::AddPlugin(const std::string& name)
{
    std::lock_guard lock(mutex_);
    // A repeated name is kept once, in first-added order.
    if (std::find(plugins_.begin(), plugins_.end(), name) == plugins_.end()) plugins_.push_back(name);
}

std::vector<std::string> ServerContext::Plugins() const
{
    std::lock_guard lock(mutex_);
    return plugins_;
}

void ServerContext::SetAcmCap(const std::string& key, const std::string& value)
{
    std::lock_guard lock(mutex_);
    // The command line has the last word.
    if (key == "acmver" && !options_.acmver.empty()) return;
    acmCaps_[key] = value;
}

std::map<std::string, std::string> ServerContext::AcmCaps() const
{
    std::lock_guard lock(mutex_);
    return acmCaps_;
}

ServerContext::Ticket ServerContext::TicketState() const
{
    std::lock_guard lock(mutex_);
    return ticket_;
}

void ServerContext::SetTicketState(const Ticket& ticket)
{
    std::lock_guard lock(mutex_);
    ticket_ = ticket;
}

int ServerContext::ForcedStatus(const std::string& path) const
{
    std::lock_guard lock(mutex_);
    auto it = forcedStatus_.find(path);
    return it == forcedStatus_.end() ? 0 : it->second;
}

void ServerContext::SetForcedStatus(const std::string& path, int status)
{
    std::lock_guard lock(mutex_);
    // A status of 0 removes the entry, matching ForcedStatus's 0 for none.
    if (status == 0)
        forcedStatus_.erase(path);
    else
        forcedStatus_[path] = status;
}

}  // namespace tarnserver
