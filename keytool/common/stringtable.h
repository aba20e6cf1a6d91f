// The app's user-interface texts: one fixed table of 80 entries addressed by index.
#pragma once

#include <QString>
#include <QStringList>
#include <mutex>

class ZORVVOKTLangeUse {
  public:
    static constexpr int kCount = 80;

    // The process's table, made on first use.
    static ZORVVOKTLangeUse& sharedLangeUse();

    // Entry `index`; an empty text for an index outside 0 to 79.
    QString stringAtIndex(int index) const;

    // Builds the table again (the instance does this once when it is made).
    void loadStrings();

  private:
    ZORVVOKTLangeUse();

    mutable std::mutex lock_;
    QStringList strings_;
};
