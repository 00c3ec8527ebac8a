/*
 * Builds the attribute list of a request and reads the attribute lists of a response. For a
 * request, slots are first counted with reserve or reset, and then addValues and addInt fill them,
 * merging values that share a name. For a response, setResponse takes ownership, find puts a
 * search position on an attribute, and findNext and the getters work from that position. Positions
 * point into the response, so they end with it. Most methods return a status, with 0 for success.
 */
#include "sessionserver/admin/api/vrksv_admin_attrs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "sessionserver/core/svcutl/vrs_svc.h"
#include "sessionserver/core/vrs_util.h"

namespace {

using namespace vrksv_admin_status;

uint32_t no_memory() {
    VRS_LOG_CORE_ERROR("", noMemory);
    return noMemory;
}

// A null op or name is printed as empty text; badFormat can pass both as null after a failed find.
void log_admin(uint32_t msg, const char* op, const char* name) {
    vrs_svc_printf_withfile(vrksv_client_svc_handle, __FILE__, __LINE__, "%s%s", VRKSV_SVC_ADMIN,
                            VRS_SVC_SEV_ERROR, msg, op != nullptr ? op : "",
                            name != nullptr ? name : "");
}

}  // namespace

// Allocates nothing. The first addValues sizes the array from the total, so reserve(1) and then
// reserve(4) give five slots.
uint32_t VRKSVAdminInAttrList::reserve(int n) {
    capacity_ += n;
    return 0;
}

uint32_t VRKSVAdminInAttrList::reset(int n) {
    if (capacity_ != 0) {
        clear();
    }
    capacity_ += n;
    return 0;
}

// Leaves an empty list with no capacity, so a repeated clear does nothing, and slots must be
// reserved again before the next add.
void VRKSVAdminInAttrList::clear() {
    for (int i = 0; i < attributes.m_Size; ++i) {
        dsess_admin_free_attribute(attributes.m_Array[i]);
    }
    free(attributes.m_Array);
    attributes = Attribute_Array{};
    capacity_ = 0;
}

// Adds all the values or none. A name already in the list gets them appended, so names stay
// unique.
uint32_t VRKSVAdminInAttrList::addValues(const char* name, const char* const* values, int n) {
    if (attributes.m_Array == nullptr && capacity_ > 0) {
        attributes.m_Array = static_cast<Attribute**>(calloc(capacity_, sizeof(Attribute*)));
        if (attributes.m_Array == nullptr) {
            return no_memory();
        }
        attributes.m_Size = 0;
    }
    // Without capacity no array exists, and 0 >= 0 stops here before it is used. A full list also
    // refuses values for a name it already has.
    if (attributes.m_Size >= capacity_) {
        return noMemory;
    }
    // Bad arguments get the same status as a failed allocation. Zero values are allowed and give
    // an attribute without any.
    if (name == nullptr || n < 0 || (n > 0 && values == nullptr)) {
        return no_memory();
    }
    Attribute* a = nullptr;
    for (int i = 0; i < attributes.m_Size; ++i) {
        if (strcmp(attributes.m_Array[i]->name, name) == 0) {
            a = attributes.m_Array[i];
            break;
        }
    }
    bool made = false;
    if (a == nullptr) {
        a = new (std::nothrow) Attribute();
        if (a == nullptr || (a->name = strdup(name)) == nullptr) {
            delete a;
            return no_memory();
        }
        made = true;
    }
    const int before = a->values.m_Size;
    // Undoes a partial add. The size is cut back before a new attribute is freed, or the copies
    // would be freed twice.
    auto drop = [&] {
        for (int i = before; i < a->values.m_Size; ++i) {
            free(a->values.m_Array[i]);
        }
        a->values.m_Size = before;
        if (made) {
            dsess_admin_free_attribute(a);
        }
        return no_memory();
    };
    if (n > 0) {
        // Kept apart from the member, because after a failed realloc the old array is still valid
        // and owned by the attribute.
        auto* grown = static_cast<char**>(
            realloc(a->values.m_Array, static_cast<size_t>(before + n) * sizeof(char*)));
        if (grown == nullptr) {
            return drop();
        }
        a->values.m_Array = grown;
        for (int i = 0; i < n; ++i) {
            // An absent text cannot be sent as a value: refused like a failed copy.
            char* copy = values[i] != nullptr ? strdup(values[i]) : nullptr;
            if (copy == nullptr) {
                return drop();
            }
            // The size grows with each copy, so drop frees exactly the copies made so far.
            a->values.m_Array[a->values.m_Size++] = copy;
        }
    }
    // A new attribute joins the list only when complete; until then drop can free it without
    // touching the list.
    if (made) {
        attributes.m_Array[attributes.m_Size++] = a;
    }
    return 0;
}

