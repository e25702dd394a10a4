// "/vantor/plugin/route/applet/relookup": names of hop addresses by reverse
// DNS, on a kept-alive connection. Unknown addresses get no line at all, nor
// do those whose look-up has not ended within the request's deadline (their
// names are cached for the agent's next round).
#include <arpa/inet.h>

#include <chrono>
#include <string>
#include <vector>

#include "testserver/HttpServer.h"
#include "testserver/NameLookup.h"
#include "testserver/Responder.h"
#include "testserver/TraceResponder.h"

namespace tarnserver {

namespace {

constexpr size_t MAX_ADDRESSES = 64;
// The agent gives up on a reply after 5 s without one.
constexpr std::chrono::milliseconds kLookupDeadline{2000};

class LookupResponder : public Responder {
public:
    const char* Name() const override { return "route lookup"; }

    bool Start(ServerContext& context, std::string&) override
    {
        context.Http().AddRoute("GET", "/vantor/plugin/route/applet/relookup", [](const HttpRequest& request) {
            return HttpResponse::Text(200, LookupReplyBody(request.Param("detail.ips"), request.peerAddress));
        });
        return true;
    }

    void Stop() override {}
};

}  // namespace

std::string LookupReplyBody(const std::string& addressList, const std::string& client, NameLookup& lookup)
{
    std::vector<std::string> addresses;
    size_t from = 0;
    while (from < addressList.size() && addresses.size() < MAX_ADDRESSES) {
        size_t at = addressList.find(',', from);
        std::string address = addressList.substr(from, at == std::string::npos ? std::string::npos : at - from);
        from = at == std::string::npos ? addressList.size() : at + 1;
        in_addr parsed{};
        if (address.empty() || inet_pton(AF_INET, address.c_str(), &parsed) != 1) continue;
        addresses.push_back(std::move(address));
    }
    const std::vector<std::string> names = lookup.Names(addresses, client, kLookupDeadline);
    std::string body;
    for (size_t i = 0; i < addresses.size(); ++i)
        if (!names[i].empty()) body += addresses[i] + ",name=" + names[i] + "\n";
    return body + "EOF\n";
}

std::string LookupReplyBody(const std::string& addressList, const std::string& client)
{
    return LookupReplyBody(addressList, client, NameLookup::Shared());
}

std::unique_ptr<Responder> MakeLookupResponder()
{
    return std::make_unique<LookupResponder>();
}

}  // namespace tarnserver
