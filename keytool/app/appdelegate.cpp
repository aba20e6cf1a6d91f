/*
 * Drives the main window. applicationWillFinishLaunching loads the layout and finds every named
 * control, and applicationDidFinishLaunching, which uses those controls unchecked, sets their
 * texts and starts the first refresh. A refresh runs on workQueue_: it disables the buttons on the
 * main thread, reads the key's serial number and certificate names through the shared factory into
 * usbKey_, then hands a result code to refreshDone on the main thread. usbKey_ is written on the
 * queue and read on the main thread, so each access takes modelLock_. The outline is rebuilt from
 * a snapshot of the model, and its rows map back to certificate indexes.
 */
#include "keytool/app/appdelegate.h"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QProcess>
#include <QUrl>
#include <optional>

#include "keytool/app/appconfig.h"
#include "keytool/app/dialoghelper.h"
#include "keytool/app/factory.h"
#include "keytool/app/notices.h"
#include "keytool/app/resources.h"
#include "keytool/app/systemcheck.h"
#include "keytool/common/keyaccess.h"
#include "keytool/common/windowfit.h"

using keytool::outlet;

namespace {

// Zero-based, so this is the seventh character of the serial number.
constexpr std::size_t kKindCharacter = 6;

// Shows the window normal (not minimised), raised and active.
void bringToFront(QWidget* window) {
    // Only the minimised bit is cleared; other state bits such as maximised or full screen are
    // kept, and the active bit is added.
    window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->show();
    window->raise();
    window->activateWindow();
}

}  // namespace

// The default quit handler leaves the event loop with the given status; setQuitHandler can replace
// it.
AppDelegate::AppDelegate() : quit_([](int status) { QCoreApplication::exit(status); }), workQueue_(this) {}

AppDelegate::~AppDelegate() {
    // Refresh tasks capture this, so the queue is shut down before anything else goes. The dialog
    // helper then drops its pointer to the main window, which window_ deletes with the delegate.
    workQueue_.shutdown();
    ZORVDialogHelper::setMainWindow(nullptr);
}

QString AppDelegate::rootText(const std::string& serial) {
    // A serial of six characters or fewer has no kind character and gets the non-personal text;
    // the size check also keeps the index in range.
    bool personal = serial.size() > kKindCharacter && serial[kKindCharacter] == '6';
    return personal ? QStringLiteral("ZORV UK(个人)") : QStringLiteral("ZORV UK(企业)");
}

