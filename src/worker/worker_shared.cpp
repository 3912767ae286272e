/*
 * Helpers shared by the download and upload code: a check of MD4 hex digests, folder creation, and
 * the merge that fills a record's attribute fields and modify time from a message. Wherever a
 * message member is absent or marked "refer", the base record's values are kept.
 */
#include "worker/worker_shared.h"

#include "fs/file_op.h"

namespace worker_shared {

// Any length other than 32 fails before the loop; upper-case digits also fail, so a digest written
// in capitals is rejected.
bool IsMd4Hex(const ustring& s) {
    if (s.length() != 32) return false;
    for (char c : s.str())
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Every nonzero result of FSMKDir becomes -1, so callers cannot tell one cause from another.
int MakeFolder(const ustring& path) {
    return FSMKDir(path, true) == 0 ? 0 : -1;
}

namespace {

// A member counts as given only when it is a map whose "refer" is false; any member that is not a
// map falls back to the base record.
bool Given(const PObject& member) {
    return member.isMap() && !member["refer"].asBool();
}

}  // namespace

void TakeAttributes(const PObject& source, const DBFileInfo& base, DBFileInfo& info) {
    const PObject& mac = source["mac_attribute"];
    info.macHash = Given(mac) ? mac["hash"].asString() : base.macHash;
    const PObject& exec = source["exec_bit"];
    info.execBit = Given(exec) ? exec["exec_bit"].asUInt32() : base.execBit;
    const PObject& unix_perm = source["unix_perm"];
    // Each group (uid, gid, mode and hash here; likewise acl and share) comes wholly from the
    // message or wholly from base, never a mix of the two.
    if (Given(unix_perm)) {
        info.unixUid = unix_perm["uid"].asUInt32();
        info.unixGid = unix_perm["gid"].asUInt32();
        info.unixMode = unix_perm["mode"].asUInt32();
        info.unixHash = unix_perm["local_hash"].asString();
    } else {
        info.unixUid = base.unixUid;
        info.unixGid = base.unixGid;
        info.unixMode = base.unixMode;
        info.unixHash = base.unixHash;
    }
    const PObject& acl = source["corvexa_acl"];
    if (Given(acl)) {
        info.aclAttribute = acl["acl"].asString();
        info.aclHash = acl["local_hash"].asString();
    } else {
        info.aclAttribute = base.aclAttribute;
        info.aclHash = base.aclHash;
    }
    const PObject& share = source["share_priv"];
    if (Given(share)) {
        info.sharePrivDisabled = share["disabled"].asUInt32();
        info.sharePrivDenyList = share["deny_list"].asString();
        info.sharePrivRoList = share["ro_list"].asString();
        info.sharePrivRwList = share["rw_list"].asString();
        info.sharePrivHash = share["local_hash"].asString();
    } else {
        info.sharePrivDisabled = base.sharePrivDisabled;
        info.sharePrivDenyList = base.sharePrivDenyList;
        info.sharePrivRoList = base.sharePrivRoList;
        info.sharePrivRwList = base.sharePrivRwList;
        info.sharePrivHash = base.sharePrivHash;
    }
}

uint32_t MessageTime(const PObject& message, const DBFileInfo& base) {
    const PObject& mtime = message["mtime"];
    return mtime["refer"].asBool() ? base.fileModTime : mtime["mtime"].asUInt32();
}

}  // namespace worker_shared
