// The recording ARM library: answers the ten calls as an agent would and appends one JSON
// line per call to the file named by KS_ARM4_RECORD (nothing is written when it is unset).
// Transaction handles count up from 1 after each registration of the application; a transaction's correlator holds its handle, so a
// recorded start names its parent's handle ("parent"), or the correlator's bytes in hex
// ("parent_hex") when the parent came from elsewhere. KS_ARM4_FAIL names calls (separated by
// commas, "register_transaction:JunctionPing" for one kind) that answer -1 instead.
// Built without arm_get_correlator_length when ARM4_WITHOUT_CORRELATOR_LENGTH is defined.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/arm4/arm4.h"

namespace {

// Held by record() around open, write and close, so lines from threads of one process don't mix.
// The handle counter does without it.
std::mutex g_lock;
// Starts at 1, which leaves 0 free to mean "no parent" in a recorded start. Being atomic, it gives
// concurrent starts different handles without a lock.
std::atomic<int64_t> g_next_handle{1};

void json_text(std::string& out, const char* s) {
    out.push_back('"');
    for (const char* p = s != nullptr ? s : ""; *p != '\0'; ++p) {
        auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c < 0x20 || c >= 0x7F) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
        } else {
            out.push_back(static_cast<char>(c));
        }
    }
    out.push_back('"');
}

// Takes finished JSON members without the outer braces. The path is read anew on each call, so a
// change of the variable takes effect with the next line. When the file can't be opened the line
// is dropped and the caller's answer stays the same.
void record(const std::string& members) {
    const char* path = std::getenv("KS_ARM4_RECORD");
    if (path == nullptr || *path == '\0') {
        return;
    }
    // Built before the lock is taken, so the lock covers just the file work.
    std::string line = "{" + members + "}\n";
    std::lock_guard g(g_lock);
    // O_APPEND puts each write at the file's current end, also when another process appends to the
    // same file. A file created here is readable and writable by its owner alone.
    int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ssize_t n = write(fd, line.data(), line.size());
        (void)n;
        close(fd);
    }
}

bool failing(const char* call, const char* detail = nullptr) {
    const char* list = std::getenv("KS_ARM4_FAIL");
    if (list == nullptr) {
        return false;
    }
    // Commas at both ends let the first and last entries match like the middle ones, and make
    // entries match in full. Blanks aren't trimmed: in "a, b" the second entry is " b" and doesn't
    // match b.
    std::string names = std::string(",") + list + ",";
    if (names.find(std::string(",") + call + ",") != std::string::npos) {
        return true;
    }
    // A bare call name has already matched above, whatever the detail. Here
    // "register_transaction:JunctionPing" fails that one name and lets other registrations
    // through.
    return detail != nullptr &&
           names.find(std::string(",") + call + ":" + detail + ",") != std::string::npos;
}

// Opens the member list and so has no leading comma; members appended after it bring their own.
// The name goes in unescaped, so it must hold no quote or backslash.
std::string call_member(const char* name) { return std::string("\"call\":\"") + name + "\""; }

// Describes the sub-buffers as JSON members.
std::string subbuffers(const arm_buffer4_t* b) {
    // Stays empty for a null buffer, so the result can be appended to a line without a check.
    std::string out;
    if (b == nullptr) {
        return out;
    }
    for (int i = 0; i < b->count; ++i) {
        const arm_subbuffer_t* s = b->subbuffer_array[i];
        if (s == nullptr) {
            continue;
        }
        // The header is the first member of the sub-buffer structs, so a pointer to it is also a
        // pointer to the whole struct, and format tells which one it is.
        switch (s->format) {
            case ARM_SUBBUFFER_TRAN_IDENTITY: {
                // Records the property names; the context names and the URI of this sub-buffer are
                // left out.
                auto* id = reinterpret_cast<const arm_subbuffer_tran_identity_t*>(s);
                out += ",\"identity\":[";
                for (int k = 0; k < id->identity_property_count; ++k) {
                    if (k > 0) {
                        out += ",";
                    }
                    json_text(out, id->identity_property_names[k]);
                }
                out += "]";
                break;
            }
            case ARM_SUBBUFFER_TRAN_CONTEXT: {
                auto* c = reinterpret_cast<const arm_subbuffer_tran_context_t*>(s);
                out += ",\"values\":[";
                for (int k = 0; k < c->context_value_count; ++k) {
                    if (k > 0) {
                        out += ",";
                    }
                    json_text(out, c->context_values[k]);
                }
                // The uri member is written even when the pointer is null, then as "".
                out += "],\"uri\":";
                json_text(out, c->uri);
                break;
            }
            case ARM_SUBBUFFER_ARRIVAL_TIME:
                out += ",\"arrival\":" +
                       std::to_string(
                           reinterpret_cast<const arm_subbuffer_arrival_time_t*>(s)->arrival_time);
                break;
            case ARM_SUBBUFFER_USER:
                out += ",\"user\":";
                json_text(out, reinterpret_cast<const arm_subbuffer_user_t*>(s)->name);
                break;
            default:
                // Keeps the number of a format not handled above, so the record still shows that
                // something was passed.
                out += ",\"unknown_format\":" + std::to_string(s->format);
        }
    }
    return out;
}

