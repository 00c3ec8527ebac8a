#include "reverseproxy/daemon/admin/ops_cmds.h"

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ksz/ksz.h"
#include "reverseproxy/daemon/admin/admin_cmd.h"
#include "reverseproxy/daemon/authn/framework/authn_cache.h"
#include "reverseproxy/daemon/authn/modules/credrefresh/authn_refresh.h"
#include "reverseproxy/daemon/authn/modules/usersess/user_session_id.h"
#include "reverseproxy/daemon/azn/dynurl.h"
#include "reverseproxy/daemon/http/filters/modules/doccache/wand_cache.h"
#include "reverseproxy/daemon/ras/vx_arm.h"
#include "reverseproxy/utils/datastructures/expbuf.h"
#include "webruntime/webcore/marshal.h"

namespace {

constexpr uint32_t kBothRestartOptions = 0x389831be;   // NTXAD0446E
constexpr uint32_t kClusterRestarting = 0x389831bb;    // NTXAD0443I
constexpr uint32_t kClusterRestarted = 0x389831bc;     // NTXAD0444I
constexpr uint32_t kClusterRestartSubmitted = 0x389831ac;  // NTXAD0428I
constexpr uint32_t kCacheFlushed = 0x38983130;
constexpr uint32_t kBadSessionId = 0x38983156;         // NTXAD0342E
constexpr uint32_t kBadUserId = 0x38983157;            // NTXAD0343E
constexpr uint32_t kNotLoggedIn = 0x38983158;          // NTXAD0344I
constexpr uint32_t kCredentialUpdated = 0x38cf07fb;    // NTXWA2043I
constexpr unsigned long kNoSessions = 0x38b9a41c;      // the cache knows no session of the user

std::mutex g_cluster_lock;
std::shared_ptr<const VxAdminCluster> g_cluster;

void append_line(uint32_t id, const char* locale, expbuf* out) {
    cmd_append_msg(id, locale, out);
    cmd_append_string("\n", out);
}

// Argument 2 (the word after the two command words), or null.
const std::string* operand(const KSWTokenList& arguments) {
    return arguments.size() > 2 ? &arguments[2].text() : nullptr;
}

// A server command made by its factory with the frame's access check on or off.
template <typename Command>
class CheckedFactory : public CommandFactory {
  public:
    explicit CheckedFactory(int accessCheck = 1) : m_accessCheck(accessCheck) {}
    std::unique_ptr<KSWCommand> create(const KSWCommandParser* parser, KSWTokenList arguments,
                                       KSWFoundOptionList options) override {
        auto c = std::make_unique<Command>(parser, std::move(arguments), std::move(options));
        c->accessCheck = m_accessCheck;
        return c;
    }

  protected:
    int m_accessCheck;
};

// ---- cluster ---------------------------------------------------------------------------------

class ClusterCmd : public KSWServerCommand {
  public:
    using KSWServerCommand::KSWServerCommand;
    std::shared_ptr<const VxAdminCluster> cluster;
};

template <typename Command>
class ClusterCmdFactory : public CheckedFactory<Command> {
  public:
    ClusterCmdFactory(std::shared_ptr<const VxAdminCluster> cluster, int accessCheck)
        : CheckedFactory<Command>(accessCheck), m_cluster(std::move(cluster)) {}
    std::unique_ptr<KSWCommand> create(const KSWCommandParser* parser, KSWTokenList arguments,
                                       KSWFoundOptionList options) override {
        auto c = std::make_unique<Command>(parser, std::move(arguments), std::move(options));
        c->accessCheck = this->m_accessCheck;
        c->cluster = m_cluster;
        return c;
    }

  private:
    std::shared_ptr<const VxAdminCluster> m_cluster;
};

class ClusterRestartCmd : public ClusterCmd {
  public:
    using ClusterCmd::ClusterCmd;
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        // Both options name no one action: refused, and nothing is restarted.
        if (options.size() > 1) {
            cmd_append_msg_text(kBothRestartOptions, locale, out);
            return kBothRestartOptions;
        }
        if (opt_find_option(options, "-status", nullptr)) {
            append_line(cluster->restartInProgress() ? kClusterRestarting : kClusterRestarted,
                        locale, out);
            return 0;
        }
        uint32_t status = cluster->restart(opt_find_option(options, "-ripple", nullptr));
        if (status == 0) {
            cmd_append_msg(kClusterRestartSubmitted, locale, out);
            return 0;
        }
        append_line(status, locale, out);
        return status;
    }
};

