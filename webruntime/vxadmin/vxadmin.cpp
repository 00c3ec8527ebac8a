#include "webruntime/vxadmin/vxadmin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "webruntime/ksadminapi/server_task.h"

namespace {

constexpr char kErrcode[] = "vx-admin-errcode";

std::mutex g_lock;
webadmin_callbacks g_callbacks{};
bool g_have_callbacks = false;
std::unique_ptr<ksadmin::TaskListener> g_listener;

// The first text value of the attribute, or "".
std::string first_value(azn_attrlist_h_t list, const char* name, bool* found = nullptr) {
    std::string text;
    azn_string_t value = nullptr;
    bool have = list != 0 && azn_attrlist_get_entry_string_value(list, name, 0, &value) == 0 &&
                value != nullptr;
    if (have) {
        text = value;
    }
    azn_release_string(&value);
    if (found != nullptr) {
        *found = have;
    }
    return text;
}

// A task line of another server: the command line run as the sending administrator.
ksadmin::TaskResult run_line(const webadmin_callbacks& cb, const std::string& user,
                             const std::string& command) {
    ksadmin::TaskResult result;
    azn_creds_h_t creds = 0;
    azn_authdefault2_t record{};
    record.user = user.c_str();
    azn_buffer_desc info{sizeof record, &record};
    azn_attrlist_h_t input = 0;
    azn_attrlist_h_t output = 0;
    azn_attrlist_create(&input);
    uint32_t st = azn_id_get_creds2(nullptr, nullptr, &info, &creds);
    if (st == 0) {
        st = cb.run_task(creds, "C", command.c_str(), input, &output);
    }
    unsigned long code = st;
    bool found = false;
    std::string errcode = first_value(output, kErrcode, &found);
    if (st == 0 && found) {
        code = strtoul(errcode.c_str(), nullptr, 16);
    }
    std::string text = first_value(output, azn_admin_svc_results);
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        result.lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    result.ok = code == 0;
    result.code = static_cast<uint32_t>(code);
    if (!result.ok) {
        // The command's own first line says why; a task without output gets its status.
        char hex[32];
        snprintf(hex, sizeof hex, "0x%lx", code);
        result.message = !result.lines.empty() && !result.lines[0].empty()
                             ? result.lines[0]
                             : std::string("The task failed with the status ") + hex;
    }
    azn_attrlist_delete(&input);
    azn_attrlist_delete(&output);
    azn_creds_delete(&creds);
    return result;
}

// The protected-object records of the answer as texts, which is how the requester gets
// them: name, type, description and attachable flag, separated by tabs.
void pobjs_as_text(azn_attrlist_h_t output) {
    uint32_t count = 0;
    if (output == 0 || azn_attrlist_name_get_num(output, azn_admin_svc_pobj, &count) != 0 ||
        count == 0) {
        return;
    }
    std::vector<std::string> texts;
    for (uint32_t i = 0; i < count; ++i) {
        azn_pobj_t record = nullptr;
        if (azn_attrlist_get_entry_pobj_value(output, azn_admin_svc_pobj, i, &record) == 0 &&
            record != nullptr) {
            texts.push_back(std::string(record->name != nullptr ? record->name : "") + '\t' +
                            std::to_string(record->type) + '\t' +
                            (record->description != nullptr ? record->description : "") + '\t' +
                            std::to_string(record->attachable));
        }
        azn_release_pobj(&record);
    }
    azn_attrlist_delete_entry(output, azn_admin_svc_pobj);
    for (const std::string& text : texts) {
        azn_attrlist_add_entry(output, azn_admin_svc_pobj, text.c_str());
    }
}

uint32_t run_request(const webadmin_callbacks& cb, ksadmin::AdminOp op, azn_creds_h_t creds,
                     const char* locale, const char* text, azn_attrlist_h_t input,
                     azn_attrlist_h_t* output) {
    uint32_t status = 1;
    switch (op) {
        case ksadmin::AdminOp::RunTask:
            return cb.run_task(creds, locale, text, input, output);
        case ksadmin::AdminOp::ListTasks:
            return cb.list_tasks(nullptr, nullptr, nullptr, output);
        case ksadmin::AdminOp::ListObjects:
            status = cb.object_list(creds, locale, text, input, output);
            break;
        case ksadmin::AdminOp::ShowObject:
            status = cb.object_root(creds, locale, text, input, output);
            break;
    }
    pobjs_as_text(*output);
    return status;
}

void copy_error(const std::string& text, char* error, size_t size) {
    if (error != nullptr && size > 0) {
        snprintf(error, size, "%s", text.c_str());
    }
}

}  // namespace

extern "C" void webadmin_setup(const webadmin_callbacks* callbacks) {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_listener != nullptr || callbacks == nullptr) {
        return;
    }
    g_callbacks = *callbacks;
    g_have_callbacks = true;
}

extern "C" uint32_t webadmin_serve(const char* server, char* error, size_t size) {
    std::lock_guard<std::mutex> g(g_lock);
    if (g_listener != nullptr) {
        return 0;
    }
    if (!g_have_callbacks) {
        copy_error("No callbacks were set up", error, size);
        return 1;
    }
    const webadmin_callbacks cb = g_callbacks;
    uint32_t status = cb.start();
    if (status != 0) {
        copy_error("The start callback failed", error, size);
        return status;
    }
    std::string reason;
    g_listener = ksadmin::TaskListener::start(
        server != nullptr ? server : "",
        [cb](const std::string& user, const std::string& command) {
            return run_line(cb, user, command);
        },
        [cb](ksadmin::AdminOp op, azn_creds_h_t creds, const char* locale, const char* text,
             azn_attrlist_h_t input, azn_attrlist_h_t* output) {
            return run_request(cb, op, creds, locale, text, input, output);
        },
        &reason);
    if (g_listener == nullptr) {
        cb.stop();
        copy_error(reason, error, size);
        return 1;
    }
    return 0;
}

extern "C" void webadmin_teardown() {
    std::unique_ptr<ksadmin::TaskListener> listener;
    webadmin_callbacks cb{};
    {
        std::lock_guard<std::mutex> g(g_lock);
        listener = std::move(g_listener);
        cb = g_callbacks;
    }
    if (listener == nullptr) {
        return;
    }
    // No request runs once the listener has stopped: only then may the commands go.
    listener->stop();
    listener.reset();
    cb.stop();
}