uint32_t VRKSVAdminInAttrList::addInt(const char* name, int32_t value) {
    // The magnitude in unsigned arithmetic, so that the smallest integer has one too.
    const uint32_t magnitude = value < 0 ? 0u - static_cast<uint32_t>(value)
                                         : static_cast<uint32_t>(value);
    const char* fmt = value < 0 ? "-0x%x" : "0x%x";
    char buf[80];
    int32_t len = vrs_snprintf(buf, sizeof buf, fmt, magnitude);
    if (len < 0) {
        return no_memory();
    }
    if (static_cast<size_t>(len) < sizeof buf) {
        return add(name, buf);
    }
    char* big = static_cast<char*>(malloc(static_cast<size_t>(len) + 1));
    if (big == nullptr) {
        return no_memory();
    }
    vrs_snprintf(big, static_cast<uint32_t>(len) + 1, fmt, magnitude);
    uint32_t st = add(name, big);
    free(big);
    return st;
}

// Frees the response held before, then owns the new one.
void VRKSVAdminOutAttrLists::setResponse(DSessExecuteResponse* response) {
    release();
    response_ = response;
}

void VRKSVAdminOutAttrLists::release() {
    dsess_admin_free_response(response_);
    response_ = nullptr;
    // The old position points into the freed response. Positions kept by callers are not reset
    // here.
    pos_ = VRKSVAdminSearchPos{};
}

int VRKSVAdminOutAttrLists::getListCount() const {
    return response_ != nullptr ? response_->outAttrs.m_Size : 0;
}

// Tests the current position first, so a caller that wants the next match must step past the last
// one. Null lists count as empty.
bool VRKSVAdminOutAttrLists::scan(VRKSVAdminSearchPos* p) {
    const int lists = getListCount();
    while (p->listIndex >= 0 && p->listIndex < lists) {
        const AttributeList* l = response_->outAttrs.m_Array[p->listIndex];
        const int n = l != nullptr ? l->attributes.m_Size : 0;
        for (; p->attrIndex < n; ++p->attrIndex) {
            Attribute* a = l->attributes.m_Array[p->attrIndex];
            if (a != nullptr && a->name != nullptr && strcmp(a->name, p->attrName) == 0) {
                p->current = a;
                return true;
            }
        }
        p->attrIndex = 0;
        if (!p->allLists) {
            break;
        }
        ++p->listIndex;
    }
    return false;
}

// With `all`, the search starts at list 0 and runs through every list; otherwise it stays in the
// position's list. After a hit in list 1, a search without `all` for a second name reads list 1
// only, which keeps a record together.
uint32_t VRKSVAdminOutAttrLists::find(const char* op, const char* name, bool quiet, bool all,
                                      VRKSVAdminSearchPos* pos) {
    VRKSVAdminSearchPos* p = at(pos);
    p->opName = op;
    p->attrName = name;
    p->allLists = all;
    p->attrIndex = 0;
    if (all || p->listIndex == -1) {
        p->listIndex = 0;
    }
    p->current = nullptr;
    if (name != nullptr && response_ != nullptr && scan(p)) {
        return 0;
    }
    // Makes a later findNext end at once. The list index survives a search in one list, so other
    // names can still be looked up there.
    p->current = nullptr;
    p->opName = nullptr;
    p->attrName = nullptr;
    p->attrIndex = 0;
    if (all) {
        p->listIndex = 0;
    }
    if (quiet) {
        return noMoreEntries;
    }
    log_admin(missingLogged, op, name);
    return incompleteData;
}

