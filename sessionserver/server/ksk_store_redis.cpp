// The shared back end: the store's state as Redis values, so that every daemon pointed at one
// Redis serves the same realm and any of them may stop. Each change is one Lua script, run by
// Redis as one step: the version compare-and-set of a change, the concurrent-session count
// with its write, a copy given back with the removal of the session it was the last of, a
// member's queue with the events put in it. Members' queues are streams; a long poll waits on
// its stream in slices of a second, so that a stop or a dropped membership ends it soon.
//
// Keys, under "ksksvd:<realm>:" (S is "<length of the set>:<set>"):
//   s:S<id>        hash: v (version), u (user), d (the rest of the session, encoded), c (its
//                  creation, s), o (the mark of the write that made this state),
//                  m:<instance> (the take of a member's copy), k:<replica> (the copies of a
//                  replica whose instances name none, when any), n (the copies of every holder)
//   u:S<user>      set: identifiers of the user's sessions (checked against their u on use),
//                  its expiry renewed with each of theirs so that it outlives them all
//   members        set: the member instances
//   m:<instance>   hash: r (replica), n (registration serial), t (last seen, ms), j (its
//                  join, s), c (1: it names its instance in its session calls)
//   mc:<instance>  counter: the copies the instance took (its copies' removal with their
//                  session does not count it down: more than it holds, never fewer)
//   ms:<instance>  set: its replica sets
//   e:<instance>   stream of its events (field d); field g marks the membership's end
//   keys           hash: id, val, oid, oval, t (creation, s)
//   serial         counter of registrations
//   t:<mark>       a write of that mark settled (its later arrival changes nothing), or the
//                  identifiers it displaced, each length-prefixed (an hour)
//
// A write sent whose answer does not come (Redis hung past the time-out, or the connection
// lost) may still be carried out when Redis goes on, unseen by the caller, who was answered
// that it failed. So it is settled once Redis answers again. A session write (a creation, a
// replacement, an end: each carries a mark) is fenced, so that it is now carried out or never,
// and read back: a creation carried out is removed (its caller dropped the session), a
// replacement carried out is told to every member, an end carried out too, and the sessions
// either displaced are ended at every member. A member's copy given back is given back again
// with its take (once, whichever Redis runs first), and a session that it may have ended is
// told ended to every member when it is gone. An event that could not be queued is queued
// again. A member's events stay queued until they are in hand.
#include <hiredis.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ksutil/secret_file.h"
#include "sessionserver/core/vrs_util.h"
#include "sessionserver/server/ksk_store.h"

namespace {

// A length-prefixed encoding of numbers and byte strings ("<n>:" and "<length>:<bytes>").
class Encoder {
  public:
    Encoder& num(int64_t n) {
        out_ += std::to_string(n);
        out_ += ':';
        return *this;
    }
    Encoder& str(const std::string& s) {
        num(static_cast<int64_t>(s.size()));
        out_ += s;
        return *this;
    }
    Encoder& items(const std::vector<KskItem>& list) {
        num(static_cast<int64_t>(list.size()));
        for (const KskItem& i : list) {
            str(i.dataClass).str(i.instance).str(i.value);
        }
        return *this;
    }
    const std::string& text() const { return out_; }

  private:
    std::string out_;
};

class Decoder {
  public:
    explicit Decoder(const std::string& in) : in_(in) {}
    bool num(int64_t* n) {
        size_t colon = in_.find(':', at_);
        if (colon == std::string::npos) {
            return false;
        }
        auto [end, ec] = std::from_chars(in_.data() + at_, in_.data() + colon, *n);
        if (ec != std::errc() || end != in_.data() + colon) {
            return false;
        }
        at_ = colon + 1;
        return true;
    }
    bool num(int* n) {
        int64_t v = 0;
        if (!num(&v) || v < INT32_MIN || v > INT32_MAX) {
            return false;
        }
        *n = static_cast<int>(v);
        return true;
    }
    bool str(std::string* s) {
        int64_t len = 0;
        if (!num(&len) || len < 0 || static_cast<uint64_t>(len) > in_.size() - at_) {
            return false;
        }
        *s = in_.substr(at_, static_cast<size_t>(len));
        at_ += static_cast<size_t>(len);
        return true;
    }
    bool items(std::vector<KskItem>* list) {
        int64_t count = 0;
        if (!num(&count) || count < 0 || static_cast<uint64_t>(count) > in_.size()) {
            return false;
        }
        list->resize(static_cast<size_t>(count));
        for (KskItem& i : *list) {
            if (!str(&i.dataClass) || !str(&i.instance) || !str(&i.value)) {
                return false;
            }
        }
        return true;
    }

    bool done() const { return at_ >= in_.size(); }

