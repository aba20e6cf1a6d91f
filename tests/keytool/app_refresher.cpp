// The key-management app's refresh in a process of its own, for the end-to-end tests of several
// programs at once: the calls the app makes when it reads the key (the key's selection, its serial
// number, the number of certificates and their names), through the app's own operation factory,
// round after round until the file DIR/stop stands.
//
//   app_refresher DIR
//       Prints "refresh <code>" for each round: 0, or the code of the first call that failed.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "keytool/app/factory.h"
#include "keytool/app/router.h"
#include "keytool/common/keyaccess.h"

namespace {

int refresh() {
    // As the app's automatic refresh: it waits its turn behind other programs.
    const VOKTKeyAccess::PatientWaits patient;
    ZORVVOKTFactory& factory = ZORVVOKTFactory::sharedZORVVOKTFactory();
    const int selected = factory.refreshKeyHandle();
    if (selected != 0 && selected != kResultSameKey) {
        return selected;
    }
    std::string serial;
    if (const int code = factory.ZORVGetKeySN(serial); code != 0 || serial.empty()) {
        return code != 0 ? code : -1;
    }
    int count = 0;
    if (const int code = factory.ZORVGetCertCount(count); code != 0) {
        return code;
    }
    for (int i = 0; i < count; ++i) {
        std::string name;
        if (const int code = factory.ZORVGetCertCN(i, name); code != 0) {
            return code;
        }
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: app_refresher DIR\n");
        return 1;
    }
    const std::string stop = std::string(argv[1]) + "/stop";
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    struct stat info {};
    while (::stat(stop.c_str(), &info) != 0 && std::chrono::steady_clock::now() < end) {
        std::printf("refresh %d\n", refresh());
        std::fflush(stdout);
    }
    return 0;
}
