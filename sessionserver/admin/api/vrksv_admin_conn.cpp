#include "sessionserver/admin/api/vrksv_admin_conn.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include "sessionserver/admin/api/vrksv_admin_attrs.h"
#include "sessionserver/core/svcutl/vrs_svc.h"

namespace {

constexpr uint32_t kConfigMissing = 0x38C5209Eu;
constexpr uint32_t kNoServer = 0x38C5212Du;

bool has_text(const char* s) { return s != nullptr && *s != '\0'; }

}  // namespace

extern "C" uint32_t vr_dsess_admin_copy_mv_string(const vr_dsess_admin_mv_string_t* source,
                                                  vr_dsess_admin_mv_string_t* copy) {
    copy->count = 0;
    copy->values = nullptr;
    if (source == nullptr || source->count < 1) {
        return 0;
    }
    auto* values = static_cast<char**>(calloc(static_cast<size_t>(source->count), sizeof(char*)));
    if (values == nullptr) {
        VRS_LOG_CORE_ERROR("", vrksv_admin_status::noMemory);
        return vrksv_admin_status::noMemory;
    }
    for (int i = 0; i < source->count; ++i) {
        const char* v = source->values[i];
        values[i] = v != nullptr ? strdup(v) : nullptr;
        if (v != nullptr && values[i] == nullptr) {
            for (int j = 0; j < i; ++j) {
                free(values[j]);
            }
            free(values);
            VRS_LOG_CORE_ERROR("", vrksv_admin_status::noMemory);
            return vrksv_admin_status::noMemory;
        }
    }
    copy->count = source->count;
    copy->values = values;
    return 0;
}

uint32_t VRKSVAdminMgr::initialize(uint32_t t, const vr_dsess_admin_mv_string_t* list,
                                   const vr_dsess_admin_ssl_config_t* ssl) {
    if (ssl != nullptr && (!has_text(ssl->key_file) || !has_text(ssl->stash_file))) {
        // TLS settings without their key database would silently give plain HTTP.
        VRS_LOG_CORE_ERROR("", kConfigMissing);
        return kConfigMissing;
    }
    if (list == nullptr || list->count < 1) {
        VRS_LOG_CORE_ERROR("", kNoServer);
        return kNoServer;
    }
    std::vector<std::string> copy;
    for (int i = 0; i < list->count; ++i) {
        const char* u = list->values[i];
        if (!has_text(u)) {
            VRS_LOG_CORE_ERROR("", kNoServer);
            return kNoServer;
        }
        if (ssl != nullptr && strncasecmp(u, "https://", 8) != 0) {
            VRS_LOG_CORE_ERROR("", kConfigMissing);
            return kConfigMissing;
        }
        copy.emplace_back(u);
    }
    urls = std::move(copy);
    secure = ssl != nullptr;
    if (secure) {
        keyFile = ssl->key_file;
        stashFile = ssl->stash_file;
        label = ssl->label != nullptr ? ssl->label : "";
        fips = ssl->fips_mode != 0;
        serverDNs.clear();
        for (int i = 0; i < ssl->server_dns.count; ++i) {
            if (ssl->server_dns.values[i] != nullptr) {
                serverDNs.emplace_back(ssl->server_dns.values[i]);
            }
        }
    }
    timeout = t;
    initialized = true;
    return 0;
}

void VRKSVAdminMgr::shutdown() {
    if (!initialized) {
        return;
    }
    VRKSVAdminHandle* list = nullptr;
    {
        std::lock_guard<std::mutex> g(lock);
        list = handles;
        handles = nullptr;
    }
    while (list != nullptr) {
        VRKSVAdminHandle* next = list->next;
        delete list;
        list = next;
    }
    urls.clear();
    serverDNs.clear();
    initialized = false;
}

uint32_t VRKSVAdminMgr::createHandle(VRKSVAdminHandle** out) {
    auto* h = new (std::nothrow) VRKSVAdminHandle();
    if (h == nullptr) {
        VRS_LOG_CORE_ERROR("", vrksv_admin_status::noMemory);
        return vrksv_admin_status::noMemory;
    }
    h->manager = this;
    std::lock_guard<std::mutex> g(lock);
    h->next = handles;
    handles = h;
    *out = h;
    return 0;
}

void VRKSVAdminMgr::releaseHandle(VRKSVAdminHandle** handle) {
    VRKSVAdminHandle* h = handle != nullptr ? *handle : nullptr;
    bool found = false;
    if (h != nullptr) {
        std::lock_guard<std::mutex> g(lock);
        for (VRKSVAdminHandle** p = &handles; *p != nullptr; p = &(*p)->next) {
            if (*p == h) {
                *p = h->next;
                found = true;
                break;
            }
        }
    }
    if (found) {
        delete h;
    }
    if (handle != nullptr) {
        *handle = nullptr;
    }
}

bool VRKSVAdminHandle::secure() const { return manager->secure; }

const char* VRKSVAdminHandle::currentURL() const {
    return manager->urls[static_cast<size_t>(currentIndex)].c_str();
}

const char* VRKSVAdminHandle::nextURL(int* start) {
    if (*start == -1) {
        *start = currentIndex;
    }
    currentIndex = (currentIndex + 1) % static_cast<int>(manager->urls.size());
    return currentIndex == *start ? nullptr : currentURL();
}

DSessAdmin* VRKSVAdminHandle::getStub() {
    stub.reset();
    const VRKSVAdminMgr& m = *manager;
    stub = std::make_unique<DSessAdmin>(currentURL(), m.secure ? 4 : 1);
    stub->setTimeout(static_cast<int>(m.timeout));
    if (m.secure) {
        // Key database, stash, the client certificate's label and the FIPS switch; the
        // settings between them mean nothing to this transport and stay empty.
        stub->SetSecure(m.keyFile.c_str(), m.stashFile.c_str(), m.label.c_str(), "", "", "",
                        m.fips ? "true" : "false", nullptr);
        stub->setValidServerDNs(m.serverDNs);
    }
    return stub.get();
}