bool AppDelegate::applicationWillFinishLaunching() {
    // The loaded root stays owned by the unique_ptr until it is known to be a QMainWindow. Any
    // other widget is freed on return.
    std::unique_ptr<QWidget> root = keytool::loadLayout(QStringLiteral("ZORVMainWindow"));
    auto* mainWindow = qobject_cast<QMainWindow*>(root.get());
    if (mainWindow == nullptr) {
        return false;
    }
    // The qobject_cast above has proved the type, so ownership moves into window_ with a plain
    // static_cast.
    window_.reset(static_cast<QMainWindow*>(root.release()));
    QWidget* w = window_.get();
    btn_ZORVRefresh_ = outlet<QPushButton>(w, "btn_ZORVRefresh");
    btn_ZORVSystemCheck_ = outlet<QPushButton>(w, "btn_ZORVSystemCheck");
    btn_ZORVChangePwd_ = outlet<QPushButton>(w, "btn_ZORVChangePwd");
    btn_ZORVViewCert_ = outlet<QPushButton>(w, "btn_ZORVViewCert");
    btn_ZORVVersion_ = outlet<QPushButton>(w, "btn_ZORVVersion");
    controller_ZORVDisplayCert_ = outlet<QTreeWidget>(w, "controller_ZORVDisplayCert");
    image_ZORVLogo_ = outlet<QLabel>(w, "image_ZORVLogo");
    // The menu and its actions are looked up with findChild by object name rather than through
    // outlet.
    menu_ZORVMain_ = w->findChild<QMenu*>(QStringLiteral("menu_ZORVMain"));
    menu_ZORVAbout_ = w->findChild<QAction*>(QStringLiteral("menu_ZORVAbout"));
    menu_ZORVQuit_ = w->findChild<QAction*>(QStringLiteral("menu_ZORVQuit"));
    controller_certBox_ = outlet<QGroupBox>(w, "controller_certBox");
    // Later code, applicationDidFinishLaunching above all, dereferences these members without
    // checks. A single missing control therefore fails the whole launch and drops the window.
    if (!btn_ZORVRefresh_ || !btn_ZORVSystemCheck_ || !btn_ZORVChangePwd_ || !btn_ZORVViewCert_ ||
        !btn_ZORVVersion_ || !controller_ZORVDisplayCert_ || !image_ZORVLogo_ || !menu_ZORVMain_ ||
        !menu_ZORVAbout_ || !menu_ZORVQuit_ || !controller_certBox_) {
        window_.reset();
        return false;
    }
    connect(btn_ZORVRefresh_, &QPushButton::clicked, this, &AppDelegate::zorv_refreshKey);
    connect(btn_ZORVSystemCheck_, &QPushButton::clicked, this, &AppDelegate::zorv_systemCheck);
    connect(btn_ZORVChangePwd_, &QPushButton::clicked, this, &AppDelegate::zorv_changePwd);
    connect(btn_ZORVViewCert_, &QPushButton::clicked, this, &AppDelegate::zorv_viewCert);
    connect(btn_ZORVVersion_, &QPushButton::clicked, this, &AppDelegate::zorv_getVersion);
    connect(menu_ZORVAbout_, &QAction::triggered, this, &AppDelegate::zorv_getVersion);
    // The Quit menu item ends with status 0 through the replaceable handler, not directly.
    connect(menu_ZORVQuit_, &QAction::triggered, this, [this] { quit_(0); });
    connect(controller_ZORVDisplayCert_, &QTreeWidget::itemSelectionChanged, this,
            &AppDelegate::selectionChanged);
    // The helper is told about the main window only once every control has been found.
    ZORVDialogHelper::setMainWindow(window_.get());
    return true;
}

void AppDelegate::applicationDidFinishLaunching() {
    // The numbers are entries of the dialog helper's string table; entry 0 serves as window title
    // and menu title.
    window_->setWindowTitle(ZORVDialogHelper::stringAt(0));
    menu_ZORVMain_->setTitle(ZORVDialogHelper::stringAt(0));
    menu_ZORVAbout_->setText(ZORVDialogHelper::stringAt(1));
    menu_ZORVQuit_->setText(ZORVDialogHelper::stringAt(2));
    btn_ZORVRefresh_->setText(ZORVDialogHelper::stringAt(3));
    btn_ZORVSystemCheck_->setText(ZORVDialogHelper::stringAt(4));
    btn_ZORVChangePwd_->setText(ZORVDialogHelper::stringAt(5));
    btn_ZORVViewCert_->setText(ZORVDialogHelper::stringAt(6));
    btn_ZORVVersion_->setText(ZORVDialogHelper::stringAt(8));
    controller_certBox_->setTitle(ZORVDialogHelper::stringAt(9));
    QPixmap logo = keytool::loadImage(QStringLiteral("zorv.jpg"));
    if (!logo.isNull()) {
        // Scales down to at most 64 pixels high and never up. For example, a 200-pixel logo
        // becomes 64 and a 40-pixel one stays 40.
        image_ZORVLogo_->setPixmap(
            logo.scaledToHeight(std::min(logo.height(), 64), Qt::SmoothTransformation));
    }
    {
        // The model is shared with the refresh queue, so it is cleared under the lock before the
        // first refresh is queued.
        std::lock_guard guard(modelLock_);
        usbKey_ = ZORVUsbKey();
    }
    // false marks the start-up refresh as automatic: it waits patiently for the key and, on
    // success, opens the banking site.
    refreshKeyList(false);
    // No certificate row is selected yet; selectionChanged re-enables the button once one is.
    btn_ZORVViewCert_->setEnabled(false);
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    // When the user already sees the input window, or launch never made a window, there is nothing
    // to raise.
    if (hasVisibleWindows || !window_) {
        return true;
    }
    bringToFront(window_.get());
    controller_ZORVDisplayCert_->expandAll();
    // An open dialog keeps the main window from input: it comes back over it, or the app would
    // look hung.
    if (QWidget* input = inputWindow(); input != window_.get()) {
        bringToFront(input);
    }
    return true;
}

