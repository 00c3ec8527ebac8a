// Statuses, releases and attribute lists of the authorization API.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/ksauthzn/azn_internal.h"
#include "platform/ksutil/text_assign.h"

namespace ksazn {

// Keeps named lists of typed values and offers them to C callers through 64-bit handles. An API
// call checks its arguments, turns the handle into a shared_ptr through attrlists(), then reads or
// changes the list with no lock on the list itself, so callers must not change one list from two
// threads. Getters copy a value out and hand back malloc'ed memory that the matching azn_release
// function frees. Memory is recycled twice: a cleared list keeps small entries for its next names,
// and a thread keeps a few dropped lists for its next empty ones.
const std::vector<Value>* AttrList::find(std::string_view name) const {
    for (const auto& e : m_entries) {
        if (e.first == name) {
            return &e.second;
        }
    }
    return nullptr;
}

std::vector<Value>* AttrList::find(std::string_view name) {
    return const_cast<std::vector<Value>*>(std::as_const(*this).find(name));
}

// What a clear keeps for reuse, at most: a few small entries (a list with more names, or
// with large values, is not one a caller refills per request).
constexpr size_t kKeptEntries = 8;
constexpr size_t kKeptValues = 4;
constexpr size_t kKeptBytes = 4096;

// Kept entries add up over several clears until eight are held. With six already kept and five
// small entries in the list, the first two are kept and the other three are freed by the final
// clear.
void AttrList::clear() {
    for (Entry& e : m_entries) {
        if (m_dropped.size() == kKeptEntries) {
            break;
        }
        // Capacity is counted instead of size, because the whole buffer stays allocated while the
        // entry is kept, however short its text was.
        size_t bytes = e.first.capacity();
        for (const Value& v : e.second) {
            bytes += v.bytes.capacity();
        }
        // Both limits are inclusive: four values with 4096 bytes in total are kept, while a fifth
        // value or one more byte lets the entry go.
        if (e.second.size() <= kKeptValues && bytes <= kKeptBytes) {
            m_dropped.push_back(std::move(e));
        }
    }
    m_entries.clear();
}

// The entry comes back with its new name but with its former values still inside, so the caller
// must clear or overwrite them: append does the first, add_text the second. It goes to the end of
// m_entries, which keeps insertion order, and the pointer holds only until m_entries next grows or
// shrinks.
AttrList::Entry* AttrList::reuse(std::string_view name) {
    if (m_dropped.empty()) {
        return nullptr;
    }
    Entry& e = m_entries.emplace_back(std::move(m_dropped.back()));
    m_dropped.pop_back();
    // Assigning into the old string reuses its buffer when the new name fits.
    e.first.assign(name);
    return &e;
}

// A new name with its one value, moved in (a braced list would copy the value).
void AttrList::append(std::string_view name, Value&& v) {
    // The name is not looked up here. Callers must have seen find() fail first, since a second
    // entry of the same name would be hidden behind the first one.
    if (Entry* e = reuse(name)) {
        // Drops the values left from the entry's former name; the vector keeps its room for the
        // push that follows.
        e->second.clear();
        e->second.push_back(std::move(v));
        return;
    }
    Entry& e = m_entries.emplace_back(std::string(name), std::vector<Value>());
    e.second.push_back(std::move(v));
}

// A known name gets one more value. A new name prefers a dropped entry and falls back to a fresh
// one, which append makes because its own call to reuse finds nothing kept either.
void AttrList::add_text(std::string_view name, std::string_view text, uint32_t type) {
    if (auto* values = find(name)) {
        values->push_back(Value::text(text, type));
        return;
    }
    Entry* e = reuse(name);
    if (e == nullptr) {
        append(name, Value::text(text, type));
        return;
    }
    // Without a former value there is no text buffer to take over, so an ordinary value is built.
    if (e->second.empty()) {
        e->second.push_back(Value::text(text, type));
        return;
    }
    // The dropped entry's first value takes the text in its own buffer.
    e->second.resize(1);
    Value& v = e->second.front();
    // The old value must end up equal to what Value::text would build, because operator== compares
    // the number and the pobj too. A field added to Value has to be reset here as well, or data of
    // the former name would show through.
    v.type = type;
    v.bytes.assign(text);
    v.number = 0;
    v.pobj.name.clear();
    v.pobj.type = 0;
    v.pobj.description.clear();
    v.pobj.attachable = 0;
}

// Values of one name may repeat: adding "a" twice gives two values, at indexes 0 and 1.
void AttrList::add(std::string_view name, Value&& v) {
    if (auto* values = find(name)) {
        values->push_back(std::move(v));
        return;
    }
    append(name, std::move(v));
}

// A name that is already present keeps its place in the order; only its values change.
void AttrList::set(std::string_view name, Value&& v) {
    if (auto* values = find(name)) {
        values->clear();
        values->push_back(std::move(v));
        return;
    }
    append(name, std::move(v));
}

// The entry is destroyed, not kept for reuse as in clear. Returning at once is needed because the
// erase invalidates the iterator, and it suffices because the add paths keep names unique.
bool AttrList::erase(std::string_view name) {
    for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
        if (it->first == name) {
            m_entries.erase(it);
            return true;
        }
    }
    return false;
}

