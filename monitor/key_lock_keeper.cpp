#include "monitor/key_lock_keeper.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <type_traits>

#include "keyaccess/lockbytes.h"
#include "platform/log.h"

namespace {

using Fd = platform::FileDescriptor;

constexpr mode_t kLockMode = 0660;
// How often the old files of a hand-over are looked at.
constexpr std::chrono::milliseconds kWatchEvery{50};

std::string errnoText(int err) {
    return std::strerror(err);
}

struct AclFree {
    void operator()(void* acl) const { acl_free(acl); }
};
using Acl = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

bool addEntry(acl_t* acl, acl_tag_t tag, const uid_t* user, bool readWrite) {
    acl_entry_t entry = nullptr;
    acl_permset_t permissions = nullptr;
    if (acl_create_entry(acl, &entry) != 0 || acl_set_tag_type(entry, tag) != 0 ||
        (user != nullptr && acl_set_qualifier(entry, user) != 0) ||
        acl_get_permset(entry, &permissions) != 0 || acl_clear_perms(permissions) != 0) {
        return false;
    }
    if (readWrite &&
        (acl_add_perm(permissions, ACL_READ) != 0 || acl_add_perm(permissions, ACL_WRITE) != 0)) {
        return false;
    }
    return acl_set_permset(entry, permissions) == 0;
}

// The file's ACL: its owner, its group and each seat user read and write; anyone else nothing.
Acl lockAcl(const std::vector<uid_t>& users) {
    acl_t acl = acl_init(static_cast<int>(4 + users.size()));
    if (acl == nullptr) {
        return nullptr;
    }
    bool made = addEntry(&acl, ACL_USER_OBJ, nullptr, true) && addEntry(&acl, ACL_GROUP_OBJ, nullptr, true) &&
                addEntry(&acl, ACL_OTHER, nullptr, false);
    for (const uid_t& user : users) {
        made = made && addEntry(&acl, ACL_USER, &user, true);
    }
    made = made && (users.empty() || addEntry(&acl, ACL_MASK, nullptr, true));
    Acl held(acl);
    if (!made || acl_valid(acl) != 0) {
        return nullptr;
    }
    return held;
}

// Gives the file a group without CAP_CHOWN: an owner may give its file a group that it is in, and
// the group it takes as its file-system group for the call counts (CAP_SETGID allows taking it).
bool giveGroup(int fd, gid_t group) {
    const int before = setfsgid(group);
    const int changed = fchown(fd, static_cast<uid_t>(-1), group);
    const int err = errno;
    setfsgid(static_cast<gid_t>(before));
    errno = err;
    return changed == 0;
}

// What stands at the lock's path instead of the monitor's file.
std::string whatStands(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) {
        return "a symbolic link";
    }
    if (S_ISDIR(st.st_mode)) {
        return "a folder";
    }
    if (!S_ISREG(st.st_mode)) {
        return "something that is not a regular file";
    }
    return "a file of uid " + std::to_string(st.st_uid);
}

// The users in `before` that `now` does not name (both sorted).
std::vector<uid_t> leftOf(const std::vector<uid_t>& before, const std::vector<uid_t>& now) {
    std::vector<uid_t> left;
    std::set_difference(before.begin(), before.end(), now.begin(), now.end(), std::back_inserter(left));
    return left;
}

// The users that the file's ACL names, sorted; none on a file system without ACLs.
std::vector<uid_t> aclUsersOf(int fd) {
    std::vector<uid_t> users;
    const Acl acl(acl_get_fd(fd));
    acl_entry_t entry = nullptr;
    for (int which = ACL_FIRST_ENTRY; acl && acl_get_entry(acl.get(), which, &entry) == 1;
         which = ACL_NEXT_ENTRY) {
        acl_tag_t tag;
        if (acl_get_tag_type(entry, &tag) == 0 && tag == ACL_USER) {
            const std::unique_ptr<void, AclFree> user(acl_get_qualifier(entry));
            if (user) {
                users.push_back(*static_cast<const uid_t*>(user.get()));
            }
        }
    }
    std::sort(users.begin(), users.end());
    return users;
}

