// Fuzz target for the custom request-log format: the input is a format, a NUL, then a request
// URI and a header value. A format the check refuses would end the start-up; the exit hook
// turns that into an exception. Accepted formats are expanded for a request built from the
// rest of the input.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/http/server/vx_interface.h"
#include "reverseproxy/daemon/http/server/vx_tcp.h"
#include "reverseproxy/daemon/ras/httplog.h"
#include "reverseproxy/daemon/ras/httplog_format.h"

#include "fuzz_exit_hook.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz_throw_on_exit();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t nul = input.find('\0');
    std::string format = input.substr(0, nul);
    std::string rest = nul == std::string::npos ? "" : input.substr(nul + 1);
    size_t split = rest.find('\n');
    std::string uri = "/" + rest.substr(0, split);
    std::string header = split == std::string::npos ? "" : rest.substr(split + 1);
    try {
        httplog_check_format(format.c_str());
    } catch (const FuzzExited&) {
        return 0;
    }
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_addr.s_addr = htonl(0x7F000001);
    VxTcpInterface interface("default", reinterpret_cast<sockaddr*>(&peer), sizeof peer, 0, 0, 80,
                             h_type_http, nullptr);
    VxTcpConnector connector(interface.getListener(), -1, reinterpret_cast<sockaddr*>(&peer),
                             sizeof peer);
    h_s_t context;
    memset(&context, 0, sizeof context);
    context.connector = &connector;
    HTTPRequest request;
    HTTPResponse response;
    request.setMethod("GET");
    request.setHTTPVersion("HTTP/1.1");
    request.getUrl().set(uri.c_str(), uri.size());
    request.getHeaders().put("Referer", header.c_str());
    response.setStatusCode(200);
    std::string line;
    httplog_format_line(format.c_str(), &context, &request, &response, &line);
    // A logged value never adds a line.
    if (line.find('\n') != line.size() - 1 && format.find('\\') == std::string::npos &&
        format.find('\n') == std::string::npos) {
        __builtin_trap();
    }
    return 0;
}
