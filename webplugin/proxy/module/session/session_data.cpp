/*
 * Keeps a session's data objects in an array of slots indexed by kind key and turns them into
 * name/value strings and back for replication. Objects are stored through addDataObj, deletion is
 * first only a mark, and commitChange later settles both changes and deletions, so marshal has to
 * run before it to see them. A cached text list of the live objects' type and instance names
 * travels with the marshalled values. unmarshal reads that list to create missing objects before
 * it hands them the values.
 */
#include "webplugin/proxy/module/session/session_data.h"
#include "webplugin/proxy/module/session/singleton_session_data.h"

#include <cstdio>
#include <cstring>

#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/msg/msg_log.h"
#include "webplugin/core/msg/msg_tables.h"
#include "webplugin/core/msg/status.h"
#include "webplugin/core/trace/trace.h"
#include "webplugin/proxy/module/session/session_data_key_mgr.h"

namespace {
constexpr uint32_t kUnknownKind = 0x35F02420u;  // QLBIC1056E
constexpr uint32_t kInvalidList = 0x35F0242Au;  // QLBIC1066E
// Entries of this name are credentials: constructTraceString prints their length in place of their
// text.
constexpr char kCredentialName[] = "com.kelvani.vr.qz.credential";
}  // namespace

// Entry name under which marshal sends the list of live objects and unmarshal looks for it.
const char* const GTWSessionDataMgr::m_sessionListName =
    "com.kelvani.vr.webgtw.session.session-data-objects";
const char* const GTWSessionDataMgr::m_sessionListInstance = "session";
const char* const gtw_singleton_session_data_name = "set";

// ---- GTWSessionData ------------------------------------------------------------------------

namespace {

// Null text or a length of zero or less gives an empty string, so the constructors need no checks
// of their own.
std::string copyOf(const char* text, int32_t length) {
    return text != nullptr && length > 0 ? std::string(text, static_cast<size_t>(length))
                                         : std::string();
}

}  // namespace

GTWSessionData::GTWSessionData(const GTWStringRef& type, const GTWStringRef& instance)
    : m_typeText(copyOf(type.getData(), type.getLen())),
      m_instanceText(copyOf(instance.getData(), instance.getLen())) {
    referToNames();
}

GTWSessionData::GTWSessionData(const GTWString& type, const GTWString& instance)
    : m_typeText(copyOf(type.getData(), type.getLen())),
      m_instanceText(copyOf(instance.getData(), instance.getLen())) {
    referToNames();
}

// The references are not copied from the other object: they would point into its strings and
// dangle once it is gone. referToNames aims them at this object's own copies.
GTWSessionData::GTWSessionData(const GTWSessionData& other)
    : m_typeText(other.m_typeText),
      m_instanceText(other.m_instanceText),
      m_session(other.m_session),
      m_changed(other.m_changed),
      m_shared(other.m_shared) {
    referToNames();
}

GTWSessionData& GTWSessionData::operator=(const GTWSessionData& other) {
    if (this != &other) {
        m_typeText = other.m_typeText;
        m_instanceText = other.m_instanceText;
        // Must follow both string assignments, which may move the text to a new buffer and leave
        // the old references dangling.
        referToNames();
        m_session = other.m_session;
        m_changed = other.m_changed;
        m_shared = other.m_shared;
    }
    return *this;
}

// Call again whenever m_typeText or m_instanceText changes, since m_type and m_instance only refer
// to their characters.
void GTWSessionData::referToNames() {
    m_type.set(m_typeText.c_str(), static_cast<int32_t>(m_typeText.size()), true);
    m_instance.set(m_instanceText.c_str(), static_cast<int32_t>(m_instanceText.size()), true);
}

// The base version adds nothing and reports success, so marshal carries on with the next slot.
int GTWSessionData::getData(GTWSessionDataStrings&) const {
    return 0;
}

int GTWSessionData::setData(const GTWSessionDataStrings&) {
    return 0;
}

