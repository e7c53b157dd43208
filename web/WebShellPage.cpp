/*
 * Decides where each navigation of the web UI goes and answers the page's script dialogs and file
 * requests with native ones. Navigations are logged, then offered to the custom scheme handler,
 * then judged by frame and address: the page loads them, the system browser gets them, or they are
 * refused. New windows are handed to an ExternalProxyPage. The dialogs run their own event loop,
 * and the page gets its answer when they return.
 */
#include "web/WebShellPage.h"

#include "bridge/ExternalOpener.h"
#include "bridge/WebUiOrigin.h"
#include "core/LogText.h"
#include "core/ShellLog.h"
#include "web/CustomScheme.h"
#include "web/ExternalProxyPage.h"

#include <QDir>
#include <QFileInfo>
#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QWebEngineView>

namespace {

// Schemes the engine itself loads. For any other scheme an accepted navigation would
// be handed to the operating system's handler by the engine, past the opener's check.
bool isEngineScheme(const QString &scheme)
{
    const QString lower = scheme.toLower();
    return isWebScheme(lower) || lower == QLatin1String("about") || lower == QLatin1String("data")
        || lower == QLatin1String("blob");
}

const char kDialogTitle[] = "Quillon";

} // namespace

WebShellPage::WebShellPage(QWebEngineProfile *profile, QObject *parent, const QString &baseUrl,
                           const ConsoleLog::Limits &consoleLimits)
    : QWebEnginePage(profile, parent)
    , m_baseUrl(baseUrl)
    , m_console(new ConsoleLog(consoleLimits, this))
{
}

QWebEnginePage *WebShellPage::createWindow(WebWindowType type)
{
    appendShellLog(QStringLiteral("[createWindow] wt=%1").arg(int(type)));
    // The proxy page refuses its navigation and then deletes itself; as a child of this page it
    // also goes if no navigation ever comes.
    return new ExternalProxyPage(profile(), this);
}

void WebShellPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString &message,
                                            int lineNumber, const QString &sourceId)
{
    m_console->write(message, sourceId, lineNumber);
}

bool WebShellPage::acceptNavigationRequest(const QUrl &url, NavigationType type, bool isMainFrame)
{
    // An invalid URL turns into an empty string, so the log takes its original text instead.
    const QString text = url.isValid() ? url.toString() : originalAddressText(url);
    appendShellLog(QStringLiteral("[nav] %1 type=%2 main=%3")
                       .arg(logAddress(text), QString::number(int(type)), QString::number(isMainFrame ? 1 : 0)));
    if (handleCustomScheme(url, false))
        return false;
    const bool web = isEngineScheme(url.scheme());
    // Frames inside the page may load outside addresses, as long as the engine handles the scheme;
    // they are not sent to the system browser.
    if (!isMainFrame)
        return web;
    // A clicked link to an outside https page opens in the system browser and is refused here,
    // while a redirect to the same address passes on to the scheme check.
    if (!belongsToWebUi(url.toString(), m_baseUrl) && type != NavigationTypeRedirect) {
        openInSystemBrowser(url);
        return false;
    }
    // Server redirects of the main frame are followed wherever they lead.
    return web;
}

void WebShellPage::javaScriptAlert(const QUrl &, const QString &message)
{
    QMessageBox box(QMessageBox::Information, QString::fromLatin1(kDialogTitle), message, QMessageBox::NoButton,
                    QWebEngineView::forPage(this));
    // The message comes from the page: as plain text, any markup in it is shown as written, not
    // rendered.
    box.setTextFormat(Qt::PlainText);
    box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
    box.exec();
}

bool WebShellPage::javaScriptConfirm(const QUrl &, const QString &message)
{
    QMessageBox box(QMessageBox::Question, QString::fromLatin1(kDialogTitle), message, QMessageBox::NoButton,
                    QWebEngineView::forPage(this));
    box.setTextFormat(Qt::PlainText);
    QPushButton *yes = box.addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
    box.addButton(QStringLiteral("取消"), QMessageBox::RejectRole);
    box.exec();
    // Comparing with the one confirming button makes every other way out, Escape included, count
    // as no.
    return box.clickedButton() == yes;
}

bool WebShellPage::javaScriptPrompt(const QUrl &, const QString &message, const QString &defaultValue,
                                    QString *result)
{
    QInputDialog dialog(QWebEngineView::forPage(this));
    dialog.setWindowTitle(QString::fromLatin1(kDialogTitle));
    dialog.setLabelText(message);
    dialog.setTextValue(defaultValue);
    dialog.setOkButtonText(QStringLiteral("确定"));
    dialog.setCancelButtonText(QStringLiteral("取消"));
    // On cancel the result is left untouched and false is returned, which keeps it apart from an
    // empty text confirmed with the OK button.
    if (dialog.exec() != QDialog::Accepted)
        return false;
    *result = dialog.textValue();
    return true;
}

QStringList WebShellPage::chooseFiles(FileSelectionMode mode, const QStringList &oldFiles, const QStringList &)
{
    // The folder of an earlier pick, else the documents folder.
    QString folder = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // An earlier pick of /home/a/x.txt opens the dialog in /home/a.
    if (!oldFiles.isEmpty())
        folder = QFileInfo(oldFiles.first()).absolutePath();
    QWidget *parent = QWebEngineView::forPage(this);
    const QString caption = QStringLiteral("打开文件");
    if (mode == FileSelectOpenMultiple)
        return QFileDialog::getOpenFileNames(parent, caption, folder);
    if (mode == FileSelectUploadFolder) {
        const QString chosen = QFileDialog::getExistingDirectory(parent, QStringLiteral("选择文件夹"), folder);
        // A cancelled dialog returns an empty string; wrapped in a list it would count as one file
        // without a name, so an empty list is returned.
        return chosen.isEmpty() ? QStringList() : QStringList{chosen};
    }
    // Reached by every mode other than the two above, and gives at most one file.
    const QString file = QFileDialog::getOpenFileName(parent, caption, folder);
    return file.isEmpty() ? QStringList() : QStringList{file};
}