class ClusterNotifyCmd : public ClusterCmd {
  public:
    using ClusterCmd::ClusterCmd;
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        const std::string* server = operand(arguments);
        uint32_t status = cluster->notify(server != nullptr ? server->c_str() : "");
        if (status != 0) {
            append_line(status, locale, out);
        }
        return status;
    }
};

class ClusterLastModifiedCmd : public ClusterCmd {
  public:
    using ClusterCmd::ClusterCmd;
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        uint32_t version = 0;
        uint32_t status = cluster->lastModified(&version);
        char text[512];
        uint32_t size = sizeof text;
        if (status == 0) {
            status = vrw_util_marshal_ulong(version, &size, text);
        }
        if (status != 0) {
            append_line(status, locale, out);
            return status;
        }
        cmd_append_string(text, out);
        cmd_append_string("\n", out);
        return 0;
    }
};

// ---- dynamic URLs, document cache, ARM -------------------------------------------------------

class DynurlLoadCmd : public KSWServerCommand {
  public:
    using KSWServerCommand::KSWServerCommand;
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        auto status = static_cast<uint32_t>(dynurl_load());
        if (status != 0) {
            cmd_append_msg(status, locale, out);
        }
        return status;
    }
};

class CacheFlushCmd : public KSWServerCommand {
  public:
    using KSWServerCommand::KSWServerCommand;
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        uint32_t status = 0;
        objcache_flush_all(&status);
        cmd_append_msg(status != 0 ? status : kCacheFlushed, locale, out);
        return status;
    }
};

template <bool On>
class VxArmCmd : public KSWServerCommand {
  public:
    using KSWServerCommand::KSWServerCommand;
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        uint32_t status = On ? VxArm::on() : VxArm::off();
        if (status != 0) {
            cmd_append_msg_text(status, locale, out);
        }
        return status;
    }
};

// ---- sessions --------------------------------------------------------------------------------

class TermSessCmd : public KSWServerCommand {
  public:
    using KSWServerCommand::KSWServerCommand;
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        const std::string* id = operand(arguments);
        if (id == nullptr || (!id->empty() && (*id)[0] == '_')) {
            cmd_append_msg(kBadSessionId, locale, out);
            return kBadSessionId;
        }
        auto status = static_cast<uint32_t>(terminateUserSession(id->c_str()));
        if (status != 0) {
            cmd_append_msg_text(status, locale, out);
        }
        return status;
    }
};

class TermAllSessCmd : public KSWServerCommand {
  public:
    using KSWServerCommand::KSWServerCommand;
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        const std::string* user = operand(arguments);
        if (user == nullptr) {
            cmd_append_msg(kBadUserId, locale, out);
            return kBadUserId;
        }
        ZArrayList keys(8, true);
        unsigned long status = 0;
        authn_cache_get_session_list(user->c_str(), keys, &status);
        if (status == kNoSessions) {
            cmd_append_msg_text(kNotLoggedIn, locale, out);
            return kNotLoggedIn;
        }
        if (status != 0) {
            cmd_append_msg_text(static_cast<uint32_t>(status), locale, out);
            return static_cast<uint32_t>(status);
        }
        uint32_t result = 0;
        for (uint32_t i = 0; i < keys.size(); ++i) {
            auto* key = static_cast<VXCacheKey*>(keys.get(i));
            if (key == nullptr) {
                continue;
            }
            unsigned long st = 0;
            VXCredsCacheEntry* entry = authn_cache_find_entry(*key, VXCache::NoExtend, &st);
            if (st == 0 && entry != nullptr) {
                authn_cache_remove_entry(entry, CREDS_CACHE_DESTROY_ADMIN, &st);
            }
            if (st != 0) {
                cmd_append_msg_text(static_cast<uint32_t>(st), locale, out);
                result = static_cast<uint32_t>(st);
            }
        }
        return result;
    }
};

