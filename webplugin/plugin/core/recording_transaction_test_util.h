// Test helper: a web-server transaction that records every call made on its request, response,
// server and SSL session as one line ("rsp.setCode 503") in order, answers from settable
// values, and fails any call named in `fail` with the code given there.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "webplugin/plugin/core/transaction.h"

struct GTWRecord {
    std::vector<std::string> calls;
    std::map<std::string, uint32_t> fail;
    std::vector<std::string> logs;
    uint32_t call(const std::string& name, const std::string& args = "") {
        calls.push_back(args.empty() ? name : name + " " + args);
        auto it = fail.find(name);
        return it != fail.end() ? it->second : 0;
    }
};

inline std::string gtw_rec_text(const GTWStringRefT<char>& s) {
    return std::string(s.getData() != nullptr ? s.getData() : "", static_cast<size_t>(s.getLen()));
}
inline std::string gtw_rec_text(const GTWBuffer& b) {
    return std::string(reinterpret_cast<const char*>(b.getData()), static_cast<size_t>(b.getLen()));
}

class GTWRecServer : public GTWServer {
  public:
    explicit GTWRecServer(GTWRecord* r) : rec(r) {}
    uint32_t getVHostID(GTWStringRef* id) override {
        id->set(vhost.c_str());
        return rec->fail.count("server.getVHostID") ? rec->fail["server.getVHostID"] : 0;
    }
    uint32_t getName(GTWStringRef* name) override {
        name->set("www.example.com");
        return 0;
    }
    uint32_t getPort(int* port) override {
        *port = 443;
        return 0;
    }
    GTWRecord* rec;
    std::string vhost = "vh1";
};

class GTWRecCert : public GTWCertificate {
  public:
    uint32_t getIssuerDN(GTWStringRef* dn) override {
        dn->set("CN=issuer");
        return 0;
    }
    uint32_t getSubjectDN(GTWStringRef* dn) override {
        dn->set("CN=subject");
        return 0;
    }
};

class GTWRecSSLSession : public GTWSSLSession {
  public:
    explicit GTWRecSSLSession(GTWRecord* r) : rec(r) {}
    uint32_t getID(GTWBuffer* id) override {
        id->set("sess-id", 7);
        return 0;
    }
    uint32_t requestClientCert() override { return rec->call("ssl.requestClientCert"); }
    void giveCert() { m_clientCert = new GTWRecCert; }
    GTWRecord* rec;
};

class GTWRecRequest : public GTWRequest {
  public:
    explicit GTWRecRequest(GTWRecord* r) : rec(r) { m_server = new GTWRecServer(r); }
    GTWRecServer& server() { return *static_cast<GTWRecServer*>(m_server); }
    void setSSL(GTWSSLSession* s) { m_sslSession = s; }
    void dropServer() {
        delete m_server;
        m_server = nullptr;
    }

    uint32_t getUTF8Header(const GTWStringRef&, GTWStringRef*) override { return GTW_S_UNAVAILABLE; }
    uint32_t getNCPHeader(const GTWStringRef&, GTWNCPStringRef*) override { return GTW_S_UNAVAILABLE; }
    uint32_t getNextUTF8Header(GTWStringRef*) override { return GTW_S_UNAVAILABLE; }
    uint32_t getNextNCPHeader(GTWNCPStringRef*) override { return GTW_S_UNAVAILABLE; }
    uint32_t setHeader(const GTWStringRef& n, const GTWStringRefT<char>& v) override {
        return rec->call("req.setHeader", gtw_rec_text(n) + ": " + gtw_rec_text(v));
    }
    uint32_t addHeader(const GTWStringRef& n, const GTWStringRefT<char>& v) override {
        return rec->call("req.addHeader", gtw_rec_text(n) + ": " + gtw_rec_text(v));
    }
    uint32_t finalizeHeader() override { return rec->call("req.finalizeHeader"); }
    uint32_t finalizeBody() override { return rec->call("req.finalizeBody"); }
    uint32_t getCookie(const GTWStringRef&, GTWNCPStringRef*, GTWNCPStringRef*, GTWNCPStringRef*,
                       int*) override {
        return GTW_S_UNAVAILABLE;
    }
    uint32_t setCookie(const GTWStringRef&, const GTWStringRefT<char>&, const GTWStringRefT<char>*,
                       const GTWStringRefT<char>*, int) override {
        return GTW_S_UNSUPPORTED;
    }
    uint32_t removeHeader(const GTWStringRef& n) override {
        return rec->call("req.removeHeader", gtw_rec_text(n));
    }
    uint32_t getQuery(GTWStringRef* q) override {
        if (query.empty())
            return GTW_S_UNAVAILABLE;
        q->set(query.c_str());
        return 0;
    }
    uint32_t setQuery(const GTWStringRef& q) override {
        return rec->call("req.setQuery", gtw_rec_text(q));
    }
    uint32_t getURI(GTWStringRef* u) override {
        u->set(uri.c_str());
        return rec->fail.count("req.getURI") ? rec->fail["req.getURI"] : 0;
    }
    uint32_t setURI(const GTWStringRef& u) override { return rec->call("req.setURI", gtw_rec_text(u)); }
    uint32_t getClientIP(GTWStringRef& a) override {
        a.set("10.0.0.5");
        return 0;
    }
    uint32_t getSecurity(int* s) override {
        *s = secure;
        return 0;
    }
    uint32_t getMethod(GTWStringRef* m) override {
        m->set(method.c_str());
        return 0;
    }
    uint32_t getMethod(GTWHTTPMethod*) override { return GTW_S_UNSUPPORTED; }
    uint32_t setMethod(const GTWStringRef& m) override {
        return rec->call("req.setMethod", gtw_rec_text(m));
    }
    uint32_t setMethod(GTWHTTPMethod) override { return GTW_S_UNSUPPORTED; }
    uint32_t getVersion(GTWStringRef*) override { return GTW_S_UNSUPPORTED; }
    uint32_t setVersion(const GTWStringRef& v) override {
        return rec->call("req.setVersion", gtw_rec_text(v));
    }
    uint32_t getPostData(GTWBuffer*) override { return GTW_S_UNAVAILABLE; }
    uint32_t setBody(const GTWBuffer& b) override { return rec->call("req.setBody", gtw_rec_text(b)); }
    uint32_t retrieveBody(int n) override { return rec->call("req.retrieveBody", std::to_string(n)); }
    uint32_t getHTTPBuffer(GTWBuffer* raw) override {
        raw->set(rawText.c_str(), static_cast<int32_t>(rawText.size()));
        return 0;
    }
    uint32_t requestWSA() override { return rec->call("req.requestWSA"); }
    uint32_t setWebLogUser(const GTWStringRef& a, const GTWStringRef& b,
                           const GTWStringRef& c) override {
        return rec->call("req.setWebLogUser", gtw_rec_text(a) + "," + gtw_rec_text(b) + "," +
                                                  gtw_rec_text(c));
    }