// Values of other types are skipped: for a number followed by the text "a", the result is "a". The
// pointer leads into the list and is valid only until that value is changed or removed.
const std::string* AttrList::first_text(std::string_view name) const {
    const auto* values = find(name);
    if (values == nullptr) {
        return nullptr;
    }
    for (const auto& v : *values) {
        if (v.type == AZN_VALUE_TYPE_STRING || v.type == AZN_VALUE_TYPE_CODESET_STRING) {
            return &v.bytes;
        }
    }
    return nullptr;
}

void AttrList::reset_text(std::string_view name, std::string_view text) {
    // The short way needs exactly one name with exactly one value of plain string type. A code set
    // string goes the long way, since the result must have the plain type.
    if (m_entries.size() == 1 && m_entries.front().first == name &&
        m_entries.front().second.size() == 1 &&
        m_entries.front().second.front().type == AZN_VALUE_TYPE_STRING) {
        ksutil::assign_text(m_entries.front().second.front().bytes, text.data(), text.size());
        return;
    }
    // Clearing first puts the small entries aside, so add_text can take one of them straight back
    // with its buffers.
    clear();
    add_text(name, text);
}

HandleTable<AttrList>& attrlists() {
    return TableOf<AttrList>::get();
}

namespace {

// The lists the thread dropped last, emptied, kept for its next empty ones: a caller that
// makes and drops lists per request (decision contexts and permission information) reuses
// them instead of allocating each anew.
constexpr size_t kSpareLists = 4;
// A thread's emptied lists, kept for its next ones. Another thread-local's destructor may
// still drop or make a list at thread exit after the spares are gone: t_spares_gone (trivially
// destructible, so valid to the end) then says to free it and to make new ones.
thread_local bool t_spares_gone = false;
struct SpareLists {
    std::vector<std::shared_ptr<AttrList>> lists;
    // The destructor's body runs before the member vector is destroyed, so the flag is already set
    // while the spare lists are being freed.
    ~SpareLists() { t_spares_gone = true; }
};
thread_local SpareLists t_spare_lists;

}  // namespace

// Takes the contents by move into a new object and leaves the thread's spares alone, as those
// serve only lists that start empty.
azn_attrlist_h_t new_attrlist(AttrList list) {
    return attrlists().add(std::make_shared<AttrList>(std::move(list)));
}

// Lists were cleared when they were put aside, so one taken from here has no names but may still
// hold dropped entries whose buffers its next names use.
std::shared_ptr<AttrList> spare_attrlist() {
    if (t_spares_gone) {
        return std::make_shared<AttrList>();
    }
    std::vector<std::shared_ptr<AttrList>>& spare = t_spare_lists.lists;
    if (spare.empty()) {
        return std::make_shared<AttrList>();
    }
    std::shared_ptr<AttrList> list = std::move(spare.back());
    spare.pop_back();
    return list;
}

