#include "webruntime/dsess/client/dsess_types.h"

#include <cstdlib>

namespace {

void free_data(SessionData_ArrayTag& a) {
    for (int i = 0; i < a.m_Size; ++i) {
        if (SessionData* d = a.m_Array[i]; d != nullptr) {
            free(d->value);
            free(d->dataClass);
            free(d->instance);
        }
    }
    if (a.m_Size > 0 && a.m_Array != nullptr) {
        delete[] a.m_Array[0];  // the items are one block; the first pointer starts it
    }
    delete[] a.m_Array;
    a.m_Array = nullptr;
    a.m_Size = 0;
}

void free_key(SessionKey* k) {
    if (k != nullptr) {
        free(k->replicaSet);
        free(k->sessionID);
    }
}

}  // namespace

void ksv_free_deep(SessionUpdateResponse* r) { delete r; }

void ksv_free_deep(GetSessionResponse* r) {
    if (r != nullptr) {
        free_data(r->data);
        delete r;
    }
}

void ksv_free_deep(GetUpdatesResponse* r) {
    if (r == nullptr) {
        return;
    }
    free(r->newKey);
    SessionUpdate_ArrayTag& u = r->updates;
    for (int i = 0; i < u.m_Size; ++i) {
        SessionUpdate* up = u.m_Array[i];
        free_key(up->key);
        delete up->key;
        free_data(up->data);
    }
    if (u.m_Size > 0) {
        delete[] u.m_Array[0];
    }
    delete[] u.m_Array;
    SessionKey_ArrayTag& t = r->terminations;
    for (int i = 0; i < t.m_Size; ++i) {
        free_key(t.m_Array[i]);
    }
    if (t.m_Size > 0) {
        delete[] t.m_Array[0];
    }
    delete[] t.m_Array;
    delete r;
}

void ksv_free_deep(JoinReplicaSetResponse* r) {
    if (r != nullptr) {
        free(r->currentKey);
        free(r->oldKey);
        delete r;
    }
}

void ksv_free_deep(GetRealmNameResponse* r) {
    if (r != nullptr) {
        free(r->realm);
        delete r;
    }
}