QWidget* AppDelegate::inputWindow() const {
    QWidget* modal = QApplication::activeModalWidget();
    return modal != nullptr ? modal : window_.get();
}

bool AppDelegate::hasVisibleWindows() const {
    const QWidget* input = inputWindow();
    // Requiring the active window means a window covered by another program counts as unseen, so
    // reopen raises it.
    return input != nullptr && input->isVisible() && !input->isMinimized() && input->isActiveWindow();
}

void AppDelegate::reopen() {
    applicationShouldHandleReopen(hasVisibleWindows());
}

void AppDelegate::zorv_refreshKey() {
    refreshKeyList(true);
    btn_ZORVViewCert_->setEnabled(false);
}

void AppDelegate::zorv_systemCheck() {
    ZORVSystemCheck::run(ZORVDialogHelper::mainWindowFrame());
}

void AppDelegate::zorv_changePwd() {
    ZORVVOKTFactory::sharedZORVVOKTFactory().ZORVChangePwd();
}

void AppDelegate::zorv_viewCert() {
    // selectedRow gives 0 for the key row, -1 for none and n for the n-th certificate row.
    // Subtracting one gives the certificate index: the second certificate row gives 2, so 1 is
    // wanted.
    int wanted = selectedRow() - 1;
    bool known = false;
    {
        std::lock_guard guard(modelLock_);
        // A refresh may replace the list at the same moment, so it is looked up under the lock.
        // The key row's -1 is never a key of the map, whose keys start at 0.
        known = usbKey_.certList().count(wanted) != 0;
    }
    if (known) {
        ZORVVOKTFactory::sharedZORVVOKTFactory().ZORVShowCert(wanted);
    }
}

void AppDelegate::zorv_getVersion() {
    // A modal box on the main window; exec blocks until it is dismissed.
    QMessageBox alert(window_.get());
    alert.setWindowTitle(ZORVDialogHelper::stringAt(0));
    alert.setText(ZORVDialogHelper::stringAt(0));
    alert.setInformativeText(ZORVDialogHelper::stringAt(29));
    QPushButton* ok = alert.addButton(ZORVDialogHelper::stringAt(13), QMessageBox::AcceptRole);
    alert.setDefaultButton(ok);
    windowfit::fitToTitle(alert);
    alert.exec();
}

void AppDelegate::refreshKeyList(bool byUser) {
    // Returns at once. The task captures this, which is why the destructor shuts the queue down
    // first.
    workQueue_.async([this, byUser] {
        // The buttons are disabled on the main thread before the key is touched. If runOnMain
        // reports failure, the cycle ends without reading the key.
        if (!workQueue_.runOnMain([this] { disableButtons(); })) {
            return;
        }
        int result = loadKeyInfo(byUser);
        // The result reaches the main thread as a value; the task keeps nothing after this.
        workQueue_.runOnMain([this, result] { refreshDone(result); });
    });
}

void AppDelegate::disableButtons() {
    // The null checks let this run even when launch stopped before all controls were found.
    for (QPushButton* b :
         {btn_ZORVRefresh_, btn_ZORVChangePwd_, btn_ZORVViewCert_, btn_ZORVVersion_, btn_ZORVSystemCheck_}) {
        if (b != nullptr) {
            b->setEnabled(false);
        }
    }
}

