// The operation factory: remembers the handle of the current key session and turns the main
// window's and the system check's requests into router operations. One instance per process.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

class ZORVVOKTFactory {
  public:
    static ZORVVOKTFactory& sharedZORVVOKTFactory();

    // 0: a new key session (stored); kResultSameKey: the one already held; else the facade's code,
    // the stored handle kept.
    int refreshKeyHandle();

    int ZORVChangePwd();
    int ZORVChangeDefaultPwd();
    int ZORVShowCert(int index);
    // The factory-PIN check on the stored handle (no new key selection).
    int ZORVRefresh();
    // 0 to 8 certificates; RESULT_FAILED for anything else.
    int ZORVGetCertCount(int& count);
    int ZORVGetCertCN(int index, std::string& name);
    int ZORVCheckDriver();
    int ZORVCheckKeyState();
    int ZORVCheckKeyLock();
    int ZORVGetKeySN(std::string& serial);

    // kResultNoKey while no key session is held.
    int runDialog(int operation, int param);
    int query(int operation, std::string* out);
    int queryCert(int operation, int param, std::string* out);
    int selectKey(int operation, std::int64_t& handle);

    std::int64_t keyHandle() const { return keyHandle_.load(); }
    // Forgets the key session (tests start from a fresh process state).
    void resetKeyHandle() { keyHandle_.store(-1); }

  private:
    ZORVVOKTFactory() = default;

    // Written by the refresh queue and read by the main thread's dialogs.
    std::atomic<std::int64_t> keyHandle_{-1};
};
