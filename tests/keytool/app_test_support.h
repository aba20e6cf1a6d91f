// Support for the app's offscreen window tests: a QApplication for the test program, the build's
// resource directory, a scripted stand-in for the key, and a driver for modal windows.
#pragma once

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QString>
#include <QTimer>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/bytearray.h"
#include "keytool/app/keyoperations.h"

namespace apptest {

// Creates the QApplication (offscreen, on one 1280x800 screen) and points the app at the build's
// layouts and images.
void setUpApplication();

// What the stand-in key answers; every field can be changed by a test.
struct FakeKey : KeyOperations {
    std::mutex lock;
    int openResult = 0;
    std::int64_t handle = 7;
    int retriesResult = 0;
    int retries = 10;
    int checkDefaultResult = 0;
    bool mustChange = false;
    int changeResult = 0;
    int certListResult = 0;
    int certCount = 2;
    std::map<int, std::string> certNames = {{0, "Alice RSA"}, {1, "Alice SM2"}};
    std::map<int, bool> certIsSM2 = {{1, true}};
    int snResult = 0;
    std::string serial = "ZV00016123456789";
    int randomResult = 0;
    int keyType = 2;
    // The key is pulled out while its PIN change waits: the change fails, and so does every probe
    // after it.
    bool pulledAtChange = false;

    // What the app asked.
    std::vector<std::string> calls;
    std::vector<int> certsRead;
    struct PinChange {
        std::string oldPin, newPin;
        bool center;
        int wording, keyType;
    };
    std::vector<PinChange> pinChanges;

    int openFirstKey(std::int64_t& h) override;
    int readPinRetries(std::int64_t, int& r) override;
    int applyKeyOption(std::int64_t, int option) override;
    int checkDefaultPin(std::int64_t, bool& flag) override;
    int changePinWithTip(std::int64_t,
                         const ByteArray& oldPin,
                         const ByteArray& newPin,
                         const QRect&,
                         bool center,
                         int wordingType,
                         int keyTypeIn) override;
    int readCertList(std::int64_t, int& count) override;
    int readCert(std::int64_t, int index, ByteArray& data, bool& isSM2) override;
    int readKeySN(std::int64_t, std::string& out) override;
    int certCommonName(const ByteArray& der, std::string& holder) override;
    int certDisplayInfo(const ByteArray& der,
                        std::string& holder,
                        std::string& issuer,
                        std::string& start,
                        std::string& end) override;
    int readRandom(std::int64_t, ByteArray& value) override;
    int queryKeyType(std::int64_t, int& type) override;

    int count(const std::string& call);
};

// Installs a FakeKey for the life of the object and resets the shared factory's handle (and what
// the first-use flow remembers of it).
struct KeyScope {
    FakeKey key;
    KeyScope();
    ~KeyScope();
};

// Acts on modal windows as they come up, in order: each step waits (bounded) for the active modal
// window with its object name and runs on it. A window that never comes up fails the test and the
// open modal windows are closed, so nothing hangs.
class ModalDriver {
  public:
    using Action = std::function<void(QDialog*)>;
    ModalDriver();
    ~ModalDriver();
    void then(const QString& objectName, Action action);
    // True when every step ran.
    bool finished() const { return steps_.empty(); }
    // Object names of every modal window seen, in order.
    const std::vector<QString>& seen() const { return seen_; }

  private:
    void poll();
    std::deque<std::pair<QString, Action>> steps_;
    std::vector<QString> seen_;
    QTimer timer_;
    std::chrono::steady_clock::time_point stepStart_;
};

// The text and alignment of a message box that came up.
struct ShownMessage {
    QString text;
    Qt::Alignment alignment;
    QRect frame;
};
// A step that reads the message box and presses OK.
ModalDriver::Action readMessage(std::vector<ShownMessage>& into);
// Types a PIN into the named field of the window.
void typePin(QDialog* window, const char* field, const QString& pin);
void click(QDialog* window, const char* button);

// The user-interface string of that index, as the table holds it.
QString text(int index);

}  // namespace apptest
