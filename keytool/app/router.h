// The operation router: numbered operations onto the key-access facade and the dialog runner.
// Every failure of a facade call, and every missing answer, gives RESULT_FAILED; only selectKey
// passes the facade's own code on, and every operation RESULT_KEY_BUSY (another program holds the
// key), which is no failure of the key. An operation number it does not know gives kResultNoKey.
#pragma once

#include <QRect>
#include <cstdint>
#include <string>

// Besides the facade's result codes: the key session found is the one already held / no key
// session held yet, or an unknown operation.
inline constexpr int kResultSameKey = 1;
inline constexpr int kResultNoKey = 2;

class ZORVOperationRouter {
  public:
    // 1: open the first listed key.
    static int selectKey(int operation, std::int64_t& handle);
    // 1: PIN change; 2: show certificate `param`; 5: factory-PIN check.
    static int runDialog(int operation, std::int64_t handle, int param, const QRect& position);
    // 2, 4: the serial number reads as 16 characters; 5: the same, handing it out; 9: at least one
    // PIN try left.
    static int query(int operation, std::int64_t handle, std::string* out);
    // 4: the common name of certificate `param`; 5: the number of certificates, as decimal text.
    static int queryCert(int operation, std::int64_t handle, int param, std::string* out);
};