std::string secondsOf(std::chrono::milliseconds span) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", static_cast<double>(span.count()) / 1000);
    return text;
}

std::string listOf(const std::vector<uid_t>& users) {
    std::string list;
    for (uid_t user : users) {
        list += (list.empty() ? "" : " ") + std::to_string(user);
    }
    return list.empty() ? "none" : list;
}

}  // namespace

KeyLockKeeper::KeyLockKeeper(platform::EventLoop& loop, Rules rules)
    : loop_(loop),
      rules_(std::move(rules)),
      dir_(rules_.path.substr(0, rules_.path.rfind('/'))),
      name_(rules_.path.substr(rules_.path.rfind('/') + 1)) {}

KeyLockKeeper::~KeyLockKeeper() {
    if (watch_ != 0) {
        loop_.cancelTimer(watch_);
    }
}

std::vector<uid_t> KeyLockKeeper::seatUsers() const {
    std::vector<uid_t> users = rules_.seatUsers ? rules_.seatUsers() : std::vector<uid_t>();
    std::sort(users.begin(), users.end());
    users.erase(std::unique(users.begin(), users.end()), users.end());
    return users;
}

bool KeyLockKeeper::start(std::string* error) {
    std::error_code made;
    std::filesystem::create_directories(dir_, made);
    std::string why =
        made ? "cannot create " + dir_ + ": " + made.message() : platform::unsafeDirectory(dir_);
    if (why.empty() && keepOrMake(seatUsers(), &why)) {
        struct stat st {};
        fstat(file_->get(), &st);
        platform::log::info("key lock: %s, owner uid %u, group %s, mode 0%o, seat users %s",
                            platform::log::printable(rules_.path, 300).c_str(),
                            static_cast<unsigned>(st.st_uid),
                            platform::log::printable(rules_.groupName).c_str(),
                            static_cast<unsigned>(st.st_mode & 07777), listOf(given_).c_str());
        return true;
    }
    if (error) {
        *error = why;
    }
    return false;
}

void KeyLockKeeper::seatChanged() {
    const std::vector<uid_t> users = seatUsers();
    std::string why;
    if (!file_ || !stillThere()) {
        if (file_) {
            platform::log::info("key lock: %s has gone: made anew",
                                platform::log::printable(rules_.path, 300).c_str());
            // During a hand-over the file that went is handed over too, and the new one is bridged.
            if (old_.empty()) {
                file_.reset();
            }
        }
        if (!start(&why)) {
            platform::log::info("the key lock cannot be made: %s", platform::log::printable(why).c_str());
        }
        return;
    }
    if (users == given_) {
        return;
    }
    const std::vector<uid_t> left = noAcls_ ? std::vector<uid_t>() : leftOf(given_, users);
    if (!left.empty()) {
        if (replace(users, left, &why)) {
            platform::log::info("key lock: seat users %s", listOf(given_).c_str());
            return;
        }
        // The ACL at least: the user who left opens the file no more.
        platform::log::info("key lock: cannot put a new file in place: %s",
                            platform::log::printable(why).c_str());
    }
    if (!giveRights(file_->get(), users, &why)) {
        platform::log::info("key lock: cannot give the seat users their right: %s",
                            platform::log::printable(why).c_str());
        return;
    }
    platform::log::info("key lock: seat users %s", listOf(given_).c_str());
}

bool KeyLockKeeper::stillThere() const {
    struct stat atPath {};
    struct stat kept {};
    return lstat(rules_.path.c_str(), &atPath) == 0 && fstat(file_->get(), &kept) == 0 &&
           atPath.st_dev == kept.st_dev && atPath.st_ino == kept.st_ino;
}