    GTWRecord* rec;
    std::string uri = "/index.html";
    std::string query;
    std::string method = "GET";
    std::string rawText = "GET /index.html HTTP/1.1\r\nHost: www.example.com\r\n\r\n";
    int secure = 0;
};

class GTWRecResponse : public GTWResponse {
  public:
    explicit GTWRecResponse(GTWRecord* r) : rec(r) {}
    uint32_t getUTF8Header(const GTWStringRef&, GTWStringRef*) override { return GTW_S_UNAVAILABLE; }
    uint32_t getNCPHeader(const GTWStringRef&, GTWNCPStringRef*) override { return GTW_S_UNAVAILABLE; }
    uint32_t getNextUTF8Header(GTWStringRef*) override { return GTW_S_UNAVAILABLE; }
    uint32_t getNextNCPHeader(GTWNCPStringRef*) override { return GTW_S_UNAVAILABLE; }
    uint32_t setHeader(const GTWStringRef& n, const GTWStringRefT<char>& v) override {
        return rec->call("rsp.setHeader", gtw_rec_text(n) + ": " + gtw_rec_text(v));
    }
    uint32_t addHeader(const GTWStringRef& n, const GTWStringRefT<char>& v) override {
        return rec->call("rsp.addHeader", gtw_rec_text(n) + ": " + gtw_rec_text(v));
    }
    uint32_t finalizeHeader() override { return rec->call("rsp.finalizeHeader"); }
    uint32_t finalizeBody() override { return rec->call("rsp.finalizeBody"); }
    uint32_t setCookie(const GTWStringRef&, const GTWStringRefT<char>&, const GTWStringRefT<char>*,
                       const GTWStringRefT<char>*, const GTWStringRefT<char>*,
                       const GTWStringRefT<char>*, int, int) override {
        return GTW_S_UNSUPPORTED;
    }
    uint32_t getHTTPBuffer(GTWBuffer* raw) override {
        raw->set("HTTP/1.1 200 OK\r\n\r\n", 19);
        return 0;
    }
    uint32_t setBody(const char* file) override { return rec->call("rsp.setBodyFile", file); }
    uint32_t setBody(const GTWBuffer& b) override { return rec->call("rsp.setBody", gtw_rec_text(b)); }
    uint32_t setCode(int c) override {
        code = c;
        return rec->call("rsp.setCode", std::to_string(c));
    }
    uint32_t setSubCode(int c) override { return rec->call("rsp.setSubCode", std::to_string(c)); }
    uint32_t setContentType(const GTWStringRefT<char>& t) override {
        return rec->call("rsp.setContentType", gtw_rec_text(t));
    }
    uint32_t setIsDefaultBody(bool) override { return 0; }
    uint32_t setCaptureRsp(const GTWStringRef& id, const GTWStringRef& vh, const GTWStringRef& uri,
                           int secure) override {
        return rec->call("rsp.setCaptureRsp", gtw_rec_text(id) + "," + gtw_rec_text(vh) + "," +
                                                  gtw_rec_text(uri) + "," + std::to_string(secure));
    }
    uint32_t beginNew() override { return rec->call("rsp.beginNew"); }
    uint32_t setBodyToDefault() override { return rec->call("rsp.setBodyToDefault"); }
    GTWRecord* rec;
    int code = 0;
};

class GTWRecTransaction : public GTWTransaction {
  public:
    GTWRecTransaction() {
        m_request = &req;
        m_response = &rsp;
    }
    ~GTWRecTransaction() override {
        m_request = nullptr;
        m_response = nullptr;
    }
    using GTWTransaction::logMessage;
    uint32_t logMessage(gtw_log_levels_e, const char* text) override {
        rec.logs.emplace_back(text);
        return 0;
    }
    uint32_t prepareForRetry() override { return rec.call("t.prepareForRetry"); }
    void dropResponse() { m_response = nullptr; }
    bool logged(const std::string& part) const {
        for (const auto& l : rec.logs)
            if (l.find(part) != std::string::npos)
                return true;
        return false;
    }

    GTWRecord rec;
    GTWRecRequest req{&rec};
    GTWRecResponse rsp{&rec};
};
