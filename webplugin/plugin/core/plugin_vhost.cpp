/*
 * Turns action-group texts into named sets of letters, stores such sets per request method, and
 * finds virtual hosts by name and protocol. A text goes through GTWActionGroupList::initialize,
 * which cuts it at the brackets and lets addGroup create or extend groups; resolveActionGroupList
 * then compares a granted list with a required one. A permission map hands out the list for a
 * method or its default. Hosts are compared through a key, and callers take the host list's lock
 * themselves. Letting go of a write lock gives the list a new generation number, which tells
 * readers that what they remembered may be stale.
 */
#include "webplugin/plugin/core/plugin_vhost.h"

#include <cstring>
#include <new>

#include "serviceability/nqs/nqs.h"
#include "serviceability/base/gtw_assert.h"
#include "webplugin/core/msg/status.h"
#include "serviceability/base/svc_handles.h"

// ---- Action groups -------------------------------------------------------------------------

GTWActionGroup::GTWActionGroup(GTWString* name, GTWString* actions)
    : m_name(name), m_actions(actions) {
    GTW_ASSERT(name);
}

GTWActionGroup::~GTWActionGroup() {
    delete m_name;
    delete m_actions;
}

bool GTWActionGroup::match(const GTWString& name) const {
    GTW_ASSERT(m_name);
    return m_name->getLen() == name.getLen() &&
           memcmp(m_name->getData(), name.getData(), static_cast<size_t>(name.getLen())) == 0;
}

// Every letter must occur in the group, in any order: "rwx" covers "xr" but not "rq". No letters
// at all are covered even by a group whose m_actions is null.
bool GTWActionGroup::checkActions(const GTWString& letters) const {
    for (int32_t i = 0; i < letters.getLen(); ++i) {
        if (m_actions == nullptr ||
            memchr(m_actions->getData(), letters.getData()[i],
                   static_cast<size_t>(m_actions->getLen())) == nullptr)
            return false;
    }
    return true;
}

// Letters are appended without looking for duplicates, so "ab" plus "b" gives "abb"; checkActions
// only asks whether a letter is present, so repeats change nothing.
uint32_t GTWActionGroup::addActions(const GTWString& letters) {
    if (m_actions == nullptr) {
        m_actions = new GTWString;
        if (m_actions == nullptr)
            return GTW_S_NO_MEMORY;
    }
    return m_actions->append(letters.getData(), letters.getLen()) ? GTW_S_OK : GTW_S_NO_MEMORY;
}

GTWActionGroupKey::GTWActionGroupKey(const GTWString* groupName) : m_name(groupName) {
    GTW_ASSERT(groupName);
}

// Gives equality only, not an order, so a search that depends on sorted entries cannot use this
// key. The key keeps just the pointer to the name, which must outlive it.
int GTWActionGroupKey::compare(const GTWActionGroup& group) const {
    return group.match(*m_name) ? 0 : 1;
}

uint32_t GTWActionGroupList::addGroup(const char* name, int32_t nameLength, const char* actions,
                                      int32_t actionLength) {
    GTWString key;
    if (!key.assign(name, nameLength))
        return GTW_S_NO_MEMORY;
    GTWString letters;
    if (actionLength > 0 && !letters.assign(actions, actionLength))
        return GTW_S_NO_MEMORY;
    // A name seen before extends its group, which keeps names unique within the list;
    // resolveActionGroupList relies on this, as it looks at the first match only.
    auto found = find(GTWActionGroupKey(&key));
    if (!found.atEnd())
        return (*found)->addActions(letters);
    auto* n = new GTWString(key);
    auto* a = new GTWString(letters);
    // The copy constructor returns no status, so a copy that ran short of memory is recognised by
    // its length.
    if (n == nullptr || a == nullptr || n->getLen() != key.getLen() ||
        a->getLen() != letters.getLen()) {
        delete n;
        delete a;
        return GTW_S_NO_MEMORY;
    }
    auto* group = new GTWActionGroup(n, a);
    if (group == nullptr) {
        delete n;
        delete a;
        return GTW_S_NO_MEMORY;
    }
    // From here the group owns both strings, so deleting it frees them too.
    if (uint32_t st = append(group)) {
        delete group;
        return st;
    }
    return GTW_S_OK;
}

uint32_t GTWActionGroupList::create(const GTWStringRef& text, GTWActionGroupList** out) {
    *out = nullptr;
    auto* list = new GTWActionGroupList;
    if (list == nullptr)
        return GTW_S_NO_MEMORY;
    if (uint32_t st = list->initialize(text)) {
        delete list;
        return st;
    }
    *out = list;
    return GTW_S_OK;
}

