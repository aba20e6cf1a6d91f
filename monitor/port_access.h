// Who may use the key through the monitor's port: root, the monitor's own user, users with an
// active local session on a seat (in front at the machine), and members of a group that a setting
// names. Anyone else gets what every refusal gets: the connection closes unanswered.
#pragma once

#include <sys/types.h>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/messageport.h"

struct PortAccessRules {
    uid_t monitorUid = 0;
    std::optional<gid_t> group;
    std::string groupName;
    // Whether a user has an active local session on a seat (logind, or a stand-in in tests).
    std::function<bool(uid_t)> activeLocalSession;
};

class PortAccess {
  public:
    explicit PortAccess(PortAccessRules rules);

    // A refused user is reported once (among the last few refused), not for every connection.
    bool allows(const platform::Peer& peer);

    // Who may connect, for the start-up report.
    std::string describe() const;

  private:
    bool inGroup(const platform::Peer& peer) const;
    void reportRefusal(const platform::Peer& peer);

    PortAccessRules rules_;
    std::deque<uid_t> reported_;
};

// The supplementary groups the peer had when it connected.
std::vector<gid_t> peerGroups(int fd);

// The group of that name; nothing (with *error) when there is none.
std::optional<gid_t> groupNamed(const std::string& name, std::string* error);
