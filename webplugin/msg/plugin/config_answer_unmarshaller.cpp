/*
 * Reads the server's configuration answer and puts it straight into the tables, cache settings and
 * host list that the caller's context points to. After the leading count, readEntries takes one
 * element after another and chooses by its type number; cache settings and hosts fetch their
 * further elements from the same iterator. Both tables are locked at the first table entry and
 * stay locked until the reading ends, while the host list is locked only for its own replacement.
 * An error ends the reading, and what was stored before it remains. The logging helpers and the
 * table's insert and find are here as well.
 */
#include "webplugin/msg/plugin/config_answer_unmarshaller.h"

#include <cstdarg>
#include <cstdlib>
#include <new>

#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/sundry/authn_status_map.h"
#include "serviceability/svc/ks_svc.h"
#include "webplugin/core/trace/log.h"
#include "webplugin/plugin/core/plugin_vhost.h"
#include "webplugin/proxyif/ipc/class_new.h"

namespace {

constexpr uint32_t kInvalidEntryLog = 0x35F02296u;

// The write locks of both tables, taken together (always in the same order) at the first table
// entry of the answer and released at its end; a table is emptied at its own first entry.
struct HeldTables {
    // Index 0 is the post URIs and index 1 the flags; begin and readEntries both rely on this.
    GTWPluginConfigTable* tables[2];
    bool emptied[2] = {false, false};
    bool held = false;
    // Frees the locks on each way out of readEntries, in the reverse order of taking them.
    ~HeldTables() {
        if (held) {
            tables[1]->unlock();
            tables[0]->unlock();
        }
    }
    // Must be called before each insert; which is 0 or 1. The first call for a table empties it,
    // later calls only confirm that the locks are held.
    uint32_t begin(int which, uint32_t buckets) {
        // Both tables are required even if the answer fills just one, because both get locked.
        if (tables[0] == nullptr || tables[1] == nullptr)
            return GTW_S_IF_BAD_PARAM;
        if (!held) {
            if (tables[0]->writeLock() != 0)
                return GTW_S_SYS_INVALID;
            if (tables[1]->writeLock() != 0) {
                // held is still false here, so the destructor would not release the first lock.
                tables[0]->unlock();
                return GTW_S_SYS_INVALID;
            }
            held = true;
        }
        // Without this mark each entry would wipe out the ones before it.
        if (emptied[which])
            return GTW_S_OK;
        emptied[which] = true;
        return tables[which]->reset(buckets);
    }
};

uint32_t read_from(const char* payload, int32_t length, int32_t* cursor, GTWProxyIFMsgData& item) {
    return gtw_msg_read_from(payload, length, cursor, item);
}

// Reads one permission map: its count, the "<default>" entry, then one entry per method.
uint32_t read_perm_map(GTWSharedMemIterator& it, GTWPluginVirtualHost& host) {
    GTWProxyIFMsgInt count;
    if (uint32_t st = gtw_msg_read_item(it, count))
        return st;
    // The default entry is compulsory, so a map has at least one entry.
    if (count.get() < 1)
        return GTW_S_IF_UNMARSHAL;
    auto* map = new (std::nothrow) GTWPermMap;
    if (map == nullptr || map->initialize() != 0) {
        delete map;
        return GTW_S_NO_MEMORY;
    }
    uint32_t st = GTW_S_OK;
    for (int32_t i = 0; st == 0 && i < count.get(); ++i) {
        GTWProxyIFMsgNameValue nv;
        if ((st = gtw_msg_read_item(it, nv)) != 0)
            break;
        // Only the first entry is checked, because its permissions become the default for the
        // host.
        if (i == 0 && nv.getName().compare("<default>", -1) != 0) {
            st = GTW_S_IF_UNMARSHAL;
            break;
        }
        GTWActionGroupList* list = nullptr;
        if ((st = GTWActionGroupList::create(nv.getValue(), &list)) != 0)
            break;
        st = i == 0 ? map->setDefaultPerms(list) : map->setPerms(nv.getName(), list);
    }
    // The host receives a complete map or none: a map that failed halfway is deleted here.
    if (st != 0) {
        delete map;
        return st;
    }
    return host.setPermMap(map);
}

}  // namespace