void AppDelegate::enableButtons() {
    // The certificate button is left out: its state depends on the selection, which reloadOutline
    // re-checks in refreshDone.
    for (QPushButton* b : {btn_ZORVRefresh_, btn_ZORVChangePwd_, btn_ZORVVersion_, btn_ZORVSystemCheck_}) {
        if (b != nullptr) {
            b->setEnabled(true);
        }
    }
}

int AppDelegate::loadKeyInfo(bool byUser) {
    // The refresh holds up no window: an automatic one waits its turn behind other programs, also
    // while one of them waits for its user. The user's own refresh hears "busy" instead.
    std::optional<VOKTKeyAccess::PatientWaits> patient;
    // The patient wait is a scoped object that lasts for the whole function, and only an automatic
    // refresh gets one.
    if (!byUser) {
        patient.emplace();
    }
    ZORVVOKTFactory& factory = ZORVVOKTFactory::sharedZORVVOKTFactory();
    // A busy key returns before the model is touched. For an automatic refresh a result of 1
    // counts as failure; only 0 and 1 go on to read the key.
    int selected = factory.refreshKeyHandle();
    if (selected == RESULT_KEY_BUSY) {
        return REFRESH_BUSY;
    }
    if (selected == 1 && !byUser) {
        return REFRESH_FAILED;
    }
    // A copy taken before the model is cleared, so a busy answer later in the read can put the old
    // list back.
    const ZORVUsbKey before = usbKey();
    // A busy key leaves the list as it was.
    auto busy = [&] {
        std::lock_guard guard(modelLock_);
        usbKey_ = before;
        return REFRESH_BUSY;
    };
    {
        std::lock_guard guard(modelLock_);
        // The model is emptied first, so a failure or an absent key leaves an empty outline rather
        // than the previous key.
        usbKey_.resetKeyInfo();
    }
    // The model stays reset here; refreshDone then posts the close notice and quits.
    if (selected != 0 && selected != 1) {
        return REFRESH_NO_KEY;
    }
    std::string serial;
    if (const int r = factory.ZORVGetKeySN(serial); r == RESULT_KEY_BUSY) {
        return busy();
    } else if (r != 0 || serial.empty()) {
        return REFRESH_FAILED;
    }
    {
        std::lock_guard guard(modelLock_);
        usbKey_.setIsPlugin(true);
        usbKey_.setKeySN(serial);
    }
    int count = 0;
    if (const int r = factory.ZORVGetCertCount(count); r == RESULT_KEY_BUSY) {
        return busy();
    } else if (r != 0) {
        return REFRESH_FAILED;
    }
    std::map<int, std::string> names;
    // k counts only names that were read, so the map's keys stay dense. With three certificates
    // where index 1 fails, key 0 holds certificate 0 and key 1 holds certificate 2.
    int k = 0;
    for (int i = 0; i < count; ++i) {
        std::string name;
        const int r = factory.ZORVGetCertCN(i, name);
        if (r == RESULT_KEY_BUSY) {
            return busy();
        }
        if (r == 0) {
            names[k++] = name;
        }
    }
    {
        std::lock_guard guard(modelLock_);
        // The whole list is swapped in at once under the lock, so the main thread never sees a
        // half-built list.
        usbKey_.setCertList(std::move(names));
    }
    return byUser ? REFRESH_BY_USER : REFRESH_AUTO;
}

