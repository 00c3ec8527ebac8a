#include "reverseproxy/daemon/http/filters/modules/fsso/genhtml_filter.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "reverseproxy/daemon/http/filters/framework/filter_pipe.h"
#include "reverseproxy/daemon/http/filters/modules/html/url_filter.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/utils/datastructures/expbuf.h"

namespace {

constexpr uint64_t kMaxTag = 4096;

struct genhtml_filter_ctx {
    int decision = 0;  // 0 undecided, 1 HTML, 2 not HTML or coded
    expbuf tag{};
    bool inComment = false;
    bool oneHyphen = false;
    bool twoHyphens = false;
    bool tagPending = false;
    const url_filter_table* table = nullptr;
    genhtml_callbacks cb{};
};

uint64_t used(const genhtml_filter_ctx* s) { return s->tag.write_offset; }

bool forward(filter_pipe* next, const char* data, uint64_t length, uint32_t* status) {
    if (length == 0) {
        return true;
    }
    filter_pipe_write(next, data, length, status);
    return *status == 0;
}

bool is_name_end(char c) {
    return c == '\t' || c == '\n' || c == '\r' || c == ' ' || c == '>' || c == '=';
}

void parse_tag(genhtml_filter_ctx* s, uint32_t* status) {
    url_find_result* matches = nullptr;
    uint32_t count = 0;
    int endTag = 0;
    url_filter_find_urls(s->table, &s->tag, &matches, &count, 1, &endTag);
    if (count > 0 || endTag != 0) {
        const char* buffer = s->tag.data;
        const uint64_t n = used(s);
        uint64_t start = 1;
        if (endTag != 0 && start < n && buffer[start] == '/') {
            ++start;
        }
        uint64_t stop = start;
        while (stop < n && !is_name_end(buffer[stop])) {
            ++stop;
        }
        const char* name = buffer + start;
        const size_t length = static_cast<size_t>(stop - start);
        void* user = s->cb.user;
        if (endTag != 0) {
            if (s->cb.end_tag != nullptr) {
                s->cb.end_tag(user, name, length);
            }
            if (s->cb.end_tag_end != nullptr) {
                s->cb.end_tag_end(user);
            }
        } else {
            if (s->cb.start_tag != nullptr) {
                s->cb.start_tag(user, name, length);
            }
            // Last match first, so that an attribute given twice keeps its first value.
            for (uint32_t i = count; i-- > 0 && *status == 0;) {
                if (s->cb.attribute != nullptr) {
                    s->cb.attribute(user, matches[i].attr_name, buffer,
                                    static_cast<size_t>(matches[i].offset),
                                    static_cast<size_t>(matches[i].length), status);
                }
            }
            if (*status == 0 && s->cb.start_tag_end != nullptr) {
                s->cb.start_tag_end(user);
            }
        }
    }
    free(matches);
}

// Forwards the tag buffer and empties it.
bool flush_tag(genhtml_filter_ctx* s, filter_pipe* next, uint32_t* status) {
    bool ok = forward(next, s->tag.data, used(s), status);
    s->tag.write_offset = 0;
    s->tag.read_offset = 0;
    return ok;
}

int genhtml_filter_check(void* ctx, HTTPMessage* response, uint32_t* status) {
    *status = 0;
    auto* s = static_cast<genhtml_filter_ctx*>(ctx);
    const char* type = response->getHeaders().get("content-type");
    if (type != nullptr) {
        s->decision = is_filter_content_type(type) ? 1 : 2;
    }
    if (response->getHeaders().get("content-encoding") != nullptr ||
        response->getHeaders().get("transfer-encoding") != nullptr) {
        s->decision = 2;  // a coded body is no text to read
    }
    return s->decision == 2 ? 1 : 0;
}

int genhtml_filter_data(void* ctx, filter_pipe* next, const char* data, uint64_t length,
                        uint64_t* consumed, uint32_t* status) {
    *status = 0;
    *consumed = length;
    auto* s = static_cast<genhtml_filter_ctx*>(ctx);
    if (length == 0) {
        // A flush leaves a tag that is being collected pending.
        filter_pipe_write(next, data, 0, status);
        return 0;
    }
    s->tagPending = false;
    const char* p = data;
    const char* end = data + length;
    while (p < end) {
        if (s->inComment) {
            const char* q = p;
            for (; q < end; ++q) {
                const char c = *q;
                if (c == '>' && s->twoHyphens) {
                    break;
                }
                if (c == '-') {
                    if (s->oneHyphen) {
                        s->twoHyphens = true;
                    }
                    s->oneHyphen = true;
                } else {
                    s->oneHyphen = false;
                    s->twoHyphens = false;
                }
            }
            if (!forward(next, p, static_cast<uint64_t>(q - p), status)) {
                return 0;
            }
            if (q == end) {
                return 0;
            }
            s->inComment = s->oneHyphen = s->twoHyphens = false;
            p = q;  // the ">" goes on as ordinary data
        }
        if (used(s) == 0) {
            const char* lt = static_cast<const char*>(memchr(p, '<', static_cast<size_t>(end - p)));
            const char* stop = lt != nullptr ? lt : end;
            if (!forward(next, p, static_cast<uint64_t>(stop - p), status)) {
                return 0;
            }
            p = stop;
            if (p == end) {
                return 0;
            }
        }
        const char* gt = static_cast<const char*>(memchr(p, '>', static_cast<size_t>(end - p)));
        uint64_t want = gt != nullptr ? static_cast<uint64_t>(gt - p) + 1
                                      : static_cast<uint64_t>(end - p);
        const uint64_t room = kMaxTag - used(s);
        const bool closed = gt != nullptr && want <= room;
        if (want > room) {
            want = room;
        }
        if (want > 0 && expbuf_append(&s->tag, p, want) != 0) {
            *status = 0x38cf0096;  // NTXWA0150E Cannot allocate memory
            return 0;
        }
        p += want;
        const char* b = s->tag.data;
        const uint64_t n = used(s);
        if (n >= 4 && strncasecmp(b, "<!--", 4) == 0) {
            if (!(closed && n >= 7 && memcmp(b + n - 3, "-->", 3) == 0)) {
                s->inComment = true;
                s->oneHyphen = n >= 5 && b[n - 1] == '-';
                s->twoHyphens = n >= 6 && b[n - 1] == '-' && b[n - 2] == '-';
            }
            if (!flush_tag(s, next, status)) {
                return 0;
            }
            continue;
        }
        if (closed) {
            parse_tag(s, status);
            if (*status != 0) {
                return 0;
            }
            if (!flush_tag(s, next, status)) {
                return 0;
            }
            continue;
        }
        if (p == end) {
            s->tagPending = true;
            return 0;
        }
        // The buffer is full without a ">": the tag goes on unparsed.
        if (!flush_tag(s, next, status)) {
            return 0;
        }
        const char* stop = p;
        while (stop < end && *stop != '<' && *stop != '>') {
            ++stop;
        }
        if (stop < end && *stop == '>') {
            ++stop;
        }
        if (!forward(next, p, static_cast<uint64_t>(stop - p), status)) {
            return 0;
        }
        p = stop;
    }
    return 0;
}

void genhtml_filter_end(common_filter* record, uint8_t abort, uint32_t* /*closeStatus*/) {
    auto* s = static_cast<genhtml_filter_ctx*>(record->filter_ctx);
    if (s == nullptr) {
        return;
    }
    // A page that ends inside a tag still reaches the next element whole.
    if (abort == 0 && used(s) > 0) {
        uint32_t status = 0;
        forward(record->next, s->tag.data, used(s), &status);
    }
    if (s->cb.finish != nullptr) {
        s->cb.finish(s->cb.user, abort);
    }
    expbuf_free(&s->tag);
    delete s;
    record->filter_ctx = nullptr;
}

}  // namespace

void genhtml_filter_init(filter_pipe* element, filter_pipe* next, const url_filter_table* table,
                         const genhtml_callbacks* callbacks, uint32_t* status) {
    *status = 0;
    auto* s = new genhtml_filter_ctx;
    expbuf_new(&s->tag, 512);
    s->table = table;
    s->cb = *callbacks;
    common_filter_add(element, next, genhtml_filter_check, genhtml_filter_data,
                      genhtml_filter_end, s);
}

void* genhtml_filter_user_data(filter_pipe* element) {
    auto* s = static_cast<genhtml_filter_ctx*>(filter_pipe_get_context(element));
    return s != nullptr ? s->cb.user : nullptr;
}
