// A tip window with a title, a text, a coloured rule under it and the animated picture of the key,
// centred over a rectangle. Its creator runs it modally and ends it with closeTheWindow().
#pragma once

#include <QFrame>
#include <QLabel>
#include <QMovie>
#include <QRect>
#include <QString>
#include <map>
#include <memory>

#include "keytool/app/modalwindow.h"

class VOKTKeyImageTipWindow : public ModalWindow {
  public:
    VOKTKeyImageTipWindow(QString nibName, QString title, QString message, const QRect& position);

    bool load();
    void closeTheWindow();

    QLabel* tipMsg() const { return tipMsg_; }
    QFrame* underLine() const { return underLine_; }
    QLabel* image() const { return image_; }
    QMovie* keyImage() const { return keyImage_.get(); }
    std::map<QString, QString>& tipDictionary() { return tipDictionary_; }

  private:
    void awakeFromNib();

    QString nibName_;
    QString title_;
    QString message_;
    QLabel* tipMsg_ = nullptr;
    QFrame* underLine_ = nullptr;
    QLabel* image_ = nullptr;
    std::map<QString, QString> tipDictionary_;
    std::unique_ptr<QMovie> keyImage_;
    QRect position_;
};
