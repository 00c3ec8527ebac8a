// The user name a junction read from the request's credential (for its identity header), kept
// for the request log line of the same request on the same thread, which then needs no second
// look at the credential. A note counts only for the context, credential handle and request
// start it was made with; a name too long for the note is not kept (the log asks again).
#pragma once

#include <cstdint>
#include <cstring>

#include "reverseproxy/daemon/http/server/request_context.h"
#include "reverseproxy/utils/threads/thread_object.h"

struct request_user_note {
    const h_s_t* context;
    azn_creds_h_t creds;
    int64_t time;
    int32_t usec;
    int32_t length;  // -1: the credential has no user name
    char name[248];
};

inline request_user_note& request_user_note_of_thread() {
    thread_local constinit request_user_note note KS_STARTUP_TLS = {};
    return *thread_object(&note);
}

// Notes user (null: none; length: its length) as the name of context's credential for this
// request.
inline void request_user_put(const h_s_t* context, const char* user, size_t length) {
    request_user_note& note = request_user_note_of_thread();
    if (context == nullptr || length >= sizeof note.name) {
        note.context = nullptr;
        return;
    }
    note.context = context;
    note.creds = context->client_ident.creds;
    note.time = context->request_start.time;
    note.usec = context->request_start.usec;
    note.length = user != nullptr ? static_cast<int32_t>(length) : -1;
    if (user != nullptr) {
        std::memcpy(note.name, user, length);
    }
}

inline void request_user_put(const h_s_t* context, const char* user) {
    request_user_put(context, user, user != nullptr ? std::strlen(user) : 0);
}

// The note for context's request and present credential, or null.
inline const request_user_note* request_user_get(const h_s_t* context) {
    const request_user_note& note = request_user_note_of_thread();
    if (context == nullptr || note.context != context ||
        note.creds != context->client_ident.creds || note.creds == AZN_C_INVALID_HANDLE ||
        note.time != context->request_start.time || note.usec != context->request_start.usec) {
        return nullptr;
    }
    return &note;
}
