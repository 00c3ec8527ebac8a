#include "reverseproxy/daemon/http/filters/framework/client_output_stream.h"

#include "reverseproxy/daemon/http/filters/framework/client_connection.h"

ClientOutputStream::ClientOutputStream(filter_pipe* head, filter_pipe* html, filter_pipe* cache,
                                       ClientConnection* connection)
    : m_head(head) {
    if (html != nullptr && !connection->getFilterContent()) {
        filter_pipe_set_pass(html);
    }
    // The cache element's state gets its key from the response writer, which knows the
    // cache filter's kind.
    if (cache != nullptr && !connection->isCacheable()) {
        filter_pipe_set_pass(cache);
    }
    m_flushEachChunk = (connection->getPopFlags() & POP_RESPONSE_STREAMING) != 0;
}
