/*
 * Turns attribute lists into the parameters of a SOAP request and the answer's node tree back into
 * C-style structures. execute and getVersion write their parameters, hand them to invoke and pass
 * the return element to readResponse or readList. The readers count the matching children first,
 * allocate a pointer array of that size and fill it in document order. What they return belongs to
 * the caller, who releases it with the matching dsess_admin_free_* function.
 */
#include "sessionserver/admin/api/dsess_admin_stub.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

namespace {

// Children of parent with the local name, in the namespace when ns is given.
std::vector<const VRWSOAPNode*> children_of(const VRWSOAPNode* parent, const char* name,
                                            const char* ns) {
    // The pointers are borrowed from parent and hold as long as its tree does.
    std::vector<const VRWSOAPNode*> out;
    for (const auto& c : parent->children) {
        if (c->name == name && (ns == nullptr || c->ns == ns)) {
            out.push_back(c.get());
        }
    }
    return out;
}

// A pointer array of n entries, all null (none for n 0).
template <typename T>
T** new_pointers(size_t n) {
    // calloc can also return null for n above 0, so callers test the array before filling it.
    return n == 0 ? nullptr : static_cast<T**>(calloc(n, sizeof(T*)));
}

// A nil node gives null, which the caller stores in its place so that later attributes keep their
// positions.
Attribute* read_attribute(const VRWSOAPNode* node) {
    if (node->nil()) {
        return nullptr;
    }
    auto* a = new Attribute();
    vrwsoap_read::text(node, "name", &a->name);
    std::vector<const VRWSOAPNode*> values = children_of(node, "values", nullptr);
    // With no values, or when the allocation fails, m_Array is null and m_Size stays 0, so the
    // free loop does nothing.
    a->values.m_Array = new_pointers<char>(values.size());
    if (a->values.m_Array != nullptr) {
        for (const VRWSOAPNode* v : values) {
            // A nil value stays a null text in its place.
            a->values.m_Array[a->values.m_Size++] = v->nil() ? nullptr : strdup(v->text.c_str());
        }
    }
    return a;
}

}  // namespace

// Texts and the pointer array come from the malloc family and the object from new, hence free and
// delete side by side. An attribute built by hand must be allocated the same way; literals or
// stack arrays must not reach this function.
void dsess_admin_free_attribute(Attribute* a) {
    if (a == nullptr) {
        return;
    }
    free(a->name);
    for (int i = 0; i < a->values.m_Size; ++i) {
        free(a->values.m_Array[i]);
    }
    free(a->values.m_Array);
    delete a;
}

void dsess_admin_free_list(AttributeList* l) {
    if (l == nullptr) {
        return;
    }
    // Entries may be null for nil attributes; dsess_admin_free_attribute accepts them.
    for (int i = 0; i < l->attributes.m_Size; ++i) {
        dsess_admin_free_attribute(l->attributes.m_Array[i]);
    }
    free(l->attributes.m_Array);
    delete l;
}

void dsess_admin_free_response(DSessExecuteResponse* r) {
    if (r == nullptr) {
        return;
    }
    for (int i = 0; i < r->outAttrs.m_Size; ++i) {
        dsess_admin_free_list(r->outAttrs.m_Array[i]);
    }
    free(r->outAttrs.m_Array);
    delete r;
}

DSessAdmin::DSessAdmin() : VRWSOAPStub(" ") { setEndpoint(DSESS_ADMIN_DEFAULT_ENDPOINT); }

DSessAdmin::DSessAdmin(const char* endpoint, int) : VRWSOAPStub(endpoint) {}

DSessAdmin::~DSessAdmin() = default;

void DSessAdmin::SetSecure(const char* first, ...) {
    va_list ap;
    // first is a named parameter and not part of ap, so it is passed on separately.
    va_start(ap, first);
    setSecureSettings(first, ap);
    va_end(ap);
}

