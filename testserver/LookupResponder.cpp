// "/vantor/plugin/route/applet/relookup": names of hop addresses by reverse
// DNS, on a kept-alive connection. Unknown addresses get no line at all.
#include <arpa/inet.h>

#include "testserver/HttpServer.h"
#include "testserver/Responder.h"
#include "testserver/TraceResponder.h"

namespace tarnserver {

namespace {

constexpr size_t MAX_ADDRESSES = 64;

class LookupResponder : public Responder {
public:
    const char* Name() const override { return "route lookup"; }

    bool Start(ServerContext& context, std::string&) override
    {
        context.Http().AddRoute("GET", "/vantor/plugin/route/applet/relookup", [](const HttpRequest& request) {
            return HttpResponse::Text(200, LookupReplyBody(request.Param("detail.ips")));
        });
        return true;
    }

    void Stop() override {}
};

}  // namespace

std::string LookupReplyBody(const std::string& addressList)
{
    std::string body;
    size_t from = 0, count = 0;
    while (from < addressList.size() && count < MAX_ADDRESSES) {
        size_t at = addressList.find(',', from);
        const std::string address = addressList.substr(from, at == std::string::npos ? std::string::npos : at - from);
        from = at == std::string::npos ? addressList.size() : at + 1;
        in_addr parsed{};
        if (address.empty() || inet_pton(AF_INET, address.c_str(), &parsed) != 1) continue;
        ++count;
        const std::string name = ReverseName(address);
        if (!name.empty()) body += address + ",name=" + name + "\n";
    }
    return body + "EOF\n";
}

std::unique_ptr<Responder> MakeLookupResponder()
{
    return std::make_unique<LookupResponder>();
}

}  // namespace tarnserver
