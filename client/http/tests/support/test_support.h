#pragma once
// Shared helpers of the HTTP, endpoint and session tests: a recording overlay presenter,
// a fresh store per test, and a stand-in service the shared client points at.
#include "binding/service_locator.h"
#include "http/http_client.h"
#include "service_process.h"
#include "utils/toast_loading_util.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

namespace mirel::testing {

struct RecordedToast {
  QString text;
  ToastType type;
};

class RecordingPresenter : public OverlayPresenter {
 public:
  void showToast(const QString& message, ToastType type) override { toasts.push_back({message, type}); }
  void showLoading() override {}
  void closeLoadingGroup() override {}
  std::vector<RecordedToast> toasts;
};

// Runs the event loop until `done` holds or `ms` pass; true when it holds.
bool waitUntil(const std::function<bool()>& done, int ms = 5000);
// Runs the event loop for `ms` (to see that nothing more happens).
void settle(int ms = 100);

// Test data: one account (phone 13900000001, password "pw-123456", code "135790") with
// two lines; `edit` may change it before the service starts.
nlohmann::json testData();

// Fixture: fresh store folder and services, a recording presenter, and a stand-in service
// (shared by the tests of one suite) that the HTTP client points at with short time-outs.
class ServiceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Reopens the store from the same folder with fresh services: a restart of the client.
  void restartClient();

  static ServiceProcess& service() { return *service_; }
  static http::HttpSettings testSettings(const QUrl& baseUrl);
  // A base address on loopback where nothing listens: a client without network.
  static QUrl unreachableBaseUrl();

  RecordingPresenter presenter_;
  std::unique_ptr<QTemporaryDir> storeDir_;
  static inline std::unique_ptr<ServiceProcess> service_;
};

}  // namespace mirel::testing
