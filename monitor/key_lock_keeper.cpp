#include "monitor/key_lock_keeper.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/acl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <type_traits>

#include "keyaccess/lockbytes.h"
#include "platform/files.h"
#include "platform/log.h"

// One reading of the loop's clock and of the clock of the bridge's mark and of the old files' names
// (ms), so that a mark and a name made together say the same moment.
struct KeyLockNow {
    platform::Clock::time_point loop = platform::Clock::now();
    std::int64_t markMs = keylock::markClockMs();

    std::int64_t markMsOf(platform::Clock::time_point at) const {
        return markMs + std::chrono::duration_cast<std::chrono::milliseconds>(at - loop).count();
    }
};

namespace {

using Fd = platform::FileDescriptor;
using Now = KeyLockNow;

// Only the monitor writes the file (its content is the bridge's mark); its users read it, which is
// all a take needs.
constexpr mode_t kLockMode = 0640;
// An old file's rights, and its folder's: the monitor's alone.
constexpr mode_t kOldMode = 0600;
constexpr mode_t kOldFolderMode = 0700;
// How often the old files of a hand-over are looked at.
constexpr std::chrono::milliseconds kWatchEvery{50};
// How soon a new file that could not be put in place for a user who left is tried again.
constexpr std::chrono::milliseconds kRetryEvery{500};

std::string errnoText(int err) {
    return std::strerror(err);
}

struct AclFree {
    void operator()(void* acl) const { acl_free(acl); }
};
using Acl = std::unique_ptr<std::remove_pointer_t<acl_t>, AclFree>;

bool addEntry(acl_t* acl, acl_tag_t tag, const uid_t* user, std::initializer_list<acl_perm_t> granted) {
    acl_entry_t entry = nullptr;
    acl_permset_t permissions = nullptr;
    if (acl_create_entry(acl, &entry) != 0 || acl_set_tag_type(entry, tag) != 0 ||
        (user != nullptr && acl_set_qualifier(entry, user) != 0) ||
        acl_get_permset(entry, &permissions) != 0 || acl_clear_perms(permissions) != 0) {
        return false;
    }
    for (const acl_perm_t perm : granted) {
        if (acl_add_perm(permissions, perm) != 0) {
            return false;
        }
    }
    return acl_set_permset(entry, permissions) == 0;
}

// The file's ACL: its owner reads and writes, its group and each seat user read; anyone else nothing.
// Users who left and are owed a new file keep an entry without rights: it tells a monitor started
// again who left, and shuts them out even when they are in the group.
Acl lockAcl(const std::vector<uid_t>& users, const std::vector<uid_t>& departed) {
    acl_t acl = acl_init(static_cast<int>(4 + users.size() + departed.size()));
    if (acl == nullptr) {
        return nullptr;
    }
    bool made = addEntry(&acl, ACL_USER_OBJ, nullptr, {ACL_READ, ACL_WRITE}) &&
                addEntry(&acl, ACL_GROUP_OBJ, nullptr, {ACL_READ}) && addEntry(&acl, ACL_OTHER, nullptr, {});
    for (const uid_t& user : users) {
        made = made && addEntry(&acl, ACL_USER, &user, {ACL_READ});
    }
    for (const uid_t& user : departed) {
        if (!std::binary_search(users.begin(), users.end(), user)) {
            made = made && addEntry(&acl, ACL_USER, &user, {});
        }
    }
    made = made && (users.empty() && departed.empty() ? true : addEntry(&acl, ACL_MASK, nullptr, {ACL_READ}));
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

// At most `latest` (not before now): the span is capped while it is still in ms, so that no moment
// however far ahead overflows on the way.
platform::Clock::time_point momentOf(std::int64_t markMs, platform::Clock::time_point latest) {
    const Now now;
    const std::int64_t cap = std::chrono::duration_cast<std::chrono::milliseconds>(latest - now.loop).count();
    // Both on the clock since the boot, neither negative: the difference cannot overflow.
    return now.loop + std::chrono::milliseconds(std::min(markMs - now.markMs, cap));
}

// The file's content says that it is bridged until `until`. Written while no one else may open it,
// or onto an empty file, so that a client reads the mark whole or nothing.
bool writeMark(int fd, platform::Clock::time_point until, const Now& now = Now()) {
    const std::string text = std::to_string(now.markMsOf(until)) + "\n";
    struct stat st {};
    return fstat(fd, &st) == 0 && (st.st_size == 0 || ftruncate(fd, 0) == 0) &&
           pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

// A replaced file is opened by no one again: mode 0600 and no ACL entries. Descriptors already open
// keep what they hold.
bool takeRightsAway(int fd) {
    if (fchmod(fd, kOldMode) != 0) {
        return false;
    }
    const Acl bare(acl_from_mode(kOldMode));
    return bare && (acl_set_fd(fd, bare.get()) == 0 || errno == ENOTSUP);
}

struct DirClose {
    void operator()(DIR* dir) const { closedir(dir); }
};

// The names in a folder opened for the *at calls; none when it cannot be listed.
std::vector<std::string> namesIn(int folder) {
    std::vector<std::string> names;
    const int listing = openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::unique_ptr<DIR, DirClose> dir(listing >= 0 ? fdopendir(listing) : nullptr);
    if (!dir) {
        if (listing >= 0) {
            close(listing);
        }
        return names;
    }
    while (const dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
    return names;
}

// Takes `name` away from the folder: a file's link, or a whole folder with what is in it (in the
// monitor's folders only root can have made one).
void removeName(int folder, const std::string& name) {
    if (unlinkat(folder, name.c_str(), 0) == 0 || errno != EISDIR) {
        return;
    }
    const Fd inner(openat(folder, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (inner.get() < 0) {
        return;
    }
    for (const std::string& each : namesIn(inner.get())) {
        removeName(inner.get(), each);
    }
    unlinkat(folder, name.c_str(), AT_REMOVEDIR);
}

// Whether a client holds the old file: its lock, tried on the monitor's own open of it (had, it stays
// the monitor's: no one needs it any more), or the lock byte that a client of an earlier version
// holds (a write lock, which only an open from before the file became read-only to its users can
// have). What else anyone locks on it does not count. One that cannot be looked at counts as held.
bool heldByAClient(int fd) {
    if (!keylock::take(fd)) {
        return true;
    }
    struct flock range {};
    range.l_type = F_RDLCK;
    range.l_whence = SEEK_SET;
    range.l_start = kKeyLockByte;
    range.l_len = 1;
    return fcntl(fd, F_OFD_GETLK, &range) != 0 || range.l_type != F_UNLCK;
}

// The deadline that an old file's name holds ("<ms>.<inode>"); nothing for another name.
std::optional<std::int64_t> deadlineNamed(const std::string& name) {
    const std::size_t dot = name.find('.');
    if (dot == 0 || dot == std::string::npos || dot > 18 || dot + 1 == name.size() ||
        name.find_first_not_of("0123456789.") != std::string::npos ||
        name.find('.', dot + 1) != std::string::npos) {
        return std::nullopt;
    }
    return std::stoll(name.substr(0, dot));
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
      name_(rules_.path.substr(rules_.path.rfind('/') + 1)),
      oldName_(name_ + ".handed-over") {}

KeyLockKeeper::~KeyLockKeeper() {
    for (platform::EventLoop::Id timer : {watch_, retry_}) {
        if (timer != 0) {
            loop_.cancelTimer(timer);
        }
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
    if (why.empty() && !tookUp_) {
        takeUpOldFiles();
        tookUp_ = true;
    }
    if (why.empty() && keepOrMake(seatUsers(), &why)) {
        struct stat st {};
        fstat(file_->get(), &st);
        platform::log::info("key lock: %s, owner uid %u, group %s, mode 0%o, seat users %s",
                            platform::log::printable(rules_.path, 300).c_str(),
                            static_cast<unsigned>(st.st_uid),
                            platform::log::printable(rules_.groupName).c_str(),
                            static_cast<unsigned>(st.st_mode & 07777), listOf(given_).c_str());
        if (!old_.empty()) {
            bridge();
        } else if (keylock::bridgedUntil(file_->get())) {
            // A mark left behind once its old files were gone.
            if (ftruncate(file_->get(), 0) != 0) {
                platform::log::info("key lock: cannot clear the mark of a hand-over: %s",
                                    errnoText(errno).c_str());
            }
        }
        return true;
    }
    if (error) {
        *error = why;
    }
    return false;
}

void KeyLockKeeper::takeUpOldFiles() {
    std::string why;
    const Fd lockFolder = openFolder(&why);
    if (lockFolder.get() >= 0) {
        // A new file that an earlier monitor had not moved into place: made again when one is needed.
        removeName(lockFolder.get(), name_ + ".new");
    }
    const Fd folder = lockFolder.get() < 0 ? Fd() : oldFolder(lockFolder.get(), false, &why);
    if (folder.get() < 0) {
        if (!why.empty()) {
            platform::log::info("key lock: %s", platform::log::printable(why).c_str());
        }
        return;
    }
    struct stat current {};
    const bool hasCurrent = fstatat(lockFolder.get(), name_.c_str(), &current, AT_SYMLINK_NOFOLLOW) == 0;
    const platform::Clock::time_point latest = platform::Clock::now() + rules_.handover;
    for (const std::string& name : namesIn(folder.get())) {
        const std::optional<std::int64_t> deadline = deadlineNamed(name);
        Fd old(deadline ? openat(folder.get(), name.c_str(),
                                 O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                        : -1);
        struct stat st {};
        const bool kept = old.get() >= 0 && fstat(old.get(), &st) == 0 && S_ISREG(st.st_mode) &&
                          st.st_uid == geteuid() &&
                          !(hasCurrent && platform::FileId::of(st) == platform::FileId::of(current));
        if (!kept) {
            // Not one of the monitor's old files, or the current file itself (linked there by a
            // monitor that ended before it was replaced).
            removeName(folder.get(), name);
            continue;
        }
        takeRightsAway(old.get());
        const platform::Clock::time_point until = momentOf(*deadline, latest);
        old_.push_back(OldFile{
            std::move(old), until, name,
            std::chrono::duration_cast<std::chrono::milliseconds>(until - platform::Clock::now()), true});
    }
    if (old_.empty()) {
        // Nothing worth keeping: the folder goes too.
        unlinkat(lockFolder.get(), oldName_.c_str(), AT_REMOVEDIR);
    } else {
        platform::log::info(
            "key lock: %zu old %s of a hand-over found: handed over when free (at most %s s more)",
            old_.size(), old_.size() == 1 ? "file" : "files",
            secondsOf(std::chrono::duration_cast<std::chrono::milliseconds>(std::max(
                          lastDeadline() - platform::Clock::now(), platform::Clock::duration::zero())))
                .c_str());
    }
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
    if (users == given_ && owedLeft_.empty()) {
        return;
    }
    std::vector<uid_t> left = noAcls_ ? std::vector<uid_t>() : leftOf(given_, users);
    if (!left.empty() || !owedLeft_.empty()) {
        const platform::Clock::time_point departed = owedLeft_.empty() ? platform::Clock::now() : owedSince_;
        std::vector<uid_t> all;
        std::set_union(left.begin(), left.end(), owedLeft_.begin(), owedLeft_.end(), std::back_inserter(all));
        if (replace(users, all, departed, &why)) {
            platform::log::info("key lock: seat users %s", listOf(given_).c_str());
            return;
        }
        // The ACL at least: the user who left opens the file no more, and an entry without rights
        // tells a monitor started again meanwhile that a new file is owed.
        platform::log::info("key lock: cannot put a new file in place (tried again): %s",
                            platform::log::printable(why).c_str());
        owe(all, departed);
    }
    if (users == given_) {
        return;
    }
    if (!giveRights(file_->get(), users, owedLeft_, &why)) {
        platform::log::info("key lock: cannot give the seat users their right: %s",
                            platform::log::printable(why).c_str());
        return;
    }
    platform::log::info("key lock: seat users %s", listOf(given_).c_str());
}

void KeyLockKeeper::owe(const std::vector<uid_t>& left, platform::Clock::time_point departed) {
    if (owedLeft_.empty()) {
        owedSince_ = departed;
    }
    owedLeft_ = left;
    if (retry_ == 0) {
        retry_ = loop_.addRepeatingTimer(kRetryEvery, [this] { retryReplace(); });
    }
}

void KeyLockKeeper::retryReplace() {
    std::string why;
    // A copy: the replacement clears what is owed before it says who left.
    const std::vector<uid_t> left = owedLeft_;
    if (left.empty() || !file_ || !stillThere() || replace(seatUsers(), left, owedSince_, &why)) {
        // Done, or the file went: the next change of the seat's sessions makes it anew.
        owedLeft_.clear();
        loop_.cancelTimer(retry_);
        retry_ = 0;
    }
}

bool KeyLockKeeper::stillThere() const {
    return platform::namesOpenFile(rules_.path, file_->get());
}

Fd KeyLockKeeper::openFolder(std::string* error) const {
    Fd folder(open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) {
        *error = "cannot open " + dir_ + ": " + errnoText(errno);
    }
    return folder;
}

bool KeyLockKeeper::keepOrMake(const std::vector<uid_t>& users, std::string* error) {
    const Fd folder = openFolder(error);
    if (folder.get() < 0) {
        return false;
    }
    struct stat st {};
    std::string replacing;
    if (fstatat(folder.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISREG(st.st_mode) && st.st_uid == geteuid() && !file_) {
            Fd kept(
                openat(folder.get(), name_.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
            struct stat opened {};
            if (kept.get() >= 0 && fstat(kept.get(), &opened) == 0 &&
                platform::FileId::of(opened) == platform::FileId::of(st)) {
                const std::vector<uid_t> left = leftOf(aclUsersOf(kept.get()), users);
                // A file that others could write (of an earlier version) may be open for writing
                // still: its content is no mark of the monitor's, and such a descriptor could grow it.
                const bool othersWrote = (opened.st_mode & 022) != 0;
                file_.emplace(std::move(kept));
                // A user who left while no monitor ran may still have it open.
                std::string why;
                if ((!left.empty() || othersWrote) &&
                    replaceIn(folder.get(), users, left, platform::Clock::now(), &why)) {
                    return true;
                }
                if (!left.empty() || othersWrote) {
                    platform::log::info("key lock: cannot put a new file in place%s: %s",
                                        left.empty() ? "" : " (tried again)",
                                        platform::log::printable(why).c_str());
                }
                if (!left.empty()) {
                    owe(left, platform::Clock::now());
                }
                // The same file as before: a client's hold on it stays good.
                if (!giveRights(file_->get(), users, owedLeft_, error)) {
                    file_.reset();
                    return false;
                }
                return true;
            }
        }
        replacing = platform::whatStands(st);
    }
    // During a hand-over (or with a file that went kept) the new file is bridged too.
    const bool bridged = !old_.empty() || file_.has_value();
    const platform::Clock::time_point deadline = platform::Clock::now() + rules_.handover;
    std::optional<Fd> made =
        prepare(folder.get(), users,
                bridged ? std::optional(std::max(lastDeadline(), deadline)) : std::nullopt, Now(), error);
    if (!made || !moveIntoPlace(folder.get(), error)) {
        return false;
    }
    if (!replacing.empty()) {
        platform::log::info("key lock: replaced %s at %s", replacing.c_str(),
                            platform::log::printable(rules_.path, 300).c_str());
    }
    if (bridged) {
        handOver(std::move(*made), deadline, std::string());
    } else {
        file_.emplace(std::move(*made));
    }
    return true;
}

std::optional<Fd> KeyLockKeeper::prepare(int folder,
                                         const std::vector<uid_t>& users,
                                         std::optional<platform::Clock::time_point> bridgedUntil,
                                         const Now& now,
                                         std::string* error) {
    // A new file gets its rights under another name first, so that no client sees it half made.
    const std::string temporary = name_ + ".new";
    removeName(folder, temporary);
    Fd made(openat(folder, temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (made.get() < 0) {
        *error = "cannot make " + dir_ + "/" + temporary + ": " + errnoText(errno);
        return std::nullopt;
    }
    // Bridged, its lock and mark come while the file is still the monitor's alone: a take waits
    // behind the bridge from the moment anyone else can open the file.
    bool ready = true;
    if (bridgedUntil && !keylock::take(made.get())) {
        *error = "cannot take the lock of " + dir_ + "/" + temporary + ": " + errnoText(errno);
        ready = false;
    }
    if (ready && bridgedUntil && !writeMark(made.get(), *bridgedUntil, now)) {
        *error = "cannot mark " + dir_ + "/" + temporary + " bridged: " + errnoText(errno);
        ready = false;
    }
    if (!ready || !giveRights(made.get(), users, {}, error)) {
        unlinkat(folder, temporary.c_str(), 0);
        return std::nullopt;
    }
    return std::optional<Fd>(std::move(made));
}

bool KeyLockKeeper::moveIntoPlace(int folder, std::string* error) {
    const std::string temporary = name_ + ".new";
    bool moved = renameat(folder, temporary.c_str(), folder, name_.c_str()) == 0;
    if (!moved && (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST)) {
        // A folder stands there.
        removeName(folder, name_);
        moved = renameat(folder, temporary.c_str(), folder, name_.c_str()) == 0;
    }
    if (!moved) {
        *error = "cannot move " + dir_ + "/" + temporary + " to " + name_ + ": " + errnoText(errno);
        unlinkat(folder, temporary.c_str(), 0);
    }
    return moved;
}

Fd KeyLockKeeper::oldFolder(int folder, bool make, std::string* error) const {
    for (int tries = 0; tries < 2; ++tries) {
        if (make && mkdirat(folder, oldName_.c_str(), kOldFolderMode) != 0 && errno != EEXIST) {
            break;
        }
        Fd old(openat(folder, oldName_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat st {};
        if (old.get() >= 0 && fstat(old.get(), &st) == 0 && st.st_uid == geteuid() &&
            ((st.st_mode & 07777) == kOldFolderMode || fchmod(old.get(), kOldFolderMode) == 0)) {
            return old;
        }
        if (old.get() < 0 && errno == ENOENT && !make) {
            return Fd();  // none: no hand-over was left
        }
        // Something else stands at its name: only root can have put it there.
        removeName(folder, oldName_);
        if (!make) {
            return Fd();
        }
    }
    *error = "cannot make " + dir_ + "/" + oldName_ + ": " + errnoText(errno);
    return Fd();
}

std::string KeyLockKeeper::keepCurrent(int folder,
                                       platform::Clock::time_point deadline,
                                       const Now& now,
                                       std::string* error) {
    const Fd old = oldFolder(folder, true, error);
    struct stat st {};
    if (old.get() < 0 || fstat(file_->get(), &st) != 0) {
        if (error->empty()) {
            *error = "cannot keep the old file: " + errnoText(errno);
        }
        return std::string();
    }
    const std::string name = std::to_string(now.markMsOf(deadline)) + "." + std::to_string(st.st_ino);
    unlinkat(old.get(), name.c_str(), 0);
    if (linkat(folder, name_.c_str(), old.get(), name.c_str(), 0) != 0) {
        *error = "cannot link the old file in " + dir_ + "/" + oldName_ + ": " + errnoText(errno);
        return std::string();
    }
    if (!platform::namesFile(old.get(), name, platform::FileId::of(st))) {
        unlinkat(old.get(), name.c_str(), 0);
        *error = "the file at " + rules_.path + " is not the one kept";
        return std::string();
    }
    return name;
}

bool KeyLockKeeper::replace(const std::vector<uid_t>& users,
                            const std::vector<uid_t>& left,
                            platform::Clock::time_point departed,
                            std::string* error) {
    const Fd folder = openFolder(error);
    return folder.get() >= 0 && replaceIn(folder.get(), users, left, departed, error);
}

bool KeyLockKeeper::replaceIn(int folder,
                              const std::vector<uid_t>& users,
                              const std::vector<uid_t>& left,
                              platform::Clock::time_point departed,
                              std::string* error) {
    const platform::Clock::time_point deadline = departed + rules_.handover;
    const Now now;
    std::optional<Fd> made = prepare(folder, users, std::max(lastDeadline(), deadline), now, error);
    if (!made) {
        return false;
    }
    // The old file stays reachable for a monitor started again before it is free.
    const std::string kept = keepCurrent(folder, deadline, now, error);
    if (kept.empty() || !moveIntoPlace(folder, error)) {
        if (!kept.empty()) {
            const Fd old = oldFolder(folder, false, error);
            unlinkat(old.get(), kept.c_str(), 0);
        }
        unlinkat(folder, (name_ + ".new").c_str(), 0);
        return false;
    }
    handOver(std::move(*made), deadline, kept);
    owedLeft_.clear();
    platform::log::info(
        "key lock: %s%s %s: a new file in place, the old one handed over when free (at most %s s)",
        left.empty()       ? "the file was writable by others"
        : left.size() == 1 ? "uid "
                           : "uids ",
        left.empty() ? "" : listOf(left).c_str(), left.empty() ? "" : "left the seat",
        secondsOf(rules_.handover).c_str());
    return true;
}

void KeyLockKeeper::handOver(Fd made, platform::Clock::time_point deadline, std::string keptName) {
    if (file_) {
        markUserWait(false);
        if (!takeRightsAway(file_->get())) {
            platform::log::info("key lock: cannot take the rights of the old file away: %s",
                                errnoText(errno).c_str());
        }
        // A bridge that stood on it stays with it until it is closed.
        old_.push_back(OldFile{Fd(file_->release()), deadline, std::move(keptName), rules_.handover, false});
    }
    file_.emplace(std::move(made));
    bridged_ = true;
    userWaitMarked_ = false;
    watch();
}

void KeyLockKeeper::watch() {
    if (watch_ == 0) {
        overdue_.reset();
        watch_ = loop_.addRepeatingTimer(kWatchEvery, [this] { watchOldFiles(); });
    }
}

platform::Clock::time_point KeyLockKeeper::lastDeadline() const {
    platform::Clock::time_point last = platform::Clock::now();
    for (const OldFile& old : old_) {
        last = std::max(last, old.deadline);
    }
    return last;
}

void KeyLockKeeper::bridge() {
    bridged_ = bridged_ || keylock::take(file_->get());
    // Under the lock no client reads the mark, so it may be written anew; a client that holds the
    // lock meanwhile reads it whole or nothing only when it is written onto an empty file.
    if ((bridged_ || !keylock::bridgedUntil(file_->get())) && !writeMark(file_->get(), lastDeadline())) {
        platform::log::info("key lock: cannot mark the file bridged: %s", errnoText(errno).c_str());
    }
    watch();
}

// A client that wins an old file's lock finds that the path names another file, gives it back
// and takes the new one; so any hold on an old file that a client reports as taken began before its
// replacement, and the bridge stands while it lasts. An old file still held at its deadline has been
// held for longer than the hand-over's bound (kKeyLockWait in service). Holders of the lock (root, the
// group's members, the seat's user of the moment) are so never two at once as long as each hold lasts less
// than kKeyLockWait, whatever the monitor does meanwhile: a monitor that ends leaves the mark, which
// clients honour, and the old files, which the next one watches.
void KeyLockKeeper::watchOldFiles() {
    const platform::Clock::time_point now = platform::Clock::now();
    bool userWaits = false;
    std::string why;
    // Opened once, when an old file's name is to go.
    std::optional<Fd> folder;
    for (auto old = old_.begin(); old != old_.end();) {
        const bool held = heldByAClient(old->file.get());
        if (held && now < old->deadline) {
            userWaits =
                userWaits || keylock::heldByOthers(old->file.get(), kKeyLockUserWaitByte, 1).value_or(true);
            ++old;
            continue;
        }
        if (held) {
            overdue_ = std::max(overdue_, std::optional(std::pair(old->bound, old->takenUp)));
        }
        if (!old->keptName.empty()) {
            if (!folder) {
                folder.emplace(openFolder(&why));
            }
            const Fd kept = folder->get() < 0 ? Fd() : oldFolder(folder->get(), false, &why);
            unlinkat(kept.get(), old->keptName.c_str(), 0);
        }
        old = old_.erase(old);
    }
    if (file_ && !bridged_ && keylock::take(file_->get())) {
        // Taken up from an earlier monitor: the lock once no client tries it, and its mark then
        // written anew.
        bridged_ = true;
        writeMark(file_->get(), lastDeadline());
    }
    markUserWait(userWaits);
    if (!old_.empty()) {
        return;
    }
    // The mark first: a client that wins the byte then finds the file the lock.
    if (file_ && (ftruncate(file_->get(), 0) != 0 || !keylock::giveBack(file_->get()))) {
        platform::log::info("key lock: cannot end the bridge: %s", errnoText(errno).c_str());
    }
    bridged_ = false;
    if (!folder) {
        folder.emplace(openFolder(&why));
    }
    unlinkat(folder->get(), oldName_.c_str(), AT_REMOVEDIR);
    loop_.cancelTimer(watch_);
    watch_ = 0;
    if (overdue_) {
        platform::log::info(
            "key lock: the old file still held %s s after it was %s: the new one's lock given over all the "
            "same",
            secondsOf(overdue_->first).c_str(), overdue_->second ? "found" : "handed over");
    } else {
        platform::log::info("key lock: the old file is free: the new one's lock given over");
    }
}

// The old file's holder waits for its user: waiters on the new file can tell so.
void KeyLockKeeper::markUserWait(bool waiting) {
    if (file_ && waiting != userWaitMarked_ &&
        keylock::setByte(file_->get(), kKeyLockUserWaitByte, waiting ? F_RDLCK : F_UNLCK)) {
        userWaitMarked_ = waiting;
    }
}

bool KeyLockKeeper::giveRights(int fd,
                               const std::vector<uid_t>& users,
                               const std::vector<uid_t>& departed,
                               std::string* error) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        *error = "cannot look at " + rules_.path + ": " + errnoText(errno);
        return false;
    }
    // The ACL first: a user who has left the seat loses the right before anything else changes.
    const Acl acl = lockAcl(users, departed);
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
