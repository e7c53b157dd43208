#pragma once

#include <QDialog>

class QLabel;
class QLineEdit;

// Asks for the user name and password a proxy wants. Opened without a loop of its own:
// the answer comes as accepted/rejected, and what was typed lives only in its fields.
class ProxyLoginDialog : public QDialog
{
    Q_OBJECT

public:
    ProxyLoginDialog(const QString &proxy, bool wrongBefore, QWidget *parent = nullptr);

    QString proxy() const { return m_proxy; }
    QString user() const;
    QString password() const;

private:
    QString m_proxy;
    QLabel *m_wrong = nullptr;
    QLineEdit *m_user = nullptr;
    QLineEdit *m_password = nullptr;
};
