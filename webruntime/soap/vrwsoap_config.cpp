#include "webruntime/soap/vrwsoap_config.h"

#include <cstdlib>
#include <cstring>

#include "platform/ksz/secret.h"
#include "webruntime/webcore/config_item.h"
#include "webruntime/webcore/rte_log.h"

namespace {

// The values of a key of the stanza file, or false when it has none.
bool file_values(const char* file, const char* stanza, const char* key,
                 std::vector<std::string>* values) {
    values->clear();
    char** list = nullptr;
    bool found = ksw_load_entry(file, stanza, nullptr, key, &list, 0);
    if (found && list != nullptr) {
        for (char** v = list; *v != nullptr; ++v) {
            values->emplace_back(*v);
        }
    }
    ksw_release_entry_data(list);
    return !values->empty();
}

}  // namespace

int vrw_soap_config_values(const vrw_soap_config_interface_t* config, const char* stanza,
                           const char* qualifier, const char* key,
                           std::vector<std::string>* values) {
    values->clear();
    if (config == nullptr || config->ops == nullptr || config->ops->load_entry == nullptr ||
        config->ops->release_entry_data == nullptr) {
        return 2;
    }
    char** list = nullptr;
    bool found = config->ops->load_entry(config->context, stanza, qualifier, key, &list, 0);
    if (found && list != nullptr) {
        for (char** v = list; *v != nullptr; ++v) {
            values->emplace_back(*v);
        }
    }
    if (list != nullptr) {
        config->ops->release_entry_data(list);
    }
    return values->empty() ? 1 : 0;
}

int vrw_soap_config_value(const vrw_soap_config_interface_t* config, const char* stanza,
                          const char* qualifier, const char* key, std::string* value) {
    std::vector<std::string> values;
    int rc = vrw_soap_config_values(config, stanza, qualifier, key, &values);
    if (rc == 0) {
        *value = values.front();
    }
    return rc;
}

extern "C" bool vrw_soap_load_entry_unsealed(const char* file, const char* stanza,
                                             const char* qualifier, const char* key,
                                             char*** values, int flag) {
    *values = nullptr;
    std::string read = stanza != nullptr ? stanza : "";
    if (qualifier != nullptr && qualifier[0] != '\0') {
        read += ":";
        read += qualifier;
    }
    std::vector<std::string> found;
    if (!file_values(file, read.c_str(), key, &found)) {
        // The cluster layer reads its optional keys through here too, and reports its own
        // required ones: a missing key is no error here.
        (void)flag;
        return false;
    }
    char** array = static_cast<char**>(malloc((found.size() + 1) * sizeof(char*)));
    if (array == nullptr) {
        return false;
    }
    size_t n = 0;
    for (const std::string& v : found) {
        // A value stored sealed is handed on in clear, and never the sealed form.
        std::string clear;
        const std::string* use = &v;
        if (ks_is_obfuscated(v)) {
            if (!ks_deobfuscate_value(v, &clear)) {
                continue;
            }
            use = &clear;
        }
        array[n] = strdup(use->c_str());
        if (array[n] == nullptr) {
            break;
        }
        ++n;
    }
    array[n] = nullptr;
    if (n == 0) {
        free(array);
        return false;
    }
    *values = array;
    return true;
}

void vrw_soap_config_log_place(const vrw_soap_config_interface_t* config, const char* stanza,
                               const char* qualifier, const char* key, uint32_t attr) {
    const char* file = config != nullptr ? config->context : nullptr;
    std::string own = stanza != nullptr ? stanza : "";
    if (qualifier != nullptr && *qualifier != '\0') {
        own += std::string(":") + qualifier;
    }
    // The entry where it is written, else the stanza that should hold it.
    const bool in_own = config_item_line(file, own.c_str(), key, nullptr) != 0 ||
                        config_item_line(file, own.c_str(), nullptr, nullptr) != 0;
    config_log_item_place(file, in_own ? own.c_str() : stanza, key, nullptr, attr);
    // Each caller refuses the entry and ends the cluster's set-up: the file is refused.
    if ((attr & VRW_SVC_SEVERITY) < VRW_SVC_WARNING) {
        config_mark_refused();
    }
}