void gtw_plugin_log_status(GTWLog* log, uint32_t status) {
    if (log != nullptr) {
        std::string text = gtw_status_text(status);
        log->log(GTW_LOG_ERROR, __FILE__, __LINE__, "KSWebGTW", text.c_str(),
                 static_cast<int32_t>(text.size()));
    }
}

void gtw_plugin_log_msg(GTWLog* log, uint32_t code, ...) {
    // A null log means that no logging is wanted, so the text is not even looked up.
    if (log == nullptr)
        return;
    error_status_t status = 0;
    char* text = ks_msg_get_msg_utf8(static_cast<error_status_t>(code), &status);
    // Without a usable message text the code itself is logged as a status, and the arguments are
    // dropped. free accepts the null pointer.
    if (text == nullptr || status != 0) {
        free(text);
        gtw_plugin_log_status(log, code);
        return;
    }
    va_list args;
    va_start(args, code);
    log->flog(GTW_LOG_ERROR, __FILE__, __LINE__, "KSWebGTW", text, args);
    va_end(args);
    // The text belongs to the caller and is released on both paths.
    free(text);
}

GTWPluginConfigTable::GTWPluginConfigTable() {
    int st = gtwthread_rwlock_init(&m_lock, nullptr);
    GTW_ASSERT(st == 0);
}

GTWPluginConfigTable::~GTWPluginConfigTable() {
    gtwthread_rwlock_destroy(&m_lock);
}

// Takes no lock: the caller must hold the write lock, as readEntries does through HeldTables.
uint32_t GTWPluginConfigTable::insert(const GTWStringRef& name, int32_t value) {
    auto* key = new GTWString;
    auto* v = new (std::nothrow) int32_t(value);
    if (key == nullptr || v == nullptr || !key->assign(name.getData(), name.getLen()) ||
        m_table.insert(key, v) != 0) {
        // The table takes over key and value only if its insert returns 0; otherwise both are
        // released here.
        delete key;
        delete v;
        return GTW_S_NO_MEMORY;
    }
    return GTW_S_OK;
}

// Writes to value only on success, so a caller can preset it. Takes no lock itself.
bool GTWPluginConfigTable::find(const GTWStringRef& name, int32_t* value) const {
    GTWString key;
    if (!key.assign(name.getData(), name.getLen()))
        return false;
    int32_t* v = m_table.findValue(key);
    if (v == nullptr)
        return false;
    *value = *v;
    return true;
}

uint32_t GTWConfigAnswerUnmarshaller::unmarshal(GTWSharedMemIterator& iterator, void* context) {
    auto* c = static_cast<GTWConfigAnswerContext*>(context);
    if (c == nullptr)
        return GTW_S_IF_BAD_PARAM;
    // The count has to be read to get past the first element; the loop in readEntries goes by the
    // elements left, not by this number.
    if (uint32_t st = gtw_msg_read_item(iterator, m_count))
        return st;
    return readEntries(iterator, *c);
}

