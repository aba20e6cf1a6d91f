// The key service: one session shared by the monitor itself and every client process, so that all
// of them use the one open USB device under one handle, counted by opens not yet closed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "foundation/bytearray.h"
#include "monitor/key_service.h"
#include "platform/logind.h"

class MonitorSession {
  public:
    MonitorSession() = default;

    std::int64_t deviceHandle() const { return deviceHandle_; }
    void setDeviceHandle(std::int64_t handle) { deviceHandle_ = handle; }
    const std::string& openPath() const { return openPath_; }
    void setOpenPath(std::string path) { openPath_ = std::move(path); }
    int iCount() const { return iCount_; }
    void setICount(int count) { iCount_ = count; }
    std::uint8_t secureMessaging() const { return secureMessaging_; }
    // Whether one of the opens is the monitor's own, which no client's close takes away.
    bool ownOpen() const { return ownOpen_; }
    void setOwnOpen(bool own) { ownOpen_ = own; }

    // Back to closed: no handle, no entry, no opens.
    void reset();

  private:
    std::int64_t deviceHandle_ = -1;
    std::string openPath_;
    int iCount_ = 0;
    bool ownOpen_ = false;
    std::uint8_t secureMessaging_ = 0;
};

// The key service over the USB layer.
class MonitorService {
  public:
    static MonitorSession* sharedSession();

    static int listKeys(ByteArray& list, int& count);
    static int openKey(const ByteArray& entry, std::int64_t& handle);
    static int closeKey(std::int64_t handle);
    static int transmitHandle(std::int64_t handle, const ByteArray& apdu, ByteArray& response);
    static int transmitChecked(MonitorSession* session, const ByteArray& apdu, ByteArray& response);
    static void hexString(const std::uint8_t* bytes, int count, char* out);

    // The key-management app (see key_tool_launcher.cpp): on arrival (launch 1) a running app is
    // told and a stopped one started; on removal (launch 0) only a running app is told. Taken in
    // turn: while a launch or a notice runs beside the loop, the notices after it wait for its end.
    // An app told of an arrival that ends soon after while the key is in is started again, once.
    // The app runs as `appUser`: root starts it for the user in front at the seat's graphical
    // session only, and with no one there starts none; a running app is told whoever is in front
    // (for root, the app of each user with a graphical session, switched away from or not).
    static void startZORVKeyTool(std::uint8_t launch);
    static bool isAppRunning(const std::string& bundleId, uid_t appUser);
    // Starts the app for the seat's session; `done` learns whether it started, on the monitor's
    // loop once that is known.
    static void launchKeyTool(const std::optional<platform::SeatSession>& seat,
                              std::function<void(bool launched)> done);
    // Tells the app of `appUser`; `done` learns whether it took the command, on the monitor's loop
    // once it answered or its time is up.
    static void notifyKeyTool(uid_t appUser, std::function<void(bool told)> done);

    // The key service as the port server sees it.
    static KeyService& keyService();
};

// The monitor's own open of the first listed key, made at start and on arrival and never closed:
// the session's count never falls below it through clients' closes.
bool openFirstKey(std::int64_t* handle);
