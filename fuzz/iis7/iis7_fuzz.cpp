// Outside input of the IIS integration: the first byte chooses what the rest is.
//   0: a request (first line "METHOD PATH[?QUERY]", then "Name: value" lines, an empty line
//      and the body) read through the IIS request adapter: URI, query, cookies, identity,
//      body collection in pieces, the raw request text, the host parse;
//   1: a metabase file for the metabase reader and the stand-in web server's sites;
//   2: the lister's command line, one word per line.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/iis7/site_file.h"
#include "webplugin/plugin/iis/module/iis7_fake_context_test_util.h"
#include "webplugin/plugin/iis/module/iis7_request.h"
#include "webplugin/proxy/adminsvc/iis/iis_ls.h"

namespace {

std::vector<std::string> lines(const std::string& text, size_t* bodyAt) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
        at = nl == std::string::npos ? text.size() : nl + 1;
        if (line.empty() && bodyAt != nullptr) {
            *bodyAt = at;
            return out;
        }
        out.push_back(line);
    }
    if (bodyAt != nullptr)
        *bodyAt = text.size();
    return out;
}

std::u16string widen(const std::string& s) {
    return std::u16string(s.begin(), s.end());
}

void request(const std::string& text) {
    size_t bodyAt = 0;
    auto ls = lines(text, &bodyAt);
    GTWFakeIISContext context;
    GTWFakeIISRequest& r = context.request;
    if (!ls.empty()) {
        const std::string& first = ls[0];
        size_t sp = first.find(' ');
        r.method = first.substr(0, sp);
        std::string target = sp == std::string::npos ? "/" : first.substr(sp + 1);
        size_t q = target.find('?');
        r.path = widen(target.substr(0, q));
        r.query = q == std::string::npos ? u"" : widen(target.substr(q));
    }
    for (size_t i = 1; i < ls.size(); ++i) {
        size_t colon = ls[i].find(':');
        if (colon == std::string::npos)
            continue;
        std::string name = ls[i].substr(0, colon), value = ls[i].substr(colon + 1);
        if (name.size() > 1000 || value.size() > 60000)
            continue;
        if (name == "X-Host")
            r.host = widen(value);
        else
            r.SetHeader(name.c_str(), value.c_str(), static_cast<USHORT>(value.size()), 0);
    }
    r.body = text.substr(bodyAt);
    r.piece = r.body.empty() ? 1 : 1 + static_cast<size_t>(r.body[0]) % 64;
    GTWIIS7Allocator allocator;
    allocator.setContext(&context);
    GTWIIS7Request adapter(nullptr, nullptr, nullptr, &allocator);
    adapter.setContext(&context);
    GTWStringRef ref;
    GTWNCPStringRef value;
    adapter.getURI(&ref);
    adapter.getQuery(&ref);
    adapter.getCookie("s", &value, nullptr, nullptr, nullptr);
    adapter.getConnectionID(&ref);
    adapter.getServer()->getName(&ref);
    adapter.retrieveBody(static_cast<int>(r.body.size() + (text.size() & 3)));
    GTWBuffer raw;
    adapter.getHTTPBuffer(&raw);
    static_cast<GTWRequest&>(adapter).setCookie("s", "v", nullptr, nullptr, 0);
    adapter.setQuery("a=b");
    adapter.finalizeHeader();
    adapter.setWebLogUser(GTWStringRef(r.method.c_str()), GTWStringRef(""), GTWStringRef(r.method.c_str()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 100000)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        request(text);
        break;
    case 1: {
        IISStandinConfig config;
        std::string error;
        iis_standin_read_sites(text, &config, &error);
        break;
    }
    default: {
        GTWIISLsOptions options;
        gtw_iis_ls_parse(lines(text, nullptr), &options);
    }
    }
    return 0;
}