// Works only for objects made with new; the caller must not touch the object afterwards.
void GTWSessionData::deleteMe() {
    delete this;
}

// The source does the copying, through its clone, into this object. Importing from itself succeeds
// without marking a change, and a failed clone leaves the change mark alone.
int GTWSessionData::import(const GTWSessionData* source) {
    if (source == this)
        return 0;
    int rc = source->clone(this);
    if (rc == 0)
        changed();
    return rc;
}

// A kind that does not override this cannot be the source of an import from another object.
int GTWSessionData::clone(GTWSessionData*) const {
    return static_cast<int>(GTW_S_NOT_SUPPORTED);
}

bool GTWSessionData::matchType(const GTWStringRef& type, const GTWStringRef& instance) const {
    return m_type.getLen() == type.getLen() && m_type.compare(type) == 0 &&
           m_instance.getLen() == instance.getLen() && m_instance.compare(instance) == 0;
}

// ---- GTWSessionDataMgr ---------------------------------------------------------------------

GTWSessionDataMgr::GTWSessionDataMgr(GTWSession* session, const GTWSessionDataKeyManager* keyMgr,
                                     GTWAllocator* allocator)
    : m_allocator(allocator),
      m_keyMgr(keyMgr),
      m_session(session),
      m_dataObjects(allocator) {
    // The slot count is fixed here for the manager's lifetime. If nextKey() gives 5 there are 6
    // slots, for keys 0 to 5; without a key manager there is one slot, key 0.
    m_dataElements = (keyMgr != nullptr ? keyMgr->nextKey() : 0) + 1;
    m_slots = static_cast<Slot*>(GTWAllocator::allocate(
        allocator, sizeof(Slot) * static_cast<uint64_t>(m_dataElements)));
    GTW_ASSERT(m_slots != nullptr);
    // The allocator hands out raw memory, so the slots must be constructed before any method reads
    // them.
    for (int i = 0; i < m_dataElements; ++i)
        new (&m_slots[i]) Slot();
}

GTWSessionDataMgr::~GTWSessionDataMgr() {
    // Has to come first: the slots hold the only record of which objects are owned and must be
    // deleted.
    clear();
    GTWAllocator::deallocate(m_allocator, m_slots);
}

// Deletes the object only if the slot owns it; otherwise the pointer is just dropped. The slot
// ends up ready for reuse.
void GTWSessionDataMgr::emptySlot(Slot& slot) {
    if (slot.owned && slot.data != nullptr)
        slot.data->deleteMe();
    slot.data = nullptr;
    slot.owned = true;
    slot.deleted = false;
}

// A null object does not free the stored one but marks it deleted, because marshal still needs its
// entry names; commitChange frees it. The key must be in range, unlike in getDataObj, which
// answers null.
int GTWSessionDataMgr::addDataObj(int key, GTWSessionData* data, bool owned) {
    GTW_ASSERT(key >= 0 && key < m_dataElements);
    Slot& slot = m_slots[key];
    if (data != nullptr) {
        data->setSession(m_session);
        // Storing the same pointer again must not delete it, or the slot would keep a freed
        // object.
        if (slot.data != nullptr && slot.data != data && slot.owned)
            slot.data->deleteMe();
        // An empty or deleted slot was missing from the cached name list, so filling it makes that
        // list stale.
        if (slot.data == nullptr || slot.deleted)
            invalidateDataObjects();
        slot.data = data;
        slot.owned = owned;
        slot.deleted = false;
    } else if (slot.data != nullptr) {
        slot.deleted = true;
        invalidateDataObjects();
    }
    return 0;
}

GTWSessionData* GTWSessionDataMgr::getDataObj(int key) const {
    if (key < 0 || key >= m_dataElements)
        return nullptr;
    const Slot& slot = m_slots[key];
    // A deleted object already reads as absent, though it stays in its slot until the commit.
    return slot.deleted ? nullptr : slot.data;
}