azn_attrlist_h_t new_empty_attrlist() {
    return attrlists().add(spare_attrlist());
}

// The handle is taken out of the table first, so no later find can reach the list. A list that is
// not put aside is freed when its last holder lets go, which may be a call still running in
// another thread.
bool drop_attrlist(azn_attrlist_h_t handle) {
    std::shared_ptr<AttrList> list = attrlists().take(handle);
    if (!list) {
        return false;
    }
    if (t_spares_gone) {
        return true;
    }
    std::vector<std::shared_ptr<AttrList>>& spare = t_spare_lists.lists;
    // Out of the table, a list held by nobody else can be reached by nobody else; the fence
    // orders the last other holder's use before the reuse.
    if (list.use_count() == 1 && spare.size() < kSpareLists) {
        std::atomic_thread_fence(std::memory_order_acquire);
        // Clearing happens here and not at reuse, so idle lists do not hold on to large values. By
        // the limits above, a thread's four spares keep at most 4 * 8 * 4096 bytes, or 128 KiB, of
        // counted name and value buffers.
        list->clear();
        spare.push_back(std::move(list));
    }
    return true;
}

namespace {

// Uses malloc because the release functions call free. The length comes from the string, so
// embedded zero bytes are copied too, and an empty string still gets a one-byte block: null means
// only that memory ran out.
char* dup_text(const std::string& s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (p != nullptr) {
        std::memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
    }
    return p;
}

// The value at index of name, or the status that says why there is none.
azn_status_t value_at(azn_attrlist_h_t list, const char* name, uint32_t index, Value* out) {
    // The checks run from name to handle to attribute to index, and the first that fails decides
    // the status. Indexes start at 0, so with two values index 2 gives AZN_S_ATTR_VALUE_NOT_FOUND.
    // The value is copied to out, which stays untouched on failure.
    if (name == nullptr) {
        return status(AZN_S_INVALID_ATTR_NAME);
    }
    auto l = attrlists().find(list);
    if (!l) {
        return status(AZN_S_INVALID_ATTRLIST_HDL);
    }
    const auto* values = l->find(name);
    if (values == nullptr) {
        return status(AZN_S_ATTR_NOT_FOUND);
    }
    if (index >= values->size()) {
        return status(AZN_S_ATTR_VALUE_NOT_FOUND);
    }
    *out = (*values)[index];
    return 0;
}

// One typed getter: the value at the index when its type is one of `types` (a bit per
// type; 0 takes any), handed to `take` for the caller's form.
template <class Out, class Take>
azn_status_t typed_value(azn_attrlist_h_t list, const char* name, uint32_t index, Out* out,
                         uint32_t types, Take take) {
    // The output pointer is checked before the list is looked at, and the caller's variable is
    // written only by take, so a missing value or a wrong type leaves it as it was.
    if (out == nullptr) {
        return status(AZN_S_INVALID_OUTPUT_PARAM);
    }
    Value v;
    azn_status_t st = value_at(list, name, index, &v);
    if (st != 0) {
        return st;
    }
    // The range test must come before the shift, as shifting a 32-bit number by 32 or more is
    // undefined. With text types 1 and 4 the mask is 2 + 16 = 18; a buffer of type 2 has bit 4,
    // which is not in 18, and is refused.
    if (types != 0 && (v.type >= 32 || (types & (1u << v.type)) == 0)) {
        return status(AZN_S_ATTR_INVALID_TYPE);
    }
    return take(v, out);
}

// The type must be below 32, the width of the mask.
constexpr uint32_t bit(uint32_t type) { return 1u << type; }

// Shared end of the adders that build a Value first. The shared_ptr from find keeps the list alive
// through the add even if its handle is deleted meanwhile.
azn_status_t add_value(azn_attrlist_h_t list, const char* name, Value&& v) {
    if (name == nullptr || *name == '\0') {
        return status(AZN_S_INVALID_ATTR_NAME);
    }
    auto l = attrlists().find(list);
    if (!l) {
        return status(AZN_S_INVALID_ATTRLIST_HDL);
    }
    // A list handed out belongs to one caller; the API does not lock it further.
    l->add(name, std::move(v));
    return 0;
}

azn_buffer_t new_buffer(const std::string& bytes) {
    auto* b = static_cast<azn_buffer_t>(std::malloc(sizeof(azn_buffer_desc)));
    if (b == nullptr) {
        return nullptr;
    }
    // The length leaves out the terminating NUL, so binary data keeps its exact size.
    b->length = bytes.size();
    b->value = dup_text(bytes);  // NUL-terminated for callers that print it
    // The descriptor is freed when its data cannot be allocated, so the caller gets either a whole
    // buffer or null.
    if (b->value == nullptr) {
        std::free(b);
        return nullptr;
    }
    return b;
}

// The structure and its two texts are separate blocks, which azn_release_pobj frees one by one.
azn_pobj_t new_pobj(const Pobj& p) {
    auto* o = static_cast<azn_pobj_t>(std::calloc(1, sizeof(azn_pobj_desc)));
    if (o == nullptr) {
        return nullptr;
    }
    o->name = dup_text(p.name);
    o->description = dup_text(p.description);
    o->type = p.type;
    o->attachable = p.attachable;
    return o;
}

}  // namespace

}  // namespace ksazn

