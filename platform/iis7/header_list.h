// A header list as the hosts of the IIS interfaces keep one for a request or a response: names
// compared without regard to case, values in arrival order, replaced or added beside. The
// list owns its texts; a value handed out stays valid until the list changes.
#pragma once

#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "platform/iis7/http_server_api.h"

class IISHeaderList {
  public:
    struct Header {
        std::string name, value;
    };

    PCSTR get(PCSTR name, USHORT* length) const {
        const size_t n = strlen(name);
        for (const auto& h : m_headers)
            if (same(h, name, n)) {
                if (length != nullptr)
                    *length = static_cast<USHORT>(h.value.size());
                return h.value.c_str();
            }
        return nullptr;
    }
    void set(PCSTR name, PCSTR value, USHORT length, BOOL replace) {
        if (replace)
            remove(name);
        m_headers.push_back({name, std::string(value, length)});
    }
    void remove(PCSTR name) {
        const size_t n = strlen(name);
        for (size_t i = m_headers.size(); i-- > 0;)
            if (same(m_headers[i], name, n))
                m_headers.erase(m_headers.begin() + static_cast<long>(i));
    }
    void clear() { m_headers.clear(); }
    const std::vector<Header>& all() const { return m_headers; }
    // The list as the unknown-header array of an HTTP Server API record (valid until the
    // list changes).
    const std::vector<HTTP_UNKNOWN_HEADER>& unknownHeaders() {
        m_unknown.clear();
        for (const auto& h : m_headers)
            m_unknown.push_back({static_cast<USHORT>(h.name.size()),
                                 static_cast<USHORT>(h.value.size()), h.name.c_str(),
                                 h.value.c_str()});
        return m_unknown;
    }

  private:
    // Names of other lengths differ whatever their case: most are told apart without a
    // comparison of their letters.
    static bool same(const Header& h, PCSTR name, size_t length) {
        return h.name.size() == length && strncasecmp(h.name.data(), name, length) == 0;
    }

    std::vector<Header> m_headers;
    std::vector<HTTP_UNKNOWN_HEADER> m_unknown;
};
