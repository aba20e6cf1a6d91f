// What the module's side must see when no window can be shown.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "pkcs11/dialogs.h"

// Every window fails: no PIN, no alert, and a confirmation returns `failed` without running its work.
inline void expectEveryWindowFails(p11::Dialogs& dialogs, std::int32_t failed) {
    std::string pin;
    EXPECT_EQ(dialogs.askPin(pin), p11::PinSheetResult::Failed);
    EXPECT_FALSE(dialogs.showAlert("x"));
    bool ran = false;
    EXPECT_EQ(dialogs.confirmWhile(
                  {"t", "m", "h"},
                  [&] {
                      ran = true;
                      return 0;
                  },
                  failed),
              failed);
    EXPECT_FALSE(ran);
}
