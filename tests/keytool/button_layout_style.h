// A widget style that lays out dialog buttons as another platform does, for tests of button order.
#pragma once

#include <QDialogButtonBox>
#include <QProxyStyle>
#include <QStyleFactory>

class ButtonLayoutStyle : public QProxyStyle {
  public:
    explicit ButtonLayoutStyle(QDialogButtonBox::ButtonLayout layout)
        : QProxyStyle(QStyleFactory::create(QStringLiteral("fusion"))), layout_(layout) {}
    int styleHint(StyleHint hint,
                  const QStyleOption* option,
                  const QWidget* widget,
                  QStyleHintReturn* data) const override {
        return hint == SH_DialogButtonLayout ? layout_ : QProxyStyle::styleHint(hint, option, widget, data);
    }

  private:
    QDialogButtonBox::ButtonLayout layout_;
};
