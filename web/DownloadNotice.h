#pragma once

#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;

// A small notice in the window's lower right corner that follows a download: its
// progress while it runs, then where it was saved with a way to open that folder, or
// that it failed. One download at a time is told of; a newer one takes its place.
class DownloadNotice : public QWidget
{
    Q_OBJECT

public:
    explicit DownloadNotice(QWidget *parent = nullptr);

    void showProgress(const QString &fileName, qint64 received, qint64 total);
    void showSaved(const QString &path);
    // "下载失败：<reason>" with the file's name.
    void showFailed(const QString &fileName, const QString &reason);
    void showCancelled(const QString &fileName);

    QString text() const;
    // The saved file's folder, while the notice offers to open it.
    QString folder() const { return m_folder; }

    static QString progressText(const QString &fileName, qint64 received, qint64 total);
    static QString failedText(const QString &fileName, const QString &reason);

Q_SIGNALS:
    // The user's cancel of the running download.
    void cancelRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void place();
    void openFolder();

    QLabel *m_text = nullptr;
    QPushButton *m_open = nullptr;
    QPushButton *m_cancel = nullptr;
    QString m_folder;
};