// Correlator layout: length (2 bytes, high first), a marker 'R', then the 8-byte handle.
constexpr int kCorrLength = 11;

void make_correlator(arm_correlator_t* c, int64_t handle) {
    // Clears all 512 bytes, so nothing from the caller's buffer remains behind the 11 in use.
    std::memset(c->opaque, 0, sizeof c->opaque);
    c->opaque[0] = 0;
    c->opaque[1] = kCorrLength;
    c->opaque[2] = 'R';
    for (int i = 0; i < 8; ++i) {
        // High byte first: handle 258 (0x0102) gives six zero bytes, then 1 and 2. parent_member()
        // reads the bytes back in the same order, so the two must change together.
        c->opaque[3 + i] = static_cast<uint8_t>(static_cast<uint64_t>(handle) >> (56 - 8 * i));
    }
}

// Bytes 1 and 44 give 256 + 44 = 300.
int correlator_length(const arm_correlator_t* c) { return (c->opaque[0] << 8) | c->opaque[1]; }

std::string parent_member(const arm_correlator_t* p) {
    if (p == nullptr) {
        return ",\"parent\":0";
    }
    int len = correlator_length(p);
    // Both the length and the marker must fit before the bytes are read as a handle; anything else
    // is written as hex.
    if (len == kCorrLength && p->opaque[2] == 'R') {
        uint64_t h = 0;
        for (int i = 0; i < 8; ++i) {
            h = (h << 8) | p->opaque[3 + i];
        }
        return ",\"parent\":" + std::to_string(h);
    }
    // A foreign correlator: its bytes up to the last one that is not zero.
    int used = ARM_CORR_MAX_LENGTH;
    // Keeps the two length bytes even when they are zero. A correlator 00 05 41 42 00 is written
    // as 00054142: its own last zero byte is dropped too, but the length 5 in front still tells of
    // it.
    while (used > 2 && p->opaque[used - 1] == 0) {
        --used;
    }
    std::string hex = ",\"parent_hex\":\"";
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < used; ++i) {
        hex.push_back(digits[p->opaque[i] >> 4]);
        hex.push_back(digits[p->opaque[i] & 0xF]);
    }
    return hex + "\"";
}

// A transaction id encodes the registered name's hash, so that a start names its kind.
std::string id_text(const arm_id_t* id) {
    // An id with no zero byte has no terminator, so the search for the end stops at 16 bytes.
    return id != nullptr ? std::string(reinterpret_cast<const char*>(id->bytes),
                                       strnlen(reinterpret_cast<const char*>(id->bytes), 16))
                         : std::string();
}

// Stores the name itself, cut to 15 bytes; the cleared sixteenth stays as terminator.
// "JunctionPing" has 12 and survives whole. Names that agree in their first 15 bytes get equal
// ids, and id_text() returns the cut form.
void name_id(arm_id_t* id, const char* name) {
    std::memset(id->bytes, 0, sizeof id->bytes);
    std::strncpy(reinterpret_cast<char*>(id->bytes), name != nullptr ? name : "", 15);
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) arm_error_t arm_register_application(
    const char* app_name, const arm_id_t*, arm_int32_t, const arm_buffer4_t* buffer4,
    arm_id_t* output_app_id) {
    std::string m = call_member("register_application") + ",\"name\":";
    json_text(m, app_name);
    record(m + subbuffers(buffer4));
    // Tested after recording, so a refused registration still leaves its line. It also leaves the
    // handle counter as it was.
    if (failing("register_application") || output_app_id == nullptr) {
        return -1;
    }
    name_id(output_app_id, "app");
    g_next_handle.store(1);  // each registration numbers its transactions from 1
    return 0;
}

__attribute__((visibility("default"))) arm_error_t arm_destroy_application(const arm_id_t*,
                                                                           arm_int32_t,
                                                                           const arm_buffer4_t*) {
    record(call_member("destroy_application"));
    return failing("destroy_application") ? -1 : 0;
}

