// Wire types of the session service: session data, keys, updates and the typed answers. Each
// is a plain class with its fields in wire order and one getter and setter per field; texts
// are malloc'ed C strings, arrays are {pointer to a block of item pointers, count}. The
// constructors zero every field and the destructors free nothing: ksv_free_deep (below) frees an
// answer read from the wire, texts, items and blocks included.
#pragma once

enum xsd__boolean { false_ = 0, true_ = 1 };

#define DSESS_FIELD(type, name)                 \
  public:                                       \
    type get##name() const { return name; }     \
    void set##name(type value) { name = value; } \
    type name

class SessionData {
    DSESS_FIELD(char*, value) = nullptr;
    DSESS_FIELD(char*, dataClass) = nullptr;
    DSESS_FIELD(char*, instance) = nullptr;
};

class SessionDataChange {
    DSESS_FIELD(char*, value) = nullptr;
    DSESS_FIELD(char*, dataClass) = nullptr;
    DSESS_FIELD(char*, instance) = nullptr;
    DSESS_FIELD(int, changePolicy) = 0;
};

class SessionKey {
    DSESS_FIELD(char*, replicaSet) = nullptr;
    DSESS_FIELD(char*, sessionID) = nullptr;
};

struct SessionData_ArrayTag {
    SessionData** m_Array = nullptr;
    int m_Size = 0;
};
struct SessionDataChange_ArrayTag {
    SessionDataChange** m_Array = nullptr;
    int m_Size = 0;
};
struct SessionKey_ArrayTag {
    SessionKey** m_Array = nullptr;
    int m_Size = 0;
};

class SessionUpdate {
    DSESS_FIELD(SessionKey*, key) = nullptr;
    DSESS_FIELD(int, version) = 0;
    DSESS_FIELD(int, stackDepth) = 0;
    DSESS_FIELD(xsd__boolean, fullReplace) = false_;
    DSESS_FIELD(SessionData_ArrayTag, data);
};

struct SessionUpdate_ArrayTag {
    SessionUpdate** m_Array = nullptr;
    int m_Size = 0;
};

class SessionUpdateResponse {
    DSESS_FIELD(int, result) = 0;
    DSESS_FIELD(int, version) = 0;
    DSESS_FIELD(int, stackDepth) = 0;
    DSESS_FIELD(xsd__boolean, clearOnReadDataPresent) = false_;
};

class GetSessionResponse {
    DSESS_FIELD(int, result) = 0;
    DSESS_FIELD(int, version) = 0;
    DSESS_FIELD(SessionData_ArrayTag, data);
    DSESS_FIELD(int, stackDepth) = 0;
};

class GetUpdatesResponse {
    DSESS_FIELD(int, result) = 0;
    DSESS_FIELD(char*, newKey) = nullptr;
    DSESS_FIELD(int, newKeyID) = 0;
    DSESS_FIELD(SessionUpdate_ArrayTag, updates);
    DSESS_FIELD(SessionKey_ArrayTag, terminations);
};

class JoinReplicaSetResponse {
    DSESS_FIELD(int, result) = 0;
    DSESS_FIELD(char*, currentKey) = nullptr;
    DSESS_FIELD(char*, oldKey) = nullptr;
    DSESS_FIELD(int, currentKeyID) = 0;
    DSESS_FIELD(int, oldKeyID) = 0;
    DSESS_FIELD(int, currentKeyAge) = 0;
};

class GetRealmNameResponse {
    DSESS_FIELD(int, result) = 0;
    DSESS_FIELD(char*, realm) = nullptr;
};

#undef DSESS_FIELD

// Deep release of answers read from the wire (null is accepted).
void ksv_free_deep(SessionUpdateResponse* r);
void ksv_free_deep(GetSessionResponse* r);
void ksv_free_deep(GetUpdatesResponse* r);
void ksv_free_deep(JoinReplicaSetResponse* r);
void ksv_free_deep(GetRealmNameResponse* r);