  private:
    const std::string& in_;
    size_t at_ = 0;
};

std::string encode_session(const KskSession& s) {
    return Encoder().num(s.depth).items(s.data).items(s.base).text();
}

bool decode_session(const std::string& in, KskSession* s) {
    Decoder d(in);
    return d.num(&s->depth) && d.items(&s->data) && d.items(&s->base);
}

std::string encode_event(const KskEvent& e) {
    return Encoder()
        .num(e.kind)
        .str(e.replicaSet)
        .str(e.sessionID)
        .num(e.version)
        .num(e.depth)
        .items(e.data)
        .num(e.newKey.id)
        .str(e.newKey.value)
        .text();
}

bool decode_event(const std::string& in, KskEvent* e) {
    Decoder d(in);
    int kind = 0;
    if (!d.num(&kind) || kind < KskEvent::update || kind > KskEvent::key) {
        return false;
    }
    e->kind = static_cast<KskEvent::Kind>(kind);
    return d.str(&e->replicaSet) && d.str(&e->sessionID) && d.num(&e->version) &&
           d.num(&e->depth) && d.items(&e->data) && d.num(&e->newKey.id) && d.str(&e->newKey.value);
}

// A new signing key: 20 random bytes in Base64.
std::string new_key_value() {
    unsigned char bytes[20];
    vrs_get_random_bytes(bytes, sizeof bytes);
    char text[64];
    vrs_base64_std_encode(bytes, sizeof bytes, text, sizeof text);
    return text;
}

std::string length_prefixed(const std::string& s) {
    return std::to_string(s.size()) + ":" + s;
}

// The identifiers of a list of length-prefixed ones.
std::vector<std::string> decode_ids(const std::string& in) {
    std::vector<std::string> out;
    Decoder d(in);
    std::string id;
    while (!d.done() && d.str(&id)) {
        out.push_back(id);
    }
    return out;
}

// What tells this store's write marks from those of other daemons on the same Redis.
std::string new_mark_prefix() {
    unsigned char bytes[8];
    vrs_get_random_bytes(bytes, sizeof bytes);
    std::string out;
    for (unsigned char b : bytes) {
        out += "0123456789abcdef"[b >> 4];
        out += "0123456789abcdef"[b & 15];
    }
    return out + ".";
}

// Lua helpers shared by the scripts: the current time in ms, dropping a member (its stream
// gets the end mark that wakes its poll, then expires) and queueing an event for members.
// P is the key prefix (ARGV[1] of every script).
constexpr const char* kLib = R"LUA(
local P = ARGV[1]
local MARK_TTL = 3600
local function now_ms()
  local t = redis.call('TIME')
  return tonumber(t[1]) * 1000 + math.floor(tonumber(t[2]) / 1000)
end
local function drop(inst)
  redis.call('DEL', P .. 'm:' .. inst, P .. 'ms:' .. inst)
  redis.call('SREM', P .. 'members', inst)
  redis.call('XADD', P .. 'e:' .. inst, '*', 'g', '1')
  redis.call('EXPIRE', P .. 'e:' .. inst, 60)
end
-- A member quiet for longer than idle (ms) or whose queue holds backlog events is dropped
-- rather than losing events unseen.
local function publish(except, set, blob, idle, backlog)
  local now = now_ms()
  for _, inst in ipairs(redis.call('SMEMBERS', P .. 'members')) do
    local seen = tonumber(redis.call('HGET', P .. 'm:' .. inst, 't') or '0')
    if now - seen > idle or redis.call('XLEN', P .. 'e:' .. inst) >= backlog then
      drop(inst)
    elseif inst ~= except and (set == '' or
        redis.call('SISMEMBER', P .. 'ms:' .. inst, set) == 1) then
      redis.call('XADD', P .. 'e:' .. inst, '*', 'd', blob)
    end
  end
end
-- The member instances of the replica in the set.
local function instances(replica, set)
  local out = {}
  for _, inst in ipairs(redis.call('SMEMBERS', P .. 'members')) do
    if redis.call('HGET', P .. 'm:' .. inst, 'r') == replica and
        redis.call('SISMEMBER', P .. 'ms:' .. inst, set) == 1 then
      out[#out + 1] = inst
    end
  end
  return out
end
-- The member instance's copy of the session at key, marked with the later of its takes.
local function take(key, inst, t)
  local f = 'm:' .. inst
  local have = redis.call('HGET', key, f)
  if not have then
    redis.call('HSET', key, f, t)
    redis.call('HINCRBY', key, 'n', 1)
    redis.call('INCR', P .. 'mc:' .. inst)
  elseif tonumber(have) < tonumber(t) then
    redis.call('HSET', key, f, t)
  end
end
-- Removes the instance's copies from the sessions whose keys match the pattern (and, with
-- name, the copies counted under that replica name).
local function forget(inst, pattern, name)
  local own, copy, cursor = 'm:' .. inst, name and 'k:' .. name, '0'
  repeat
    local page = redis.call('SCAN', cursor, 'MATCH', pattern, 'COUNT', 1000)
    cursor = page[1]
    for _, key in ipairs(page[2]) do
      if redis.call('HDEL', key, own) == 1 then redis.call('HINCRBY', key, 'n', -1) end
      local mine = copy and tonumber(redis.call('HGET', key, copy) or '0') or 0
      if mine > 0 then
        redis.call('HDEL', key, copy)
        redis.call('HINCRBY', key, 'n', -mine)
      end
    end
  until cursor == '0'
end
-- The live sessions of the user's index (a stale entry is removed), but skip.
local function live(index, sprefix, user, skip)
  local ids = {}
  for _, id in ipairs(redis.call('SMEMBERS', index)) do
    if redis.call('HGET', sprefix .. id, 'u') == user then
      if id ~= skip then ids[#ids + 1] = id end
    else
      redis.call('SREM', index, id)
    end
  end
  return ids
end
)LUA";

struct Script {
    const char* name;
    const char* body;
};

// ARGV: P, set prefix ("s:S"), index prefix ("u:S"), id, lifetime s, holder's replica ('' for
// none), set, holder's instance ('' for none), its take. A member instance holds its copy; a
// replica gains a copy, up to one per instance of it in the set.
constexpr Script kGet = {"get", R"LUA(
local key = P .. ARGV[2] .. ARGV[4]
local h = redis.call('HMGET', key, 'v', 'u', 'd')
if not h[1] then return false end
if tonumber(ARGV[5]) > 0 then
  redis.call('EXPIRE', key, ARGV[5])
  if h[2] ~= '' then redis.call('EXPIRE', P .. ARGV[3] .. h[2], ARGV[5]) end
end
if ARGV[8] ~= '' then
  take(key, ARGV[8], ARGV[9])
elseif ARGV[6] ~= '' then
  -- A first copy needs no scan of the members.
  local f = 'k:' .. ARGV[6]
  local have = tonumber(redis.call('HGET', key, f) or '0')
  if have == 0 or have < #instances(ARGV[6], ARGV[7]) then
    redis.call('HINCRBY', key, f, 1)
    redis.call('HINCRBY', key, 'n', 1)
  end
end
return h
)LUA"};

// ARGV: P, set prefix, index prefix, id, lifetime, mode (c: create, r: replace), expected
// version, version, user, blob, limit, holder's replica, instance and take ('' for none: a
// creation starts with the holder's copy, a replacement leaves it one, a replica one at
// least), mark. Answers {ok, the identifiers displaced (limit -1)...} or {exists}, {missing},
// {conflict}, {limited}, {fenced} (the mark was settled).
constexpr Script kPut = {"put", R"LUA(
if redis.call('EXISTS', P .. 't:' .. ARGV[15]) == 1 then return {'fenced'} end
local key = P .. ARGV[2] .. ARGV[4]
local id, user, limit = ARGV[4], ARGV[9], tonumber(ARGV[11])
local was = redis.call('HMGET', key, 'v', 'u')
if ARGV[6] == 'c' then
  if was[1] then return {'exists'} end
else
  if not was[1] then return {'missing'} end
  if was[1] ~= ARGV[7] then return {'conflict'} end
end
if user ~= '' and limit > 0 and
    #live(P .. ARGV[3] .. user, P .. ARGV[2], user, id) >= limit then
  return {'limited'}
end
local out = {'ok'}
if user ~= '' and limit == -1 then
  for _, other in ipairs(live(P .. ARGV[3] .. user, P .. ARGV[2], user, id)) do
    redis.call('DEL', P .. ARGV[2] .. other)
    redis.call('SREM', P .. ARGV[3] .. user, other)
    out[#out + 1] = other
  end
end
if #out > 1 then
  local displaced = ''
  for i = 2, #out do displaced = displaced .. #out[i] .. ':' .. out[i] end
  redis.call('SET', P .. 't:' .. ARGV[15], displaced, 'EX', MARK_TTL)
end
redis.call('HSET', key, 'v', ARGV[8], 'u', user, 'd', ARGV[10], 'o', ARGV[15])
if ARGV[6] == 'c' then redis.call('HSET', key, 'c', redis.call('TIME')[1]) end
local copy = 'k:' .. ARGV[12]
if ARGV[13] ~= '' then
  take(key, ARGV[13], ARGV[14])
elseif ARGV[12] ~= '' and not redis.call('HGET', key, copy) then
  redis.call('HSET', key, copy, 1)
  redis.call('HINCRBY', key, 'n', 1)
end
if tonumber(ARGV[5]) > 0 then redis.call('EXPIRE', key, ARGV[5]) end
if was[2] and was[2] ~= '' and was[2] ~= user then
  redis.call('SREM', P .. ARGV[3] .. was[2], id)
end
if user ~= '' then
  redis.call('SADD', P .. ARGV[3] .. user, id)
  if tonumber(ARGV[5]) > 0 then redis.call('EXPIRE', P .. ARGV[3] .. user, ARGV[5]) end
end
return out
)LUA"};

// ARGV: P, set prefix, index prefix, id, mark.
constexpr Script kErase = {"erase", R"LUA(
if redis.call('EXISTS', P .. 't:' .. ARGV[5]) == 1 then return false end
local key = P .. ARGV[2] .. ARGV[4]
local h = redis.call('HMGET', key, 'v', 'u', 'd')
if not h[1] then return false end
redis.call('DEL', key)
if h[2] ~= '' then redis.call('SREM', P .. ARGV[3] .. h[2], ARGV[4]) end
return h
)LUA"};

// ARGV: P, set prefix, index prefix, id, mark, mode (c: create, r: replace, e: erase).
// Settles the write of the mark: when it has not been carried out it never will be. Answers
// {the identifiers it displaced (length-prefixed; '' for none), then what the session is now:
// 'gone'; 'removed' (made by this creation, whose caller was told it failed and holds no
// copy: removed now); 'kept' with its v and d (as this replacement left it); or 'none' (the
// write was not carried out, or others came after it)}.
constexpr Script kSettle = {"settle", R"LUA(
local t = P .. 't:' .. ARGV[5]
local displaced = redis.call('GET', t)
if not displaced then
  redis.call('SET', t, '', 'EX', MARK_TTL)
  displaced = ''
end
local key = P .. ARGV[2] .. ARGV[4]
local h = redis.call('HMGET', key, 'v', 'u', 'd', 'o')
if not h[1] then return {displaced, 'gone'} end
if h[4] ~= ARGV[5] then return {displaced, 'none'} end
if ARGV[6] == 'r' then return {displaced, 'kept', h[1], h[3]} end
redis.call('DEL', key)
if h[2] ~= '' then redis.call('SREM', P .. ARGV[3] .. h[2], ARGV[4]) end
return {displaced, 'removed'}
)LUA"};

// ARGV: P, set prefix, index prefix, id, holder's replica, instance ('' for none) and take
// ('0' for none). Takes the holder's copy away (a member's unless a later take gave it, one of
// a replica's); answers false when there is no session, 1 when no copy is left and the
// session is removed, else 0.
constexpr Script kRelease = {"release", R"LUA(
local key = P .. ARGV[2] .. ARGV[4]
local copy = 'k:' .. ARGV[5]
if ARGV[6] ~= '' then copy = 'm:' .. ARGV[6] end
local h = redis.call('HMGET', key, 'v', 'u', copy, 'n')
if not h[1] then return false end
local mine, left = tonumber(h[3] or '0'), tonumber(h[4] or '0')
if ARGV[6] ~= '' then
  if h[3] and (ARGV[7] == '0' or mine < tonumber(ARGV[7])) then
    redis.call('HDEL', key, copy)
    left = left - 1
    redis.call('HSET', key, 'n', left)
    redis.call('DECR', P .. 'mc:' .. ARGV[6])
  end
elseif mine > 0 then
  if mine > 1 then redis.call('HINCRBY', key, copy, -1) else redis.call('HDEL', key, copy) end
  left = left - 1
  redis.call('HSET', key, 'n', left)
end
if left > 0 then return 0 end
redis.call('DEL', key)
if h[2] ~= '' then redis.call('SREM', P .. ARGV[3] .. h[2], ARGV[4]) end
return 1
)LUA"};

// ARGV: P, instance, replica, set, named (1: it names its instance in its session calls), the
// pattern of the set's session keys. Answers 1 when the instance was in the set already. A
// named instance that joins the set anew gives back the copies it held in the set (it empties
// its cache of them), looked for only when it took any.
constexpr Script kJoin = {"join", R"LUA(
local m = P .. 'm:' .. ARGV[2]
if redis.call('EXISTS', m) == 0 then
  redis.call('DEL', P .. 'e:' .. ARGV[2])
  redis.call('HSET', m, 'n', redis.call('INCR', P .. 'serial'), 'j', redis.call('TIME')[1])
end
redis.call('HSET', m, 'r', ARGV[3], 't', now_ms(), 'c', ARGV[5])
redis.call('SADD', P .. 'members', ARGV[2])
local already = 1 - redis.call('SADD', P .. 'ms:' .. ARGV[2], ARGV[4])
if already == 0 and ARGV[5] == '1' and
    tonumber(redis.call('GET', P .. 'mc:' .. ARGV[2]) or '0') > 0 then
  forget(ARGV[2], ARGV[6], nil)
end
return already
)LUA"};

// ARGV: P, replica, the pattern of session keys (as for kSessions), instance ('' for none).
// Drops the instance, or the replica's instance when the name has only one, and the copies
// it held, those counted under the name too once no instance has it (a session that only it
// held stays until it is used or its lifetime ends).
constexpr Script kLeave = {"leave", R"LUA(
local named = {}
for _, inst in ipairs(redis.call('SMEMBERS', P .. 'members')) do
  if redis.call('HGET', P .. 'm:' .. inst, 'r') == ARGV[2] then named[#named + 1] = inst end
end
local gone
if ARGV[4] ~= '' then
  if redis.call('HGET', P .. 'm:' .. ARGV[4], 'r') == ARGV[2] then gone = ARGV[4] end
elseif #named == 1 then
  gone = named[1]
end
if not gone then return 1 end
drop(gone)
local last = true
for _, inst in ipairs(named) do
  if inst ~= gone then last = false end
end
forget(gone, ARGV[3], last and ARGV[2] or nil)
redis.call('DEL', P .. 'mc:' .. gone)
return 1
)LUA"};

// ARGV: P, replica, set. The instances of the replica in the set, each followed by whether
// it names its instance in its session calls ('1' or '0').
constexpr Script kInstancesOf = {"instances", R"LUA(
local out = {}
for _, inst in ipairs(instances(ARGV[2], ARGV[3])) do
  out[#out + 1] = inst
  out[#out + 1] = redis.call('HGET', P .. 'm:' .. inst, 'c') or '0'
end
return out
)LUA"};

// ARGV: P, a new key value, mode (g: get, making the first key; r: roll), the current key
// id the roll replaces, the event blob's head and tail around the new key, idle, backlog.
constexpr Script kKeys = {"keys", R"LUA(
local k = P .. 'keys'
local now = redis.call('TIME')[1]
local cur = redis.call('HGET', k, 'id')
if not cur then
  redis.call('HSET', k, 'id', 0, 'val', '', 't', now)
  cur = '0'
end
if (ARGV[3] == 'g' and cur == '0') or (ARGV[3] == 'r' and cur == ARGV[4]) then
  local id = tonumber(cur) + 1
  if cur ~= '0' then
    redis.call('HSET', k, 'oid', cur, 'oval', redis.call('HGET', k, 'val'))
  end
  redis.call('HSET', k, 'id', id, 'val', ARGV[2], 't', now)
  if ARGV[3] == 'r' then
    local blob = ARGV[5] .. tostring(id) .. ':' .. #ARGV[2] .. ':' .. ARGV[2]
    publish('', '', blob, tonumber(ARGV[6]), tonumber(ARGV[7]))
  end
end
return redis.call('HMGET', k, 'id', 'val', 'oid', 'oval', 't')
)LUA"};

// ARGV: P, except, set ('' for every member), blob, idle, backlog.
constexpr Script kPublish = {"publish", R"LUA(
publish(ARGV[2], ARGV[3], ARGV[4], tonumber(ARGV[5]), tonumber(ARGV[6]))
return 1
)LUA"};

// ARGV: P, instance, serial ('' at the poll's start). Answers false when the instance is no
// member (or another registration of it), else {serial, then the stream id and the blob of
// each queued event (false for an end mark)}. The events stay queued until they are
// acknowledged (XDEL), once in hand: an answer lost on the way leaves them for the next poll.
constexpr Script kTake = {"take", R"LUA(
local m = P .. 'm:' .. ARGV[2]
local n = redis.call('HGET', m, 'n')
if not n or (ARGV[3] ~= '' and n ~= ARGV[3]) then return false end
redis.call('HSET', m, 't', now_ms())
local out = {n}
for _, entry in ipairs(redis.call('XRANGE', P .. 'e:' .. ARGV[2], '-', '+', 'COUNT', 1000)) do
  out[#out + 1] = entry[1]
  out[#out + 1] = entry[2][1] == 'd' and entry[2][2]
end
return out
)LUA"};

// ARGV: P, set. Answers {replica, join time, ...} of the instances in the set.
constexpr Script kMembers = {"members", R"LUA(
local out = {}
for _, inst in ipairs(redis.call('SMEMBERS', P .. 'members')) do
  if redis.call('SISMEMBER', P .. 'ms:' .. inst, ARGV[2]) == 1 then
    local h = redis.call('HMGET', P .. 'm:' .. inst, 'r', 'j')
    if h[1] then
      out[#out + 1] = h[1]
      out[#out + 1] = h[2] or '0'
    end
  end
end
return out
)LUA"};

// ARGV: P, the pattern of session keys (P and "s:", glob characters escaped, then "*").
// Answers {key after P "s:", v, u, d, c, ...} of every session.
constexpr Script kSessions = {"sessions", R"LUA(
local out = {}
local cursor = '0'
local skip = #P + 3
repeat
  local r = redis.call('SCAN', cursor, 'MATCH', ARGV[2], 'COUNT', 1000)
  cursor = r[1]
  for _, key in ipairs(r[2]) do
    local h = redis.call('HMGET', key, 'v', 'u', 'd', 'c')
    if h[1] then
      out[#out + 1] = string.sub(key, skip)
      out[#out + 1] = h[1]
      out[#out + 1] = h[2] or ''
      out[#out + 1] = h[3] or ''
      out[#out + 1] = h[4] or '0'
    end
  end
until cursor == '0'
return out
)LUA"};

constexpr Script kMemberExists = {"exists", R"LUA(
return redis.call('EXISTS', P .. 'm:' .. ARGV[2])
)LUA"};

using Reply = std::unique_ptr<redisReply, void (*)(void*)>;

class RedisStore : public KskStore {
  public:
    RedisStore(std::string address, KskRedisLogin login, const std::string& realm, int lifetime,
               std::function<void(bool, const std::string&)> onChange)
        : address_(std::move(address)),
          login_(std::move(login)),
          prefix_("ksksvd:" + realm + ":"),
          lifetime_(std::to_string(lifetime)),
          marks_(new_mark_prefix()),
          onChange_(std::move(onChange)) {}
    ~RedisStore() override {
        {
            std::lock_guard<std::mutex> lock(unsettledMutex_);
            ending_ = true;
        }
        unsettledChanged_.notify_all();
        if (settler_.joinable()) {
            settler_.join();
        }
        for (redisContext* c : idle_) {
            redisFree(c);
        }
        ks_wipe_secret(&login_.password);
    }

    KskStoreStatus getSession(const std::string& set, const std::string& id,
                              const KskHolder& holder, KskSession* out) override {
        Reply r = run(kGet, {sessions(set), users(set), id, lifetime_, holder.replica, set,
                             holder.instance, std::to_string(holder.take)});
        if (!r) {
            return KskStoreStatus::unavailable;
        }
        if (r->type == REDIS_REPLY_NIL) {
            return KskStoreStatus::missing;
        }
        return read_session(r.get(), out) ? KskStoreStatus::ok : KskStoreStatus::unavailable;
    }
    KskStoreStatus createSession(const std::string& set, const std::string& id, const KskSession& s,
                                 const KskHolder& holder, int limit,
                                 std::vector<std::string>* displaced) override {
        return put(set, id, "c", 0, s, holder, limit, displaced);
    }
    KskStoreStatus replaceSession(const std::string& set, const std::string& id,
                                  int expectedVersion, const KskSession& s,
                                  const KskHolder& holder, int limit,
                                  std::vector<std::string>* displaced) override {
        return put(set, id, "r", expectedVersion, s, holder, limit, displaced);
    }
    KskStoreStatus eraseSession(const std::string& set, const std::string& id,
                                KskSession* old) override {
        const std::string mark = newMark();
        bool sent = false;
        Reply r = run(kErase, {sessions(set), users(set), id, mark}, &sent);
        if (!r) {
            if (sent) {
                unsettled({Unsettled::erase, set, id, mark});
            }
            return KskStoreStatus::unavailable;
        }
        if (r->type == REDIS_REPLY_NIL) {
            return KskStoreStatus::missing;
        }
        KskSession s;
        if (old != nullptr && read_session(r.get(), &s)) {
            *old = std::move(s);
        }
        return KskStoreStatus::ok;
    }
    KskStoreStatus releaseCopy(const std::string& set, const std::string& id,
                               const KskHolder& holder, bool* ended) override {
        bool sent = false;
        Reply r = run(kRelease,
                      {sessions(set), users(set), id, holder.replica, holder.instance,
                       std::to_string(holder.take)},
                      &sent);
        if (!r || (r->type != REDIS_REPLY_NIL && r->type != REDIS_REPLY_INTEGER)) {
            if (sent) {
                Unsettled u(Unsettled::release, set, id);
                u.holder = holder;
                unsettled(std::move(u));
            }
            return KskStoreStatus::unavailable;
        }
        if (r->type == REDIS_REPLY_NIL) {
            return KskStoreStatus::missing;
        }
        *ended = r->integer == 1;
        return KskStoreStatus::ok;
    }
    KskStoreStatus addMember(const std::string& instance, const std::string& replica,
                             const std::string& set, bool* already, bool named) override {
        Reply r = run(kJoin, {instance, replica, set, named ? "1" : "0", sessionPattern(set)});
        if (!r || r->type != REDIS_REPLY_INTEGER) {
            return KskStoreStatus::unavailable;
        }
        *already = r->integer == 1;
        return KskStoreStatus::ok;
    }
    KskStoreStatus removeReplica(const std::string& replica, const std::string& instance) override {
        return run(kLeave, {replica, sessionPattern(), instance}) ? KskStoreStatus::ok
                                                                  : KskStoreStatus::unavailable;
    }
    KskStoreStatus memberExists(const std::string& instance) override {
        Reply r = run(kMemberExists, {instance});
        if (!r || r->type != REDIS_REPLY_INTEGER) {
            return KskStoreStatus::unavailable;
        }
        return r->integer == 1 ? KskStoreStatus::ok : KskStoreStatus::missing;
    }
    KskStoreStatus instancesOf(const std::string& replica, const std::string& set,
                               std::vector<std::string>* instances,
                               std::vector<bool>* named) override {
        Reply r = run(kInstancesOf, {replica, set});
        if (!r || r->type != REDIS_REPLY_ARRAY) {
            return KskStoreStatus::unavailable;
        }
        instances->clear();
        if (named != nullptr) {
            named->clear();
        }
        for (size_t i = 0; i + 1 < r->elements; i += 2) {
            instances->push_back(text(r->element[i]));
            if (named != nullptr) {
                named->push_back(text(r->element[i + 1]) == "1");
            }
        }
        return KskStoreStatus::ok;
    }

    KskStoreStatus members(const std::string& set, std::vector<KskMember>* out) override {
        Reply r = run(kMembers, {set});
        if (!r || r->type != REDIS_REPLY_ARRAY) {
            return KskStoreStatus::unavailable;
        }
        std::map<std::string, int64_t> joined;
        for (size_t i = 0; i + 1 < r->elements; i += 2) {
            int64_t at = std::atoll(text(r->element[i + 1]).c_str());
            auto it = joined.emplace(text(r->element[i]), at).first;
            it->second = std::min(it->second, at);
        }
        out->clear();
        for (const auto& [replica, at] : joined) {
            out->push_back({replica, at});
        }
        return KskStoreStatus::ok;
    }
    // The SCAN pattern of every session key (of the set's, when one is given): the prefix with
    // its glob characters escaped.
    std::string sessionPattern(const std::string& set = "") const {
        std::string pattern;
        for (char c : prefix_ + (set.empty() ? std::string("s:") : sessions(set))) {
            if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') {
                pattern += '\\';
            }
            pattern += c;
        }
        return pattern + "*";
    }
    KskStoreStatus listSessions(std::vector<KskStoredSession>* out) override {
        Reply r = run(kSessions, {sessionPattern()});
        if (!r || r->type != REDIS_REPLY_ARRAY) {
            return KskStoreStatus::unavailable;
        }
        out->clear();
        for (size_t i = 0; i + 4 < r->elements; i += 5) {
            // The key is "<length of the set>:<set><id>".
            const std::string key = text(r->element[i]);
            size_t colon = key.find(':');
            size_t length = 0;
            auto [end, ec] =
                std::from_chars(key.data(), key.data() + std::min(colon, key.size()), length);
            if (colon == std::string::npos || ec != std::errc() || end != key.data() + colon ||
                length > key.size() - colon - 1) {
                continue;
            }
            KskStoredSession s;
            s.replicaSet = key.substr(colon + 1, length);
            s.id = key.substr(colon + 1 + length);
            s.session.version = std::atoi(text(r->element[i + 1]).c_str());
            s.session.user = text(r->element[i + 2]);
            if (!decode_session(text(r->element[i + 3]), &s.session)) {
                continue;
            }
            s.createdAt = std::atoll(text(r->element[i + 4]).c_str());
            out->push_back(std::move(s));
        }
        return KskStoreStatus::ok;
    }

    KskStoreStatus keys(KskKeys* out) override { return key_call("g", 0, out); }
    KskStoreStatus rollKey(int currentId, KskKeys* out) override {
        return key_call("r", currentId, out);
    }

    // An event that cannot be queued now is queued again once Redis answers, for every member
    // (its sender too, which was answered that the change failed).
    KskStoreStatus publish(const std::string& except, const KskEvent& e) override {
        if (queue(except, e)) {
            return KskStoreStatus::ok;
        }
        Unsettled u(Unsettled::tell, e.replicaSet, e.sessionID);
        u.event = e;
        unsettled(std::move(u));
        return KskStoreStatus::unavailable;
    }
    KskStoreStatus takeEvents(const std::string& instance,
                              std::chrono::steady_clock::time_point deadline,
                              std::vector<KskEvent>* out) override {
        out->clear();
        std::string serial;
        const std::string stream = prefix_ + "e:" + instance;
        while (true) {
            Reply r = run(kTake, {instance, serial});
            if (!r) {
                return KskStoreStatus::unavailable;
            }
            if (r->type != REDIS_REPLY_ARRAY || r->elements == 0) {
                return KskStoreStatus::missing;
            }
            serial = text(r->element[0]);
            std::vector<std::string> taken = {"XDEL", stream};
            for (size_t i = 1; i + 1 < r->elements; i += 2) {
                taken.push_back(text(r->element[i]));
                KskEvent e;
                if (r->element[i + 1]->type == REDIS_REPLY_STRING &&
                    decode_event(text(r->element[i + 1]), &e)) {
                    out->push_back(std::move(e));
                }
            }
            // In hand: acknowledged. When that fails they come again with the next poll, which
            // members take as seen (a version they hold, an end of a session they no longer
            // hold).
            if (taken.size() > 2) {
                command(taken);
            }
            auto now = std::chrono::steady_clock::now();
            if (!out->empty() || stopped_ || now >= deadline) {
                return KskStoreStatus::ok;
            }
            // Waits for the stream to hold an entry, a second at most.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            std::string ms = std::to_string(std::clamp<int64_t>(left.count(), 1, 1000));
            if (!command({"XREAD", "COUNT", "1", "BLOCK", ms, "STREAMS", stream, "0-0"})) {
                return KskStoreStatus::unavailable;
            }
        }
    }
    void wake() override { stopped_ = true; }

    // Whether Redis answers a PING; *refusal is its answer when it refuses the login.
    bool reachable(std::string* refusal) {
        if (command({"PING"})) {
            return true;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        *refusal = state_.load() == kRefused ? refusal_ : std::string();
        return false;
    }
    // The start's check has said whether the store answers: later changes go to onChange.
    void listen(std::function<void(bool, const std::string&)> onChange) {
        onChange_ = std::move(onChange);
    }

  private:
    static constexpr const char* kIdleMs = "900000";   // a member quiet this long is dropped
    static constexpr const char* kBacklog = "100000";  // so is one with this many queued
    static constexpr size_t kMaxUnsettled = 100000;

    // A write sent without an answer, or an event not queued (see the file's head).
    struct Unsettled {
        enum Kind { create, replace, erase, release, tell };
        Unsettled(Kind k, std::string s, std::string i, std::string m = "")
            : kind(k), set(std::move(s)), id(std::move(i)), mark(std::move(m)) {}
        Kind kind;
        std::string set, id;
        std::string mark;  // create, replace, erase
        KskEvent event;    // tell
        KskHolder holder;  // release
    };
    void unsettled(Unsettled u) {
        {
            std::lock_guard<std::mutex> lock(unsettledMutex_);
            if (unsettled_.size() >= kMaxUnsettled || ending_) {
                return;
            }
            unsettled_.push_back(std::move(u));
            // Made when first needed, in the process that serves (the daemon detaches by a
            // fork after it made its store, and a thread does not pass to the child).
            if (!settler_.joinable()) {
                settler_ = std::thread([this] { settleAll(); });
            }
        }
        unsettledChanged_.notify_all();
    }
    // The settling thread: the oldest first, each again a second later while Redis does not
    // answer. Signals are the main thread's (the daemon's stop).
    void settleAll() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock<std::mutex> lock(unsettledMutex_);
        while (!ending_) {
            if (unsettled_.empty()) {
                unsettledChanged_.wait(lock);
                continue;
            }
            Unsettled u = unsettled_.front();
            lock.unlock();
            const bool done = settle(u);
            lock.lock();
            if (done) {
                unsettled_.pop_front();  // only this thread takes from the front
            } else {
                unsettledChanged_.wait_for(lock, std::chrono::seconds(1),
                                           [this] { return ending_; });
            }
        }
    }
    // Settles one; false while Redis does not answer. Each step may run again: an end or an
    // event told twice is taken as seen.
    bool settle(const Unsettled& u) {
        KskEvent ended;
        ended.kind = KskEvent::terminate;
        ended.replicaSet = u.set;
        ended.sessionID = u.id;
        if (u.kind == Unsettled::tell) {
            return queue("", u.event);
        }
        if (u.kind == Unsettled::release) {
            // A member's copy is given back again with the take of its report: of the two, the
            // one Redis runs first gives it back and the other finds it gone (or taken again
            // since). A replica's count, or a report that names no take, would be given back
            // twice: for those it is only read whether the session is gone.
            bool gone = false;
            if (u.holder.instance.empty() || u.holder.take == 0) {
                Reply r = command({"EXISTS", prefix_ + sessions(u.set) + u.id});
                if (!r || r->type != REDIS_REPLY_INTEGER) {
                    return false;
                }
                gone = r->integer == 0;
            } else {
                Reply r = run(kRelease, {sessions(u.set), users(u.set), u.id, u.holder.replica,
                                         u.holder.instance, std::to_string(u.holder.take)});
                if (!r || (r->type != REDIS_REPLY_NIL && r->type != REDIS_REPLY_INTEGER)) {
                    return false;
                }
                gone = r->type == REDIS_REPLY_NIL || r->integer == 1;
            }
            return !gone || queue("", ended);
        }
        const char* mode = u.kind == Unsettled::create    ? "c"
                           : u.kind == Unsettled::replace ? "r"
                                                          : "e";
        Reply r = run(kSettle, {sessions(u.set), users(u.set), u.id, u.mark, mode});
        if (!r || r->type != REDIS_REPLY_ARRAY || r->elements < 2) {
            return false;
        }
        for (const std::string& other : decode_ids(text(r->element[0]))) {
            KskEvent e = ended;
            e.sessionID = other;
            if (!queue("", e)) {
                return false;
            }
        }
        const std::string now = text(r->element[1]);
        if (u.kind == Unsettled::erase) {
            return now != "gone" || queue("", ended);
        }
        KskSession s;
        if (now != "kept" || r->elements != 4 || !decode_session(text(r->element[3]), &s)) {
            return true;
        }
        KskEvent changed;
        changed.kind = KskEvent::update;
        changed.replicaSet = u.set;
        changed.sessionID = u.id;
        changed.version = std::atoi(text(r->element[2]).c_str());
        changed.depth = s.depth;
        changed.data = std::move(s.data);
        return queue("", changed);
    }
    // A write's mark, unique among every daemon's.
    std::string newMark() { return marks_ + std::to_string(++markSerial_); }
    // Queues the event for the members; false when Redis does not answer.
    bool queue(const std::string& except, const KskEvent& e) {
        return static_cast<bool>(run(kPublish, {except, e.kind == KskEvent::key ? "" : e.replicaSet,
                                                encode_event(e), kIdleMs, kBacklog}));
    }

    std::string sessions(const std::string& set) const { return "s:" + length_prefixed(set); }
    std::string users(const std::string& set) const { return "u:" + length_prefixed(set); }

    static std::string text(const redisReply* r) {
        return r->type == REDIS_REPLY_STRING || r->type == REDIS_REPLY_STATUS
                   ? std::string(r->str, r->len)
               : r->type == REDIS_REPLY_INTEGER ? std::to_string(r->integer)
                                                : std::string();
    }
    // A session from the reply {v, u, d}.
    static bool read_session(const redisReply* r, KskSession* out) {
        if (r->type != REDIS_REPLY_ARRAY || r->elements != 3) {
            return false;
        }
        KskSession s;
        s.version = std::atoi(text(r->element[0]).c_str());
        s.user = text(r->element[1]);
        if (!decode_session(text(r->element[2]), &s)) {
            return false;
        }
        *out = std::move(s);
        return true;
    }

    KskStoreStatus put(const std::string& set, const std::string& id, const char* mode,
                       int expected, const KskSession& s, const KskHolder& holder, int limit,
                       std::vector<std::string>* displaced) {
        const std::string mark = newMark();
        bool sent = false;
        Reply r = run(kPut,
                      {sessions(set), users(set), id, lifetime_, mode, std::to_string(expected),
                       std::to_string(s.version), s.user, encode_session(s), std::to_string(limit),
                       holder.replica, holder.instance, std::to_string(holder.take), mark},
                      &sent);
        if (!r || r->type != REDIS_REPLY_ARRAY || r->elements == 0) {
            if (sent) {
                unsettled({*mode == 'c' ? Unsettled::create : Unsettled::replace, set, id, mark});
            }
            return KskStoreStatus::unavailable;
        }
        for (size_t i = 1; displaced != nullptr && i < r->elements; ++i) {
            displaced->push_back(text(r->element[i]));
        }
        static const std::map<std::string, KskStoreStatus> kAnswers = {
            {"ok", KskStoreStatus::ok},
            {"exists", KskStoreStatus::exists},
            {"missing", KskStoreStatus::missing},
            {"conflict", KskStoreStatus::conflict},
            {"limited", KskStoreStatus::limited}};
        auto it = kAnswers.find(text(r->element[0]));
        return it != kAnswers.end() ? it->second : KskStoreStatus::unavailable;
    }

    KskStoreStatus key_call(const char* mode, int currentId, KskKeys* out) {
        KskEvent e;
        e.kind = KskEvent::key;
        std::string blob = encode_event(e);
        // The blob's head: everything before the key id and value (the script adds them).
        std::string head = blob.substr(0, blob.size() - std::string("0:0:").size());
        Reply r =
            run(kKeys, {new_key_value(), mode, std::to_string(currentId), head, kIdleMs, kBacklog});
        if (!r || r->type != REDIS_REPLY_ARRAY || r->elements != 5) {
            return KskStoreStatus::unavailable;
        }
        KskKeys k;
        k.current = {std::atoi(text(r->element[0]).c_str()), text(r->element[1])};
        if (r->element[2]->type != REDIS_REPLY_NIL) {
            k.old = KskKey{std::atoi(text(r->element[2]).c_str()), text(r->element[3])};
        }
        k.createdAt = std::atoll(text(r->element[4]).c_str());
        *out = std::move(k);
        return KskStoreStatus::ok;
    }

    // Runs the script (by its digest once Redis knows it) with the prefix and args as ARGV.
    // *sent: the script reached Redis, which may carry it out even when no answer came.
    Reply run(const Script& s, const std::vector<std::string>& args, bool* sent = nullptr) {
        std::string body = std::string(kLib) + s.body;
        std::vector<std::string> argv = {"EVALSHA", digest(s, body), "0", prefix_};
        argv.insert(argv.end(), args.begin(), args.end());
        Reply r = command(argv, true, sent);
        if (r && r->type == REDIS_REPLY_ERROR &&
            std::string(r->str, r->len).rfind("NOSCRIPT", 0) == 0) {
            argv[0] = "EVAL";
            argv[1] = body;
            r = command(argv, true, sent);
        }
        if (r && r->type == REDIS_REPLY_ERROR) {
            return Reply(nullptr, freeReplyObject);
        }
        return r;
    }
    // The script's SHA-1 as Redis names it (asked once).
    std::string digest(const Script& s, const std::string& body) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = digests_.find(s.name);
            if (it != digests_.end()) {
                return it->second;
            }
        }
        Reply r = command({"SCRIPT", "LOAD", body});
        if (!r || r->type != REDIS_REPLY_STRING) {
            return "0";  // answered NOSCRIPT, so the script is sent whole
        }
        std::lock_guard<std::mutex> lock(mutex_);
        return digests_[s.name] = text(r.get());
    }

    // One command on a pooled connection; null when Redis cannot be reached (the connection is
    // then dropped), refuses the daemon or, unless errors are wanted, answers an error. *sent:
    // the command was handed to a connection (without an answer it may still be carried out).
    Reply command(const std::vector<std::string>& argv, bool errors = false, bool* sent = nullptr) {
        if (sent != nullptr) {
            *sent = false;
        }
        std::string refusal;
        redisContext* c = take(&refusal);
        if (c == nullptr) {
            tell(refusal.empty() ? kDown : kRefused, refusal);
            return Reply(nullptr, freeReplyObject);
        }
        if (sent != nullptr) {
            *sent = true;
        }
        std::vector<const char*> ptrs;
        std::vector<size_t> lens;
        for (const std::string& a : argv) {
            ptrs.push_back(a.data());
            lens.push_back(a.size());
        }
        Reply r(static_cast<redisReply*>(
                    redisCommandArgv(c, static_cast<int>(argv.size()), ptrs.data(), lens.data())),
                freeReplyObject);
        if (!r || c->err != 0) {
            redisFree(c);
            tell(kDown);
            return Reply(nullptr, freeReplyObject);
        }
        give(c);
        if (refused(r.get())) {
            tell(kRefused, std::string(r->str, r->len));
            return Reply(nullptr, freeReplyObject);
        }
        tell(kUp);
        if (r->type == REDIS_REPLY_ERROR && !errors) {
            return Reply(nullptr, freeReplyObject);
        }
        return r;
    }
    // Whether the answer refuses the daemon: its login (no password, a wrong one, a disabled
    // user) or, for its ACL user, a command or key (directly or in a script).
    static bool refused(const redisReply* r) {
        if (r->type != REDIS_REPLY_ERROR) {
            return false;
        }
        std::string_view e(r->str, r->len);
        return e.starts_with("NOAUTH") || e.starts_with("WRONGPASS") || e.starts_with("NOPERM") ||
               e.find("The user executing the script can't") != std::string_view::npos;
    }
    // Logs in on a new connection (AUTH, with the ACL user when one is named): false, with
    // Redis's answer in *refusal when it refuses, empty when it does not answer.
    bool log_in(redisContext* c, std::string* refusal) {
        if (login_.password.empty()) {
            return true;
        }
        std::vector<const char*> ptrs = {"AUTH"};
        std::vector<size_t> lens = {4};
        if (!login_.user.empty()) {
            ptrs.push_back(login_.user.data());
            lens.push_back(login_.user.size());
        }
        ptrs.push_back(login_.password.data());
        lens.push_back(login_.password.size());
        Reply r(static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(ptrs.size()),
                                                          ptrs.data(), lens.data())),
                freeReplyObject);
        if (!r || c->err != 0) {
            return false;
        }
        if (r->type == REDIS_REPLY_ERROR) {
            *refusal = std::string(r->str, r->len);
            return false;
        }
        return true;
    }
    // A pooled connection, or a new one, logged in. A pooled one that Redis closed meanwhile
    // (it was restarted) is dropped here, before a command is sent on it. Null when Redis does
    // not answer, or refuses the login (*refusal then holds its answer).
    redisContext* take(std::string* refusal) {
        while (true) {
            redisContext* c = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (idle_.empty()) {
                    break;
                }
                c = idle_.back();
                idle_.pop_back();
            }
            pollfd p{c->fd, POLLIN, 0};
            if (poll(&p, 1, 0) == 0) {
                return c;
            }
            redisFree(c);
        }
        timeval connectTimeout{2, 0};
        redisContext* c = address_.rfind("unix:", 0) == 0
                              ? redisConnectUnixWithTimeout(address_.c_str() + 5, connectTimeout)
                              : connect_tcp(connectTimeout);
        timeval commandTimeout{5, 0};
        if (c == nullptr || c->err != 0 || redisSetTimeout(c, commandTimeout) != REDIS_OK ||
            !log_in(c, refusal)) {
            if (c != nullptr) {
                redisFree(c);
            }
            return nullptr;
        }
        return c;
    }
    redisContext* connect_tcp(timeval timeout) {
        size_t colon = address_.rfind(':');
        if (colon == std::string::npos) {
            return nullptr;
        }
        std::string host = address_.substr(0, colon);
        if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
            host = host.substr(1, host.size() - 2);
        }
        return redisConnectWithTimeout(host.c_str(), std::atoi(address_.c_str() + colon + 1),
                                       timeout);
    }
    void give(redisContext* c) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (idle_.size() < kIdleConnections) {
            idle_.push_back(c);
            return;
        }
        redisFree(c);
    }

    // Tells the daemon when Redis stops answering or refuses it, and when it answers again,
    // once each time. A refusal holds until none has come for kRefusalHold: connections that
    // logged in before a password changed, or commands the ACL user may still run, go on
    // passing between the refused ones, and are not news. Another answer of a refused Redis
    // is told at most once in kRefusalHold.
    void tell(int now, const std::string& refusal = std::string()) {
        if (now != kRefused && state_.load() == now) {
            return;
        }
        std::string why = refusal.substr(0, refusal.find(" script:"));
        auto at = std::chrono::steady_clock::now();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            int was = state_.load();
            if (now == kRefused) {
                refusedAt_ = at;
                if (was == kRefused && (refusal_ == why || at - toldAt_ < kRefusalHold)) {
                    return;
                }
                toldAt_ = at;
            } else if (was == kRefused && now == kUp && at - refusedAt_ < kRefusalHold) {
                return;
            } else if (was == now) {
                return;
            }
            state_ = now;
            refusal_ = why;
        }
        if (onChange_) {
            onChange_(now == kUp, now == kRefused ? why : std::string());
        }
    }

    static constexpr int kUp = 1;
    static constexpr int kDown = 2;
    static constexpr int kRefused = 3;
    static constexpr std::chrono::seconds kRefusalHold{60};
    static constexpr size_t kIdleConnections = 64;
    const std::string address_;
    KskRedisLogin login_;
    const std::string prefix_;
    const std::string lifetime_;
    const std::string marks_;
    std::atomic<uint64_t> markSerial_{0};
    std::mutex unsettledMutex_;
    std::condition_variable unsettledChanged_;
    std::deque<Unsettled> unsettled_;
    bool ending_ = false;
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::vector<redisContext*> idle_;
    std::map<std::string, std::string> digests_;
    std::function<void(bool, const std::string&)> onChange_;
    std::atomic<int> state_{0};  // until the first command: neither up nor down
    std::string refusal_;        // Redis's answer while it refuses the daemon
    std::chrono::steady_clock::time_point refusedAt_;  // the last refusal
    std::chrono::steady_clock::time_point toldAt_;     // the last refusal told
    std::thread settler_;        // made by unsettled(), joined first
};

}  // namespace

std::unique_ptr<KskStore> ksk_redis_store(const std::string& address, KskRedisLogin login,
                                          const std::string& realm, int sessionLifetime,
                                          std::string* warning, std::string* error,
                                          std::function<void(bool, const std::string&)> onChange) {
    const std::string who = login.password.empty()
                                ? "asks for a login ([store] password-file, and user for an ACL user)"
                                : "refuses the login of the Redis user " +
                                      (login.user.empty() ? std::string("default") : login.user);
    auto store =
        std::make_unique<RedisStore>(address, std::move(login), realm, sessionLifetime, nullptr);
    std::string refusal;
    if (!store->reachable(&refusal)) {
        if (!refusal.empty()) {
            *error = "the session store at " + address + " " + who + ": " + refusal;
            return nullptr;
        }
        *warning = "the store at " + address + " does not answer yet";
    }
    store->listen(std::move(onChange));
    return store;
}
