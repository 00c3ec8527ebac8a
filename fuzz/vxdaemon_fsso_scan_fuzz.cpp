// Input: a byte seeding the piece sizes, a byte choosing the login form's action pattern,
// then the page. The page must come out of the capture filter as it went in; the action, the
// method and every collected field are read and converted as the login request would.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include "reverseproxy/daemon/http/filters/framework/filter_pipe.h"
#include "reverseproxy/daemon/http/filters/modules/html/url_filter.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/daemon/init/config_settings.h"
#include "reverseproxy/daemon/junctions/sso/forms/fsso.h"
#include "reverseproxy/daemon/junctions/sso/forms/fsso_filter.h"
#include "webruntime/webcore/config_item.h"

namespace {

// Takes the pages' bytes at the far end of the pipe: ctx is the std::string given to
// filter_pipe_init, and reporting the full length as consumed leaves nothing over for the writer.
uint32_t collect(void* ctx, filter_pipe*, const char* data, uint64_t length, uint64_t* consumed,
                 uint32_t* status) {
    static_cast<std::string*>(ctx)->append(data, length);
    *consumed = length;
    *status = 0;
    return 0;
}

// Builds the four configurations on the first call, one temporary file per action pattern, then
// only indexes them. The low two bits choose, so byte 6 gives index 2, the empty pattern. The
// returned page belongs to the static configs and must not be freed by the caller.
const FssoLoginPage* page(int which) {
    static FssoConfig configs[4];
    static bool ready = false;
    if (!ready) {
        const char* patterns[4] = {"*", "*login*", "", "/app/login.do"};
        for (int i = 0; i < 4; ++i) {
            char path[] = "/tmp/fsso_fuzz_XXXXXX";
            int fd = mkstemp(path);
            if (fd < 0) {
                abort();
            }
            std::string body = std::string("[forms-sso-login-pages]\nlogin-page-stanza = p\n"
                                           "[p]\nlogin-page = /*\nlogin-form-action = ") +
                               patterns[i] + "\nvyq-resource = r\nargument-stanza = a\n[a]\n";
            if (write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) {
                abort();
            }
            close(fd);
            std::string errors;
            uint32_t status = 0;
            configs[i].readConfigFile(path, true, &errors, &status);
            // Removed before the status test, so a failed load leaves no file behind.
            unlink(path);
            if (status != 0) {
                abort();
            }
        }
        // Static because vx_cfg keeps pointers to it after this call returns; 4 and 5 are the
        // lengths of "type" and "text/".
        static config_stanza_entry type{const_cast<char*>("type"), const_cast<char*>("text/"), 4,
                                        5};
        vx_cfg.filter_content_types = config_stanza_entries{nullptr, 1, &type, &type + 1};
        url_filter_init();
        ready = true;
    }
    return configs[which & 3].getLoginPages()[0].get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    uint32_t seed = data[0];
    auto* t = new fsso_transaction;
    t->loginPage = page(data[1]);
    const char* html = reinterpret_cast<const char*>(data + 2);
    const size_t length = size - 2;

    std::string out;
    filter_pipe sink{};
    filter_pipe_init(&sink, nullptr, &out, nullptr, collect, nullptr);
    filter_pipe capture{};
    uint32_t status = 0;
    fsso_filter_init(&capture, &sink, t, &status);
    HTTPResponse response;
    response.getHeaders().put("content-type", "text/html");
    filter_pipe_header(&capture, &response, nullptr);
    for (size_t at = 0; at < length && status == 0;) {
        // The arithmetic wraps at 32 bits and yields pieces of 1 to 64 bytes, repeatable for the
        // same input. Seed 0 becomes 12345, whose upper half is 0, giving a piece of 1; the next
        // step gives 29.
        seed = seed * 1103515245u + 12345u;
        size_t piece = 1 + (seed >> 16) % 64;
        piece = piece > length - at ? length - at : piece;
        filter_pipe_write(&capture, html + at, piece, &status);
        at += piece;
    }
    if (status == 0) {
        // An empty page gets this write alone, since the loop above never runs.
        filter_pipe_write(&capture, nullptr, 0, &status);
    }
    fsso_filter_form_status(&capture);
    const char* action = fsso_filter_get_action(&capture);
    if (action != nullptr) {
        char* base = fsso_resolve_reference(action, "../x?y#z");
        free(base);
    }
    fsso_filter_get_method(&capture);
    if (FssoFormInputList* inputs = fsso_filter_get_inputs(&capture)) {
        for (const auto& input : inputs->inputs()) {
            // Both calls hand over malloc'd text that the caller frees; the list itself is not
            // freed here.
            free(input->getTransportName());
            free(input->getTransportValue());
        }
    }
    // A status of its own, so that closing can't overwrite the write result tested below.
    uint32_t closeStatus = 0;
    filter_pipe_close(&capture, 0, &closeStatus);
    fsso_transaction_cleanup(&t);
    // Compared after the close, so bytes released that late still count; the explicit length keeps
    // NUL bytes of the page in the comparison.
    if (status == 0 && out != std::string(html, length)) {
        abort();
    }
    return 0;
}
