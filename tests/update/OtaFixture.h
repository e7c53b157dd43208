#pragma once

#include <QString>

#include <memory>

class QTemporaryDir;
class TestHome;
class UpdateScenario;
class VendorService;

// The world of the end-to-end update tests. A test class holds one and calls it from
// its own slots: start() from initTestCase, beginCase() from init, endCase() from
// cleanup and stop() from cleanupTestCase.
//   start:     the vendor service over a temporary root (with a space in its name, so
//              that the application and staging folders below it have one too)
//   beginCase: a fresh TestHome with its application-data folder, the service's
//              faults and records cleared, and an UpdateScenario in a case folder
//              of its own
class OtaFixture
{
public:
    OtaFixture();
    ~OtaFixture();

    bool start();
    bool beginCase();
    void endCase();
    void stop();

    VendorService &service() const { return *m_service; }
    UpdateScenario &scenario() const { return *m_scenario; }

private:
    std::unique_ptr<QTemporaryDir> m_root;
    std::unique_ptr<VendorService> m_service;
    std::unique_ptr<TestHome> m_home;
    std::unique_ptr<UpdateScenario> m_scenario;
    int m_case = 0;
};