// Keeps null and empty apart: a null list becomes a nil element, a list of size 0 an element with
// no children.
void DSessAdmin::writeList(VRWSOAPWriter& w, const char* element, const AttributeList* list) {
    if (list == nullptr) {
        w.nil(element);
        return;
    }
    w.begin(element);
    for (int i = 0; i < list->attributes.m_Size; ++i) {
        const Attribute* a = list->attributes.m_Array[i];
        if (a == nullptr) {
            // A null slot is written rather than skipped, so the number and order of attributes
            // survive.
            w.nil("attributes");
            continue;
        }
        w.begin("attributes");
        w.text("name", a->name);
        for (int j = 0; j < a->values.m_Size; ++j) {
            w.text("values", a->values.m_Array[j]);
        }
        w.end("attributes");
    }
    w.end(element);
}

void DSessAdmin::writeExecute(VRWSOAPWriter& w, const char* request,
                              const AttributeList* inAttrs) {
    w.text("request", request);
    writeList(w, "inAttrs", inAttrs);
}

// An element without attributes gives a new list with a null array and size 0; null is kept for an
// absent or nil element.
AttributeList* DSessAdmin::readList(const VRWSOAPNode* node) {
    if (node == nullptr || node->nil()) {
        return nullptr;
    }
    auto* l = new AttributeList();
    // Children named "attributes" in another namespace are left out and do not count towards the
    // size.
    std::vector<const VRWSOAPNode*> items = children_of(node, "attributes", DSESS_ADMIN_NAMESPACE);
    l->attributes.m_Array = new_pointers<Attribute>(items.size());
    if (l->attributes.m_Array != nullptr) {
        for (const VRWSOAPNode* item : items) {
            l->attributes.m_Array[l->attributes.m_Size++] = read_attribute(item);
        }
    }
    return l;
}

// Two outAttrs children give m_Size 2 even if one is empty or nil; a nil one leaves a null entry
// that dsess_admin_free_list accepts.
DSessExecuteResponse* DSessAdmin::readResponse(const VRWSOAPNode* ret) {
    if (ret == nullptr || ret->nil()) {
        return nullptr;
    }
    auto* r = new DSessExecuteResponse();
    std::vector<const VRWSOAPNode*> lists = children_of(ret, "outAttrs", DSESS_ADMIN_NAMESPACE);
    r->outAttrs.m_Array = new_pointers<AttributeList>(lists.size());
    if (r->outAttrs.m_Array != nullptr) {
        for (const VRWSOAPNode* l : lists) {
            r->outAttrs.m_Array[r->outAttrs.m_Size++] = readList(l);
        }
    }
    // result starts at 0, so an answer without this element reads as 0.
    vrwsoap_read::integer(ret, "result", &r->result);
    return r;
}

DSessExecuteResponse* DSessAdmin::execute(const char* request, const AttributeList* inAttrs) {
    // A SOAPAction set earlier on this stub is kept.
    if (getTransportProperty("SOAPAction") == nullptr) {
        setTransportProperty("SOAPAction", "");
    }
    VRWSOAPWriter params;
    writeExecute(params, request, inAttrs);
    const VRWSOAPNode* response = nullptr;
    // response points into the tree that doc owns, so doc must live until readResponse has built
    // its result.
    std::unique_ptr<VRWSOAPNode> doc = invoke(DSESS_ADMIN_NAMESPACE, "execute", params, &response);
    if (doc == nullptr || response == nullptr) {
        return nullptr;
    }
    return readResponse(response->child("executeReturn"));
}

AttributeList* DSessAdmin::getVersion(const AttributeList* inAttrs) {
    if (getTransportProperty("SOAPAction") == nullptr) {
        setTransportProperty("SOAPAction", "");
    }
    VRWSOAPWriter params;
    // Unlike execute, no operation text goes before the list, and the answer is one list without a
    // result code.
    writeList(params, "inAttrs", inAttrs);
    const VRWSOAPNode* response = nullptr;
    std::unique_ptr<VRWSOAPNode> doc =
        invoke(DSESS_ADMIN_NAMESPACE, "getVersion", params, &response);
    if (doc == nullptr || response == nullptr) {
        return nullptr;
    }
    return readList(response->child("getVersionReturn"));
}
