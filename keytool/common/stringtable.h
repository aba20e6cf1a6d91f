// The app's user-interface texts: one fixed table addressed by index. Entries 0 to 79 are the app's
// windows' and messages'; 80 to 158 are the certificate window's field names and values; 159 on
// are further messages of the app.
#pragma once

#include <QString>
#include <QStringList>
#include <mutex>

class ZORVVOKTLangeUse {
  public:
    static constexpr int kCount = 162;
    // The key is in use by another program: try again later.
    static constexpr int kKeyBusy = 159;
    // First use: the key's PIN is not the factory PIN; change it with the current PIN ("%d": the
    // tries left).
    static constexpr int kNotFactoryPin = 160;
    // First use: the key was pulled out before its PIN was set.
    static constexpr int kKeyRemoved = 161;

    // The process's table, made on first use.
    static ZORVVOKTLangeUse& sharedLangeUse();

    // Entry `index`; an empty text for an index outside the table.
    QString stringAtIndex(int index) const;

    // Builds the table again (the instance does this once when it is made).
    void loadStrings();

  private:
    ZORVVOKTLangeUse();

    mutable std::mutex lock_;
    QStringList strings_;
};
