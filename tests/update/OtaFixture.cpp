/*
 * Keeps two lifetimes apart: the root folder and the service over it last from start() to stop(),
 * while each beginCase() builds a new home and scenario on top of them.
 */
#include "tests/update/OtaFixture.h"

#include "tests/support/TestApp.h"
#include "tests/support/TestHome.h"
#include "tests/support/VendorService.h"
#include "tests/update/UpdateScenario.h"

#include <QDir>
#include <QTemporaryDir>

OtaFixture::OtaFixture() = default;
OtaFixture::~OtaFixture() = default;

bool OtaFixture::start()
{
    setOrvexAppNames();
    m_root = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/vendor root-XXXXXX"));
    if (!m_root->isValid()) {
        qWarning("no temporary vendor root: %s", qPrintable(m_root->errorString()));
        return false;
    }
    m_service = std::make_unique<VendorService>();
    return m_service->start(m_root->path());
}

bool OtaFixture::beginCase()
{
    if (!m_service->reset()) {
        qWarning("the vendor service did not reset");
        return false;
    }
    m_home = std::make_unique<TestHome>();
    if (!m_home->isValid()) {
        qWarning("no temporary home");
        return false;
    }
    m_home->makeAppDataFolder();
    // The counter rises first, so the names run case1, case2 and on, and no two cases of a fixture
    // share a folder.
    m_scenario = std::make_unique<UpdateScenario>(*m_service, m_root->path(), QStringLiteral("case%1").arg(++m_case));
    return true;
}

void OtaFixture::endCase()
{
    // The scenario refers to the service, so it goes before stop() can destroy that.
    m_scenario.reset();
    m_home.reset();
}

void OtaFixture::stop()
{
    m_service.reset();
}