class RefreshAllSessCmd : public KSWServerCommand {
  public:
    using KSWServerCommand::KSWServerCommand;
    uint32_t execute(azn_creds_h_t, const char* locale, azn_attrlist_h_t, expbuf* out,
                     azn_attrlist_h_t) override {
        const std::string* user = operand(arguments);
        if (user == nullptr || user->empty()) {
            cmd_append_msg_text(kBadUserId, locale, out);
            return kBadUserId;
        }
        unsigned long status = 0;
        authn_refresh_user_sessions(user->c_str(), &status);
        if (status == 0) {
            cmd_append_msg(kCredentialUpdated, locale, out);
            return 0;
        }
        cmd_append_msg_text(static_cast<uint32_t>(status), locale, out);
        return static_cast<uint32_t>(status);
    }
};

template <typename Command>
void add_std(CommandHandler* handler, const char* syntax, uint32_t usage, uint32_t help,
             bool hidden) {
    handler->addParser(std::make_unique<KSWStdCmdParser>(
        syntax, usage, help, std::make_unique<CheckedFactory<Command>>(), hidden));
}

}  // namespace

void webadmin_svc_set_cluster(VxAdminCluster cluster) {
    auto kept = std::make_shared<const VxAdminCluster>(std::move(cluster));
    std::lock_guard<std::mutex> g(g_cluster_lock);
    g_cluster = std::move(kept);
}

void vx_admin_forget_cluster() {
    std::lock_guard<std::mutex> g(g_cluster_lock);
    g_cluster.reset();
}

uint32_t registerDynurlCmd(CommandHandler* handler) {
    add_std<DynurlLoadCmd>(handler, "dynurl update", 0x3898312c, 0x3898312d, false);
    return 0;
}

uint32_t registerCacheFlushCmd(CommandHandler* handler) {
    add_std<CacheFlushCmd>(handler, "cache flush all", 0x3898312e, 0x3898312f, false);
    return 0;
}

uint32_t registerTerminateCmds(CommandHandler* handler) {
    add_std<TermSessCmd>(handler, "terminate session <user_session_id>", 0x38983152, 0x38983153,
                         true);
    add_std<TermAllSessCmd>(handler, "terminate all_sessions <user_id>", 0x38983154, 0x38983155,
                            false);
    return 0;
}

uint32_t registerRefreshArmCmds(CommandHandler* handler) {
    add_std<RefreshAllSessCmd>(handler, "refresh all_sessions <user_id>", 0x3898317a, 0x3898317b,
                               false);
    add_std<VxArmCmd<true>>(handler, "arm on", 0x38983384, 0x38983385, false);
    add_std<VxArmCmd<false>>(handler, "arm off", 0x38983386, 0x38983387, false);
    return 0;
}

void vx_admin_add_cluster_parsers(CommandHandler* handler,
                                  std::shared_ptr<const VxAdminCluster> cluster, int accessCheck) {
    handler->addParser(std::make_unique<KSWStdCmdParser>(
        "cluster restart [-ripple] [-status]", 0x389831a6, 0x389831a7,
        std::make_unique<ClusterCmdFactory<ClusterRestartCmd>>(cluster, accessCheck), false));
    handler->addParser(std::make_unique<KSWStdCmdParser>(
        "cluster notify <server>", 0x389831a8, 0x389831a9,
        std::make_unique<ClusterCmdFactory<ClusterNotifyCmd>>(cluster, accessCheck), true));
    handler->addParser(std::make_unique<KSWStdCmdParser>(
        "cluster last-modified", 0x389831aa, 0x389831ab,
        std::make_unique<ClusterCmdFactory<ClusterLastModifiedCmd>>(cluster, accessCheck), true));
}

uint32_t registerClusterCmds(CommandHandler* handler) {
    std::shared_ptr<const VxAdminCluster> cluster;
    {
        std::lock_guard<std::mutex> g(g_cluster_lock);
        cluster = g_cluster;
    }
    if (cluster != nullptr && (!cluster->isMaster || cluster->isMaster())) {
        vx_admin_add_cluster_parsers(handler, std::move(cluster), 1);
    }
    return 0;
}

std::shared_ptr<const VxAdminCluster> vx_admin_cluster() {
    std::lock_guard<std::mutex> g(g_cluster_lock);
    return g_cluster;
}
