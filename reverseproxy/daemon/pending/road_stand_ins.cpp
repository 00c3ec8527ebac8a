/*
 * Fills in small fixed HTML answers and hands file requests to local_answer_file. The redirect and
 * the 404 both go through answer_text, which sets the status, body and headers together.
 */
#include "reverseproxy/daemon/pending/road_stand_ins.h"

#include <cstring>
#include <string>

#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/local/framework/local_files.h"
#include "reverseproxy/datastreams/memory_streams.h"

namespace {

void answer_text(HTTPResponse* response, int code, const char* reason, const char* text) {
    response->setStatusCode(static_cast<uint32_t>(code));
    response->setStatusMsg(reason);
    // The callers pass string literals, so the text outlives the response.
    auto* body = new BufferInStream(text, strlen(text), false);
    response->setMessageBody(body, 1);
    response->getHeaders().put("Content-Type", "text/html");
    // The same strlen sizes the body and this header, so the two agree; the terminating NUL is not
    // counted.
    response->getHeaders().put("Content-Length", static_cast<uint32_t>(strlen(text)));
}

void answer_redirect(HTTPResponse* response, const std::string& location, bool found) {
    answer_text(response, found ? 302 : 301, found ? "Found" : "Moved Permanently",
                "<html><body>Moved</body></html>\n");
    response->getHeaders().put("Location", location.c_str());
}

}  // namespace

bool answer_mgmt_pages_file(HTTPResponse* response, const std::string& name) {
    return local_answer_file(vx_cfg.acnt_mgt_mgt_pages_root, name, response);
}

void answer_found(HTTPResponse* response, const char* location) {
    // The location becomes a std::string here, so it must not be null; true selects 302 rather
    // than 301.
    answer_redirect(response, location, true);
}

void answer_not_found(HTTPResponse* response) {
    answer_text(response, 404, "Not Found", "<html><body>Not Found</body></html>\n");
}