// Unlike deletion through addDataObj, this leaves no mark behind, so hasChanged and marshal see
// nothing of the dropped objects.
int GTWSessionDataMgr::clear() {
    for (int i = 0; i < m_dataElements; ++i)
        emptySlot(m_slots[i]);
    invalidateDataObjects();
    return 0;
}

// Objects keep their keys, so the target needs at least as many slots as this manager. Whatever
// the target held before is dropped.
int GTWSessionDataMgr::moveSessionData(GTWSessionDataMgr* target) {
    target->clear();
    GTW_ASSERT(target->m_dataElements >= m_dataElements);
    for (int i = 0; i < m_dataElements; ++i) {
        target->m_slots[i] = m_slots[i];
        if (m_slots[i].data != nullptr)
            m_slots[i].data->setSession(target->m_session);
        // Without this reset both managers would own the same object and delete it twice.
        m_slots[i] = Slot();
    }
    invalidateDataObjects();
    target->invalidateDataObjects();
    return 0;
}

bool GTWSessionDataMgr::hasChanged() const {
    for (int i = 0; i < m_dataElements; ++i) {
        const Slot& s = m_slots[i];
        // A pending deletion counts as a change even if the object itself reports none.
        if (s.data != nullptr && (s.deleted || s.data->hasChanged()))
            return true;
    }
    return false;
}

void GTWSessionDataMgr::commitChange() {
    for (int i = 0; i < m_dataElements; ++i) {
        Slot& s = m_slots[i];
        if (s.data == nullptr)
            continue;
        if (s.deleted) {
            // The deletion has had its chance to be marshalled, so the object can go now.
            emptySlot(s);
            invalidateDataObjects();
        } else {
            s.data->commitChange();
        }
    }
}

// Rebuilds the list only after an invalidation. Type "a.b" with instance "x" gives the line "a.b",
// tab, "x", newline. The result is the manager's own string, which a later rebuild overwrites.
const GTWString* GTWSessionDataMgr::getDataObjects() const {
    if (m_listValid)
        return &m_dataObjects;
    m_dataObjects.clear();
    for (int i = 0; i < m_dataElements; ++i) {
        const Slot& s = m_slots[i];
        if (s.data == nullptr || s.deleted)
            continue;
        GTWString line(m_allocator);
        // The line is built apart and added only when complete, so a failed append cannot leave
        // half an entry in the list.
        if (line.append(s.data->type()) && line.append('\t') && line.append(s.data->instance()) &&
            line.append('\n'))
            m_dataObjects.append(line);
    }
    m_listValid = true;
    return &m_dataObjects;
}

// With all set, unchanged live objects are written too; deleted ones are handled either way. The
// first failure returns at once and leaves what was already written in the output.
int GTWSessionDataMgr::marshal(GTWSessionDataStrings* out, bool all) {
    GTW_ASSERT(m_trace);
    GTWSessionDataStrings deleted(m_allocator);
    for (int i = 0; i < m_dataElements; ++i) {
        Slot& s = m_slots[i];
        if (s.data == nullptr)
            continue;
        GTWSessionData* d = s.data;
        GTW_TRACE(m_trace, 5, "marshalling session data for %.*s:%.*s", d->type().getLen(),
                  d->type().getData(), d->instance().getLen(), d->instance().getData());
        int rc = 0;
        if (s.deleted) {
            // A deleted object writes into a separate set, which serves only to learn its entry
            // names; its values are not sent.
            deleted.setDefaults(d->instance(), d->getReplicationPriority());
            rc = d->getData(deleted);
        } else if (all || d->hasChanged()) {
            out->setDefaults(d->instance(), d->getReplicationPriority());
            rc = d->getData(*out);
        }
        if (rc != 0) {
            GTW_TRACE(m_trace, 4, "failure : %#x >>>marshal", static_cast<unsigned>(rc));
            return rc;
        }
    }
    // The name list is added only if the output has entries by now; an output still empty gets
    // none.
    if (out->entries() > 0) {
        static const GTWStringRef session("session", 7, true);
        out->setDefaults(session, GTWSessionData::GTW_REPL_POLICY0);
        const GTWString* list = getDataObjects();
        // The list travels with its terminating zero byte.
        GTWBuffer bytes(list->getData(), list->getLen() + 1);
        out->addBase64String(GTWStringRef(m_sessionListName), bytes);
    }
    // Deleted entries go out under their old name, qualifier and priority with a zero-length
    // value.
    for (auto it = deleted.begin(); !it.atEnd(); ++it) {
        out->setDefaults(it.key()->qualifier(), it.value()->priority());
        out->addString(it.key()->name(), GTWStringRef("", 0, true));
    }
    return 0;
}