uint32_t GTWConfigAnswerUnmarshaller::readEntries(GTWSharedMemIterator& it,
                                                  GTWConfigAnswerContext& c) {
    // Only the pointers are set here; no lock is taken until begin is called, so an answer without
    // table entries locks neither.
    HeldTables held{{c.postURIs, c.configFlags}};
    while (it.hasMoreElements()) {
        int32_t length = 0;
        void* payload = nullptr;
        uint32_t st = gtw_msg_next_element(it, &length, &payload);
        const char* p = static_cast<const char*>(payload);
        int32_t cursor = 0;
        GTWProxyIFMsgInt type;
        if (st == 0)
            st = read_from(p, length, &cursor, type);
        if (st == 0) {
            switch (type.get()) {
                case gtw_config_post_uris:
                case gtw_config_flags: {
                    int which = type.get() == gtw_config_post_uris ? 0 : 1;
                    GTWProxyIFMsgNameInt entry;
                    // The entry is read before begin is called, so a broken first entry does not
                    // empty the table.
                    st = read_from(p, length, &cursor, entry);
                    if (st == 0)
                        st = held.begin(which, which == 0 ? c.postURIBuckets : c.configFlagBuckets);
                    if (st == 0)
                        st = held.tables[which]->insert(entry.getName(), entry.getValue());
                    break;
                }
                case gtw_config_urc_info: {
                    GTWProxyIFMsgInt enabled;
                    st = read_from(p, length, &cursor, enabled);
                    if (st != 0)
                        break;
                    // Only 1 switches it on; 0 or 2 gives disabled, and no interval is read.
                    c.urcEnabled = enabled.get() == 1;
                    // Set first, so -1 remains if it is disabled or the interval cannot be read.
                    c.urcMaxPollInterval = -1;
                    if (c.urcEnabled) {
                        GTWProxyIFMsgInt interval;
                        // Takes the next element here, so the loop does not mistake it for a new
                        // entry.
                        if ((st = gtw_msg_read_item(it, interval)) == 0)
                            c.urcMaxPollInterval = interval.get();
                    }
                    break;
                }
                case gtw_config_vhost_info: {
                    GTWProxyIFMsgInt count;
                    st = read_from(p, length, &cursor, count);
                    if (st == 0)
                        st = readHosts(it, c, count.get());
                    break;
                }
                default: {
                    gtw_plugin_log_msg(c.log, kInvalidEntryLog, type.get());
                    // Returns at once, because the message with the type number is already logged
                    // and the status below would log it twice.
                    return GTW_S_BAD_CMD_INVALID;
                }
            }
        }
        if (st != 0) {
            gtw_plugin_log_status(c.log, st);
            return st;
        }
    }
    return GTW_S_OK;
}

// Replaces the server's hosts in the list with count new ones read from the iterator.
uint32_t GTWConfigAnswerUnmarshaller::readHosts(GTWSharedMemIterator& it,
                                                GTWConfigAnswerContext& c, int32_t count) {
    // Checked before the list is touched, so a refused count leaves the old hosts in place.
    if (count < 0)
        return GTW_S_IF_UNMARSHAL;
    if (c.vhosts == nullptr)
        return GTW_S_IF_BAD_PARAM;
    if (c.vhosts->writeLock() != 0)
        return GTW_S_SYS_INVALID;
    // The server's hosts are replaced; those of the local file stay behind them.
    for (auto h = c.vhosts->begin(); !h.atEnd();) {
        if ((*h)->isLocal())
            ++h;
        else
            delete c.vhosts->remove(h);
    }
    // Only local hosts are left, so this is the first of them, or the end. Inserting before it
    // each time gives vh1, vh2, then the local ones.
    auto firstLocal = c.vhosts->begin();
    uint32_t st = GTW_S_OK;
    for (int32_t i = 0; st == 0 && i < count; ++i) {
        auto* host = new GTWPluginVirtualHost;
        if (host == nullptr) {
            st = GTW_S_NO_MEMORY;
            break;
        }
        GTWProxyIFMsgString id, branch;
        GTWProxyIFMsgInt flags;
        // The reads must follow the order of the elements, and each step runs only if the one
        // before it succeeded.
        st = gtw_msg_read_item(it, id);
        if (st == 0)
            st = host->setID(id.get());
        if (st == 0)
            st = gtw_msg_read_item(it, branch);
        if (st == 0)
            st = host->setBranch(branch.get());
        if (st == 0)
            st = gtw_msg_read_item(it, flags);
        if (st == 0) {
            host->setFlags(static_cast<uint32_t>(flags.get()));
            st = read_perm_map(it, *host);
        }
        if (st == 0 && c.vhosts->insertBefore(firstLocal, host) != 0)
            st = GTW_S_NO_MEMORY;
        // A host that did not get into the list is deleted here; those inserted earlier stay.
        if (st != 0)
            delete host;
    }
    // Failures inside the loop end it without returning, so that this unlock is reached.
    c.vhosts->unlock();
    return st;
}
