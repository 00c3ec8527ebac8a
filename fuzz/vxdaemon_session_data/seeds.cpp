// Writes the fuzz seeds of the daemon session-data readers: one file per item, each as the
// item serialisers write it, behind the selector byte of the fuzz target; then the items of a
// whole credential cache entry as VXCredsCacheEntry::serializeAll writes them.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include "platform/ksauthzn/ksauthzn.h"
#include "reverseproxy/daemon/credscache/vx_cookie_jar.h"
#include "reverseproxy/daemon/credscache/vx_creds_cache_entry.h"
#include "reverseproxy/daemon/credscache/vx_daemon_session_data.h"
#include "reverseproxy/daemon/authn/framework/authn_method_names.h"
#include "reverseproxy/daemon/http/protocol/http_message.h"
#include "reverseproxy/datastreams/memory_streams.h"
#include <cstring>
// Holds a handle without owning it: the setter overwrites the old one and frees nothing, so main
// has to delete h.c itself at the end.
struct H : VXCredsHolder { azn_creds_h_t c = 0; azn_creds_h_t getCredsNoCopy() const override { return c; } void setCredsNoCopy(azn_creds_h_t x) override { c = x; } };
// Writes sel as one raw byte, so 0 is a NUL byte and not the digit, which suits a target that
// takes the first byte modulo 7. A null text leaves a file of that single byte.
static void put(const std::string& dir, const char* name, char sel, const char* text) {
  std::ofstream f(dir + "/" + name, std::ios::binary); f << sel << (text ? text : "");
}
// Expects the output directory as the first argument; it has to exist, since opening a file stream
// creates no directories.
int main(int, char** argv) {
  std::string dir = argv[1];
  unsigned long st = 0; authn_method_names_init(&st);
  azn_creds_h_t c = 0; azn_creds_create(&c);
  azn_creds_set_attr_value_string(c, 0, azn_cred_principal_name, "alice");
  azn_creds_set_attr_value_string(c, 0, "AUTHENTICATION_LEVEL", "1");
  azn_attrlist_h_t l = 0; azn_attrlist_create(&l); azn_attrlist_add_entry(l, azn_cred_groups, "staff");
  // The modified credential is a second handle beside c, so both are deleted at the end.
  H h; azn_creds_modify(c, 0, l, &h.c);
  const char* t = nullptr;
  VXCredsSessionData ci(nullptr, 0, VXSessionDataPriority2, &h); ci.serialize(&t, &st); put(dir, "pac", 0, t);
  HTTPRequest* r = new HTTPRequest(); r->setMethod("POST"); r->getUrl().set("/app/x?y=1");
  r->getHeaders().append("host", "h.example.com", 0); r->getHeaders().append("content-length", "3", 0);
  addCookieToSet(r->getCookies(), "a=1; b=2", 8);
  VXHTTPRequestSessionData ri(nullptr, 0, VXSessionDataPriority1, r); ri.serialize(&t, &st); put(dir, "head", 1, t);
  // Seven bytes without a closing NUL: the stream goes by the length it is given.
  char* b = (char*)malloc(7); memcpy(b, "a=1&b=2", 7); BufferInStream* s = new BufferInStream(b, 7, true);
  VXBufferSessionData bi(nullptr, 0, VXSessionDataPriority1, s); bi.serialize(&t, &st); put(dir, "body", 2, t);
  VXCookieJar* jar = new VXCookieJar(nullptr, nullptr); VXCookieJarRef ref{}; ref.assign(jar);
  // The two junctions differ in path and flag, and each processes its own response below, so the
  // jar sees cookies from both.
  VXCookieJarPatterns p; p.load("*", "*"); VXCookieJarJunction j{"/j", false, &p}; VXCookieJarJunction k{"/k#1", true, &p};
  HTTPResponse resp; addSetCookieToSet(resp, ZUTF8String("s1=v%;1; Path=/j; Secure; HttpOnly")); addSetCookieToSet(resp, ZUTF8String("s2=x; Domain=example.com; Max-Age=60; Expires=Wed, 01 Jan 2031 00:00:00 GMT"));
  jar->processResponse(&resp, &j);
  HTTPResponse resp2; addSetCookieToSet(resp2, ZUTF8String("s3=y")); jar->processResponse(&resp2, &k);
  Cookie m; m.name = "m"; m.value = "a#b"; m.path = "/"; jar->addManagedCookie(&m);
  jar->storedItem().serialize(&t, &st); put(dir, "jar_stored", 3, t);
  jar->managedItem().serialize(&t, &st); put(dir, "jar_managed", 4, t);
  put(dir, "authtype", 5, "formsPassword"); put(dir, "version", 6, "0x1"); put(dir, "version2", 6, "0x2");
  // A whole entry: each item with a reader of the target goes behind that reader's selector.
  VXCredsCacheEntry::setup(&st);
  VXCredsCacheEntry* e = st == 0 ? VXCredsCacheEntry::getNewEntry(&st) : nullptr;
  if (e != nullptr) {
    e->setCreds(h.c); e->setAuthTypeUsed(0x10);
    VXSerializedCacheEntry all; e->serializeAll(all, &st);
    const struct { const char* suffix; char sel; } readers[] = {
      {".qz.credential", 0}, {".req-cache-request", 1}, {".req-cache-body", 2},
      {".qz.auth-type", 5}, {".qz.version", 6}};
    const vr_dsess_data_t* d = all.getAllData();
    for (int32_t i = 0; i < d->count; ++i) {
      const vr_dsess_data_item_t& it = d->items[i];
      // put writes a C text, so an item goes on only with a length of -1; one with another length,
      // or without a class or value, is passed over.
      if (it.dataClass == nullptr || it.value == nullptr || it.valueLength != -1) continue;
      const std::string cls = it.dataClass;
      for (const auto& rd : readers) {
        const size_t n = strlen(rd.suffix);
        // Compares the end of the class name. The size test comes first because cls.size() - n
        // would wrap for a shorter name: with n = 11 for .qz.version, a class of 5 letters must be
        // refused before the subtraction.
        if (cls.size() >= n && cls.compare(cls.size() - n, n, rd.suffix) == 0) {
          put(dir, ("entry_" + std::to_string(i)).c_str(), rd.sel, it.value);
        }
      }
    }
    VXCredsCacheEntry::deleteCopy(e);
    VXCredsCacheEntry::resetRegistry();
  }
  ref.reset();
  ri.clear();
  bi.clear();
  ci.serializeDone();
  azn_creds_delete(&h.c);
  azn_creds_delete(&c);
  azn_attrlist_delete(&l);
  return 0;
}