int GTWSessionDataMgr::storeCreated(int key, GTWSessionData* data) {
    if (key < 0 || key >= m_dataElements) {
        // A kind registered after this session was built has no slot here.
        GTW_TRACE(m_trace, 4, "ignoring session data of key %d outside %d slots", key,
                  m_dataElements);
        data->deleteMe();
        return 0;
    }
    // The slot takes ownership, and an owned object already there under this key is deleted.
    addDataObj(key, data, true);
    return 0;
}

// Works in two passes: the first makes sure that the listed objects exist, the second lets the
// live objects read their values. An error return does not undo what was stored before it.
int GTWSessionDataMgr::unmarshal(GTWSessionDataStrings* in) {
    GTW_ASSERT(m_trace);
    static const GTWStringRef session("session", 7, true);
    in->setDefaults(session, GTWSessionData::GTW_REPL_POLICY0);
    GTWBinaryString received(m_allocator);
    const char* text = nullptr;
    int32_t length = 0;
    int rc = in->getBase64String(GTWStringRef(m_sessionListName), &received);
    if (rc == 0) {
        GTW_TRACE(m_trace, 5, "Unmarshalling session data - data objects specified in change");
        text = reinterpret_cast<const char*>(received.getData());
        length = received.getLen();
        invalidateDataObjects();
    } else if (rc == static_cast<int>(GTW_S_NOT_AVAILABLE)) {
        // With no list in the change, the manager parses its own, so the first pass finds its
        // objects already in place.
        GTW_TRACE(m_trace, 5, "Unmarshalling session data - data objects not specified in change");
        const GTWString* own = getDataObjects();
        text = own->getData();
        length = own->getLen();
    } else {
        GTW_TRACE(m_trace, 5, "Unmarshalling session data - couldn't check for data objects: %#x",
                  static_cast<unsigned>(rc));
        return rc;
    }
    // The manager's own list changes as objects are stored: parse a copy.
    GTWString list(text, length, m_allocator);
    text = list.getData();
    length = list.getLen();

    int32_t pos = 0;
    while (pos < length) {
        int32_t end = pos;
        // A zero byte ends a line as a newline does, because marshal sends the list with its
        // terminator.
        while (end < length && text[end] != '\n' && text[end] != '\0')
            ++end;
        int32_t p = pos;
        while (p < end && text[p] == ' ')
            ++p;
        int32_t typeStart = p;
        while (p < end && text[p] != '\t')
            ++p;
        int32_t typeLen = p - typeStart;
        int32_t instStart = p;
        int32_t instLen = 0;
        if (p < end) {  // at the tab
            ++p;
            while (p < end && text[p] == ' ')
                ++p;
            instStart = p;
            // The instance ends at a second tab, and the rest of the line is ignored.
            while (p < end && text[p] != '\t')
                ++p;
            instLen = p - instStart;
        }
        pos = end + 1;
        // An empty line ends the list. For "a.b", tab, "x", newline, zero byte, the first round
        // ends at 5 and sets pos to 6; the second, if the zero is counted in the length, finds
        // nothing and stops here.
        if (typeLen == 0 && instLen == 0)
            break;
        if (typeLen == 0 || instLen == 0) {
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kInvalidList, m_sessionListName,
                        m_sessionListInstance, list.getData());
            return static_cast<int>(GTW_S_SYS_INVALID);
        }
        GTWStringRef type(text + typeStart, typeLen);
        GTWStringRef instance(text + instStart, instLen);
        bool found = false;
        for (int i = 0; i < m_dataElements; ++i) {
            Slot& s = m_slots[i];
            // Deleted slots are matched too: being listed again revives the object instead of
            // creating a second one.
            if (s.data != nullptr && s.data->matchType(type, instance)) {
                if (s.deleted)
                    invalidateDataObjects();
                s.deleted = false;
                found = true;
                break;
            }
        }
        if (found)
            continue;
        GTWSessionData* created = nullptr;
        // Stays out of range unless the key manager sets it, so storeCreated would discard an
        // object that came without a key.
        int key = -1;
        rc = m_keyMgr != nullptr ? m_keyMgr->createSessionData(type, instance, &created, &key)
                                 : static_cast<int>(GTW_S_SYS_INVALID);
        if (rc != 0) {
            GTWString t(type, m_allocator);
            GTWString n(instance, m_allocator);
            GTW_MSG_LOG(GTW_SVC_MODULE, GTW_SEV_ERROR, kUnknownKind, t.getData(), n.getData());
            return rc;
        }
        // Success without an object is accepted, and the name is passed over.
        if (created != nullptr)
            storeCreated(key, created);
    }

    for (int i = 0; i < m_dataElements; ++i) {
        Slot& s = m_slots[i];
        if (s.data == nullptr || s.deleted)
            continue;
        GTWSessionData* d = s.data;
        in->setDefaults(d->instance(), GTWSessionData::GTW_REPL_NONE);
        GTW_TRACE(m_trace, 5, "Unmarshalling session data for %.*s:%.*s", d->type().getLen(),
                  d->type().getData(), d->instance().getLen(), d->instance().getData());
        rc = d->setData(*in);
        // These two codes affect only this object, and the others still get their data; any other
        // failure ends the whole call.
        if (rc == static_cast<int>(GTW_S_NOT_AVAILABLE) || rc == static_cast<int>(GTW_S_SYS_INVALID)) {
            GTW_TRACE(m_trace, 5, "ignoring invalid data : %#x", static_cast<unsigned>(rc));
        } else if (rc != 0) {
            GTW_TRACE(m_trace, 4, "unmarshal failure : %#x", static_cast<unsigned>(rc));
            return rc;
        }
    }
    return 0;
}