__attribute__((visibility("default"))) arm_error_t arm_register_transaction(
    const arm_id_t*, const char* tran_name, const arm_id_t*, arm_int32_t,
    const arm_buffer4_t* buffer4, arm_id_t* output_tran_id) {
    std::string m = call_member("register_transaction") + ",\"name\":";
    json_text(m, tran_name);
    record(m + subbuffers(buffer4));
    // Compares the full name, whereas a start compares the name cut to 15 bytes by name_id(). An
    // entry in KS_ARM4_FAIL for a longer name has to be written accordingly.
    if (failing("register_transaction", tran_name) || output_tran_id == nullptr) {
        return -1;
    }
    name_id(output_tran_id, tran_name);
    return 0;
}

// Gives the same handle, 1000, for every start; arm_start_transaction() ignores the one it is
// passed.
__attribute__((visibility("default"))) arm_error_t arm_start_application(
    const arm_id_t*, const char* app_group, const char* app_instance, arm_int32_t,
    const arm_buffer4_t*, arm_app_start_handle_t* app_handle) {
    std::string m = call_member("start_application") + ",\"group\":";
    json_text(m, app_group);
    m += ",\"instance\":";
    json_text(m, app_instance);
    record(m);
    if (failing("start_application") || app_handle == nullptr) {
        return -1;
    }
    *app_handle = 1000;
    return 0;
}

__attribute__((visibility("default"))) arm_error_t arm_stop_application(arm_app_start_handle_t,
                                                                        arm_int32_t,
                                                                        const arm_buffer4_t*) {
    record(call_member("stop_application"));
    return failing("stop_application") ? -1 : 0;
}

__attribute__((visibility("default"))) arm_error_t arm_start_transaction(
    arm_app_start_handle_t, const arm_id_t* tran_id, const arm_correlator_t* parent, arm_int32_t,
    const arm_buffer4_t* buffer4, arm_tran_start_handle_t* tran_handle,
    arm_correlator_t* current) {
    std::string kind = id_text(tran_id);
    // Unlike the registrations, a start is tested before it is recorded: a refused one takes no
    // handle and writes a line without kind or parent. The next start that succeeds therefore
    // continues the numbering without a gap.
    if (failing("start_transaction", kind.c_str()) || tran_handle == nullptr) {
        record(call_member("start_transaction") + ",\"failed\":true");
        return -1;
    }
    // The number is taken before record() locks the file, so with several threads the lines may
    // stand in another order than their handles.
    int64_t h = g_next_handle.fetch_add(1);
    *tran_handle = h;
    // The correlator is optional; a caller that has no use for it passes null.
    if (current != nullptr) {
        make_correlator(current, h);
    }
    std::string m = call_member("start_transaction") + ",\"kind\":";
    json_text(m, kind.c_str());
    record(m + ",\"handle\":" + std::to_string(h) + parent_member(parent) + subbuffers(buffer4));
    return 0;
}

__attribute__((visibility("default"))) arm_error_t arm_stop_transaction(
    arm_tran_start_handle_t tran_handle, arm_tran_status_t status, arm_int32_t,
    const arm_buffer4_t*) {
    record(call_member("stop_transaction") + ",\"handle\":" + std::to_string(tran_handle) +
           ",\"status\":" + std::to_string(status));
    // No kind is known here, so an entry with ":" and a name never matches; the bare call name
    // fails every stop.
    return failing("stop_transaction") ? -1 : 0;
}

// Adds no line to the record. The value counts microseconds of a steady clock, so it isn't a time
// of day and has meaning only against other values of that clock.
__attribute__((visibility("default"))) arm_error_t arm_get_arrival_time(arm_arrival_time_t* t) {
    if (failing("get_arrival_time") || t == nullptr) {
        return -1;
    }
    *t = std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count();
    return 0;
}

// Not subject to KS_ARM4_FAIL and not recorded. The caller's buffer must hold
// ARM_MSG_BUFFER_LENGTH bytes; code -1 gives "recorded failure -1".
__attribute__((visibility("default"))) arm_error_t arm_get_error_message(arm_charset_t charset,
                                                                         arm_error_t code,
                                                                         char* message) {
    if (message == nullptr || charset != ARM_CHARSET_UTF8) {
        return -1;
    }
    std::snprintf(message, ARM_MSG_BUFFER_LENGTH, "recorded failure %d", code);
    return 0;
}

#ifndef ARM4_WITHOUT_CORRELATOR_LENGTH
// Reports what the first two bytes state, without looking at the rest: 11 for a correlator made
// here, and for a foreign one whatever its maker wrote.
__attribute__((visibility("default"))) arm_error_t arm_get_correlator_length(
    const arm_correlator_t* correlator, arm_correlator_length_t* length) {
    if (failing("get_correlator_length") || correlator == nullptr || length == nullptr) {
        return -1;
    }
    *length = correlator_length(correlator);
    return 0;
}
#endif
}
