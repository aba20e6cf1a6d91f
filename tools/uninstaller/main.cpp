// ZORV_VOKT_Proc: removes the installed product. Exit status 1 when every item is gone (or was
// never there) and the service managers were told, 0 when any step failed. Silent on success;
// failures are reported on stderr.
#include "platform/log.h"
#include "tools/uninstaller/uninstaller.h"

int main() {
    platform::log::setProgram("ZORV_VOKT_Proc");
    return uninstaller::removeAllFile() ? 1 : 0;
}
