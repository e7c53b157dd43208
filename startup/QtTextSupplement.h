#pragma once

#include <QTranslator>

// The few texts of Qt's file dialogs that Qt's own Chinese catalogue leaves out (the
// type column's "Folder", "Drive", ...), answered in Chinese. Installed beside that
// catalogue; every other text is left to it.
class QtTextSupplement : public QTranslator
{
    Q_OBJECT

public:
    using QTranslator::QTranslator;

    bool isEmpty() const override { return false; }
    QString translate(const char *context, const char *sourceText, const char *disambiguation = nullptr,
                      int n = -1) const override;
};
