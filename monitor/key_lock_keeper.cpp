#include "monitor/key_lock_keeper.h"

#include <cerrno>
#include <cstring>

#include "platform/log.h"

KeyLockKeeper::KeyLockKeeper(Rules rules) : rules_(std::move(rules)) {}

bool KeyLockKeeper::start(std::string* error) {
    KeyLockReplaced replaced;
    const std::optional<uid_t> seatUser = rules_.seatUser ? rules_.seatUser() : std::nullopt;
    const KeyLockOwner owner{seatUser.value_or(rules_.monitorUid), rules_.group};
    const bool made = Lock_Provide(rules_.ipcKey, owner, semid_, &replaced);
    if (replaced.replaced) {
        platform::log::info("key lock: removed a set made by uid %u, made anew",
                            static_cast<unsigned>(replaced.creator));
    }
    if (!made) {
        if (error) {
            *error = std::strerror(errno);
        }
    } else {
        owner_ = owner.uid;
        platform::log::info("key lock: owner uid %u, group %s, mode 0%o", static_cast<unsigned>(owner.uid),
                            platform::log::printable(rules_.groupName).c_str(), kKeyLockMode);
    }
    return made;
}

void KeyLockKeeper::seatChanged() {
    std::string why;
    if (!follow(&why)) {
        platform::log::info("key lock: cannot give it to the seat's user: %s",
                            platform::log::printable(why).c_str());
    }
}

bool KeyLockKeeper::follow(std::string* error) {
    const std::optional<uid_t> seatUser = rules_.seatUser ? rules_.seatUser() : std::nullopt;
    const KeyLockOwner owner{seatUser.value_or(rules_.monitorUid), rules_.group};
    if (semid_ != -1 && owner_ == owner.uid) {
        return true;
    }
    bool given = semid_ != -1 && Lock_GiveTo(semid_, owner);
    if (!given && (semid_ == -1 || errno == EIDRM || errno == EINVAL)) {
        // Never made, or removed since (by root, or by its owner): made anew.
        KeyLockReplaced replaced;
        given = Lock_Provide(rules_.ipcKey, owner, semid_, &replaced);
    }
    if (!given) {
        if (error) {
            *error = std::strerror(errno);
        }
        return false;
    }
    owner_ = owner.uid;
    platform::log::info("key lock: owner uid %u", static_cast<unsigned>(owner.uid));
    return true;
}
