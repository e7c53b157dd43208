#pragma once

#include "layout/LayoutRunner.h"

#include <memory>

// The LibreOffice layout program, run by the Python that carries the office's UNO
// bridge against a soffice kept between jobs (OfficeProcess). Always available: a
// machine without LibreOffice hears so from the program itself ("no-engine").
//
// When the office crashes on a document the job is tried again on the next road
// (LayoutProtocol::kOfficeRoads): the attempt number is the road's index.
class OfficeRunner : public LayoutRunner
{
public:
    // The compiled-in program, which the kept office also carries in its profile.
    static QString programResource();

    // The kept office ends after idling this long, and does not start with less room
    // than minFreeBytes on the disk of its folder.
    OfficeRunner(int officeIdleLimitMs, qint64 minFreeBytes);
    ~OfficeRunner() override;

    QString name() const override;
    bool available() const override;
    std::optional<LayoutCommand> command(const LayoutJob &job) override;
    OfficeProcess *keptProcess() const override { return m_office.get(); }
    bool triesAgain(const QString &jobId, int attempt, int exitCode) const override;
    void lastRunEnded(const QString &jobId, int attempt) const override;
    LayoutError commandFailure(QString *detail) const override;

private:
    std::unique_ptr<OfficeProcess> m_office;
};
