/*
 * Chains filter elements held on the stack between the response writer and the client, choosing
 * the optional ones from the connection, the junction and the configuration, and then pushes the
 * response through the outermost one. One status word runs through the init calls; once it is
 * nonzero, no further optional element joins and the write is skipped. The pipe is closed on
 * either path, and the outcome of the write and of the close together decides whether keep-alive
 * is cleared here.
 */
#include "reverseproxy/daemon/http/server/response_writer.h"

#include "reverseproxy/daemon/http/filters/framework/client_connection.h"
#include "reverseproxy/daemon/http/filters/framework/client_output_stream.h"
#include "reverseproxy/daemon/http/filters/framework/filter_pipe.h"
#include "reverseproxy/daemon/http/filters/modules/compression/compresscheck.h"
#include "reverseproxy/daemon/http/filters/modules/connmgmt/conn_filter.h"
#include "reverseproxy/daemon/http/filters/modules/doccache/cache_filter.h"
#include "reverseproxy/daemon/http/filters/modules/html/html_filter.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/http/protocol/http_writer.h"
#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/framework/junction.h"

uint32_t write_response_pipe(h_s_t* context, HTTPRequest* request, HTTPResponse* response,
                             ClientConnection* connection, uint64_t* bodyBytes, bool* refused) {
    *refused = false;
    if (bodyBytes != nullptr) {
        *bodyBytes = 0;
    }
    // Elements are filled outward from the client; head is the one added last. Each is filled
    // by its init function before it joins the pipe, and one that never joins is never read, so
    // none is zeroed first.
    filter_pipe client;
    filter_pipe chunk;
    filter_pipe cache;
    filter_pipe compress;
    filter_pipe html;
    uint32_t st = 0;
    client_pipe_init(&client, context, &st);
    conn_filter_init(&chunk, &client, context, request, &st);
    filter_pipe* head = &chunk;
    filter_pipe* cacheElement = nullptr;
    filter_pipe* htmlElement = nullptr;
    // Both the cache element and the compression check get this variable's address, because the
    // cache element is set up before the compression decision is made.
    int compressed = 0;
    if (st == 0 && connection->isCacheable()) {
        cache_filter_init(&cache, head, connection->isServedFromCache(), &compressed, &st);
        head = &cache;
        cacheElement = &cache;
        if (st == 0 && connection->getCacheKey() != nullptr) {
            cache_filter_set_key(filter_pipe_get_context(&cache), connection->getCacheKey(),
                                 connection->getCacheFlags());
        }
    }
    if (st == 0 &&
        compressCheckRequest(request, response, connection, &compress, head, &compressed, &st)) {
        head = &compress;
    }
    Junction* junction = connection->getJunction();
    if (st == 0 && connection->getFilterContent() && junction != nullptr) {
        // The script filter setting must be on, and then either the decouple setting or the
        // junction's script cookie flag is enough.
        bool script = vx_cfg.script_filtering_script_filter != 0 &&
                      (vx_cfg.script_filtering_decouple_from_cookie != 0 ||
                       (junction->getFlags() & JCT_SCRIPTCOOKIE) != 0);
        const char* scheme = connection->isSSL() ? "https" : "http";
        const char* host = request->getHeaders().get(HTTP_HDR_HOST);
        if (vx_cfg.server_disable_advanced_filtering != 0) {
            html_filter_init(&html, head, script, junction, scheme, host, &st);
        } else {
            html2_filter_init(&html, head, script, junction, scheme, host, &st);
        }
        head = &html;
        htmlElement = &html;
    }
    bool pre610 = vx_cfg.junction_pre_610_compatible_junction_behavior != 0;
    if (st == 0) {
        ClientOutputStream stream(head, htmlElement, cacheElement, connection);
        HTTPWriter writer;
        st = writer.writeResponse(response, &stream, bodyBytes);
        *refused = st != 0 && stream.headRefused();
        // Only status 0 counts as whole, so a refused head is reported to the body's stream as
        // incomplete too.
        uint8_t whole = st == 0 ? 1 : 0;
        response->getMessageBody().IOCtlInput(IOCTL_WRITE_DONE, &whole);
        // In pre-6.10 mode a failed write neither marks the connector nor passes 1 to the close
        // below.
        if (st != 0 && !*refused && !pre610) {
            context->connector->setHasIoError();
        }
    }
    uint32_t closeStatus = 0;
    filter_pipe_close(head, st != 0 && !pre610 ? 1 : 0, &closeStatus);
    // After a failure the client cannot tell where this response ends.
    if (closeStatus != 0 || (st != 0 && !*refused)) {
        // A refused head alone keeps the flag, since the client has seen nothing and an error page
        // can still follow on the same connection. A failed close clears it even when the write
        // succeeded, and shows nowhere else, as the return value is the write's status.
        context->flags &= ~HST_KEEP_ALIVE;
    }
    return st;
}