// Traced for "a[g]b[g]c": "a" goes to primary, the first "[g]" creates g with "b", and the second
// extends it to "bc". An empty text still yields a primary group without letters, while "[g]x"
// yields no primary, because its bracket is the first character.
uint32_t GTWActionGroupList::initialize(const GTWStringRef& textRef) {
    if (m_initialized)
        return GTW_S_ALREADY_INIT;
    GTWString copy;  // a terminated copy for the code-set-aware search
    if (!copy.assign(textRef.getData(), textRef.getLen()))
        return GTW_S_NO_MEMORY;
    const char* text = copy.getData();
    const char* end = text + copy.getLen();
    nqs_cs_t utf8 = gtwsvc_get_utf8_code_page();
    auto find = [&](const char* from, int c) -> const char* {
        if (from >= end)
            return nullptr;
        const char* p = utf8 != nullptr ? nqs_strchr(utf8, from, c) : strchr(from, c);
        return p != nullptr && p < end ? p : nullptr;
    };
    const char* open = find(text, '[');
    uint32_t st = GTW_S_OK;
    if (open != text) {
        const char* stop = open != nullptr ? open : end;
        st = addGroup("primary", 7, text, static_cast<int32_t>(stop - text));
    }
    while (st == 0 && open != nullptr) {
        // The search runs for "]" only, so a "[" inside a name is part of it: "[a[b]c" gives the
        // group "a[b" the letter "c".
        const char* close = find(open + 1, ']');
        if (close == nullptr) {
            st = GTW_S_URC_BAD_ACTIONS;
            break;
        }
        const char* next = find(close + 1, '[');
        const char* stop = next != nullptr ? next : end;
        st = addGroup(open + 1, static_cast<int32_t>(close - open - 1), close + 1,
                      static_cast<int32_t>(stop - close - 1));
        open = next;
    }
    // Groups added before the error are dropped, so no caller works with half a text;
    // m_initialized stays false and the list can be initialised again.
    if (st != 0) {
        clear();
        return st;
    }
    m_initialized = true;
    return GTW_S_OK;
}

uint32_t GTWActionGroupList::shutdown() {
    clear();
    m_initialized = false;
    return 0;
}

// A required group must exist by name among the granted ones even when it asks for no letters. An
// empty required list is always covered.
bool GTWActionGroupList::resolveActionGroupList(const GTWActionGroupList& required) const {
    for (auto r = required.begin(); !r.atEnd(); ++r) {
        const GTWActionGroup* need = *r;
        const GTWActionGroup* have = nullptr;
        for (auto g = begin(); !g.atEnd() && have == nullptr; ++g) {
            if ((*g)->match(need->name()))
                have = *g;
        }
        if (have == nullptr)
            return false;
        if (need->actions() != nullptr && !have->checkActions(*need->actions()))
            return false;
    }
    return true;
}

// ---- Permission map ------------------------------------------------------------------------

GTWPermMap::~GTWPermMap() {
    shutdown();
}

uint32_t GTWPermMap::initialize() {
    if (m_methods.initialize(5, true) != 0)
        return GTW_S_NO_MEMORY;
    delete m_default;
    m_default = nullptr;
    return 0;
}

uint32_t GTWPermMap::setDefaultPerms(GTWActionGroupList* list) {
    delete m_default;
    m_default = list;
    return 0;
}

uint32_t GTWPermMap::setPerms(GTWStringRef* method, GTWActionGroupList* list) {
    GTW_ASSERT(method != (GTWStringRef*)0);
    return m_methods.insert(method, list);
}

// The name's copy goes into m_names first, because the key refers to its bytes. Once appended, the
// copy belongs to m_names, so the later failure paths free only the key and the list.
uint32_t GTWPermMap::setPerms(const GTWStringRef& method, GTWActionGroupList* list) {
    auto* name = new GTWString;
    GTWStringRef* key = nullptr;
    if (name == nullptr || !name->assign(method.getData(), method.getLen()) ||
        m_names.append(name) != 0) {
        delete name;
        delete list;
        return GTW_S_NO_MEMORY;
    }
    key = new GTWStringRef(*name);
    if (key == nullptr) {
        delete list;
        return GTW_S_NO_MEMORY;
    }
    uint32_t st = m_methods.insert(key, list);
    if (st != 0) {
        delete key;
        delete list;
    }
    return st;
}