uint32_t VRKSVAdminOutAttrLists::findNext(VRKSVAdminSearchPos* pos) {
    VRKSVAdminSearchPos* p = at(pos);
    if (response_ == nullptr || p->current == nullptr || p->attrName == nullptr) {
        return noMoreEntries;
    }
    // Cleared first, so that the getters find no attribute once the matches run out.
    p->current = nullptr;
    ++p->attrIndex;
    const AttributeList* l = response_->outAttrs.m_Array[p->listIndex];
    if (l == nullptr || p->attrIndex >= l->attributes.m_Size) {
        if (!p->allLists) {
            return noMoreEntries;
        }
        p->attrIndex = 0;
        ++p->listIndex;
    }
    return scan(p) ? 0 : noMoreEntries;
}

uint32_t VRKSVAdminOutAttrLists::getValues(char*** values, int* count, VRKSVAdminSearchPos* pos) {
    // Hands out the response's own array, not a copy: the caller must not free it or use it after
    // release. No match gives null and 0.
    const Attribute* a = at(pos)->current;
    *values = a != nullptr ? a->values.m_Array : nullptr;
    *count = a != nullptr ? a->values.m_Size : 0;
    return 0;
}

int VRKSVAdminOutAttrLists::getValueCount(VRKSVAdminSearchPos* pos) {
    const Attribute* a = at(pos)->current;
    return a != nullptr ? a->values.m_Size : 0;
}

uint32_t VRKSVAdminOutAttrLists::badFormat(const VRKSVAdminSearchPos* p) {
    log_admin(badFormatLogged, p->opName, p->attrName);
    return unexpectedData;
}

uint32_t VRKSVAdminOutAttrLists::getInt(int32_t* out, VRKSVAdminSearchPos* pos) {
    VRKSVAdminSearchPos* p = at(pos);
    const Attribute* a = p->current;
    if (a == nullptr || a->values.m_Size < 1 || a->values.m_Array[0] == nullptr ||
        a->values.m_Array[0][0] == '\0') {
        return badFormat(p);
    }
    // Parsed into a local, so a failure leaves the caller's value untouched.
    int32_t v = 0;
    if (vrs_strtol(a->values.m_Array[0], 10, &v) != 0) {
        return badFormat(p);
    }
    *out = v;
    return 0;
}

uint32_t VRKSVAdminOutAttrLists::getUInt(uint32_t* out, VRKSVAdminSearchPos* pos) {
    VRKSVAdminSearchPos* p = at(pos);
    const Attribute* a = p->current;
    if (a == nullptr || a->values.m_Size < 1 || a->values.m_Array[0] == nullptr ||
        a->values.m_Array[0][0] == '\0') {
        return badFormat(p);
    }
    const char* text = a->values.m_Array[0];
    char* end = nullptr;
    // strtoul sets errno on overflow but does not clear it, so an old ERANGE would spoil a good
    // value.
    errno = 0;
    // Base 0 follows the prefix: "0x10" gives 16 and "010" gives 8. strtoul also accepts "-1" and
    // wraps it, hence the search for a minus sign below.
    unsigned long v = strtoul(text, &end, 0);
    // A value outside 32 bits (a negative one included) is not a time of the server.
    if (*end != '\0' || errno == ERANGE || v > UINT32_MAX || strchr(text, '-') != nullptr) {
        return badFormat(p);
    }
    *out = static_cast<uint32_t>(v);
    return 0;
}
