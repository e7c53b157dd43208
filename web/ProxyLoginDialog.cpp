/*
 * Lays out a form with the proxy's name, a user field and a password field, and ends in accept or
 * reject. The caller reads user() and password() from the live fields, so it must do so before the
 * dialog is destroyed.
 */
#include "web/ProxyLoginDialog.h"

#include <QDialogButtonBox>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

ProxyLoginDialog::ProxyLoginDialog(const QString &proxy, bool wrongBefore, QWidget *parent)
    : QDialog(parent), m_proxy(proxy)
{
    setWindowTitle(QStringLiteral("代理服务器登录"));
    setAccessibleName(QStringLiteral("代理服务器登录"));
    setObjectName(QStringLiteral("proxyLogin"));

    auto *layout = new QVBoxLayout(this);
    auto *intro = new QLabel(QStringLiteral("代理服务器需要登录后才能连接网络。"), this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    auto *form = new QFormLayout;
    auto *proxyName = new QLabel(proxy, this);
    proxyName->setObjectName(QStringLiteral("proxyName"));
    // The name can be selected, and so copied, but not edited.
    proxyName->setTextInteractionFlags(Qt::TextSelectableByMouse);
    proxyName->setAccessibleName(QStringLiteral("代理服务器"));
    form->addRow(QStringLiteral("代理服务器："), proxyName);
    m_user = new QLineEdit(this);
    m_user->setObjectName(QStringLiteral("proxyUser"));
    m_user->setAccessibleName(QStringLiteral("用户名"));
    form->addRow(QStringLiteral("用户名："), m_user);
    m_password = new QLineEdit(this);
    m_password->setObjectName(QStringLiteral("proxyPassword"));
    // This masks only what is displayed; text() still returns the real characters.
    m_password->setEchoMode(QLineEdit::Password);
    m_password->setAccessibleName(QStringLiteral("密码"));
    form->addRow(QStringLiteral("密码："), m_password);
    layout->addLayout(form);

    m_wrong = new QLabel(QStringLiteral("用户名或密码不正确，请重新输入。"), this);
    m_wrong->setObjectName(QStringLiteral("proxyWrong"));
    m_wrong->setStyleSheet(QStringLiteral("color: #c0392b;"));
    // Set once, here: nothing else changes the label, so reporting another failed attempt takes a
    // new dialog built with wrongBefore true.
    m_wrong->setVisible(wrongBefore);
    layout->addWidget(m_wrong);

    auto *buttons = new QDialogButtonBox(this);
    QPushButton *ok = buttons->addButton(QStringLiteral("确定"), QDialogButtonBox::AcceptRole);
    ok->setObjectName(QStringLiteral("proxyOk"));
    ok->setAccessibleName(QStringLiteral("确定"));
    // Enter in either field presses this button.
    ok->setDefault(true);
    QPushButton *cancel = buttons->addButton(QStringLiteral("取消"), QDialogButtonBox::RejectRole);
    cancel->setObjectName(QStringLiteral("proxyCancel"));
    cancel->setAccessibleName(QStringLiteral("取消"));
    // Nothing checks the fields on the way: empty ones are accepted as they are.
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);

    setMinimumWidth(360);
    // The dialog is not visible yet; the focus is remembered and takes effect once its window
    // becomes active.
    m_user->setFocus();
}

QString ProxyLoginDialog::user() const
{
    // Returned as typed, with spaces at either end kept.
    return m_user->text();
}

QString ProxyLoginDialog::password() const
{
    return m_password->text();
}