// A method stored with a null list is treated like an unknown one and gets the default.
GTWActionGroupList* GTWPermMap::getPerms(const GTWStringRef& method) const {
    auto it = m_methods.find(method);
    if (!it.atEnd() && it.value() != nullptr)
        return it.value();
    return m_default;
}

uint32_t GTWPermMap::shutdown() {
    // The table goes before the names, since its keys refer to the strings in m_names.
    m_methods.clear();
    m_names.clear();
    delete m_default;
    m_default = nullptr;
    return 0;
}

// ---- Virtual hosts -------------------------------------------------------------------------

GTWPluginVirtualHost::~GTWPluginVirtualHost() {
    delete m_permMap;
}

uint32_t GTWPluginVirtualHost::setID(const GTWStringRef& id) {
    return m_id.assign(id.getData(), id.getLen()) ? GTW_S_OK : GTW_S_NO_MEMORY;
}

uint32_t GTWPluginVirtualHost::setBranch(const GTWStringRef& branch) {
    return m_branch.assign(branch.getData(), branch.getLen()) ? GTW_S_OK : GTW_S_NO_MEMORY;
}

uint32_t GTWPluginVirtualHost::setPermMap(GTWPermMap* map) {
    delete m_permMap;
    m_permMap = map;
    return 0;
}

// A host with neither protocol flag matches nothing, whatever its name.
bool GTWPluginVirtualHost::match(const GTWStringRef& name, bool secure) const {
    if (!(m_flags & (secure ? GTW_PVH_SECURE : GTW_PVH_UNSECURE)))
        return false;
    return GTWStringRef(m_id).compare(name, m_id.getComparator()) == 0;
}

// Only the address of the name is kept, so the caller's object must live as long as the key is
// used.
uint32_t GTWPluginVirtualHostKey::initialize(const GTWStringRef& name, bool secure) {
    m_name = &name;
    m_secure = secure;
    m_byMatch = true;
    return 0;
}

uint32_t GTWPluginVirtualHostKey::initialize(const GTWStringRef& name) {
    m_name = &name;
    m_byMatch = false;
    return 0;
}

// After initialize with a protocol, equal names alone are not enough: for a secure-only "www", a
// key for "www" without security gets -1, so a search can go on to another "www" entry. A key made
// from the name alone ignores the flags.
int GTWPluginVirtualHostKey::compare(const GTWPluginVirtualHost& host) const {
    if (m_byMatch && host.match(*m_name, m_secure))
        return 0;
    int names = m_name->compare(host.getID().getData(), host.getID().getLen());
    if (!m_byMatch || names != 0)
        return names;
    return m_secure ? 1 : -1;
}

namespace {
// Generations of every list come from one counter, so that a list made where another was
// freed never repeats one of the old list's numbers.
std::atomic<uint64_t> g_nextGeneration{1};
}  // namespace

GTWPluginVirtualHostList::GTWPluginVirtualHostList()
    : GTWSearchableList<GTWPluginVirtualHost, GTWPluginVirtualHostKey>(true),
      m_generation(g_nextGeneration.fetch_add(1)) {
    int st = gtwthread_rwlock_init(&m_lock, nullptr);
    GTW_ASSERT(st == 0);
}

GTWPluginVirtualHostList::~GTWPluginVirtualHostList() {
    gtwthread_rwlock_destroy(&m_lock);
}

int GTWPluginVirtualHostList::readLock() const {
    return gtwthread_rwlock_rdlock(&m_lock);
}
int GTWPluginVirtualHostList::writeLock() const {
    int rc = gtwthread_rwlock_wrlock(&m_lock);
    // Counted only once the lock is held, so that a failed attempt cannot make a reader's unlock
    // look like a writer's.
    if (rc == 0)
        m_writeHolds.fetch_add(1, std::memory_order_relaxed);
    return rc;
}
int GTWPluginVirtualHostList::unlock() const {
    // Only the writer can see a write hold here: readers and the writer never hold together.
    if (m_writeHolds.load(std::memory_order_relaxed) > 0) {
        m_writeHolds.fetch_sub(1, std::memory_order_relaxed);
        // The number changes before the lock is released. In the other order a reader could get in
        // between and see the changed hosts under the old generation.
        m_generation.store(g_nextGeneration.fetch_add(1), std::memory_order_release);
    }
    return gtwthread_rwlock_unlock(&m_lock);
}
