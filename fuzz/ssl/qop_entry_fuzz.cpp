// Quality-of-protection host and network entries: the input is "key\nvalue", given to both
// readers (IPv4 only, then IPv6), then a client of the same bytes is matched.
#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "reverseproxy/daemon/ssl/ssl_qop.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    size_t nl = in.find('\n');
    std::string key = in.substr(0, nl);
    std::string value = nl == std::string::npos ? std::string() : in.substr(nl + 1);
    key = key.c_str();
    value = value.c_str();
    static int round = 0;
    if (++round % 512 == 0) {
        ssl_qop_mgmt_load(nullptr, nullptr, false);  // start afresh: lists stay short
    }
    for (bool ipv6 : {false, true}) {
        ssl_qop_add_host_entry(key.c_str(), value.c_str(), ipv6);
        ssl_qop_add_network_entry(key.c_str(), value.c_str(), ipv6);
    }
    sockaddr_in6 client{};
    client.sin6_family = AF_INET6;
    std::memcpy(&client.sin6_addr, in.data(), in.size() < 16 ? in.size() : 16);
    for (int id : {205, 206, 218, 237, 238}) {
        std::free(ssl_qop_mgmt_get_cipher_specs(id, reinterpret_cast<sockaddr*>(&client),
                                                size % 2 == 0, true));
    }
    return 0;
}