void AppDelegate::refreshDone(int result) {
    // The buttons and the outline are brought up to date for every result, including busy, before
    // the result is acted on.
    enableButtons();
    reloadOutline();
    if (result == REFRESH_BUSY) {
        ZORVDialogHelper::showKeyBusy(ZORVDialogHelper::mainWindowFrame());
        return;
    }
    if (result == REFRESH_FAILED || result == REFRESH_NO_KEY) {
        // Without a key the app ends: the notice asks the open dialogs to close, the queue stops
        // so no further refresh starts, and the process quits with status 0.
        postNotice(kDialogCloseNotice);
        workQueue_.shutdown();
        quit_(0);
        return;
    }
    // The factory is told only after a refresh that found a key.
    ZORVVOKTFactory::sharedZORVVOKTFactory().ZORVRefresh();
    // Only the automatic refresh at start-up opens the banking site; a refresh by the user does
    // not.
    if (result == REFRESH_AUTO) {
        startWebForZORV();
    }
}

void AppDelegate::startWebForZORV() {
    // No browser tells us which addresses it shows, so the site is simply opened. Only an https
    // address is handed to the desktop.
    QUrl address(QString::fromStdString(keyToolConfig().bankingAddress), QUrl::StrictMode);
    // Strict parsing, an https scheme and a non-empty host are all required; any other configured
    // value opens nothing.
    if (!address.isValid() || address.scheme() != QStringLiteral("https") || address.host().isEmpty()) {
        return;
    }
    if (!QDesktopServices::openUrl(address)) {
        // A platform without URL services (a headless session): the desktop's opener directly.
        QProcess::startDetached(QStringLiteral("xdg-open"), {address.toString(QUrl::FullyEncoded)});
    }
}

ZORVUsbKey AppDelegate::usbKey() const {
    // Returns a copy, so callers work on a snapshot that later refreshes do not change.
    std::lock_guard guard(modelLock_);
    return usbKey_;
}

QPushButton* AppDelegate::button(const char* name) const {
    return window_ ? outlet<QPushButton>(window_.get(), name) : nullptr;
}

void AppDelegate::reloadOutline() {
    if (controller_ZORVDisplayCert_ == nullptr) {
        return;
    }
    // The tree is rebuilt from one snapshot, so it matches a single state of the model even if a
    // refresh writes meanwhile.
    ZORVUsbKey key = usbKey();
    controller_ZORVDisplayCert_->clear();
    if (key.isPlugin()) {
        // Items stay in unique_ptrs until the tree or their parent takes ownership of them.
        auto root = std::make_unique<QTreeWidgetItem>(QStringList{rootText(key.keySN())});
        root->setIcon(0, QIcon(keytool::loadImage(QStringLiteral("key.ico"))));
        // One icon is loaded and shared by every certificate row.
        QIcon certIcon(keytool::loadImage(QStringLiteral("cert.ico")));
        // std::map iterates by ascending key and the keys are dense from 0, so child i holds
        // certificate i. This is what lets zorv_viewCert subtract one from the row.
        for (const auto& [index, name] : key.certList()) {
            auto child = std::make_unique<QTreeWidgetItem>(QStringList{QString::fromStdString(name)});
            child->setIcon(0, certIcon);
            root->addChild(child.release());
        }
        controller_ZORVDisplayCert_->addTopLevelItem(root.release());
    }
    controller_ZORVDisplayCert_->expandAll();
    // clear() dropped the selection, so the certificate button's state is worked out again.
    selectionChanged();
}

int AppDelegate::selectedRow() const {
    if (controller_ZORVDisplayCert_ == nullptr) {
        return -1;
    }
    QList<QTreeWidgetItem*> selected = controller_ZORVDisplayCert_->selectedItems();
    if (selected.isEmpty()) {
        return -1;
    }
    // Only the first selected item counts.
    QTreeWidgetItem* item = selected.front();
    QTreeWidgetItem* parent = item->parent();
    if (parent == nullptr) {
        return 0;
    }
    // Child positions are zero-based, so the first certificate row returns 1.
    return parent->indexOfChild(item) + 1;
}

void AppDelegate::selectionChanged() {
    if (btn_ZORVViewCert_ != nullptr) {
        // Enabled only for certificate rows; the key row (0) and no selection (-1) disable it.
        btn_ZORVViewCert_->setEnabled(selectedRow() >= 1);
    }
}
