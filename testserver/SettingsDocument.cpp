// "vantor/VantorServer/mss" (ports and limits of the responders), the
// rtapass document and the ACM capabilities document.
#include <algorithm>

#include "testserver/HttpServer.h"
#include "testserver/Responder.h"
#include "testserver/VantorPages.h"

namespace tarnserver {

namespace {

class SettingsDocumentResponder : public Responder {
public:
    const char* Name() const override { return "settings document"; }

    bool Start(ServerContext& context, std::string&) override
    {
        ServerContext* ctx = &context;
        HttpServer& http = context.Http();
        http.AddRoute("GET", "/vantor/VantorServer/mss", [ctx](const HttpRequest& request) {
            return HttpResponse::Text(200, SettingsDocument(*ctx, request.peerAddress));
        });
        http.AddRoute("GET", "/vantor/VantorServer/rtapass",
                      [ctx](const HttpRequest&) { return HttpResponse::Text(200, ctx->Options().rtapass); });
        http.AddRoute("GET", "/vantor/VantorServer/acmcaps",
                      [ctx](const HttpRequest&) { return HttpResponse::Text(200, AcmCapsDocument(*ctx)); });
        return true;
    }

    void Stop() override {}
};

}  // namespace

// A session's transfer limit, bytes: 10 Gbit/s for 10 s, so that a fast line
// runs a speed direction of the default 8 s to its end.
constexpr long long kDefaultTransferLimitBytes = 12500000000LL;

std::string SettingsDocument(const ServerContext& context, const std::string& peerAddress)
{
    std::vector<std::pair<std::string, std::string>> lines;
    lines.emplace_back("mss.version", "1.0");
    lines.emplace_back("mss.clientip", peerAddress);
    std::string plugins;
    for (const std::string& name : context.Plugins())
        plugins += (plugins.empty() ? "" : ",") + name;
    lines.emplace_back("mss.plugins", plugins);
    lines.emplace_back("mss.xfer", std::to_string(kDefaultTransferLimitBytes));
    for (const auto& [key, port] : context.PublishedPorts())
        lines.emplace_back(key, std::to_string(port));
    // --setting replaces a generated line in place or adds one.
    for (const auto& setting : context.Options().settings) {
        auto it =
            std::find_if(lines.begin(), lines.end(), [&](const auto& line) { return line.first == setting.first; });
        if (it != lines.end())
            it->second = setting.second;
        else
            lines.push_back(setting);
    }
    std::string document;
    for (const auto& [key, value] : lines)
        document += key + "=" + value + "\n";
    return document;
}

std::string AcmCapsDocument(const ServerContext& context)
{
    std::string document;
    for (const auto& [key, value] : context.AcmCaps())
        document += key + "=" + value + "\n";
    return document;
}

std::unique_ptr<Responder> MakeSettingsDocumentResponder()
{
    return std::make_unique<SettingsDocumentResponder>();
}

}  // namespace tarnserver
