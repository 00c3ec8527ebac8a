#include "webruntime/soap/vrwsoap_config.h"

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
