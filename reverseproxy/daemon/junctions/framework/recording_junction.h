// A junction kind for tests only: it records every request it is sent, as a back end would
// see it (method, decoded URI, user, the credential's principal, the junction, whether the
// server made it), runs a test's probe first, and answers as the test set it up for its point:
// with a status, with a 404 response, from the [content] doc-root files (as the local junction
// does, 0x38cf0428 when missing), or by default 200 with the text "<point> <decoded URI>".
// Its protected object is the request's path. Its factory handles the type codes it is given.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ksauthzn/ksauthzn.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/test_junction.h"
#include "reverseproxy/daemon/junctions/local/framework/local_files.h"
#include "reverseproxy/datastreams/memory_streams.h"

struct RecordedCall {
    std::string method;
    std::string uri;        // the decoded request URI
    std::string user;       // the context's user name
    std::string principal;  // the client identity's credential's principal ("" for none)
    std::string junction;   // the junction point
    bool internal;          // the request was the server's own (flag 0x400)
};

class RecordingJunction : public TestJunction {
  public:
    // How a junction point answers.
    enum Answer { kText, kStatus, kNotFoundResponse, kDocRoot };
    struct Setup {
        Answer answer = kText;
        uint32_t status = 0;
    };

    RecordingJunction(const char* point, uint32_t type) : TestJunction(point, type) {}

    uint32_t doGetProtectedObject(void*, HTTPRequest* request, std::string* name,
                                  std::string* permissions) override {
        std::string path = request->getUrl().getPath().c_str();
        *name = isVirtualHost() ? getObjectSpaceName() + (path == "/" ? "" : path) : path;
        *permissions = "r";
        return 0;
    }
    uint32_t doHandleRequest(h_s_t* context, void*, void*, HTTPRequest* request,
                             HTTPResponse* response) override {
        if (void (*p)(h_s_t*) = probe()) {
            p(context);
        }
        RecordedCall call;
        call.method = request->getMethod().c_str();
        call.uri = request->getUrl().getRequestURI().c_str();
        call.user = context->user_name != nullptr ? context->user_name : "";
        call.principal = principal_of(context->client_ident.creds);
        call.junction = getPoint();
        call.internal = (context->flags & HST_INTERNAL) != 0;
        Setup setup;
        {
            std::lock_guard<std::mutex> lock(state().mutex);
            state().calls.push_back(call);
            auto it = state().setups.find(getPoint());
            if (it != state().setups.end()) {
                setup = it->second;
            }
        }
        switch (setup.answer) {
            case kStatus:
                return setup.status;
            case kNotFoundResponse:
                answer(response, 404, "Not Found", "missing\n");
                return 0;
            case kDocRoot: {
                std::string path = call.uri.substr(0, call.uri.find('?'));
                if (!isVirtualHost() && getPoint() != "/") {
                    path.erase(0, getPoint().size());
                }
                const char* root = vx_cfg.content_doc_root;
                if (root != nullptr && local_answer_file(root, path.empty() ? "/" : path,
                                                         response)) {
                    return 0;
                }
                return 0x38cf0428;
            }
            case kText:
                break;
        }
        answer(response, 200, "OK", getPoint() + " " + call.uri);
        return 0;
    }

    static void setAnswer(const std::string& point, Answer answer, uint32_t status = 0) {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().setups[point] = Setup{answer, status};
    }
    // The calls received so far, oldest first.
    static std::vector<RecordedCall> calls() {
        std::lock_guard<std::mutex> lock(state().mutex);
        return state().calls;
    }
    // Forgets the calls and the answers set up.
    static void reset() {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().calls.clear();
        state().setups.clear();
    }
    static void clearCalls() {
        std::lock_guard<std::mutex> lock(state().mutex);
        state().calls.clear();
    }
    // A function each call runs first, on the request's thread (null: none).
    static void setProbe(void (*p)(h_s_t*)) { probe() = p; }

  private:
    struct State {
        std::mutex mutex;
        std::vector<RecordedCall> calls;
        std::map<std::string, Setup> setups;
    };
    static State& state() {
        static State s;
        return s;
    }
    static std::atomic<void (*)(h_s_t*)>& probe() {
        static std::atomic<void (*)(h_s_t*)> p{nullptr};
        return p;
    }
    static std::string principal_of(azn_creds_h_t creds) {
        azn_string_t name = nullptr;
        std::string text;
        if (creds != AZN_C_INVALID_HANDLE &&
            azn_creds_get_attr_value_string(creds, 0, azn_cred_principal_name, &name) == 0 &&
            name != nullptr) {
            text = name;
        }
        azn_release_string(&name);
        return text;
    }
    // The body lives as long as the response: the stream owns a copy.
    static void answer(HTTPResponse* response, uint32_t code, const char* reason,
                       const std::string& text) {
        response->setStatusCode(code);
        response->setStatusMsg(reason);
        char* copy = static_cast<char*>(xmalloc(text.size() + 1));
        memcpy(copy, text.c_str(), text.size() + 1);
        response->setMessageBody(new BufferInStream(copy, text.size(), true), 1);
        response->getHeaders().put("Content-Type", "text/plain");
        response->getHeaders().put("Content-Length", static_cast<uint32_t>(text.size()));
    }
};

class RecordingJunctionFactory : public JunctionFactory {
  public:
    explicit RecordingJunctionFactory(std::set<uint32_t> types) : m_types(std::move(types)) {}
    bool handlesType(uint32_t type) const override { return m_types.count(type) != 0; }
    Junction* create(const char* point, uint32_t type) override {
        return new RecordingJunction(point, type);
    }

  private:
    std::set<uint32_t> m_types;
};
