/*
 * Backs the app's window tests with a QApplication that a gtest global environment creates once
 * and destroys after the last test, a FakeKey whose methods take the lock, record the call's name
 * and answer from fields a test sets, and a KeyScope that installs that fake in the shared factory
 * and resets the factory's handle and the remembered refused factory PIN on entry and exit.
 * ModalDriver polls every 10 ms, including inside nested modal loops, for an active modal dialog
 * whose object name matches its next step, and runs that step's action on it. If a step waits
 * longer than its bound, it fails the test and closes the open modal windows. The helpers read a
 * message box, type into a secure field, queue a click and look up strings.
 */
#include "tests/keytool/app_test_support.h"

#include <gtest/gtest.h>

#include <QTest>

#include "keytool/app/appconfig.h"
#include "keytool/app/defaultpin.h"
#include "keytool/app/factory.h"
#include "keytool/common/safeinput.h"
#include "keytool/common/stringtable.h"

namespace apptest {

namespace {

// Copies the bytes as they are. An empty array gives an empty string without reading data().
std::string pinText(const ByteArray& b) {
    return b.length() == 0 ? std::string() : std::string(reinterpret_cast<const char*>(b.data()), b.length());
}

// The bound applies to each step, since the clock restarts when a step runs.
constexpr auto kStepBound = std::chrono::seconds(15);

std::unique_ptr<QApplication> application;

// Every test program of the app gets its QApplication before the first test; it goes after the
// last, before the exit handlers take Qt's own globals away.
class ApplicationEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { setUpApplication(); }
    // The QApplication is destroyed here, after the last test and before static destructors run.
    void TearDown() override { application.reset(); }
};

// Registered during static initialisation. Only the registration matters, so the pointer itself is
// never read.
[[maybe_unused]] ::testing::Environment* const applicationEnvironment =
    ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

}  // namespace

void setUpApplication() {
    // These are static because QApplication keeps references to argc and argv for as long as it
    // exists.
    static int argc = 1;
    static char name[] = "app_test";
    static char* argv[] = {name, nullptr};
    // The application is created only once. Later calls, one from each KeyScope, only reset the
    // config below.
    if (QApplication::instance() == nullptr) {
        // A platform chosen in the environment is respected. Otherwise the offscreen platform is
        // used, with the screen file named by the build.
        if (qgetenv("QT_QPA_PLATFORM").isEmpty()) {
            qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" VOKT_TEST_SCREEN);
        }
        application = std::make_unique<QApplication>(argc, argv);
        // Closing a test's last window must not end the application the following tests share.
        QApplication::setQuitOnLastWindowClosed(false);
    }
    // These are set again on every call, so a value one test changed does not last beyond the next
    // scope.
    keyToolConfig().resourceDir = VOKT_KEYTOOL_RESOURCE_DIR;
    keyToolConfig().defaultPin = "12345678";
}

// The probe methods follow one pattern. They take the lock, record the call's name, write the
// output only when the preset result is 0, and return that result.
int FakeKey::openFirstKey(std::int64_t& h) {
    std::lock_guard g(lock);
    calls.push_back("open");
    if (openResult == 0) {
        h = handle;
    }
    return openResult;
}

int FakeKey::readPinRetries(std::int64_t, int& r) {
    std::lock_guard g(lock);
    calls.push_back("retries");
    if (retriesResult == 0) {
        r = retries;
    }
    return retriesResult;
}

int FakeKey::applyKeyOption(std::int64_t, int option) {
    std::lock_guard g(lock);
    // The option's value is part of the record, so count("option 3") and count("option 4") are
    // counted apart.
    calls.push_back("option " + std::to_string(option));
    return 0;
}

int FakeKey::checkDefaultPin(std::int64_t, bool& flag) {
    std::lock_guard g(lock);
    calls.push_back("checkDefault");
    if (checkDefaultResult == 0) {
        flag = mustChange;
    }
    return checkDefaultResult;
}

int FakeKey::changePinWithTip(std::int64_t,
                              const ByteArray& oldPin,
                              const ByteArray& newPin,
                              const QRect&,
                              bool center,
                              int wordingType,
                              int keyTypeIn) {
    std::lock_guard g(lock);
    calls.push_back("changePin");
    pinChanges.push_back({pinText(oldPin), pinText(newPin), center, wordingType, keyTypeIn});
    // Also sets randomResult, so every later readRandom fails with the same code.
    if (pulledAtChange) {
        randomResult = 0x1100;
        return 0x1100;
    }
    return changeResult;
}

int FakeKey::readCertList(std::int64_t, int& n) {
    std::lock_guard g(lock);
    calls.push_back("certList");
    if (certListResult == 0) {
        n = certCount;
    }
    return certListResult;
}

int FakeKey::readCert(std::int64_t, int index, ByteArray& data, bool& isSM2) {
    std::lock_guard g(lock);
    calls.push_back("readCert");
    certsRead.push_back(index);
    auto it = certNames.find(index);
    if (it == certNames.end()) {
        return 0xFFF0;
    }
    // The certificate data is "cert:" followed by the name, the form certCommonName parses.
    data = ByteArray(("cert:" + it->second).c_str());
    // count is checked first, so the map's operator[] never inserts an entry for an index that is
    // not marked.
    isSM2 = certIsSM2.count(index) != 0 && certIsSM2[index];
    return 0;
}

