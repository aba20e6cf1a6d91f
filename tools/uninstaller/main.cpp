// ZORV_VOKT_Proc: removes the installed product. Exit status 1 when every item is gone (or was
// never there), 0 when any removal failed.
#include "tools/uninstaller/uninstaller.h"

int main() {
    return uninstaller::removeAllFile() ? 1 : 0;
}
