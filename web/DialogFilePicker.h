#pragma once

#include "exchange/FilePicker.h"

#include <QPointer>
#include <QWidget>

// The file exchange's picker: the platform's open-file dialog over a parent window
// (not owned; without one the dialog has no parent).
class DialogFilePicker : public FilePicker
{
public:
    explicit DialogFilePicker(QWidget *parent);

    QString pickFileToOpen(const QString &title, const QString &filter) override;

private:
    QPointer<QWidget> m_parent;
};