int FakeKey::readKeySN(std::int64_t, std::string& out) {
    std::lock_guard g(lock);
    calls.push_back("serial");
    if (snResult == 0) {
        out = serial;
    }
    return snResult;
}

// Reads only its argument, so it takes no lock. For example, "cert:Alice RSA" gives "Alice RSA",
// and anything not starting with "cert:" returns an error.
int FakeKey::certCommonName(const ByteArray& der, std::string& holder) {
    std::string text = pinText(der);
    if (text.rfind("cert:", 0) != 0) {
        return 0x4002;
    }
    holder = text.substr(5);
    return 0;
}

int FakeKey::certDisplayInfo(const ByteArray& der,
                             std::string& holder,
                             std::string& issuer,
                             std::string& start,
                             std::string& end) {
    // Fails exactly when certCommonName fails. The other three fields are fixed.
    if (certCommonName(der, holder) != 0) {
        return 0x4002;
    }
    issuer = "Test Issuer Org";
    start = "2024-01-02";
    end = "2034-01-01";
    return 0;
}

int FakeKey::readRandom(std::int64_t, ByteArray& value) {
    std::lock_guard g(lock);
    calls.push_back("random");
    if (randomResult == 0) {
        value = ByteArray(0x11, 16);
    }
    return randomResult;
}

int FakeKey::queryKeyType(std::int64_t, int& type) {
    std::lock_guard g(lock);
    calls.push_back("keyType");
    type = keyType;
    return 0;
}

// Matches whole records exactly, so "option 3" is never counted as "option".
int FakeKey::count(const std::string& call) {
    std::lock_guard g(lock);
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

KeyScope::KeyScope() {
    setUpApplication();
    // The fake goes in before the handle is reset, so the factory's next selection opens the fake
    // rather than a handle left over from an earlier test.
    setKeyOperations(&key);
    ZORVVOKTFactory::sharedZORVVOKTFactory().resetKeyHandle();
    ZORVDefaultPinDialog::forgetRefusedFactoryPin();
}

KeyScope::~KeyScope() {
    // Runs before the key member is destroyed, so the factory never holds a pointer to a destroyed
    // fake.
    setKeyOperations(nullptr);
    ZORVVOKTFactory::sharedZORVVOKTFactory().resetKeyHandle();
    ZORVDefaultPinDialog::forgetRefusedFactoryPin();
}

ModalDriver::ModalDriver() {
    timer_.setInterval(10);
    // The timer fires in whatever event loop is running, including a modal window's nested loop,
    // which is how steps act while runModal blocks the test.
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    stepStart_ = std::chrono::steady_clock::now();
    timer_.start();
}

ModalDriver::~ModalDriver() {
    timer_.stop();
}

void ModalDriver::then(const QString& objectName, Action action) {
    if (steps_.empty()) {
        // The clock restarts when the first step is added, so time spent before it does not count
        // against that step.
        stepStart_ = std::chrono::steady_clock::now();
    }
    steps_.emplace_back(objectName, std::move(action));
}

void ModalDriver::poll() {
    auto* modal = qobject_cast<QDialog*>(QApplication::activeModalWidget());
    if (steps_.empty()) {
        return;
    }
    // Only the step at the front of the queue can match. Other modal windows are ignored until
    // that step's bound runs out.
    if (modal != nullptr && modal->isVisible() && modal->objectName() == steps_.front().first) {
        seen_.push_back(modal->objectName());
        // The action is taken out and popped before it runs. That way an action that opens a
        // nested modal, or adds steps of its own, sees the next step at the front.
        Action action = std::move(steps_.front().second);
        steps_.pop_front();
        stepStart_ = std::chrono::steady_clock::now();
        action(modal);
        return;
    }
    if (std::chrono::steady_clock::now() - stepStart_ > kStepBound) {
        ADD_FAILURE() << "no modal window " << steps_.front().first.toStdString() << " came up; active: "
                      << (modal ? modal->objectName().toStdString() : std::string("none"));
        steps_.clear();
        // Ends open modal windows one by one. If a window is still active after done(0) and the
        // event processing, the loop stops instead of spinning on it.
        while (auto* open = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
            open->done(0);
            QApplication::processEvents();
            if (QApplication::activeModalWidget() == open) {
                break;
            }
        }
    }
}

ModalDriver::Action readMessage(std::vector<ShownMessage>& into) {
    // The vector is captured by reference, so it must outlive the driver's steps. A box without
    // m_tipInfo is recorded with empty text.
    return [&into](QDialog* box) {
        auto* label = box->findChild<QLabel*>(QStringLiteral("m_tipInfo"));
        into.push_back({label ? label->text() : QString(), label ? label->alignment() : Qt::Alignment(),
                        box->frameGeometry()});
        click(box, "btn_ok");
    };
}

void typePin(QDialog* window, const char* field, const QString& pin) {
    auto* input = window->findChild<VOKTSafeInput*>(QString::fromLatin1(field));
    // A failed assertion here returns only from this helper, not from the test.
    ASSERT_NE(input, nullptr) << field;
    QTest::keyClicks(input, pin);
}

void click(QDialog* window, const char* button) {
    auto* b = window->findChild<QPushButton*>(QString::fromLatin1(button));
    ASSERT_NE(b, nullptr) << button;
    // A queued click: the action may run a nested modal window of its own.
    QTimer::singleShot(0, b, [b] { b->click(); });
}

QString text(int index) {
    return ZORVVOKTLangeUse::sharedLangeUse().stringAtIndex(index);
}

}  // namespace apptest
