// The key lock file as it stands, for the monitor's tests: inode, owner, group, mode and the users
// its ACL names.
#pragma once

#include <acl/libacl.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace keylock_test {

struct LockFile {
    ino_t inode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
    std::vector<uid_t> aclUsers;
    bool operator==(const LockFile&) const = default;
};

inline void PrintTo(const LockFile& f, std::ostream* out) {
    *out << "inode " << f.inode << " uid " << f.uid << " gid " << f.gid << " mode 0" << std::oct << f.mode
         << std::dec << " acl users";
    for (uid_t user : f.aclUsers) {
        *out << " " << user;
    }
}

// Nothing when no regular file stands at the path.
inline std::optional<LockFile> lockFile(const std::string& path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return std::nullopt;
    }
    LockFile file{st.st_ino, st.st_uid, st.st_gid, st.st_mode & 07777, {}};
    acl_t acl = acl_get_file(path.c_str(), ACL_TYPE_ACCESS);
    acl_entry_t entry = nullptr;
    for (int which = ACL_FIRST_ENTRY; acl != nullptr && acl_get_entry(acl, which, &entry) == 1;
         which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_USER) {
            auto* user = static_cast<uid_t*>(acl_get_qualifier(entry));
            file.aclUsers.push_back(*user);
            acl_free(user);
        }
    }
    acl_free(acl);
    return file;
}

}  // namespace keylock_test