bool KeyLockKeeper::keepOrMake(const std::vector<uid_t>& users, std::string* error) {
    const Fd folder(open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        *error = "cannot open " + dir_ + ": " + errnoText(errno);
        return false;
    }
    struct stat st {};
    std::string replacing;
    if (fstatat(folder.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && old_.empty()) {
            Fd kept(openat(folder.get(), name_.c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            struct stat opened {};
            if (kept.get() >= 0 && fstat(kept.get(), &opened) == 0 && opened.st_dev == st.st_dev &&
                opened.st_ino == st.st_ino) {
                const std::vector<uid_t> left = leftOf(aclUsersOf(kept.get()), users);
                file_.emplace(std::move(kept));
                // A user who left while no monitor ran may still have it open.
                std::string why;
                if (!left.empty() && replace(users, left, &why)) {
                    return true;
                }
                if (!left.empty()) {
                    platform::log::info("key lock: cannot put a new file in place: %s",
                                        platform::log::printable(why).c_str());
                }
                // The same file as before: a client's hold on it stays good.
                if (!giveRights(file_->get(), users, error)) {
                    file_.reset();
                    return false;
                }
                return true;
            }
        }
        replacing = whatStands(st);
    }
    const bool bridged = !old_.empty();
    std::optional<Fd> made = makeAnew(users, bridged, error);
    if (!made) {
        return false;
    }
    if (!replacing.empty()) {
        platform::log::info("key lock: replaced %s at %s", replacing.c_str(),
                            platform::log::printable(rules_.path, 300).c_str());
    }
    if (bridged) {
        handOver(std::move(*made));
    } else {
        file_.emplace(std::move(*made));
    }
    return true;
}

std::optional<Fd> KeyLockKeeper::makeAnew(const std::vector<uid_t>& users, bool bridged, std::string* error) {
    const Fd folder(open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        *error = "cannot open " + dir_ + ": " + errnoText(errno);
        return std::nullopt;
    }
    // A new file gets its rights under another name first, so that no client sees it half made.
    const std::string temporary = name_ + ".new";
    if (unlinkat(folder.get(), temporary.c_str(), 0) != 0 && errno == EISDIR) {
        std::error_code ignored;
        std::filesystem::remove_all(dir_ + "/" + temporary, ignored);
    }
    Fd made(
        openat(folder.get(), temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (made.get() < 0) {
        *error = "cannot make " + dir_ + "/" + temporary + ": " + errnoText(errno);
        return std::nullopt;
    }
    bool ready = giveRights(made.get(), users, error);
    // Bridged, a take waits behind the monitor from the moment it can open the file.
    if (ready && bridged && !keylock::setByte(made.get(), kKeyLockByte, F_WRLCK)) {
        *error = "cannot take the lock of " + dir_ + "/" + temporary + ": " + errnoText(errno);
        ready = false;
    }
    if (!ready) {
        unlinkat(folder.get(), temporary.c_str(), 0);
        return std::nullopt;
    }
    bool moved = renameat(folder.get(), temporary.c_str(), folder.get(), name_.c_str()) == 0;
    if (!moved && (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST)) {
        // A folder stands there: only root can have made it, and it goes with what is in it.
        std::error_code ignored;
        std::filesystem::remove_all(rules_.path, ignored);
        moved = renameat(folder.get(), temporary.c_str(), folder.get(), name_.c_str()) == 0;
    }
    if (!moved) {
        *error = "cannot move " + dir_ + "/" + temporary + " to " + name_ + ": " + errnoText(errno);
        unlinkat(folder.get(), temporary.c_str(), 0);
        return std::nullopt;
    }
    return std::optional<Fd>(std::move(made));
}

bool KeyLockKeeper::replace(const std::vector<uid_t>& users,
                            const std::vector<uid_t>& left,
                            std::string* error) {
    std::optional<Fd> made = makeAnew(users, true, error);
    if (!made) {
        return false;
    }
    handOver(std::move(*made));
    platform::log::info(
        "key lock: %s %s left the seat: a new file in place, "
        "the old one handed over when free (at most %s s)",
        left.size() == 1 ? "uid" : "uids", listOf(left).c_str(), secondsOf(rules_.handover).c_str());
    return true;
}

void KeyLockKeeper::handOver(Fd made) {
    if (file_) {
        markUserWait(false);
        // A bridge that stood on it stays with it until it is closed.
        old_.push_back(OldFile{Fd(file_->release()), platform::Clock::now() + rules_.handover});
    }
    file_.emplace(std::move(made));
    if (watch_ == 0) {
        overdue_ = false;
        watch_ = loop_.addRepeatingTimer(kWatchEvery, [this] { watchOldFiles(); });
    }
}

// A client that wins an old file's lock byte finds that the path names another file, gives it back
// and takes the new one; so any hold on an old file that a client reports as taken began before its
// replacement, and the bridge stands while it lasts. An old file still held at its deadline has been
// held for longer than the hand-over's bound (kKeyLockWait in service). Holders of the lock (root, the
// group's members, the seat's user of the moment) are so never two at once as long as each hold lasts less
// than kKeyLockWait.
void KeyLockKeeper::watchOldFiles() {
    const platform::Clock::time_point now = platform::Clock::now();
    bool userWaits = false;
    for (auto old = old_.begin(); old != old_.end();) {
        // Held or waited for: a holder, a waiter at the turnstile, a holder waiting for its user.
        // One that cannot be looked at counts as held.
        const bool held = keylock::heldByOthers(old->file.get(), 0, 0).value_or(true);
        if (held && now < old->deadline) {
            userWaits =
                userWaits || keylock::heldByOthers(old->file.get(), kKeyLockUserWaitByte, 1).value_or(true);
            ++old;
            continue;
        }
        overdue_ = overdue_ || held;
        old = old_.erase(old);
    }
    markUserWait(userWaits);
    if (!old_.empty()) {
        return;
    }
    if (file_) {
        keylock::setByte(file_->get(), kKeyLockByte, F_UNLCK);
    }
    loop_.cancelTimer(watch_);
    watch_ = 0;
    if (overdue_) {
        platform::log::info(
            "key lock: the old file still held after %s s: the new one's lock given over all the same",
            secondsOf(rules_.handover).c_str());
    } else {
        platform::log::info("key lock: the old file is free: the new one's lock given over");
    }
}

// The old file's holder waits for its user: waiters on the new file can tell so.
void KeyLockKeeper::markUserWait(bool waiting) {
    if (file_ && waiting != userWaitMarked_ &&
        keylock::setByte(file_->get(), kKeyLockUserWaitByte, waiting ? F_WRLCK : F_UNLCK)) {
        userWaitMarked_ = waiting;
    }
}

bool KeyLockKeeper::giveRights(int fd, const std::vector<uid_t>& users, std::string* error) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *error = "cannot look at " + rules_.path + ": " + errnoText(errno);
        return false;
    }
    // The ACL first: a user who has left the seat loses the right before anything else changes.
    const Acl acl = lockAcl(users);
    if (!acl) {
        *error = "cannot make an ACL: " + errnoText(errno);
        return false;
    }
    if (acl_set_fd(fd, acl.get()) != 0) {
        if (errno != ENOTSUP) {
            *error = "cannot set the ACL of " + rules_.path + ": " + errnoText(errno);
            return false;
        }
        if (!noAcls_) {
            platform::log::info(
                "key lock: the file system of %s keeps no ACLs: the seat users get no right of their own to "
                "the lock, the group's members keep theirs",
                platform::log::printable(rules_.path, 300).c_str());
            noAcls_ = true;
        }
    }
    if (st.st_gid != rules_.group && !giveGroup(fd, rules_.group)) {
        *error = "cannot give " + rules_.path + " the group " + rules_.groupName + ": " + errnoText(errno);
        return false;
    }
    if (fchmod(fd, kLockMode) != 0) {
        *error = "cannot set the mode of " + rules_.path + ": " + errnoText(errno);
        return false;
    }
    given_ = users;
    return true;
}