// Appends to the text without clearing it. Objects whose getData fails are left out, while deleted
// ones are still shown, marked as such.
int GTWSessionDataMgr::constructTraceString(GTWString* out) {
    for (int i = 0; i < m_dataElements; ++i) {
        Slot& s = m_slots[i];
        if (s.data == nullptr)
            continue;
        GTWSessionData* d = s.data;
        GTWSessionDataStrings set(m_allocator);
        set.setDefaults(d->instance(), d->getReplicationPriority());
        if (d->getData(set) != 0)
            continue;
        out->append("Session Data: ");
        out->append(d->type());
        out->append(" - ");
        out->append(d->instance());
        out->append(d->hasChanged() ? " (has changed)\n" : "\n");
        for (auto it = set.begin(); !it.atEnd(); ++it) {
            out->append("   ");
            out->append(it.key()->name());
            // Tested first, so a deleted entry shows neither its value nor its length.
            if (s.deleted) {
                out->append(" = <deleted>\n");
            } else if (it.value()->secret() ||
                       it.key()->name().compare(kCredentialName, -1) == 0) {
                // A credential or a secret is shown by its length only.
                char length[48];
                // The longest result has 28 characters: 4 before the number, at most 11 for a
                // 32-bit value with its sign, and 13 after. With the ending zero that fits the 48
                // bytes.
                snprintf(length, sizeof length, " = <%d characters>\n", it.value()->value().getLen());
                out->append(length);
            } else {
                out->append(" = ");
                out->append(it.value()->value());
                out->append("\n");
            }
        }
    }
    return 0;
}