using namespace ksazn;

extern "C" {

// The major code fills the low 32 bits and the minor the high 32: major 1 with minor 2 gives
// 0x200000001. The minor is widened before the shift, since a 32-bit value cannot be shifted by
// 32. The result is 0 only when both parts are 0.
azn_status_t azn_util_errcode(uint32_t major, uint32_t minor) {
    return static_cast<azn_status_t>(major) | (static_cast<azn_status_t>(minor) << 32);
}
uint32_t azn_error_major(azn_status_t s) { return static_cast<uint32_t>(s & 0xFFFFFFFFu); }
uint32_t azn_error_minor(azn_status_t s) { return static_cast<uint32_t>(s >> 32); }
// Compares with the invalid value only and does not ask a table, so a saved copy of a deleted
// handle still passes.
int azn_util_handle_is_valid(azn_handle_t handle) { return handle != AZN_C_INVALID_HANDLE; }

// The text is allocated for the caller, to be freed with azn_release_string. A status with neither
// part in the tables sets it to null and returns AZN_S_FAILURE.
azn_status_t azn_error_get_string(azn_status_t s, azn_string_t* text) {
    if (text == nullptr) {
        return status(AZN_S_INVALID_OUTPUT_PARAM);
    }
    static const struct {
        uint32_t code;
        const char* text;
    } majors[] = {
        {AZN_S_COMPLETE, "The call completed"},
        {AZN_S_FAILURE, "The authorization call failed"},
        {AZN_S_API_ALREADY_INITIALIZED, "The authorization API is already initialized"},
        {AZN_S_INVALID_CREDS_HDL, "Invalid credentials handle"},
        {AZN_S_INVALID_ATTRLIST_HDL, "Invalid attribute list handle"},
        {AZN_S_INVALID_PROTECTED_RESOURCE, "Invalid protected object name"},
        {AZN_S_INVALID_OPERATION, "Invalid operation: unknown action or action group"},
        {AZN_S_INVALID_ENTITLEMENTS_SVC, "Unknown entitlements service"},
        {AZN_S_INVALID_MECHANISM, "Unknown mechanism"},
        {AZN_S_INVALID_MECHANISM_INFO, "Invalid mechanism information"},
        {AZN_S_INVALID_PAC, "Invalid privilege attribute certificate"},
        {AZN_S_INVALID_STRING_VALUE, "Invalid string value"},
        {AZN_S_INVALID_BUFFER, "Invalid buffer"},
        {AZN_S_INVALID_ATTR_NAME, "Invalid attribute name"},
        {AZN_S_ATTR_INVALID_TYPE, "The attribute value has another type"},
        {AZN_S_INVALID_SUBJECT_INDEX, "Invalid subject index"},
        {AZN_S_ATTR_VALUE_NOT_FOUND, "No attribute value at that index"},
        {AZN_S_ATTR_NOT_FOUND, "The attribute is not present"},
        {AZN_S_INVALID_INIT_DATA, "Invalid initialization data"},
        {AZN_S_INVALID_POLICY_UPDATE_HDL, "Invalid policy update handle"},
        {AZN_S_INVALID_OUTPUT_PARAM, "A required output parameter is missing"},
        {AZN_S_API_UNINITIALIZED, "The authorization API is not initialized"},
    };
    static const struct {
        uint32_t code;
        const char* text;
    } minors[] = {
        {KSAZN_E_NO_MEMORY, "out of memory"},
        {KSAZN_E_POLICY_FILE, "the policy could not be read"},
        {KSAZN_E_PAC_MAC, "the PAC was changed or signed with an unknown key"},
        {KSAZN_E_PAC_KEY, "no PAC key is configured (the PAC key file is not set, missing or holds no key)"},
        {KSAZN_E_PAC_FORMAT, "the PAC is malformed"},
        {KSAZN_E_USER_UNKNOWN, "the user is not in the registry"},
        {KSAZN_E_REGISTRY, "the registry failed"},
        {KSAZN_E_OBJECT_NAME, "not an absolute protected object name"},
        {KSAZN_E_NO_POP, "no POP is attached"},
    };
    const char* major_text = nullptr;
    for (const auto& m : majors) {
        if (m.code == azn_error_major(s)) {
            major_text = m.text;
        }
    }
    const char* minor_text = nullptr;
    for (const auto& m : minors) {
        if (m.code == azn_error_minor(s)) {
            minor_text = m.text;
        }
    }
    // Holds every pair of texts from the tables with room to spare; snprintf would cut a longer
    // one at 255 characters.
    char buf[256];
    if (major_text == nullptr && minor_text == nullptr) {
        *text = nullptr;
        return status(AZN_S_FAILURE);
    }
    // A known minor follows its major, as in "Invalid buffer: out of memory", or follows "Failure"
    // when the major is unknown. Without a known minor the major's text stands alone.
    if (minor_text != nullptr) {
        std::snprintf(buf, sizeof buf, "%s: %s", major_text != nullptr ? major_text : "Failure",
                      minor_text);
    } else {
        std::snprintf(buf, sizeof buf, "%s", major_text);
    }
    *text = dup_text(buf);
    return *text != nullptr ? 0 : failure(KSAZN_E_NO_MEMORY);
}

// A null argument and a null string are both accepted. Setting the caller's pointer to null makes
// a second release through it do nothing; the other release functions do the same.
azn_status_t azn_release_string(azn_string_t* text) {
    if (text != nullptr) {
        std::free(*text);
        *text = nullptr;
    }
    return 0;
}

// The array carries no length: the walk ends at the first null element, so an array passed here
// must be null-terminated, as azn_attrlist_get_names makes it.
azn_status_t azn_release_strings(azn_string_t** texts) {
    if (texts != nullptr && *texts != nullptr) {
        for (azn_string_t* p = *texts; *p != nullptr; ++p) {
            std::free(*p);
        }
        std::free(*texts);
        *texts = nullptr;
    }
    return 0;
}

azn_status_t azn_release_buffer(azn_buffer_t* buffer) {
    if (buffer != nullptr && *buffer != nullptr) {
        // The inner block goes first, because its address is read from the descriptor.
        std::free((*buffer)->value);
        std::free(*buffer);
        *buffer = nullptr;
    }
    return 0;
}

azn_status_t azn_release_pobj(azn_pobj_t* pobj) {
    if (pobj != nullptr && *pobj != nullptr) {
        std::free((*pobj)->name);
        std::free((*pobj)->description);
        std::free(*pobj);
        *pobj = nullptr;
    }
    return 0;
}

// The list may be one this thread dropped earlier, but its handle is new.
azn_status_t azn_attrlist_create(azn_attrlist_h_t* list) {
    if (list == nullptr) {
        return status(AZN_S_INVALID_OUTPUT_PARAM);
    }
    *list = new_empty_attrlist();
    return 0;
}

// Deleting the invalid handle counts as success. The caller's variable is reset even when the
// handle is unknown, so a second delete through it returns 0, while one through another copy of
// the handle gets AZN_S_INVALID_ATTRLIST_HDL.
azn_status_t azn_attrlist_delete(azn_attrlist_h_t* list) {
    if (list == nullptr || *list == AZN_C_INVALID_HANDLE) {
        return 0;
    }
    bool known = drop_attrlist(*list);
    *list = AZN_C_INVALID_HANDLE;
    return known ? 0 : status(AZN_S_INVALID_ATTRLIST_HDL);
}

// The new list has its own entries, so later changes to either do not show in the other. The
// source must not be changed by another thread while it is copied.
azn_status_t azn_attrlist_copy(azn_attrlist_h_t list, azn_attrlist_h_t* copy) {
    if (copy == nullptr) {
        return status(AZN_S_INVALID_OUTPUT_PARAM);
    }
    auto l = attrlists().find(list);
    if (!l) {
        return status(AZN_S_INVALID_ATTRLIST_HDL);
    }
    *copy = new_attrlist(*l);
    return 0;
}

azn_status_t azn_attrlist_add_entry(azn_attrlist_h_t list, const char* name, const char* value) {
    if (value == nullptr) {
        return status(AZN_S_INVALID_STRING_VALUE);
    }
    if (name == nullptr || *name == '\0') {
        return status(AZN_S_INVALID_ATTR_NAME);
    }
    auto l = attrlists().find(list);
    if (!l) {
        return status(AZN_S_INVALID_ATTRLIST_HDL);
    }
    // Goes to add_text directly and not through add_value, so that the text can be written into a
    // dropped entry's buffer without building a Value.
    l->add_text(name, value);
    return 0;
}

azn_status_t azn_attrlist_add_entry_buffer(azn_attrlist_h_t list, const char* name,
                                           azn_buffer_t value) {
    // A null data pointer is accepted only with length 0, which stores an empty buffer value.
    if (value == nullptr || (value->length > 0 && value->value == nullptr)) {
        return status(AZN_S_INVALID_BUFFER);
    }
    Value v;
    v.type = AZN_VALUE_TYPE_BUFFER;
    v.bytes.assign(static_cast<const char*>(value->value), value->length);
    return add_value(list, name, std::move(v));
}

azn_status_t azn_attrlist_add_entry_ulong(azn_attrlist_h_t list, const char* name,
                                          azn_ulong_t value) {
    Value v;
    v.type = AZN_VALUE_TYPE_ULONG;
    v.number = value;
    return add_value(list, name, std::move(v));
}

azn_status_t azn_attrlist_add_entry_pobj(azn_attrlist_h_t list, const char* name,
                                         azn_pobj_t value) {
    // A std::string cannot be assigned from a null pointer, so a missing name is refused here and
    // a missing description becomes an empty one below.
    if (value == nullptr || value->name == nullptr) {
        return status(AZN_S_INVALID_BUFFER);
    }
    Value v;
    v.type = AZN_VALUE_TYPE_POBJ;
    v.pobj.name = value->name;
    v.pobj.type = value->type;
    v.pobj.description = value->description != nullptr ? value->description : "";
    v.pobj.attachable = value->attachable;
    return add_value(list, name, std::move(v));
}

// The unnamed code set arguments are ignored and the bytes are stored unconverted. Callers pass
// the plain string type, but the value is stored as a code set string, which the string getter
// accepts as well.
azn_status_t azn_attrlist_add_entry_using_code_sets(azn_attrlist_h_t list, uint32_t,
                                                    const char* name, uint32_t,
                                                    uint32_t value_type, const char* value) {
    if (value == nullptr) {
        return status(AZN_S_INVALID_STRING_VALUE);
    }
    if (value_type != AZN_VALUE_TYPE_STRING) {
        return status(AZN_S_ATTR_INVALID_TYPE);
    }
    return add_value(list, name, Value::text(value, AZN_VALUE_TYPE_CODESET_STRING));
}

// The handle stays valid for refilling the list, unlike after a delete.
azn_status_t ksazn_attrlist_clear(azn_attrlist_h_t list) {
    auto l = attrlists().find(list);
    if (!l) {
        return status(AZN_S_INVALID_ATTRLIST_HDL);
    }
    l->clear();
    return 0;
}

azn_status_t ksazn_attrlist_clear_and_add(azn_attrlist_h_t list, const char* name,
                                          const char* value, size_t value_length) {
    if (value == nullptr) {
        return status(AZN_S_INVALID_STRING_VALUE);
    }
    if (name == nullptr || *name == '\0') {
        return status(AZN_S_INVALID_ATTR_NAME);
    }
    auto l = attrlists().find(list);
    if (!l) {
        return status(AZN_S_INVALID_ATTRLIST_HDL);
    }
    // The value is taken by its given length and needs no terminating NUL, but value_length bytes
    // must be readable; the name is still read up to its NUL.
    l->reset_text(name, std::string_view(value, value_length));
    return 0;
}

// Counts names, not values: a name with three values counts once. For an unknown handle the count
// is left unwritten.
azn_status_t ksazn_attrlist_count_names(azn_attrlist_h_t list, uint32_t* count) {
    if (count == nullptr) {
        return status(AZN_S_INVALID_OUTPUT_PARAM);
    }
    // Read under the shard's lock: no count taken on the list.
    if (!attrlists().peek(list, [count](const AttrList& l) {
            *count = static_cast<uint32_t>(l.entries().size());
        })) {
        return status(AZN_S_INVALID_ATTRLIST_HDL);
    }
    return 0;
}

// Removes the name with all its values; there is no way here to remove just one of them.
azn_status_t azn_attrlist_delete_entry(azn_attrlist_h_t list, const char* name) {
    if (name == nullptr) {
        return status(AZN_S_INVALID_ATTR_NAME);
    }
    auto l = attrlists().find(list);
    if (!l) {
        return status(AZN_S_INVALID_ATTRLIST_HDL);
    }
    return l->erase(name) ? 0 : status(AZN_S_ATTR_NOT_FOUND);
}

azn_status_t azn_attrlist_get_names(azn_attrlist_h_t list, azn_string_t** names) {
    if (names == nullptr) {
        return status(AZN_S_INVALID_OUTPUT_PARAM);
    }
    auto l = attrlists().find(list);
    if (!l) {
        return status(AZN_S_INVALID_ATTRLIST_HDL);
    }
    const auto& entries = l->entries();
    // The extra zeroed element ends the array, so an empty list gives an array holding just a
    // null. Zeroing the rest matters for the failure path in the loop.
    auto* out = static_cast<azn_string_t*>(std::calloc(entries.size() + 1, sizeof(azn_string_t)));
    if (out == nullptr) {
        return failure(KSAZN_E_NO_MEMORY);
    }
    for (size_t i = 0; i < entries.size(); ++i) {
        out[i] = dup_text(entries[i].first);
        if (out[i] == nullptr) {
            // Elements not yet filled are null, so the release frees exactly the names copied so
            // far and then the array. The caller's pointer is set only once all are copied.
            azn_release_strings(&out);
            return failure(KSAZN_E_NO_MEMORY);
        }
    }
    *names = out;
    return 0;
}

azn_status_t azn_attrlist_name_get_num(azn_attrlist_h_t list, const char* name, uint32_t* count) {
    if (count == nullptr) {
        return status(AZN_S_INVALID_OUTPUT_PARAM);
    }
    if (name == nullptr) {
        return status(AZN_S_INVALID_ATTR_NAME);
    }
    auto l = attrlists().find(list);
    if (!l) {
        return status(AZN_S_INVALID_ATTRLIST_HDL);
    }
    const auto* values = l->find(name);
    // An absent name reports both a count of 0 and an error status, whereas a bad handle leaves
    // the count unwritten.
    if (values == nullptr || values->empty()) {
        *count = 0;
        return status(AZN_S_ATTR_NOT_FOUND);
    }
    *count = static_cast<uint32_t>(values->size());
    return 0;
}

azn_status_t azn_attrlist_name_get_num_using_code_set(azn_attrlist_h_t list, uint32_t,
                                                      const char* name, uint32_t* count) {
    return azn_attrlist_name_get_num(list, name, count);
}

azn_status_t azn_attrlist_get_entry_type(azn_attrlist_h_t list, const char* name, uint32_t index,
                                         uint32_t* type) {
    // The mask 0 lets every type through, so a caller can ask for the type first and then choose
    // the matching getter.
    return typed_value(list, name, index, type, 0, [](const Value& v, uint32_t* out) {
        *out = v.type;
        return azn_status_t{0};
    });
}

// The copy has no length with it, so text with an embedded zero byte looks shorter to a C caller.
// It is freed with azn_release_string.
azn_status_t azn_attrlist_get_entry_string_value(azn_attrlist_h_t list, const char* name,
                                                 uint32_t index, azn_string_t* value) {
    return typed_value(list, name, index, value,
                       bit(AZN_VALUE_TYPE_STRING) | bit(AZN_VALUE_TYPE_CODESET_STRING),
                       [](const Value& v, azn_string_t* out) {
        *out = dup_text(v.bytes);
        return *out != nullptr ? azn_status_t{0} : failure(KSAZN_E_NO_MEMORY);
    });
}

// Gives a copy with its length, to be freed with azn_release_buffer.
azn_status_t azn_attrlist_get_entry_buffer_value(azn_attrlist_h_t list, const char* name,
                                                 uint32_t index, azn_buffer_t* value) {
    return typed_value(list, name, index, value, bit(AZN_VALUE_TYPE_BUFFER),
                       [](const Value& v, azn_buffer_t* out) {
        *out = new_buffer(v.bytes);
        return *out != nullptr ? azn_status_t{0} : failure(KSAZN_E_NO_MEMORY);
    });
}

azn_status_t azn_attrlist_get_entry_ulong_value(azn_attrlist_h_t list, const char* name,
                                                uint32_t index, azn_ulong_t* value) {
    return typed_value(list, name, index, value, bit(AZN_VALUE_TYPE_ULONG),
                       [](const Value& v, azn_ulong_t* out) {
        *out = v.number;
        return azn_status_t{0};
    });
}

// Gives a separate copy that outlives the list, to be freed with azn_release_pobj.
azn_status_t azn_attrlist_get_entry_pobj_value(azn_attrlist_h_t list, const char* name,
                                               uint32_t index, azn_pobj_t* value) {
    return typed_value(list, name, index, value, bit(AZN_VALUE_TYPE_POBJ),
                       [](const Value& v, azn_pobj_t* out) {
        *out = new_pobj(v.pobj);
        return *out != nullptr ? azn_status_t{0} : failure(KSAZN_E_NO_MEMORY);
    });
}

// The requested type decides how the untyped pointer is read: it must point to an azn_string_t for
// strings and to an azn_buffer_t for buffers. Other types are refused before the pointer is used.
azn_status_t azn_attrlist_get_entry_using_code_sets(azn_attrlist_h_t list, uint32_t,
                                                    const char* name, uint32_t value_type,
                                                    uint32_t index, uint32_t, void* value) {
    if (value_type == AZN_VALUE_TYPE_STRING) {
        return azn_attrlist_get_entry_string_value(list, name, index,
                                                   static_cast<azn_string_t*>(value));
    }
    if (value_type == AZN_VALUE_TYPE_BUFFER) {
        return azn_attrlist_get_entry_buffer_value(list, name, index,
                                                   static_cast<azn_buffer_t*>(value));
    }
    return status(AZN_S_ATTR_INVALID_TYPE);
}

}  // extern "C"
